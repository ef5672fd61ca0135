#include "common/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zt {

// ------------------------------------------------------------ key decoding

namespace {

constexpr char kEsc = '\x1b';

// Two-character codes: NUL and the PC keyboard's scan code.
std::string extended(int scan) {
  return std::string(1, '\0') + static_cast<char>(scan);
}
const std::string kUnknownKey = std::string(2, '\0');

std::string scan_for_final(char final) {
  switch (final) {
    case 'A':
      return extended(72);  // up
    case 'B':
      return extended(80);  // down
    case 'C':
      return extended(77);  // right
    case 'D':
      return extended(75);  // left
    case 'H':
      return extended(71);  // home
    case 'F':
      return extended(79);  // end
    case 'P':
      return extended(59);  // F1 to F4 (ESC O P ...)
    case 'Q':
      return extended(60);
    case 'R':
      return extended(61);
    case 'S':
      return extended(62);
    default:
      return kUnknownKey;
  }
}

std::string scan_for_tilde(int code) {
  switch (code) {
    case 1:
    case 7:
      return extended(71);  // home
    case 2:
      return extended(82);  // insert
    case 3:
      return extended(83);  // delete
    case 4:
    case 8:
      return extended(79);  // end
    case 5:
      return extended(73);  // page up
    case 6:
      return extended(81);  // page down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return extended(59 + code - 11);  // F1 to F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return extended(64 + code - 17);  // F6 to F10
    case 23:
      return extended(133);  // F11
    case 24:
      return extended(134);  // F12
    default:
      return kUnknownKey;
  }
}

// Alt with a letter or digit, as the PC keyboard reported it.
std::string scan_for_alt(char c) {
  static const char* const kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const int kFirstScan[] = {16, 30, 44};
  char lower = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  for (int r = 0; r < 3; ++r) {
    if (const char* p = std::strchr(kRows[r], lower); p && lower)
      return extended(kFirstScan[r] + static_cast<int>(p - kRows[r]));
  }
  if (c >= '1' && c <= '9') return extended(120 + c - '1');
  if (c == '0') return extended(129);
  return kUnknownKey;
}

}  // namespace

std::string decode_key(std::string_view bytes, std::size_t& used,
                       bool complete) {
  used = 0;
  if (bytes.empty()) return {};
  if (bytes[0] != kEsc) {
    used = 1;
    return std::string(1, bytes[0]);
  }
  if (bytes.size() == 1) {
    if (!complete) return {};  // the rest of a sequence may be on its way
    used = 1;
    return std::string(1, kEsc);
  }
  char second = bytes[1];
  if (second == '[') {
    // ESC [ parameters intermediates final; the Linux console sends
    // ESC [ [ A to E for F1 to F5.
    if (bytes.size() >= 3 && bytes[2] == '[') {
      if (bytes.size() < 4) {
        if (!complete) return {};
        used = bytes.size();
        return kUnknownKey;
      }
      used = 4;
      char f = bytes[3];
      return f >= 'A' && f <= 'E' ? extended(59 + f - 'A') : kUnknownKey;
    }
    std::size_t i = 2;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x20 &&
           static_cast<unsigned char>(bytes[i]) <= 0x3f)
      ++i;
    if (i == bytes.size()) {
      if (!complete) return {};
      used = i;
      return kUnknownKey;
    }
    used = i + 1;
    char final = bytes[i];
    if (final == '~') {
      int code = std::atoi(std::string(bytes.substr(2, i - 2)).c_str());
      return scan_for_tilde(code);
    }
    if (static_cast<unsigned char>(final) < 0x40 ||
        static_cast<unsigned char>(final) > 0x7e)
      return kUnknownKey;
    return scan_for_final(final);
  }
  if (second == 'O') {
    if (bytes.size() < 3) {
      if (!complete) return {};
      used = 2;
      return scan_for_alt('O');
    }
    used = 3;
    return scan_for_final(bytes[2]);
  }
  if (second == kEsc) {  // two escapes: the first stands alone
    used = 1;
    return std::string(1, kEsc);
  }
  used = 2;
  return scan_for_alt(second);
}

