#include "common/phase_times.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zt {

namespace {

int g_state = -1;
int g_depth = 0;
std::int64_t g_first = 0;
std::int64_t g_last = 0;
std::array<std::int64_t, static_cast<int>(Phase::kCount)> g_spent{};

constexpr const char* kNames[] = {"looking", "reading",    "writing",
                                  "syncing", "rechecking", "renaming"};
static_assert(sizeof kNames / sizeof kNames[0] ==
              static_cast<int>(Phase::kCount));

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void write_times() {
  const char* path = std::getenv("ZT_PHASE_TIMES");
  if (path == nullptr || g_first == 0) return;
  std::FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  std::fprintf(out, "first %lld\n", static_cast<long long>(g_first));
  for (int i = 0; i < static_cast<int>(Phase::kCount); ++i)
    std::fprintf(out, "%s %lld\n", kNames[i],
                 static_cast<long long>(g_spent[i]));
  std::fprintf(out, "last %lld\n", static_cast<long long>(g_last));
  std::fclose(out);
}

}  // namespace

int PhaseTimer::phase_times_state() {
  if (g_state < 0) {
    const char* path = std::getenv("ZT_PHASE_TIMES");
    g_state = path != nullptr && *path != '\0' ? 1 : 0;
    if (g_state == 1) std::atexit(write_times);
  }
  return g_state;
}

void PhaseTimer::begin(Phase phase) {
  entered_ = true;
  if (g_depth++ != 0) return;
  outermost_ = true;
  phase_ = phase;
  began_ = now_ns();
  if (g_first == 0) g_first = began_;
}

void PhaseTimer::end() {
  --g_depth;
  if (!outermost_) return;
  g_last = now_ns();
  g_spent[static_cast<int>(phase_)] += g_last - began_;
}

}  // namespace zt
