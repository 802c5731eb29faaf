// kvr7-update's commands end to end on the simulated bus: exit statuses,
// the log lines exactly as the window shows them, the JSON lines, the
// progress on a terminal, the question before writing, and the history the
// commands keep.
#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "app/cli/command_line.h"
#include "app/core/recording_view.h"
#include "app/core/updater_core.h"
#include "command_fixture.h"
#include "log_texts.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "scenario_device.h"
#include "update/update_texts.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// ---- exit statuses ---------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> devices;  // plugged in
  std::vector<std::string> arguments;
  RunOptions options;
  int status;
  const char* outcome;  // the closing result event's
};

const char* const kSuitable = R"({"firmware": "2.1.400", "board_revision": 6})";

std::vector<StatusCase> StatusCases() {
  const RunOptions terminal_no{"n\n", true};
  const RunOptions terminal_eof{"", true};
  return {
      {"no device: check", {}, {"check"}, {}, exit_status::kNoDevice, "no-device"},
      {"no device: update", {}, {"update", "--yes"}, {}, exit_status::kNoDevice, "no-device"},
      {"no device: list", {}, {"list"}, {}, exit_status::kNoDevice, "no-device"},
      {"two devices: check",
       {{"a", kSuitable}, {"b", kSuitable}},
       {"check"},
       {},
       exit_status::kNoDevice,
       "several-devices"},
      {"two devices: update",
       {{"a", kSuitable}, {"b", R"({"class": "legacy"})"}},
       {"update", "--yes"},
       {},
       exit_status::kNoDevice,
       "several-devices"},
      {"two devices: list",
       {{"a", kSuitable}, {"b", kSuitable}},
       {"list"},
       {},
       exit_status::kSuccess,
       "listed"},
      {"foreign product", {{"a", R"({"idProduct": 4})"}}, {"check"}, {}, exit_status::kUnsuitable,
       "foreign-device"},
      {"unsuitable board",
       {{"a", R"({"board_revision": 4})"}},
       {"update", "--yes"},
       {},
       exit_status::kUnsuitable,
       "unsuitable"},
      {"product unreadable",
       {{"a", R"({"faults": [{"request": 6, "value": 256, "fail": true}]})"}},
       {"check"},
       {},
       exit_status::kFailed,
       "type-unknown"},
      {"driver too old",
       {{"a", R"({"class": "legacy", "driver_version": "1.0.0"})"}},
       {"check"},
       {},
       exit_status::kFailed,
       "open-failed"},
      {"not required: check",
       {{"a", R"({"firmware": "2.2.512"})"}},
       {"check"},
       {},
       exit_status::kSuccess,
       "not-required"},
      {"not required: update",
       {{"a", R"({"firmware": "2.3.0"})"}},
       {"update", "--yes"},
       {},
       exit_status::kSuccess,
       "not-required"},
      {"suitable: check", {{"a", kSuitable}}, {"check"}, {}, exit_status::kSuccess, "suitable"},
      {"suitable: update", {{"a", kSuitable}}, {"update", "--yes"}, {}, exit_status::kSuccess,
       "updated"},
      {"update fails",
       {{"a", R"({"check_values": [1, 2]})"}},
       {"update", "--yes"},
       {},
       exit_status::kFailed,
       "failed"},
      {"update answered no", {{"a", kSuitable}}, {"update"}, terminal_no,
       exit_status::kNotUpdated, "declined"},
      {"update question ended", {{"a", kSuitable}}, {"update"}, terminal_eof,
       exit_status::kNotUpdated, "declined"},
  };
}

class ExitStatus : public CommandTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, OfEachOutcome) {
  const StatusCase& c = GetParam();
  for (const auto& [name, keys] : c.devices) Plug(name, keys);
  std::vector<std::string> arguments = c.arguments;
  arguments.push_back("--json");

