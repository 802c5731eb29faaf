// The command line's campaign: random scenarios from fixed seeds through
// kvr7-update's commands on the simulated bus, and random re-entries of the
// window's commands into an update's message processing.
//
//   command_campaign_tests                       both, 300 seeds each
//   command_campaign_tests --scenarios 5000      a long campaign
//   command_campaign_tests --first-seed 9001 ...
//   command_campaign_tests --seed 1234           replay one command seed
//
// Commands (`update --yes`, `check`, `watch`, all with --json, over 2 to 4
// devices with faults, Ctrl+C at random moments). What must hold:
// - every line of standard output is one JSON object with "time" and
//   "event"; the last is the "result" record with the exit status;
// - "updated" only when the updated device runs the carried release or
//   later at that moment (the simulated device's own state, not its report),
//   after the log completed all three steps; status 0 of `update` means an
//   update claimed or none needed;
// - `watch`'s summary agrees with the update events it printed, and its
//   status with the summary;
// - the history file holds exactly the check and update records printed.
//
// Re-entry: while an update of the window's core waits, its message
// processing runs the user's and the system's commands at random moments
// (clicks as the user makes them, direct calls, device checks, close
// requests, plugs and unplugs); each claim of success is checked against the
// device's state when it is made, a close during the update is refused, and
// no command leaves an update running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/core/recording_view.h"
#include "app/scenario/scenario_command.h"
#include "app/scenario/scenario_runner.h"
#include "app/core/updater_core.h"
#include "app/core/updater_outcome.h"
#include "platform/message_queue.h"
#include "platform/message_box.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "tests/campaign/log_texts.h"
#include "tests/campaign/scenario_generator.h"

namespace {

using Json = nlohmann::json;

uint64_t g_scenarios = 300;
uint64_t g_first_seed = 1;
constexpr int kMostReported = 5;

const sim::Version kCarried{2, 2, 512};

// Keeps the device objects' diagnostics (written through the C stream
// stderr) out of the test's output while it lives: the descriptor points at
// /dev/null. A sanitizer report would go there too; replay the seed with
// --seed, which does not hide it.
class QuietStandardError {
 public:
  QuietStandardError() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~QuietStandardError() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

bool AtLeastCarried(const sim::Version& v) {
  if (v.major != kCarried.major) return v.major > kCarried.major;
  if (v.minor != kCarried.minor) return v.minor > kCarried.minor;
  return v.build >= kCarried.build;
}

// Whether the simulated device at `path` runs the carried release or later
// now; `why` says what it runs otherwise.
bool RunsCarried(sim::SimEnvironment& environment, const std::string& path, std::string* why) {
  const std::optional<std::string> name =
      environment.bus.NameOfPath(platform::Widen(path));
  if (!name) {
    *why = "no device has the path " + path;
    return false;
  }
  const sim::FirmwareModel* model = environment.bus.Find(*name);
  if (model == nullptr) {
    *why = "device " + *name + " has no model";
    return false;
  }
  const sim::Version running = model->state().running_version;
  if (AtLeastCarried(running)) return true;
  *why = "device " + *name + " runs " + running.ToString();
  return false;
}

// Hands each complete line written to it to `on_line`, as it is written:
// the claims are checked at the moment the command prints them.
class LineTap : public std::streambuf {
 public:
  explicit LineTap(std::function<void(const std::string&)> on_line)
      : on_line_(std::move(on_line)) {}
  std::string text;

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    text.push_back(static_cast<char>(c));
    if (c == '\n') {
      on_line_(line_);
      line_.clear();
    } else {
      line_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  std::function<void(const std::string&)> on_line_;
  std::string line_;
};

bool HasAllThreeSteps(const Json& log) {
  // The step lines, each completed with its success.
  const char* const kSteps[] = {"Vorbereiten des Updatevorganges", "Datenübertragung",
                                "Aktiviere neue Firmware"};
  size_t next = 0;
  for (const Json& line : log) {
    if (next < std::size(kSteps) && line.is_string()) {
      const std::string text = line.get<std::string>();
      if (text.rfind(kSteps[next], 0) == 0 && text.find("\tOK") != std::string::npos) ++next;
    }
  }
  return next == std::size(kSteps);
}

struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
  std::vector<std::string> violations;
};

CommandRun RunCommand(const campaign::CommandScenario& made, uint64_t seed) {
  CommandRun run;
  sim::Scenario scenario;
  std::ostringstream load_errors;
  if (!LoadScenarioText(made.json, &scenario, load_errors)) {
    run.violations.push_back("the generated scenario does not load: " + load_errors.str());
    return run;
  }
  const std::filesystem::path history =
      std::filesystem::temp_directory_path() /
      ("kv-command-campaign-" + std::to_string(getpid()) + "-" + std::to_string(seed) + ".jsonl");
  std::filesystem::remove(history);

  sim::SimEnvironment* environment = nullptr;
  std::vector<Json> events;
  LineTap tap([&](const std::string& line) {
    Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!event.is_object() || !event.contains("time") || !event.contains("event")) {
      run.violations.push_back("not a JSON event: " + line);
      return;
    }
    if (event["event"] == "update" && event["result"] == "updated") {
      std::string why;
      if (environment == nullptr ||
          !RunsCarried(*environment, event.value("device_path", std::string()), &why)) {
        run.violations.push_back("\"updated\", but " + why + ": " + line);
      }
      if (!event.contains("log") || !HasAllThreeSteps(event["log"])) {
        run.violations.push_back("\"updated\" without all three steps done: " + line);
      }
    }
    events.push_back(std::move(event));
  });
  std::ostream out(&tap);
  std::ostringstream err;
  run.status = RunScenarioCommand(scenario, made.arguments, history, out, err,
                                  [&](sim::SimEnvironment& e) { environment = &e; });
  run.out = tap.text;
  run.err = err.str();
  std::vector<std::string>& v = run.violations;

