#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/keyboard.h"

namespace zt {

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

}  // namespace zt