  const CommandRun run = Run(arguments, c.options);

  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  const std::vector<Json> events = run.Events();
  ASSERT_FALSE(events.empty());
  const Json& result = events.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["status"], c.status);
  EXPECT_EQ(result["outcome"], c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Commands, ExitStatus, ::testing::ValuesIn(StatusCases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A script that did not say --yes gets a usage error at once, before any
// device is touched: no question it cannot answer, no write it did not ask
// for.
TEST_F(CommandTest, UpdateWithoutYesOffATerminalIsAUsageError) {
  sim::FirmwareModel& device = Plug("a", kSuitable);
  const CommandRun run = Run({"update"});
  EXPECT_EQ(run.status, exit_status::kUsage);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("--yes angeben"));
  EXPECT_THAT(env_->bus.TakeTrace(), Not(Contains(HasSubstr("@ a"))));
  EXPECT_EQ(device.state().running_version.ToString(), "2.1.400");
}

// ---- the window's texts ------------------------------------------------------------

// The window's log for one device: the core on a recording view, a click
// on the update button when it is enabled.
std::vector<std::string> WindowLog(const std::string& keys, bool click) {
  sim::SimEnvironment environment;
  environment.bus.Add(ScenarioDevice("a", keys));
  environment.bus.Plug("a");
  RecordingView view;
  UpdaterCore core(view);
  if (click && view.update_enabled) core.Button_UpdateFWClick();
  std::vector<std::string> lines;
  for (const UnicodeString& line : core.LogLines()) lines.push_back(platform::Narrow(line));
  return lines;
}

TEST_F(CommandTest, CheckAndUpdatePrintExactlyTheWindowsLines) {
  const struct {
    const char* keys;
    std::vector<std::string> arguments;
    bool click;
  } cases[] = {
      {kSuitable, {"check"}, false},
      {R"({"board_revision": 3})", {"check"}, false},
      {kSuitable, {"update", "--yes"}, true},
      {R"({"class": "legacy"})", {"update", "--yes"}, true},
      {R"({"check_values": [1, 2]})", {"update", "--yes"}, true},
      {R"({"returns_as": {"firmware": "2.0.326"}})", {"update", "--yes"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + " " + c.arguments.front());
    host_.reset();
    env_.reset();
    const std::vector<std::string> window = WindowLog(c.keys, c.click);
    ResetBus();
    Plug("a", c.keys);
    const CommandRun run = Run(c.arguments);
    // An update ends with its result line after the window's lines.
    std::vector<std::string> lines = run.Lines();
    if (c.click) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().rfind("1  2025-01-15 ", 0), 0u) << lines.back();
      lines.pop_back();
    }
    EXPECT_EQ(lines, window);
  }
}

// ---- JSON lines ------------------------------------------------------------------------