  // The result record, last, with the status.
  if (events.empty() || events.back()["event"] != "result") {
    v.push_back("the output does not end with a result record");
  } else if (events.back().value("status", -1) != run.status) {
    v.push_back("the result record says " + events.back()["status"].dump() +
                ", the exit status is " + std::to_string(run.status));
  }
  int updated = 0, failed = 0, not_required = 0;
  std::vector<Json> records;
  for (const Json& e : events) {
    if (e["event"] == "update") {
      (e["result"] == "updated" ? updated : failed)++;
      records.push_back(e);
    } else if (e["event"] == "check") {
      if (e["result"] == "not-required") ++not_required;
      // The history keeps the checks that found one device.
      if (e["result"] != "no-device" && e["result"] != "several-devices" &&
          e["result"] != "search-failed") {
        records.push_back(e);
      }
    }
  }
  const bool is_update = made.arguments.find("update") != std::string::npos;
  const bool is_watch = made.arguments.find("watch") != std::string::npos;
  if (is_update) {
    if (updated > 0 && run.status != 0) v.push_back("updated, but status " + std::to_string(run.status));
    if (run.status == 0 && updated == 0 && not_required == 0) {
      v.push_back("status 0 without an update or a device that needs none");
    }
    if (updated + failed > 1) v.push_back("update ran more than one update");
  }
  if (is_watch) {
    const Json* summary = nullptr;
    for (const Json& e : events) {
      if (e["event"] == "summary") summary = &e;
    }
    if (summary == nullptr) {
      v.push_back("watch printed no summary");
    } else {
      const int s_updated = summary->value("updated", -1);
      const int s_failed = summary->value("failed", -1);
      const int s_unsuitable = summary->value("unsuitable", -1);
      if (s_updated != updated) {
        v.push_back("the summary says " + std::to_string(s_updated) + " updated, " +
                    std::to_string(updated) + " update events said so");
      }
      if (s_failed < failed) {
        v.push_back("the summary says " + std::to_string(s_failed) + " failed, " +
                    std::to_string(failed) + " updates failed");
      }
      const int expected = s_failed > 0 ? 1 : s_unsuitable > 0 ? 3 : 0;
      if (run.status != expected) {
        v.push_back("watch's status " + std::to_string(run.status) + " disagrees with its summary");
      }
    }
  }
  // The history: the printed check and update records, in order.
  std::vector<Json> kept;
  std::ifstream file(history);
  for (std::string line; std::getline(file, line);) {
    Json record = Json::parse(line, nullptr, false);
    if (record.is_discarded()) {
      v.push_back("the history has a line that is no JSON: " + line);
      continue;
    }
    // A device's result line is kept beside its records; it is not one of them.
    if (record.is_object() && record.value("event", "") == "device_result") continue;
    kept.push_back(std::move(record));
  }
  file.close();
  std::filesystem::remove(history);
  if (kept != records) {
    v.push_back("the history holds " + std::to_string(kept.size()) +
                " records that differ from the " + std::to_string(records.size()) +
                " check and update records printed");
  }
  return run;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  - " + line + "\n";
  return text;
}

TEST(CommandCampaign, EveryRandomCommandKeepsItsPromises) {
  int failed = 0;
  std::map<std::string, int> statuses;
  for (uint64_t seed = g_first_seed; seed < g_first_seed + g_scenarios; ++seed) {
    const campaign::CommandScenario made = campaign::GenerateCommandScenario(seed);
    CommandRun run;
    {
      QuietStandardError quiet;
      run = RunCommand(made, seed);
    }
    ++statuses[made.arguments + " -> " + std::to_string(run.status)];
    if (run.violations.empty()) continue;
    ADD_FAILURE() << "seed " << seed << " (replay: command_campaign_tests --seed " << seed
                  << ")\n"
                  << made.arguments << "\n"
                  << Joined(run.violations) << "scenario:\n"
                  << made.json << "\n";
    if (++failed == kMostReported) break;
  }
  std::cout << g_scenarios << " command scenarios from seed " << g_first_seed << ":";
  for (const auto& [what, n] : statuses) std::cout << " [" << what << "]=" << n;
  std::cout << "\n";
}

// ---- re-entry into an update's message processing ---------------------------------------

// Checks each claim of success when it is made.
class ClaimChecker : public UpdaterOutcomeObserver {
 public:
  explicit ClaimChecker(sim::SimEnvironment& environment) : environment_(environment) {}
  void CheckFinished(const CheckOutcome&) override {}
  void UpdateFinished(const UpdateOutcome& outcome) override {
    if (!outcome.updated) return;
    ++claims;
    std::string why;
    if (!RunsCarried(environment_, platform::Narrow(outcome.device.path), &why)) {
      violations.push_back("claimed updated, but " + why);
    }
  }
  int claims = 0;
  std::vector<std::string> violations;

