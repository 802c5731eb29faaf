// kvr7-sim's start-up: one scenario run as a whole process, the program
// built here beside the same run of another build of it (KV_STARTUP_BASELINE,
// e.g. a copy of the build before a change), in one benchmark run:
//   cpu_ms       user + system CPU of the child per run (wait4's rusage);
//   page_faults  the child's page faults per run (minor and major): on a
//                virtual machine each can cost 10 microseconds or more, most
//                of a start's kernel time;
//   libraries    shared objects the dynamic loader maps for it (counted with
//                LD_TRACE_LOADED_OBJECTS, the vDSO left out).
// Startup/floor runs kv_startup_floor (iostream, one line) the same way: what
// any C++ program costs to start here, which a scenario run cannot beat.
// KV_STARTUP_BASELINE_LIBRARY_PATH: where the baseline's libkvusb is, when
// its copy does not find its own. The scenario is the failed update of
// tests/scenarios (the program's output is thrown away).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/child_process.h"

namespace {

using kvbench::Libraries;
using kvbench::Run;

void ScenarioRun(benchmark::State& state, std::string program,
                 std::vector<std::string> environment) {
  if (program.empty()) {
    state.SkipWithError("no program (set KV_STARTUP_BASELINE for the baseline)");
    return;
  }
  const bool floor = program == KV_FLOOR_PROGRAM;
  const std::vector<std::string> arguments =
      floor ? std::vector<std::string>()
            : std::vector<std::string>{"--scenario",
                                       KV_SOURCE_DIR "/tests/scenarios/failed_update.json"};
  double cpu_us = 0;
  double page_faults = 0;
  for (auto _ : state) {
    rusage usage{};
    if (!Run(program, arguments, environment, &usage)) {
      state.SkipWithError("the program did not run");
      return;
    }
    cpu_us += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    page_faults += double(usage.ru_minflt + usage.ru_majflt);
  }
  state.counters["cpu_ms"] = cpu_us / 1000.0 / double(state.iterations());
  state.counters["page_faults"] = page_faults / double(state.iterations());
  state.counters["libraries"] = Libraries(program, environment);
}

}  // namespace

int main(int argc, char** argv) {
  const char* baseline = std::getenv("KV_STARTUP_BASELINE");
  // The baseline's own libkvusb, when its copy needs one found elsewhere.
  const char* baseline_libraries = std::getenv("KV_STARTUP_BASELINE_LIBRARY_PATH");
  std::vector<std::string> baseline_environment;
  if (baseline_libraries != nullptr)
    baseline_environment.push_back(std::string("LD_LIBRARY_PATH=") + baseline_libraries);
  benchmark::RegisterBenchmark("Startup/kvr7-sim_scenario/baseline", ScenarioRun,
                               std::string(baseline != nullptr ? baseline : ""),
                               baseline_environment)
      ->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Startup/kvr7-sim_scenario/built", ScenarioRun,
                               std::string(KV_SIM_PROGRAM), std::vector<std::string>())
      ->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Startup/floor", ScenarioRun, std::string(KV_FLOOR_PROGRAM),
                               std::vector<std::string>())
      ->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