TEST_F(CommandTest, JsonLinesCarryEveryEventInOrderWithItsTime) {
  Plug("a", kSuitable);
  const CommandRun human = Run({"update", "--yes"});
  ResetBus();
  Plug("a", kSuitable);
  const CommandRun run = Run({"update", "--yes", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<Json> events = run.Events();
  const std::regex time_format(R"(2025-01-15T\d\d:\d\d:\d\d\.\d\d\dZ)");
  std::string previous_time;
  std::vector<std::string> log_lines;
  std::vector<std::string> kinds;
  std::vector<std::string> steps;
  uint64_t body_done = 0;
  int body_reports = 0;
  for (const Json& event : events) {
    ASSERT_TRUE(event.is_object());
    ASSERT_GE(event.size(), 2u);
    // "time" and "event" lead every object.
    EXPECT_EQ(event.begin().key(), "time");
    EXPECT_EQ(std::next(event.begin()).key(), "event");
    const std::string time = event["time"];
    EXPECT_TRUE(std::regex_match(time, time_format)) << time;
    EXPECT_GE(time, previous_time);  // virtual time never runs back
    previous_time = time;
    const std::string kind = event["event"];
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    if (kind == "log") log_lines.push_back(event["line"]);
    if (kind == "step") steps.push_back(event["step"]);
    if (kind == "progress" && event["step"] == "sending_body") {
      // Rising from 0, one report per bulk write.
      const uint64_t done = event["done_bytes"];
      if (body_reports++ > 0) {
        EXPECT_GT(done, body_done);
      }
      body_done = done;
      EXPECT_EQ(event["total_bytes"], 64976u - 64u);
    }
    if (kind == "progress" && event["step"] != "sending_body") {
      EXPECT_LE(event["remaining_ms"].get<uint32_t>(), 15000u);
    }
  }
  EXPECT_EQ(body_done, 64976u - 64u);
  EXPECT_GE(body_reports, 8);  // 8 KiB per bulk write
  // The same lines as the human form, which are the window's, before its
  // result line.
  std::vector<std::string> human_log = human.Lines();
  ASSERT_FALSE(human_log.empty());
  human_log.pop_back();
  EXPECT_EQ(log_lines, human_log);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "preparing");
  EXPECT_EQ(steps.back(), "finished");
  const auto removal = std::find(steps.begin(), steps.end(), "waiting_removal");
  const auto back = std::find(steps.begin(), steps.end(), "waiting_return");
  EXPECT_LT(removal, back);
  EXPECT_NE(back, steps.end());
  EXPECT_EQ(run.EventsOf("step").back()["result"], 0);
  // The device found and the check's record end the check's lines; the
  // update's record the update's.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "log");
  EXPECT_EQ(kinds[1], "device");
  EXPECT_EQ(kinds[2], "check");
  EXPECT_EQ(kinds.back(), "result");
  EXPECT_EQ(kinds[kinds.size() - 2], "device_result");
  EXPECT_EQ(kinds[kinds.size() - 3], "update");

  const Json update = run.EventsOf("update").front();
  EXPECT_EQ(update["result"], "updated");
  EXPECT_EQ(update["firmware_before"], "2.1.400");
  EXPECT_EQ(update["firmware_after"], "2.2.512");
  EXPECT_EQ(update["firmware_after_date"], "05.09.2024");
  EXPECT_EQ(update["board_revision"], 6);
  EXPECT_EQ(update["product_id"], 3);
  EXPECT_EQ(update["driver"], "winusb");
  EXPECT_EQ(update["log"].get<std::vector<std::string>>(), human_log);
  const Json device = run.EventsOf("device").front();
  EXPECT_EQ(device["verdict"], "suitable");
  EXPECT_EQ(device["firmware"], "2.1.400");
  EXPECT_EQ(device["board"], "Rev06");
}

// ---- progress and the question on a terminal ----------------------------------------------

TEST_F(CommandTest, ATerminalSeesTheTransferAndTheCountdownOnStandardError) {
  Plug("a", kSuitable);
  const CommandRun plain = Run({"update", "--yes"});
  ResetBus();
  Plug("a", kSuitable);
  RunOptions terminal;
  terminal.err_is_terminal = true;
  const CommandRun drawn = Run({"update", "--yes"}, terminal);

  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.out, plain.out);  // standard output stays the log
  EXPECT_THAT(plain.err, Not(HasSubstr("Sending the firmware")));
  EXPECT_THAT(drawn.err, HasSubstr("Firmware wird übertragen: 100 % (64912 von 64912 Bytes)"));
  EXPECT_THAT(drawn.err, HasSubstr("Warten auf den Neustart des Geräts: 15 s"));
  EXPECT_THAT(drawn.err, HasSubstr("Warten auf die Rückkehr des Geräts: 14 s"));
  // The line is erased before the command ends.
  EXPECT_THAT(drawn.err, ::testing::EndsWith("\r\033[K"));

  // JSON output keeps the terminal free of drawings.
  ResetBus();
  Plug("a", kSuitable);
  const CommandRun json = Run({"update", "--yes", "--json"}, terminal);
  EXPECT_THAT(json.err, Not(HasSubstr("Sending the firmware")));
}

// Only a single y or j, in either case, with blanks around it at most, is a
// yes; anything else (a word, two letters, nothing) writes nothing.
TEST_F(CommandTest, OnATerminalTheUpdateAsksAndWritesOnlyAfterAYes) {
  const struct {
    const char* answer;
    bool yes;
  } cases[] = {
      {"y\n", true},      {"Y\n", true},     {"j\n", true},     {"J\n", true},
      {"  y \r\n", true},  {"J A\n", false},  {"yes\n", false},  {"ja\n", false},
      {"yy\n", false},    {"n\n", false},     {"nein\n", false}, {"\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ResetBus();
    sim::FirmwareModel& device = Plug("a", kSuitable);
    const CommandRun run = Run({"update"}, RunOptions{c.answer, true});
    EXPECT_THAT(run.err, HasSubstr("Firmware 2.2.512 jetzt auf dieses Gerät schreiben? [j/N] "));
    if (c.yes) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(device.state().running_version.ToString(), "2.2.512");
    } else {
      EXPECT_EQ(run.status, exit_status::kNotUpdated) << run.err;
      EXPECT_EQ(device.state().bytes_received, 0u);
    }
  }
}