 private:
  sim::SimEnvironment& environment_;
};

// Totals over a re-entry campaign, printed so that a generator that stops
// reaching updates shows in the test log.
int g_reentry_claims = 0;
int g_reentry_commands = 0;

std::vector<std::string> RunReentry(uint64_t seed) {
  campaign::Random r(seed * 7919 + 17);
  sim::SimEnvironment environment;
  const uint32_t device_count = r.Between(1, 3);
  const char* const firmware[] = {"2.1.400", "2.1.400", "2.0.329", "2.2.512"};
  std::vector<std::string> names;
  for (uint32_t i = 0; i < device_count; ++i) {
    sim::DeviceConfig config;
    config.name = std::string(1, static_cast<char>('a' + i));
    std::string keys = std::string(R"({"firmware": ")") + r.Pick(firmware) + "\"";
    const uint32_t leave[] = {0, 100, 2000};
    const uint32_t back[] = {10, 3000, 16000};
    if (r.Chance(40)) keys += ", \"leave_ms\": " + std::to_string(r.Pick(leave));
    if (r.Chance(40)) keys += ", \"return_ms\": " + std::to_string(r.Pick(back));
    keys += "}";
    sim::Scenario parsed;
    std::ostringstream errors;
    LoadScenarioText(R"({"devices": {")" + config.name + "\": " + keys + R"(}, "steps": []})",
                     &parsed, errors);
    environment.bus.Add(parsed.devices.at(0));
    names.push_back(parsed.devices.at(0).name);
  }
  environment.bus.Plug(names[0]);

