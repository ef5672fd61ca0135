#include "common/console.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zt {

TerminalCharset locale_charset() {
  // Looked up in a locale object of its own: setting the program's locale
  // would change how the C library treats every byte of the data.
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return TerminalCharset::kAscii;
  const char* codeset = nl_langinfo_l(CODESET, user);
  bool utf8 = codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 ||
                                     strcasecmp(codeset, "UTF8") == 0);
  freelocale(user);
  return utf8 ? TerminalCharset::kUtf8 : TerminalCharset::kAscii;
}

// ------------------------------------------------------------ StreamConsole

namespace {

// A terminal that takes the cursor escapes: TERM=dumb, or no TERM at all,
// says it does not, and gets plain lines as off a terminal.
bool positioning_terminal(int fd) {
  if (isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace

StreamConsole::StreamConsole(int fd)
    : fd_(fd), terminal_(positioning_terminal(fd)) {}

void StreamConsole::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the screen is gone (closed pipe, hung-up terminal)
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StreamConsole::clear_screen() {
  if (!terminal_) return;
  pending_.clear();
  write_all("\x1b[H\x1b[2J");
}

void StreamConsole::locate(int row, int column) {
  if (!terminal_) return;
  row = std::clamp(row, 1, kRows);
  column = std::clamp(column, 1, kColumns);
  pending_ = "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

void StreamConsole::print_line(std::string_view text) {
  // One write for the cursor move, the text and the line end, so that an
  // update never shows half done.
  std::string update;
  update.swap(pending_);
  update += text;
  update += terminal_ ? "\r\n" : "\n";
  write_all(update);
}

void StreamConsole::sound(int /*frequency*/, int ticks) {
  if (!terminal_) return;
  // The terminal has no tone generator: ring its bell and take the tone's
  // time, so that the two tones still read as two.
  write_all("\a");
  double seconds = std::max(0, ticks) / 18.2;
  struct timespec pause;
  pause.tv_sec = static_cast<time_t>(seconds);
  pause.tv_nsec = static_cast<long>((seconds - pause.tv_sec) * 1e9);
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// -------------------------------------------------------------- ScreenModel

ScreenModel::ScreenModel() : cells_(kRows, std::string(kColumns, ' ')) {}

void ScreenModel::clear_screen() {
  for (auto& row : cells_) row.assign(kColumns, ' ');
  row_ = column_ = 1;
  ++clears_;
}

void ScreenModel::locate(int row, int column) {
  row_ = std::clamp(row, 1, kRows);
  column_ = std::clamp(column, 1, kColumns);
}

void ScreenModel::print_line(std::string_view text) {
  ++prints_;
  printed_.emplace_back(text);
  for (char c : text) {
    if (column_ > kColumns) {  // wraps like the text screen did
      column_ = 1;
      ++row_;
    }
    if (row_ > kRows) {
      cells_.erase(cells_.begin());
      cells_.emplace_back(kColumns, ' ');
      row_ = kRows;
    }
    cells_[row_ - 1][column_ - 1] = c;
    ++column_;
  }
  column_ = 1;
  if (++row_ > kRows) {
    cells_.erase(cells_.begin());
    cells_.emplace_back(kColumns, ' ');
    row_ = kRows;
  }
}

void ScreenModel::sound(int frequency, int ticks) {
  tones_.emplace_back(frequency, ticks);
}

std::string ScreenModel::row(int row) const { return cells_.at(row - 1); }

std::string ScreenModel::at(int row, int column, int length) const {
  return cells_.at(row - 1).substr(column - 1, length);
}

}  // namespace zt