// The yes is for the device the question was about. When the check after
// the answer finds another one (pulled and another plugged in, on another
// port or on the same one), nothing is written and the command says why;
// the same device plugged in again is still the one.
TEST_F(CommandTest, TheYesIsForTheDeviceItWasAskedAbout) {
  const struct {
    const char* name;
    const char* second;  // what is plugged in while the question is open
    bool written;
  } cases[] = {
      {"another port", R"({"firmware": "2.1.400", "board_revision": 6})", false},
      {"same port, another firmware",
       R"({"port": "1-1", "firmware": "2.1.300", "board_revision": 6})", false},
      {"the same device again", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBus();
    sim::FirmwareModel& asked =
        Plug("a", R"({"port": "1-1", "firmware": "2.1.400", "board_revision": 6})");
    sim::FirmwareModel* second = c.second ? &Add("b", c.second) : nullptr;
    RunOptions options{"y\n", true};
    options.while_asking = [&] {
      env_->bus.Unplug("a");
      env_->bus.Plug(second ? "b" : "a");
    };
    const CommandRun run = Run({"update", "--json"}, options);
    if (c.written) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(asked.state().running_version.ToString(), "2.2.512");
      continue;
    }
    EXPECT_EQ(run.status, exit_status::kNotUpdated) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("ein anderes Gerät"));
    EXPECT_EQ(run.Events().back()["outcome"], "device-changed");
    EXPECT_EQ(asked.state().bytes_received, 0u);
    EXPECT_EQ(second->state().bytes_received, 0u);
  }
}

// ---- list ------------------------------------------------------------------------------

TEST_F(CommandTest, ListShowsEveryDeviceWithItsVerdictAndReleasesThem) {
  Plug("a", kSuitable);
  Plug("b", R"({"class": "legacy", "firmware": "2.2.512", "date": "05.09.2024"})");
  Plug("c", R"({"idProduct": 4})");
  Plug("d", R"({"board_revision": 4, "firmware": "2.0.970", "date": "13.04.2002"})");
  env_->bus.TakeTrace();

  const CommandRun human = Run({"list"});
  EXPECT_EQ(human.status, 0);
  const std::string a = platform::Narrow(platform::LowerPath(env_->bus.PathOf("a")));
  const std::string b = platform::Narrow(platform::LowerPath(env_->bus.PathOf("b")));
  const std::string c = platform::Narrow(platform::LowerPath(env_->bus.PathOf("c")));
  const std::string d = platform::Narrow(platform::LowerPath(env_->bus.PathOf("d")));
  // The legacy class is listed first, as the device check searches it.
  EXPECT_THAT(human.Lines(),
              ElementsAre(b + "  legacy  Port 1-2  Produkt 3  Firmware 2.2.512 vom 05.09.2024"
                              "  Platine Rev06  nicht erforderlich",
                          a + "  winusb  Port 1-1  Produkt 3  Firmware 2.1.400 vom 12.03.2023"
                              "  Platine Rev06  geeignet",
                          c + "  winusb  Port 1-3  Produkt 4  fremdes Gerät",
                          d + "  winusb  Port 1-4  Produkt 3  Firmware 2.0.970 vom 13.04.2002"
                              "  Platine Rev04  ungeeignet"));
  // A foreign device is never asked for its firmware.
  for (const std::string& line : env_->bus.TakeTrace()) {
    if (line.rfind("@ c ", 0) == 0) {
      EXPECT_THAT(line, Not(HasSubstr("0xdf"))) << line;
    }
  }

  const CommandRun json = Run({"list", "--json"});
  const std::vector<Json> devices = json.EventsOf("device");
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[1]["path"], a);
  EXPECT_EQ(devices[1]["driver"], "winusb");
  EXPECT_EQ(devices[1]["product_id"], 3);
  EXPECT_EQ(devices[1]["firmware"], "2.1.400");
  EXPECT_EQ(devices[1]["firmware_date"], "12.03.2023");
  EXPECT_EQ(devices[1]["board_revision"], 6);
  EXPECT_EQ(devices[1]["board"], "Rev06");
  EXPECT_EQ(devices[1]["verdict"], "suitable");
  EXPECT_TRUE(devices[2]["firmware"].is_null());
  EXPECT_EQ(devices[2]["verdict"], "foreign-device");

  // Nothing stays open: the one device left can be checked and updated.
  env_->bus.Unplug("b");
  env_->bus.Unplug("c");
  env_->bus.Unplug("d");
  EXPECT_EQ(Run({"update", "--yes"}).status, 0);
}

