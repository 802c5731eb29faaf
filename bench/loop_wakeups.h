// Wake-ups of a program's threads over an idle stretch of its event loop,
// for the idle benchmarks: what the kernel counted (context switches of the
// UI thread and of the whole process, from /proc/self/task) and what the
// loop saw (the dispatcher waking, the bridge pumping its backend).
#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "app/qt/event_loop_bridge.h"

namespace kvbench {

struct ThreadSwitches {
  uint64_t ui = 0;   // the main thread's
  uint64_t all = 0;  // every thread's of the process
};

// Voluntary and involuntary context switches: every time a thread slept
// and was woken, or was preempted (which an idle thread is not).
inline ThreadSwitches ReadThreadSwitches() {
  ThreadSwitches switches;
  const std::string ui_tid = std::to_string(getpid());
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return switches;
  while (dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    uint64_t count = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        count += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    switches.all += count;
    if (tid == ui_tid) switches.ui += count;
  }
  closedir(tasks);
  return switches;
}

// Runs `bridge`'s top-level loop for `stretch_ms` real milliseconds per
// iteration and reports, per idle second: the bridge's backend pumps, the
// dispatcher's wake-ups and the threads' context switches. The stretch ends
// by a timer, whose one wake-up per stretch is taken off the UI thread's
// figures.
inline void MeasureIdleStretch(benchmark::State& state, EventLoopBridge& bridge,
                               int stretch_ms) {
  uint64_t awakes = 0;
  QObject counter;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                   &counter, [&] { ++awakes; });
  // Settle: whatever the start-up left queued (painting, the first check).
  QTimer::singleShot(200, [] { QCoreApplication::quit(); });
  bridge.Exec();

  double seconds = 0;
  uint64_t pumps = 0, loop_wakeups = 0, ui_switches = 0, all_switches = 0, stretches = 0;
  for (auto _ : state) {
    const uint64_t pumps_before = bridge.BackendPumps();
    const uint64_t awakes_before = awakes;
    const ThreadSwitches before = ReadThreadSwitches();
    const auto start = std::chrono::steady_clock::now();
    QTimer::singleShot(stretch_ms, Qt::PreciseTimer, [] { QCoreApplication::quit(); });
    bridge.Exec();
    const ThreadSwitches after = ReadThreadSwitches();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pumps += bridge.BackendPumps() - pumps_before;
    loop_wakeups += awakes - awakes_before;
    ui_switches += after.ui - before.ui;
    all_switches += after.all - before.all;
    ++stretches;
  }
  auto per_second = [&](uint64_t count, uint64_t own) {
    return (static_cast<double>(count) - static_cast<double>(own)) / seconds;
  };
  state.counters["pumps_per_s"] = per_second(pumps, 0);
  state.counters["loop_wakeups_per_s"] =
      per_second(loop_wakeups, loop_wakeups >= stretches ? stretches : loop_wakeups);
  state.counters["ui_thread_wakeups_per_s"] =
      per_second(ui_switches, ui_switches >= stretches ? stretches : ui_switches);
  state.counters["process_wakeups_per_s"] =
      per_second(all_switches, all_switches >= stretches ? stretches : all_switches);
}

}  // namespace kvbench
