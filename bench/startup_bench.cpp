// kvr7-sim's start-up: one scenario run as a whole process, the program
// built here beside the same run of another build of it (KV_STARTUP_BASELINE,
// e.g. a copy of the build before a change), in one benchmark run:
//   cpu_ms       user + system CPU of the child per run (wait4's rusage);
//   libraries    shared objects the dynamic loader maps for it (counted with
//                LD_TRACE_LOADED_OBJECTS, the vDSO left out).
// Startup/floor runs kv_startup_floor (iostream, one line) the same way: what
// any C++ program costs to start here, which a scenario run cannot beat.
// KV_STARTUP_BASELINE_LIBRARY_PATH: where the baseline's libkvusb is, when
// its copy does not find its own. The scenario is the failed update of
// tests/scenarios (the program's output is thrown away).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs `program` with `arguments`, output to /dev/null (or to `output` when
// given); its rusage in `usage`. False when it could not run.
bool Run(const std::string& program, const std::vector<std::string>& arguments,
         const std::vector<std::string>& extra_environment, rusage* usage,
         std::string* output = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : extra_environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(),
                                  envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
      output->append(buffer, size_t(got));
    close(pipe_fds[0]);
  }
  if (spawned != 0) return false;
  int status = 0;
  return wait4(child, &status, 0, usage) == child;
}

int Libraries(const std::string& program, const std::vector<std::string>& environment) {
  rusage usage{};
  std::string listed;
  std::vector<std::string> traced = environment;
  traced.push_back("LD_TRACE_LOADED_OBJECTS=1");
  if (!Run(program, {}, traced, &usage, &listed)) return -1;
  int count = 0;
  size_t at = 0;
  while ((at = listed.find('\n', at)) != std::string::npos) {
    ++at;
    ++count;
  }
  return listed.find("linux-vdso") != std::string::npos ? count - 1 : count;
}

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
  for (auto _ : state) {
    rusage usage{};
    if (!Run(program, arguments, environment, &usage)) {
      state.SkipWithError("the program did not run");
      return;
    }
    cpu_us += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  state.counters["cpu_ms"] = cpu_us / 1000.0 / double(state.iterations());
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
