#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "common/console.h"
#include "common/win32.h"

// The Windows form of StreamConsole.  On a console the console API places
// the texts (the screen is the console window's visible part, rows and
// columns counted from its top left corner) and Beep plays the tones at
// their real frequency and length; otherwise texts come out as plain lines,
// in UTF-8 with CR LF as all text does there, and tones are silent.

namespace zt {

// Text for the user reaches a console as UTF-16 whatever its code page, and
// a file or a pipe as UTF-8 (write_text): every character can be shown.
TerminalCharset locale_charset() { return TerminalCharset::kUtf8; }

namespace {

HANDLE handle_for(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_console(int fd) {
  DWORD mode;
  return GetConsoleMode(handle_for(fd), &mode) != 0;
}

// The texts are PC text, code page 437.
std::wstring from_pc_text(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(437, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(437, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

SMALL_RECT window_of(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return SMALL_RECT{0, 0, 79, 24};
  return info.srWindow;
}

}  // namespace

StreamConsole::StreamConsole(int fd) : fd_(fd), terminal_(is_console(fd)) {}

void StreamConsole::write_all(std::string_view text) {
  write_text(fd_, text);  // a screen that is gone (a closed pipe) is no failure
}

void StreamConsole::clear_screen() {
  if (!terminal_) return;
  HANDLE out = handle_for(fd_);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return;
  SMALL_RECT w = info.srWindow;
  DWORD width = static_cast<DWORD>(w.Right - w.Left + 1);
  for (SHORT row = w.Top; row <= w.Bottom; ++row) {
    DWORD done;
    COORD start{w.Left, row};
    FillConsoleOutputCharacterW(out, L' ', width, start, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, width, start, &done);
  }
  SetConsoleCursorPosition(out, COORD{w.Left, w.Top});
}

void StreamConsole::locate(int row, int column) {
  if (!terminal_) return;
  HANDLE out = handle_for(fd_);
  SMALL_RECT w = window_of(out);
  row = std::clamp(row, 1, kRows);
  column = std::clamp(column, 1, kColumns);
  SetConsoleCursorPosition(out, COORD{static_cast<SHORT>(w.Left + column - 1),
                                      static_cast<SHORT>(w.Top + row - 1)});
}

void StreamConsole::print_line(std::string_view text) {
  if (!terminal_) {
    write_all(cp437_to_utf8(text) + "\n");
    return;
  }
  std::wstring line = from_pc_text(text) + L"\r\n";
  DWORD n;
  WriteConsoleW(handle_for(fd_), line.data(), static_cast<DWORD>(line.size()),
                &n, nullptr);
}

void StreamConsole::sound(int frequency, int ticks) {
  if (!terminal_) return;
  DWORD millis = static_cast<DWORD>(std::max(0, ticks) * 1000 / 18.2);
  if (frequency >= 37 && frequency <= 32767)
    Beep(static_cast<DWORD>(frequency), millis);
  else
    Sleep(millis);
}

}  // namespace zt
