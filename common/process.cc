#include "common/process.h"

#include <signal.h>

namespace zt {

SignalHold::SignalHold() {
  static_assert(sizeof(sigset_t) <= sizeof(saved_));
  sigset_t hold;
  sigemptyset(&hold);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
    sigaddset(&hold, sig);
  sigprocmask(SIG_BLOCK, &hold, reinterpret_cast<sigset_t*>(saved_.data()));
}

SignalHold::~SignalHold() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_.data()), nullptr);
}

void prepare_process() { signal(SIGXFSZ, SIG_IGN); }

void report_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace zt