// ------------------------------------------------------ terminal key mode
//
// The terminal is in non-canonical, no-echo mode only while a key is
// awaited.  Whatever ends the wait (a key, exit, a signal) puts the saved
// settings back; Ctrl-Z puts them back before stopping and takes the key
// mode up again on resume.

namespace {

struct TerminalState {
  int fd = -1;
  struct termios saved;
  volatile sig_atomic_t saved_valid = 0;
  volatile sig_atomic_t waiting = 0;  // a key wait is in progress
  volatile sig_atomic_t raw = 0;      // the key mode is on the terminal now
  bool handlers_installed = false;
};
TerminalState g_terminal;

void enter_key_mode() {
  if (!g_terminal.saved_valid || g_terminal.raw) return;
  struct termios mode = g_terminal.saved;
  mode.c_lflag &= ~(ICANON | ECHO);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(g_terminal.fd, TCSANOW, &mode) == 0) g_terminal.raw = 1;
}

void leave_key_mode() {  // async-signal-safe
  if (!g_terminal.raw) return;
  tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.saved);
  g_terminal.raw = 0;
}

void on_fatal_signal(int sig) {
  int saved_errno = errno;
  leave_key_mode();
  signal(sig, SIG_DFL);
  errno = saved_errno;
  raise(sig);  // delivered once this handler returns
}

void on_stop_signal(int sig) {
  int saved_errno = errno;
  leave_key_mode();
  signal(sig, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);  // stops here until SIGCONT
  struct sigaction again {};
  again.sa_handler = on_stop_signal;
  sigemptyset(&again.sa_mask);
  sigaction(sig, &again, nullptr);
  if (g_terminal.waiting) enter_key_mode();
  errno = saved_errno;
}

void install_terminal_handlers() {
  if (g_terminal.handlers_installed) return;
  g_terminal.handlers_installed = true;
  std::atexit(leave_key_mode);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, nullptr);
}

class KeyWait {
 public:
  KeyWait() {
    g_terminal.waiting = 1;
    enter_key_mode();
  }
  ~KeyWait() {
    g_terminal.waiting = 0;
    leave_key_mode();
  }
};

// How long the rest of an escape sequence may take to arrive.
constexpr int kSequenceMillis = 50;

}  // namespace

TerminalKeyboard::TerminalKeyboard(int fd)
    : fd_(fd), terminal_(isatty(fd) == 1) {
  if (terminal_ && !g_terminal.saved_valid &&
      tcgetattr(fd, &g_terminal.saved) == 0) {
    g_terminal.fd = fd;
    g_terminal.saved_valid = 1;
    install_terminal_handlers();
  }
}

std::string TerminalKeyboard::poll_key() { return next_key(false); }

std::string TerminalKeyboard::wait_key() { return next_key(true); }

std::string TerminalKeyboard::next_key(bool wait) {
  if (ended_) return {};
  if (!terminal_) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (!wait) {
      int r = ::poll(&p, 1, 0);
      if (r <= 0) return {};
    }
    char c;
    for (;;) {
      ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return std::string(1, c);
      if (n < 0 && errno == EINTR) continue;
      ended_ = true;  // end of input, or input that cannot be read
      return {};
    }
  }

  KeyWait key_mode;
  for (;;) {
    std::size_t used = 0;
    std::string key = decode_key(pending_, used, false);
    if (!key.empty()) {
      pending_.erase(0, used);
      return key;
    }
    // Block in the kernel for the first byte; wait a moment for the rest of
    // an escape sequence.
    int timeout = pending_.empty() ? (wait ? -1 : 0) : kSequenceMillis;
    struct pollfd p {
      fd_, POLLIN, 0
    };
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      return {};
    }
    if (r == 0) {
      if (pending_.empty()) return {};  // nothing waiting (poll_key)
      key = decode_key(pending_, used, true);
      pending_.erase(0, used);
      return key;
    }
    char buffer[64];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {  // hung up
      ended_ = true;
      return {};
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ScriptedKeyboard::poll_key() {
  if (next_ >= keys_.size()) return {};
  return keys_[next_++];
}

std::string ScriptedKeyboard::wait_key() {
  ++waits_;
  return poll_key();
}

}  // namespace zt
