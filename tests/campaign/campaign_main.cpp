// The fault campaign: random scenarios from fixed seeds through the scenario
// runner, each checked for the invariants of campaign_check.h.
//
//   campaign_tests                          the tests, with the default campaign
//   campaign_tests --scenarios 10000        a long campaign (seeds 1 to 10000)
//   campaign_tests --first-seed 5001 ...    from another seed on
//   campaign_tests --seed 1234              replay one seed: its scenario, the
//                                           report and what it broke
//   campaign_tests --file scenario.json     the same for a scenario file
//
// Other arguments go to GoogleTest (--gtest_filter=...). A failing seed is
// printed with its scenario text, which --seed or a file replays; so is the
// scenario running when a sanitizer ends the process or when it hangs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/campaign/campaign_check.h"
#include "tests/campaign/log_texts.h"
#include "tests/campaign/scenario_generator.h"

// After the project's headers, whose constants its macros would rewrite.
#ifdef _WIN32
#include <windows.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define KV_CAMPAIGN_SANITIZED 1
#endif

namespace {

// Few enough to stay within tens of seconds under AddressSanitizer on two
// cores; --scenarios raises it.
uint64_t g_scenarios = 500;
uint64_t g_first_seed = 1;
// A failing campaign stops reporting after this many scenarios.
constexpr int kMostReported = 5;

// A scenario runs on virtual time and ends in milliseconds; one still
// running after this many seconds of real time hangs.
constexpr unsigned kHangSeconds = 60;

// The running scenario's seed and text, written to standard error when the
// process ends inside it (a sanitizer's report, the hang guard).
std::string g_running;

void WriteRunning() {
  if (g_running.empty()) return;
  const ssize_t written = write(STDERR_FILENO, g_running.data(), g_running.size());
  (void)written;
}

extern "C" void OnHang(int) {
  static const char kText[] = "campaign: this scenario did not end in time\n";
  WriteRunning();
  const ssize_t written = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)written;
  std::_Exit(1);
}

#ifdef _WIN32
// Windows has no SIGALRM: a one-shot timer of the thread pool ends the run.
HANDLE g_hang_timer = nullptr;
void CALLBACK OnHangTimer(void*, BOOLEAN) { OnHang(0); }
void ArmHangGuard() {
  ::CreateTimerQueueTimer(&g_hang_timer, nullptr, &OnHangTimer, nullptr,
                          kHangSeconds * 1000, 0, WT_EXECUTEONLYONCE);
}
void DisarmHangGuard() {
  if (g_hang_timer == nullptr) return;
  ::DeleteTimerQueueTimer(nullptr, g_hang_timer, INVALID_HANDLE_VALUE);
  g_hang_timer = nullptr;
}
#else
void ArmHangGuard() { alarm(kHangSeconds); }
void DisarmHangGuard() { alarm(0); }
#endif

// Runs one scenario under the hang guard, with its text ready for a report.
campaign::ScenarioRun GuardedRun(const std::string& label, const std::string& json) {
  g_running = "campaign: running " + label + "\n" + json + "\n";
  ArmHangGuard();
  campaign::ScenarioRun run = campaign::RunScenario(json);
  DisarmHangGuard();
  g_running.clear();
  return run;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  - " + line + "\n";
  return text;
}

// How the updates of a campaign ended, from the lines their logs gained, so
// that a generator that stops reaching some outcome shows in the test log.
struct Outcomes {
  std::map<std::string, uint64_t> counts;
  void Add(const campaign::ScenarioRun& run) {
    for (const campaign::LogEvent& e : run.events) {
      if (e.line == campaign::kInvitation) ++counts["updated"];
      else if (e.line == "Update fehlgeschlagen: Gerät meldet nicht die neue Firmware.")
        ++counts["not the new firmware"];
      else if (e.completed && e.line.size() > 15 &&
               e.line.compare(e.line.size() - 15, 15, "fehlgeschlagen.") == 0)
        ++counts["procedure failed"];
      else if (e.line == campaign::kSuitable) ++counts["suitable"];
      else if (e.line == "Ein Update ist nicht erforderlich.") ++counts["not required"];
    }
  }
  std::string Text() const {
    std::string text;
    for (const auto& [what, n] : counts) text += " " + what + "=" + std::to_string(n);
    return text;
  }
};

TEST(FaultCampaign, EveryRandomScenarioKeepsTheInvariants) {
  int failed = 0;
  Outcomes outcomes;
  for (uint64_t seed = g_first_seed; seed < g_first_seed + g_scenarios; ++seed) {
    const std::string json = campaign::GenerateScenario(seed);
    const campaign::ScenarioRun run = GuardedRun("seed " + std::to_string(seed), json);
    outcomes.Add(run);
    const std::vector<std::string> violations = campaign::CheckRun(json, run);
    if (violations.empty()) continue;
    ADD_FAILURE() << "seed " << seed << " (replay: campaign_tests --seed " << seed << ")\n"
                  << Joined(violations) << "scenario:\n"
                  << json << "\n";
    if (++failed == kMostReported) break;
  }
  std::cout << g_scenarios << " scenarios from seed " << g_first_seed << ":" << outcomes.Text()
            << "\n";
}

// Prints the scenario, its report and the verdict; 0 when every check held.
int Replay(const std::string& label, const std::string& json) {
  const campaign::ScenarioRun run = GuardedRun(label, json);
  const std::vector<std::string> violations = campaign::CheckRun(json, run);
  std::cout << label << "\n" << json << "\n" << run.out;
  if (!run.err.empty()) std::cout << run.err;
  if (violations.empty()) {
    std::cout << "every check held\n";
    return 0;
  }
  std::cout << "broken:\n" << Joined(violations);
  return 1;
}

bool ParseCount(const char* text, uint64_t* value) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *value = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#ifndef _WIN32
  std::signal(SIGALRM, OnHang);
#endif
#ifdef KV_CAMPAIGN_SANITIZED
  __sanitizer_set_death_callback([] { WriteRunning(); });
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    uint64_t number = 0;
    if (option == "--seed" && has_value && ParseCount(argv[i + 1], &number)) {
      return Replay("seed " + std::to_string(number), campaign::GenerateScenario(number));
    }
    if (option == "--file" && has_value) {
      std::ifstream file(argv[i + 1], std::ios::binary);
      if (!file) {
        std::cerr << "cannot read " << argv[i + 1] << "\n";
        return 2;
      }
      const std::string json((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
      return Replay(argv[i + 1], json);
    }
    if (option == "--scenarios" && has_value && ParseCount(argv[i + 1], &g_scenarios)) {
      ++i;
    } else if (option == "--first-seed" && has_value && ParseCount(argv[i + 1], &g_first_seed)) {
      ++i;
    } else {
      std::cerr << "unknown argument " << option
                << " (--scenarios N, --first-seed N, --seed N, --file F)\n";
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
