// The campaign's random scenarios through the Windows backend's own code
// over emulated system calls (the Windows build): each run's whole report,
// device trace included, equals the simulated backend's for the same
// scenario, and the invariants hold for it too. A scenario the native path
// cannot reproduce is a fault of the backend (or of its emulation), not a
// case to skip.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "platform/win/emulated/emulated_win_backend.h"
#include "tests/campaign/campaign_check.h"
#include "tests/campaign/scenario_generator.h"

namespace {

constexpr uint64_t kScenarios = 500;
constexpr int kMostReported = 5;

std::unique_ptr<platform::Backend> NativeBackend(sim::SimBus& bus, uint32_t failed_registrations,
                                                 uint32_t error_code) {
  auto backend = std::make_unique<platform::win::emulated::EmulatedWinBackend>(bus);
  backend->windows().FailRegistrations(static_cast<int>(failed_registrations), error_code);
  return backend;
}

// The first line where the two reports part, with its number.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  std::istringstream a(expected), b(actual);
  std::string la, lb;
  for (int number = 1;; ++number) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "none";
    if (!more_a || !more_b || la != lb) {
      return "line " + std::to_string(number) + ": simulated \"" + (more_a ? la : "<end>") +
             "\", native \"" + (more_b ? lb : "<end>") + "\"";
    }
  }
}

TEST(NativeBackendCampaign, EveryScenarioRunsAsOnTheSimulatedBackend) {
  int failed = 0;
  for (uint64_t seed = 1; seed <= kScenarios && failed < kMostReported; ++seed) {
    const std::string json = campaign::GenerateScenario(seed);
    const campaign::ScenarioRun simulated = campaign::RunScenario(json);
    const campaign::ScenarioRun native = campaign::RunScenario(json, &NativeBackend);
    const auto broken = campaign::CheckRun(json, native);
    if (native.out == simulated.out && native.status == simulated.status && broken.empty())
      continue;
    ++failed;
    std::string what;
    for (const std::string& line : broken) what += "  - " + line + "\n";
    ADD_FAILURE() << "seed " << seed << ": status " << native.status << " (simulated "
                  << simulated.status << "); first difference: "
                  << FirstDifference(simulated.out, native.out) << "\n"
                  << what << json;
  }
}

}  // namespace
