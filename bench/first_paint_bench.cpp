// kvr7-update's cold start to first paint: the program started as a new
// process without arguments (its window), until its first painted pixels
// go to the X server, as the preloaded probe (first_paint_probe.cpp) sees
// them; then the process is killed and the next run starts. Per run:
//   first_paint_ms      wall time from the spawn to that moment;
//   first_paint_cpu_ms  the process's CPU time (all threads) at that moment;
//   libraries           shared objects the loader maps for the program.
// "Cold" is a new process each time with its files in the page cache (the
// benchmark drops no caches). Needs an X display: run it under xvfb-run, as
// the target run_kv_first_paint_bench does; the xcb platform is forced, so
// QT_QPA_PLATFORM=offscreen in the environment does not hide the window.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_process.h"

namespace {

constexpr int kPaintTimeoutMs = 20000;

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Reads the probe's line "<monotonic ns> <cpu ns>" from `fd`; false when
// none came in time or it did not parse.
bool ReadPaintLine(int fd, long long* wall_ns, long long* cpu_ns) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, kPaintTimeoutMs) != 1) return false;
    char buffer[128];
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got <= 0) return false;
    line.append(buffer, size_t(got));
  }
  return std::sscanf(line.c_str(), "%lld %lld", wall_ns, cpu_ns) == 2;
}

void FirstPaint(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under xvfb-run");
    return;
  }
  double wall_ms = 0;
  double cpu_ms = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const std::vector<std::string> environment{
        std::string("LD_PRELOAD=") + KV_FIRST_PAINT_PROBE,
        "KV_FIRST_PAINT_FD=" + std::to_string(pipe_fds[1]), "QT_QPA_PLATFORM=xcb"};
    const long long started = MonotonicNs();
    const pid_t child = kvbench::StartChild(KV_UPDATE_PROGRAM, {}, environment);
    close(pipe_fds[1]);
    long long painted = 0;
    long long cpu = 0;
    const bool seen = child != -1 && ReadPaintLine(pipe_fds[0], &painted, &cpu);
    close(pipe_fds[0]);
    if (child != -1) {
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
    }
    if (!seen) {
      state.SkipWithError("no first paint seen (is the probe preloaded, the display up?)");
      return;
    }
    wall_ms += double(painted - started) / 1e6;
    cpu_ms += double(cpu) / 1e6;
  }
  state.counters["first_paint_ms"] = wall_ms / double(state.iterations());
  state.counters["first_paint_cpu_ms"] = cpu_ms / double(state.iterations());
  state.counters["libraries"] = kvbench::Libraries(KV_UPDATE_PROGRAM, {});
}

}  // namespace

BENCHMARK(FirstPaint)->Name("FirstPaint/kvr7-update")->Iterations(20)->UseRealTime()->Unit(
    benchmark::kMillisecond);

BENCHMARK_MAIN();
