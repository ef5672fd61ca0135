#include "common/console.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

namespace zt {

// ------------------------------------------------------------ StreamConsole

StreamConsole::StreamConsole(int fd) : fd_(fd), terminal_(isatty(fd) == 1) {}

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

}  // namespace zt