  std::vector<std::string> violations;
  ClaimChecker claims(environment);
  UpdaterOutcomeObserver* previous = CurrentUpdaterOutcomeObserver();
  SetUpdaterOutcomeObserver(&claims);
  platform::SetMessageBoxSink(
      [](const UnicodeString&, const UnicodeString&, uint32_t) { return platform::IDOK; });
  {
    RecordingView view;
    UpdaterCore core(view);
    // The moments: each pump of the update's waits has a chance to run one
    // command.
    const uint32_t chances[] = {2, 10, 40};
    const uint32_t chance = r.Pick(chances);
    int pumps = 0;
    platform::MessageQueue::Instance().SetPumpHook([&] {
      ++pumps;
      if (!r.Chance(chance)) return;
      ++g_reentry_commands;
      switch (r.Below(7)) {
        case 0:  // the user's click: only while the button is enabled
          if (view.update_enabled) core.Button_UpdateFWClick();
          break;
        case 1:  // a direct call of the command
          core.Button_UpdateFWClick();
          break;
        case 2:
          core.Button_CheckDeviceClick();
          break;
        case 3:
          if (core.IsUpdateRunning() && core.RequestClose()) {
            violations.push_back("a close was allowed while an update ran");
          }
          break;
        case 4:
          environment.bus.Unplug(names[r.Below(device_count)]);
          break;
        case 5:
          environment.bus.Plug(names[r.Below(device_count)]);
          break;
        default:
          environment.clock.Advance(r.Below(1000));
          break;
      }
    });
    const uint32_t rounds = r.Between(1, 3);
    for (uint32_t i = 0; i < rounds; ++i) {
      core.Button_UpdateFWClick();
      environment.DispatchMessages();
      if (core.IsUpdateRunning()) violations.push_back("an update is still running after its click");
      if (r.Chance(50)) environment.bus.Plug(names[r.Below(device_count)]);
      environment.clock.Advance(200);
      environment.DispatchMessages();
    }
    platform::MessageQueue::Instance().SetPumpHook({});
    int invitations = 0;
    for (const UnicodeString& line : core.LogLines()) {
      if (platform::Narrow(line) == campaign::kInvitation) ++invitations;
    }
    if (invitations > claims.claims) {
      violations.push_back("the log invites the next device " + std::to_string(invitations) +
                           " times, " + std::to_string(claims.claims) + " updates claimed");
    }
  }
  platform::SetMessageBoxSink({});
  SetUpdaterOutcomeObserver(previous);
  violations.insert(violations.end(), claims.violations.begin(), claims.violations.end());
  g_reentry_claims += claims.claims;
  return violations;
}

TEST(ReentryCampaign, CommandsQueuedIntoTheUpdateNeverMakeAFalseSuccess) {
  int failed = 0;
  for (uint64_t seed = g_first_seed; seed < g_first_seed + g_scenarios; ++seed) {
    std::vector<std::string> violations;
    {
      QuietStandardError quiet;
      violations = RunReentry(seed);
    }
    if (violations.empty()) continue;
    ADD_FAILURE() << "re-entry seed " << seed << "\n" << Joined(violations);
    if (++failed == kMostReported) break;
  }
  std::cout << g_scenarios << " re-entry runs from seed " << g_first_seed << ": "
            << g_reentry_commands << " commands inside updates, " << g_reentry_claims
            << " updates claimed\n";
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
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    uint64_t number = 0;
    if (option == "--seed" && has_value && ParseCount(argv[i + 1], &number)) {
      const campaign::CommandScenario made = campaign::GenerateCommandScenario(number);
      const CommandRun run = RunCommand(made, number);
      std::cout << made.arguments << "\n" << made.json << "\n" << run.out << run.err
                << "status " << run.status << "\n";
      if (run.violations.empty()) {
        std::cout << "every check held\n";
        return 0;
      }
      std::cout << "broken:\n" << Joined(run.violations);
      return 1;
    }
    if (option == "--scenarios" && has_value && ParseCount(argv[i + 1], &g_scenarios)) {
      ++i;
    } else if (option == "--first-seed" && has_value && ParseCount(argv[i + 1], &g_first_seed)) {
      ++i;
    } else {
      std::cerr << "unknown argument " << option << " (--scenarios N, --first-seed N, --seed N)\n";
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
