#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/keyboard.h"

// The Windows form of TerminalKeyboard.  On a console, keys come from
// ReadConsoleInputW: a key with a character gives that character in PC text
// (code page 437), a key without one gives NUL and its scan code, as the PC
// keyboard did (F5 is NUL, 63).  The console's input mode is changed (no
// line input, no echo) only while a key is awaited, and restored afterwards,
// at exit, and on Ctrl-C, Ctrl-Break and the console being closed, which a
// console control handler sees.  Otherwise a key is the next byte of input.

namespace zt {

namespace {

HANDLE handle_for(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

struct ConsoleState {
  HANDLE input = nullptr;
  DWORD saved = 0;
  volatile LONG raw = 0;  // the key mode is on the console now
  bool saved_valid = false;
};
ConsoleState g_console;

void leave_key_mode() {
  if (InterlockedExchange(&g_console.raw, 0))
    SetConsoleMode(g_console.input, g_console.saved);
}

void enter_key_mode() {
  if (!g_console.saved_valid || g_console.raw) return;
  DWORD mode = g_console.saved;
  mode &= ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
            ENABLE_WINDOW_INPUT);
  mode |= ENABLE_PROCESSED_INPUT;  // Ctrl-C stays an interrupt
  if (SetConsoleMode(g_console.input, mode))
    InterlockedExchange(&g_console.raw, 1);
}

BOOL WINAPI on_console_event(DWORD) {
  leave_key_mode();
  return FALSE;  // on to the next handler: the program ends
}

class KeyWait {
 public:
  KeyWait() { enter_key_mode(); }
  ~KeyWait() { leave_key_mode(); }
};

bool is_modifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
      return true;
    default:
      return false;
  }
}

// The key of a key-down event, as the PC keyboard gave it; empty for a key
// that gives none (a modifier alone).
std::string pc_key(const KEY_EVENT_RECORD& event) {
  if (is_modifier(event.wVirtualKeyCode)) return {};
  auto extended = [](int scan) {
    return std::string(1, '\0') + static_cast<char>(scan);
  };
  DWORD state = event.dwControlKeyState;
  bool alt = state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
  bool ctrl = state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
  // The BIOS numbered F11 and F12 apart from their hardware scan codes.
  if (event.wVirtualKeyCode == VK_F11) return extended(133);
  if (event.wVirtualKeyCode == VK_F12) return extended(134);
  wchar_t c = event.uChar.UnicodeChar;
  if (c == 0 || (alt && !ctrl))  // Alt with a key: NUL and the scan code
    return extended(event.wVirtualScanCode);
  char byte = '?';
  BOOL lost = FALSE;
  if (WideCharToMultiByte(437, 0, &c, 1, &byte, 1, nullptr, &lost) != 1)
    byte = '?';
  return std::string(1, byte);
}

}  // namespace

TerminalKeyboard::TerminalKeyboard(int fd) : fd_(fd), terminal_(false) {
  DWORD mode;
  HANDLE in = handle_for(fd);
  terminal_ = GetConsoleMode(in, &mode) != 0;
  if (terminal_ && !g_console.saved_valid) {
    g_console.input = in;
    g_console.saved = mode;
    g_console.saved_valid = true;
    std::atexit(leave_key_mode);
    SetConsoleCtrlHandler(on_console_event, TRUE);
  }
}

std::string TerminalKeyboard::poll_key() { return next_key(false); }

std::string TerminalKeyboard::wait_key() { return next_key(true); }

std::string TerminalKeyboard::next_key(bool wait) {
  if (ended_) return {};
  HANDLE in = handle_for(fd_);
  if (!terminal_) {
    if (!wait && GetFileType(in) == FILE_TYPE_PIPE) {
      DWORD available = 0;
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) ||
          available == 0)
        return {};
    }
    char c;
    DWORD n = 0;
    if (ReadFile(in, &c, 1, &n, nullptr) && n == 1) return std::string(1, c);
    ended_ = true;  // end of input, or input that cannot be read
    return {};
  }

  KeyWait key_mode;
  for (;;) {
    if (!wait) {
      DWORD events = 0;
      if (!GetNumberOfConsoleInputEvents(in, &events) || events == 0) return {};
    }
    INPUT_RECORD record;
    DWORD n = 0;
    if (!ReadConsoleInputW(in, &record, 1, &n) || n == 0) {
      ended_ = true;
      return {};
    }
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
      continue;
    std::string key = pc_key(record.Event.KeyEvent);
    if (key.empty()) continue;
    return key;
  }
}

}  // namespace zt
