#include "common/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zt {

namespace {
unsigned g_closed_at_start = 0;
bool g_end_when_reader_gone = false;
}  // namespace

SignalHold::SignalHold() {
  static_assert(sizeof(sigset_t) <= sizeof(saved_));
  sigset_t hold;
  sigemptyset(&hold);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
    sigaddset(&hold, sig);
  // The whole earlier mask is saved, so an inner hold that ends leaves the signals blocked for the
  // outer one.
  sigprocmask(SIG_BLOCK, &hold, reinterpret_cast<sigset_t*>(saved_.data()));
}

SignalHold::~SignalHold() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_.data()), nullptr);
}

unsigned prepare_process() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    // The lowest free descriptor is this one: every lower one is open.
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  g_closed_at_start = closed;
  return closed;
}

unsigned closed_at_start() { return g_closed_at_start; }

void end_quietly_when_reader_gone() { g_end_when_reader_gone = true; }

void end_if_reader_gone(int err) {
  if (err != EPIPE || !g_end_when_reader_gone) return;
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // only should the signal not end it
}

}  // namespace zt