// ---- history ----------------------------------------------------------------------------

TEST_F(CommandTest, TheHistoryKeepsEveryDeviceCheckAndUpdatePrivately) {
  Plug("a", kSuitable);
  ASSERT_EQ(Run({"update", "--yes"}).status, 0);
  env_->bus.Unplug("a");
  ASSERT_EQ(Run({"check"}).status, exit_status::kNoDevice);  // no device: no record

  std::ifstream file(history_file());
  std::vector<Json> records;
  for (std::string line; std::getline(file, line);) records.push_back(Json::parse(line));
  // The check, the update, and the device's result line as a record.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["event"], "device_result");
  EXPECT_EQ(records[2]["result"], "updated");
  EXPECT_EQ(records[0]["event"], "check");
  EXPECT_EQ(records[0]["result"], "suitable");
  EXPECT_EQ(records[1]["event"], "update");
  EXPECT_EQ(records[1]["result"], "updated");
  EXPECT_EQ(records[1]["code"], 0);
  EXPECT_EQ(records[1]["device_path"],
            platform::Narrow(platform::LowerPath(env_->bus.PathOf("a"))));
  EXPECT_EQ(records[1]["product_id"], 3);
  EXPECT_EQ(records[1]["firmware_before"], "2.1.400");
  EXPECT_EQ(records[1]["firmware_after"], "2.2.512");
  EXPECT_EQ(records[1]["board_revision"], 6);
  EXPECT_THAT(records[1]["log"].get<std::vector<std::string>>(), Contains(text::kNextDevice));

  struct stat info {};
  ASSERT_EQ(stat(history_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(history_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // `history` shows them: the stored objects, or a line each with the log.
  const CommandRun json = Run({"history", "--json"});
  EXPECT_EQ(json.status, 0);
  // The three records, then the command's result.
  ASSERT_EQ(json.Events().size(), 4u);
  EXPECT_EQ(json.Events()[1], records[1]);
  EXPECT_EQ(json.Events()[3]["event"], "result");
  EXPECT_EQ(json.Events()[3]["status"], 0);
  const CommandRun human = Run({"history"});
  EXPECT_EQ(human.status, 0);
  const std::vector<std::string> lines = human.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines, Contains(records[1]["time"].get<std::string>() + "  update  updated  " +
                              records[1]["device_path"].get<std::string>() +
                              "  Produkt 3  Platine 6  Firmware 2.1.400 -> 2.2.512"));
  EXPECT_THAT(lines, Contains("    " + text::kNextDevice));
}

TEST_F(CommandTest, AnUnwritableHistoryWarnsOnceAndTheUpdateGoesOn) {
  // A plain file where the history's directory should be: nothing can be
  // created below it (the tests may run as root, so permissions would not
  // stop them).
  std::ofstream(dir_ / "blocker") << "not a directory";
  history_path_ = dir_ / "blocker" / "kvr7-update" / "history.jsonl";
  sim::FirmwareModel& device = Plug("a", kSuitable);

  const CommandRun run = Run({"update", "--yes"});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(device.state().running_version.ToString(), "2.2.512");
  EXPECT_THAT(run.Lines(), Contains(text::kNextDevice));
  // Two records were dropped (the check's and the update's), one warning.
  const std::string warning = "kvr7-update: die Historie wird nicht geführt: ";
  // The reason is the system's.
  EXPECT_THAT(run.err, HasSubstr("Not a directory")) << run.err;
  size_t count = 0;
  for (size_t at = run.err.find(warning); at != std::string::npos;
       at = run.err.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << run.err;
}

TEST_F(CommandTest, HistorySkipsLinesThatAreNotRecords) {
  std::filesystem::create_directories(history_dir());
  std::ofstream(history_file()) << R"({"time":"t","event":"check","result":"suitable"})" << "\n"
                                << "{broken\n"
                                << "[1,2]\n";
  const CommandRun run = Run({"history", "--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.EventsOf("check").size(), 1u);
  EXPECT_THAT(run.err, HasSubstr("2 Zeile(n)"));

  // No history at all is an empty one.
  std::filesystem::remove(history_file());
  const CommandRun empty = Run({"history"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(CommandTest, HistorySkipsALineNestedDeeperThanAnyRecord) {
  // A damaged or foreign file: a million levels would overflow the stack of
  // anything that walks them recursively.
  const std::string deep = R"({"time":"t","event":"check","log":)" + std::string(1000000, '[') +
                           std::string(1000000, ']') + "}";
  std::filesystem::create_directories(history_dir());
  std::ofstream(history_file()) << deep << "\n"
                                << R"({"time":"t","event":"check","result":"suitable","log":["a]["]})"
                                << "\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"history", "--json"}, std::vector<std::string>{"history"}}) {
    const CommandRun run = Run(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("1 Zeile(n)"));
  }
  EXPECT_EQ(Run({"history", "--json"}).EventsOf("check").size(), 1u);
}

// `history --limit N` shows the last N records, oldest first; --json ends
// with the result record as every command does.
TEST_F(CommandTest, HistoryShowsTheLastRecordsAndEndsWithItsResult) {
  std::filesystem::create_directories(history_dir());
  {
    std::ofstream file(history_file());
    for (int k = 1; k <= 5; ++k) {
      file << R"({"time":")" << k << R"(","event":"check","result":"suitable"})" << "\n";
      if (k == 3) file << "{broken\n";
    }
  }
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> times;
  } cases[] = {
      {{"history", "--json"}, {"1", "2", "3", "4", "5"}},
      {{"history", "--json", "--limit", "2"}, {"4", "5"}},
      {{"history", "--limit", "3", "--json"}, {"3", "4", "5"}},
      {{"history", "--json", "--limit", "9"}, {"1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const CommandRun run = Run(c.arguments);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> times;
    for (const Json& record : run.EventsOf("check")) times.push_back(record["time"]);
    EXPECT_EQ(times, c.times);
    ASSERT_FALSE(run.Events().empty());
    EXPECT_EQ(run.Events().back()["event"], "result");
    EXPECT_EQ(run.Events().back()["status"], 0);
  }
  const CommandRun human = Run({"history", "--limit", "1"});
  EXPECT_EQ(human.out, "5  check  suitable\n");
  EXPECT_EQ(Run({"history", "--limit", "0"}).status, exit_status::kUsage);
}

// `history` on what is not a regular file says why and fails, without
// waiting on it (a FIFO held it for good); with no place for a history
// (neither XDG_STATE_HOME nor HOME) it says so and fails too.
TEST_F(CommandTest, HistoryRefusesWhatIsNotItsFileAndSaysWhenThereIsNoPlace) {
  std::filesystem::create_directories(history_dir());
  ASSERT_EQ(mkfifo(history_file().c_str(), 0600), 0);
  const CommandRun fifo = Run({"history", "--json"});
  EXPECT_EQ(fifo.status, exit_status::kFailed);
  EXPECT_THAT(fifo.err, HasSubstr("ist keine gewöhnliche Datei"));
  EXPECT_EQ(fifo.Events().back()["status"], exit_status::kFailed);

  history_path_.clear();
  const CommandRun nowhere = Run({"history"});
  EXPECT_EQ(nowhere.status, exit_status::kFailed);
  EXPECT_EQ(nowhere.err, "kvr7-update: keine Historie: weder XDG_STATE_HOME noch HOME ist gesetzt\n");
}

// Standard output that takes nothing (a full disk, a closed descriptor) is
// a failure: status 1 and one line on standard error.
TEST_F(CommandTest, AnOutputThatCannotBeWrittenFailsTheCommand) {
  std::filesystem::create_directories(history_dir());
  std::ofstream(history_file()) << R"({"time":"t","event":"check","result":"suitable"})" << "\n";
  Plug("a", R"({"firmware": "2.2.512"})");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"history"}, {"history", "--json"}, {"--help"}, {"--version"},
        {"list"}, {"check", "--json"}}) {
    SCOPED_TRACE(arguments[0]);
    RunOptions options;
    options.out_fails = true;
    const CommandRun run = Run(arguments, options);
    EXPECT_EQ(run.status, exit_status::kFailed);
    EXPECT_EQ(run.err, "kvr7-update: die Standardausgabe lässt sich nicht schreiben\n");
  }
}

// A failed check or update says why, as the window's status line does: a
// note on standard error, and with --json a failure event with a token
// scripts can rely on.
TEST_F(CommandTest, AFailureSaysItsReasonAsTheStatusLineDoes) {
  const struct {
    const char* device;
    const char* reason;
    const char* text;
  } cases[] = {
      {R"({"firmware": "2.1.400", "board_revision": 6, "never_returns": true})",
       "did-not-return", "Update fehlgeschlagen: Das Gerät ist nach dem Neustart nicht"},
      {R"({"firmware": "2.1.400", "board_revision": 6, "never_leaves": true})",
       "did-not-leave", "Update fehlgeschlagen: Das Gerät hat sich nicht zum Neustart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ResetBus();
    Plug("a", c.device);
    const CommandRun json = Run({"update", "--yes", "--json"});
    EXPECT_EQ(json.status, exit_status::kFailed);
    const std::vector<Json> failures = json.EventsOf("failure");
    ASSERT_EQ(failures.size(), 1u) << json.out;
    EXPECT_EQ(failures[0]["reason"], c.reason);
    EXPECT_THAT(failures[0]["text"].get<std::string>(), HasSubstr(c.text));
    EXPECT_THAT(json.err, HasSubstr(std::string("kvr7-update: ") + c.text));

    ResetBus();
    Plug("a", c.device);
    const CommandRun human = Run({"update", "--yes"});
    EXPECT_THAT(human.err, HasSubstr(std::string("kvr7-update: ") + c.text));
    // The log's lines carry no reason; the result line at the end does.
    std::vector<std::string> log = human.Lines();
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), HasSubstr("fehlgeschlagen: " + std::string(c.text)));
    log.pop_back();
    for (const std::string& line : log) EXPECT_THAT(line, Not(HasSubstr(c.text)));
  }
  // A success prints no reason and no failure event.
  ResetBus();
  Plug("a", kSuitable);
  const CommandRun fine = Run({"update", "--yes", "--json"});
  EXPECT_EQ(fine.status, 0);
  EXPECT_TRUE(fine.EventsOf("failure").empty());
  EXPECT_EQ(fine.err, "");
}

// The USB layer's diagnostics reach standard error only when asked for.
TEST_F(CommandTest, DiagnosticsOfTheUsbLayerOnlyWhenAskedFor) {
  const struct {
    std::vector<std::string> arguments;
    const char* variable;
    bool shown;
  } cases[] = {
      {{"update", "--yes"}, nullptr, false},
      {{"update", "--yes", "--verbose"}, nullptr, true},
      {{"-v", "check"}, nullptr, true},
      {{"update", "--yes"}, "1", true},
      {{"update", "--yes"}, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back() + (c.variable ? std::string(" KVR7_VERBOSE=") + c.variable : ""));
    ResetBus();
    Plug("a", kSuitable);
    if (c.variable) setenv("KVR7_VERBOSE", c.variable, 1);
    testing::internal::CaptureStderr();
    const CommandRun run = Run(c.arguments);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    unsetenv("KVR7_VERBOSE");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(diagnostics.find("Info ") != std::string::npos, c.shown) << diagnostics;
  }
}

// `list` keeps each device on one line whatever its path holds.
TEST_F(CommandTest, ListEscapesControlCharactersOfAPath) {
  Plug("a", R"({"port": "1-1\n\u001b[2J"})");
  const CommandRun run = Run({"list"});
  ASSERT_EQ(run.Lines().size(), 1u) << run.out;
  EXPECT_THAT(run.Lines()[0], HasSubstr("1-1\\x0a\\x1b[2j"));
}

}  // namespace
