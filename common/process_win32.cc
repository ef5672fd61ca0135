#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <cerrno>

#include "common/process.h"
#include "common/win32.h"

namespace zt {

// Ctrl-C and Ctrl-Break end a program with status 130, as the interrupt
// does on Linux (the console's own default would be 0xC000013A); closing
// the console ends it as the system does.  The keyboard's handler, put in
// front of this one, first gives the console its input mode back.
//
// While a SignalHold is alive its handler comes first: it takes Ctrl-C and
// Ctrl-Break in and remembers them, and keeps the console being closed (or
// the user logging off, the system shutting down) waiting in the handler,
// which the system allows for some seconds, until the hold ends.  Then a
// remembered interrupt ends the program, and a waiting close goes on.

namespace {

constexpr UINT kInterruptedStatus = 130;

unsigned g_closed_at_start = 0;

// Standard input, output and error in binary mode from the start (before
// --help or --version print): plain lines end in a line feed and a key from
// a pipe is its byte, as on Linux, instead of the C library's CR LF text.
const bool g_binary_standard_streams = [] {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
  return true;
}();

// What at_interrupt registered, run before an interrupt ends the program.
std::array<void (*)(), 4> g_cleanups{};
volatile LONG g_cleanup_count = 0;

void run_cleanups() {
  for (LONG i = 0; i < g_cleanup_count; ++i) g_cleanups[i]();
}

}  // namespace

void end_interrupted() {
  run_cleanups();
  ExitProcess(kInterruptedStatus);
}

namespace {

BOOL WINAPI on_interrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) end_interrupted();
  // The console closed, a log-off, a shutdown: the system ends the program
  // once the handlers are through.
  run_cleanups();
  return FALSE;
}

struct Hold {
  int depth = 0;  // holds nest
  volatile LONG interrupted = 0;
  HANDLE released = nullptr;  // set while no hold is alive
};
Hold g_hold;

BOOL WINAPI on_event_held(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    InterlockedExchange(&g_hold.interrupted, 1);
    return TRUE;
  }
  WaitForSingleObject(g_hold.released, INFINITE);
  return FALSE;  // on to the next handler, and then the system's
}

}  // namespace

SignalHold::SignalHold() {
  if (g_hold.released == nullptr)
    g_hold.released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (g_hold.depth++ == 0) {
    ResetEvent(g_hold.released);
    SetConsoleCtrlHandler(on_event_held, TRUE);
  }
}

SignalHold::~SignalHold() {
  if (--g_hold.depth != 0) return;
  SetConsoleCtrlHandler(on_event_held, FALSE);
  SetEvent(g_hold.released);
  if (InterlockedExchange(&g_hold.interrupted, 0)) {
    // Delivered now, as a held signal is when the hold ends.
    end_interrupted();
  }
}

unsigned prepare_process() {
  run_deletion_helper_if_asked();
  // A drive without its medium or a share gone away is a failure with its
  // error code, never a dialog box waiting for somebody to click it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(on_interrupt, TRUE);
  // A standard handle the program was started without is put on NUL, so
  // that its output has somewhere to go; the watched standard output still
  // takes a write there for a failure (closed_at_start).  Windows has no
  // SIGPIPE to ignore: a write to a pipe without a reader simply fails, and
  // no file-size limit signal either.
  constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                 STD_ERROR_HANDLE};
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    HANDLE h = GetStdHandle(kStandard[fd]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && _get_osfhandle(fd) >= 0)
      continue;
    closed |= 1u << fd;
    HANDLE null = CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) continue;
    SetStdHandle(kStandard[fd], null);
    int opened = _open_osfhandle(reinterpret_cast<intptr_t>(null),
                                 (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
  g_closed_at_start = closed;
  return closed;
}

unsigned closed_at_start() { return g_closed_at_start; }

namespace {
volatile LONG g_end_when_reader_gone = 0;
}  // namespace

void end_quietly_when_reader_gone() {
  InterlockedExchange(&g_end_when_reader_gone, 1);
}

void end_if_reader_gone(int err) {
  if (err == EPIPE && g_end_when_reader_gone) ExitProcess(kReaderGoneStatus);
}

void at_interrupt(void (*cleanup)()) {
  for (LONG i = 0; i < g_cleanup_count; ++i) {
    if (g_cleanups[i] == cleanup) return;
  }
  if (g_cleanup_count == static_cast<LONG>(g_cleanups.size())) return;
  g_cleanups[g_cleanup_count] = cleanup;
  InterlockedIncrement(&g_cleanup_count);
}

}  // namespace zt
