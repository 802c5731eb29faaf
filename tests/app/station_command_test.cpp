// A technician's station: one result line per device, the batch report and
// its export from the history, and a device chosen by port or serial number
// while others are connected, including the device that another one takes
// the place of during the update's return wait.
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "app/cli/command_line.h"
#include "app/cli/device_result.h"
#include "command_fixture.h"
#include "platform/strings.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = nlohmann::ordered_json;

const char* const kSuitable = R"({"firmware": "2.1.400", "board_revision": 6})";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class StationTest : public CommandTest {
 protected:
  std::string PathOf(const std::string& name) const {
    return platform::Narrow(platform::LowerPath(env_->bus.PathOf(name)));
  }
};

TEST_F(StationTest, ListShowsPortAndSerialAndTakesTheSelection) {
  Plug("a", R"({"serial": "KV-0001"})");
  Plug("b", R"({"firmware": "2.2.512", "date": "05.09.2024"})");

  EXPECT_THAT(Run({"list"}).Lines(),
              ElementsAre(PathOf("a") + "  winusb  Port 1-1  Seriennummer KV-0001  Produkt 3  "
                                        "Firmware 2.1.400 vom 12.03.2023  Platine Rev06  geeignet",
                          PathOf("b") + "  winusb  Port 1-2  Produkt 3  Firmware 2.2.512 vom "
                                        "05.09.2024  Platine Rev06  nicht erforderlich"));
  const std::vector<Json> devices = Run({"list", "--json"}).EventsOf("device");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["port"], "1-1");
  EXPECT_EQ(devices[0]["serial"], "KV-0001");
  EXPECT_TRUE(devices[1]["serial"].is_null());

  // The port's name, the path in any case, the serial; a device the system
  // knows no serial of never matches one.
  const std::string upper_b = platform::Narrow(env_->bus.PathOf("b"));
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{"--port", "1-2"}, {"--port", upper_b}}) {
    std::vector<std::string> arguments = {"list"};
    arguments.insert(arguments.end(), selection.begin(), selection.end());
    const CommandRun run = Run(arguments);
    ASSERT_EQ(run.Lines().size(), 1u) << upper_b;
    EXPECT_THAT(run.Lines()[0], HasSubstr("Port 1-2"));
  }
  const CommandRun by_serial = Run({"list", "--serial", "KV-0001"});
  ASSERT_EQ(by_serial.Lines().size(), 1u);
  EXPECT_THAT(by_serial.Lines()[0], HasSubstr("Port 1-1"));
  EXPECT_EQ(Run({"list", "--serial", ""}).status, exit_status::kNoDevice);
}

// Two suitable devices: a selection updates one and leaves the other alone
// (never even opened); the exactly-one rule holds among the matching ones.
TEST_F(StationTest, UpdateWithASelectionUpdatesThatDeviceAndLeavesTheOther) {
  struct Case {
    std::vector<std::string> selection;
    int status;
    bool b_updated;
  };
  const std::vector<Case> cases = {
      {{"--port", "1-2"}, exit_status::kSuccess, true},
      {{"--serial", "KV-B"}, exit_status::kSuccess, true},
      {{"--port", "1-2", "--serial", "KV-B"}, exit_status::kSuccess, true},
      {{}, exit_status::kNoDevice, false},
      {{"--port", "1-9"}, exit_status::kNoDevice, false},
      {{"--port", "1-1", "--serial", "KV-B"}, exit_status::kNoDevice, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& word : c.selection) label += word + " ";
    SCOPED_TRACE(label);
    ResetBus();
    sim::FirmwareModel& a = Plug("a", R"({"serial": "KV-A"})");
    sim::FirmwareModel& b = Plug("b", R"({"serial": "KV-B"})");
    env_->bus.TakeTrace();
    std::vector<std::string> arguments = {"update", "--yes"};
    arguments.insert(arguments.end(), c.selection.begin(), c.selection.end());

    const CommandRun run = Run(arguments);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(b.state().running_version.ToString(), c.b_updated ? "2.2.512" : "2.1.400");
    EXPECT_EQ(a.state().running_version.ToString(), "2.1.400");
    if (c.b_updated) {
      for (const std::string& line : env_->bus.TakeTrace()) {
        EXPECT_NE(line.rfind("@ a ", 0), 0u) << "the other device was touched: " << line;
      }
      EXPECT_EQ(run.Lines().back(),
                "1  2025-01-15 10:00:01  Port 1-2  Seriennummer KV-B  2.1.400 -> 2.2.512  aktualisiert");
    }
  }
}

// A device that took the image and never came back, and another one
// plugged into the same port during the wait: only the serial numbers tell
// them apart. Without them the port decides, as the README says.
TEST_F(StationTest, AnotherDeviceBackOnThePortIsAFailureWhereSerialsTellThemApart) {
  struct Case {
    const char* updated;
    const char* other;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"serial": "KV-A", "never_returns": true})",
       R"({"serial": "KV-B", "port": "1-1", "firmware": "2.2.600"})", exit_status::kFailed},
      {R"({"never_returns": true})", R"({"port": "1-1", "firmware": "2.2.600"})",
       exit_status::kSuccess},
      {R"({"serial": "KV-A", "returns_as": {"serial": "KV-A"}})", "{}", exit_status::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated);
    ResetBus();
    Plug("a", c.updated);
    sim::FirmwareModel& b = Add("b", c.other);
    PlugAt("b", 5000);

    const CommandRun run = Run({"update", "--yes", "--json"});

    EXPECT_EQ(run.status, c.status);
    const std::vector<Json> updates = run.EventsOf("update");
    ASSERT_EQ(updates.size(), 1u);
    const std::vector<Json> results = run.EventsOf("device_result");
    ASSERT_EQ(results.size(), 1u);
    if (c.status == exit_status::kFailed) {
      EXPECT_EQ(updates[0]["result"], "failed");
      EXPECT_EQ(updates[0]["reason"], "another-device");
      EXPECT_EQ(updates[0]["serial_after"], "KV-B");
      EXPECT_EQ(results[0]["result"], "failed");
      EXPECT_TRUE(results[0]["firmware_after"].is_null());
      EXPECT_THAT(results[0]["reason"].get<std::string>(),
                  HasSubstr("ein anderes Gerät ist zurückgekommen (Seriennummer KV-B statt KV-A)"));
      EXPECT_EQ(results[0]["reason_token"], "another-device");
      // Nothing was asked of the other device after its arrival's check.
      EXPECT_EQ(b.state().running_version.ToString(), "2.2.600");
    } else {
      EXPECT_EQ(updates[0]["result"], "updated");
      EXPECT_FALSE(updates[0].contains("reason"));
      EXPECT_EQ(results[0]["result"], "updated");
      EXPECT_TRUE(results[0]["reason_token"].is_null());
    }
  }
}

// Three devices in turn under watch --report: three result lines (and,
// quiet, nothing else), three rows in the report, the same rows back from
// the history; the summary's counts and token for scripts.
TEST_F(StationTest, WatchPrintsAResultLineAndAReportRowPerDevice) {
  Plug("a", R"({"firmware": "2.1.400", "serial": "KV,\"7\""})");
  Add("b", R"({"firmware": "2.2.512"})");
  Add("c", R"({"check_values": [1, 2]})");
  UnplugAt("a", 10000);
  PlugAt("b", 11000);
  UnplugAt("b", 12000);
  PlugAt("c", 13000);
  UnplugAt("c", 20000);
  host_->InterruptAt(21000);
  const std::filesystem::path report = dir_ / "batch.csv";

  const CommandRun run = Run({"watch", "--quiet", "--report", report.string()});

  EXPECT_EQ(run.status, exit_status::kFailed);
  const std::vector<std::string> lines = run.Lines();
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0],
            "1  2025-01-15 10:00:01  Port 1-1  Seriennummer KV,\"7\"  2.1.400 -> 2.2.512  "
            "aktualisiert");
  EXPECT_EQ(lines[1],
            "2  2025-01-15 10:00:11  Port 1-2  Seriennummer -  2.2.512 -> 2.2.512  nicht nötig");
  EXPECT_THAT(lines[2],
              MatchesRegex("3  2025-01-15 10:00:1[34]  Port 1-3  Seriennummer -  "
                           "2\\.1\\.400 -> \\?  fehlgeschlagen: Update fehlgeschlagen: .+"));
  const std::string csv = ReadFile(report);
  std::vector<std::string> rows;
  for (size_t start = 0; start < csv.size();) {
    const size_t end = csv.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a row without CRLF";
    rows.push_back(csv.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "number,time,port,serial,path,firmware_before,firmware_after,result,reason");
  EXPECT_EQ(rows[1], "1,2025-01-15 10:00:01,1-1,\"KV,\"\"7\"\"\"," + PathOf("a") +
                         ",2.1.400,2.2.512,updated,");
  EXPECT_THAT(rows[3], HasSubstr(",failed,"));

  // The history keeps the results: --csv gives the same file, --since a part.
  EXPECT_EQ(Run({"history", "--csv"}).out, csv);
  const CommandRun since = Run({"history", "--csv", "--since", "2025-01-15T10:00:05Z"});
  EXPECT_EQ(since.out, rows[0] + "\r\n" + rows[2] + "\r\n" + rows[3] + "\r\n");
  EXPECT_EQ(Run({"history", "--csv", "--since", "2025-01-16"}).out, rows[0] + "\r\n");
  EXPECT_EQ(Run({"history", "--since", "15.01.2025"}).status, exit_status::kUsage);
  EXPECT_EQ(Run({"history", "--csv", "--json"}).status, exit_status::kUsage);
}

// One run, one language: with --language en the log's lines, the result
// lines and the summary are English; the JSON's keys and tokens are the
// same in either language, only its texts follow.
TEST_F(StationTest, WatchSpeaksOneLanguageThroughout) {
  struct Case {
    std::vector<std::string> language;
    const char* log_line;
    const char* result_line;
    const char* summary;
  };
  const Case cases[] = {
      {{}, "Es wurde ein Gerät gefunden.",
       "1  2025-01-15 10:00:01  Port 1-1  Seriennummer -  2.1.400 -> 2.2.512  aktualisiert",
       "Zusammenfassung: 1 aktualisiert, 0 nicht nötig, 0 ungeeignet, 0 fehlgeschlagen"},
      {{"--language", "en"}, "One device was found.",
       "1  2025-01-15 10:00:01  port 1-1  serial -  2.1.400 -> 2.2.512  updated",
       "Summary: 1 updated, 0 not needed, 0 unsuitable, 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    for (const bool json : {false, true}) {
      ResetBus();
      Plug("a", kSuitable);
      UnplugAt("a", 10000);
      host_->InterruptAt(11000);
      std::vector<std::string> arguments = {"watch"};
      if (json) arguments.push_back("--json");
      arguments.insert(arguments.end(), c.language.begin(), c.language.end());

      const CommandRun run = Run(arguments);

      EXPECT_EQ(run.status, exit_status::kSuccess);
      if (!json) {
        EXPECT_THAT(run.Lines(), Contains(c.log_line));
        EXPECT_THAT(run.Lines(), Contains(c.result_line));
        EXPECT_EQ(run.Lines().back(), c.summary);
        continue;
      }
      const std::vector<Json> results = run.EventsOf("device_result");
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0]["result"], "updated");
      EXPECT_EQ(run.EventsOf("summary")[0]["result"], "ok");
      EXPECT_EQ(run.EventsOf("check")[0]["result"], "suitable");
      EXPECT_EQ(run.EventsOf("log")[0]["line"], c.log_line);
    }
  }
}

TEST_F(StationTest, WatchJsonSummaryCarriesCountsAndAToken) {
  Plug("a", kSuitable);
  UnplugAt("a", 10000);
  host_->InterruptAt(11000);

  const CommandRun run = Run({"watch", "--json", "--quiet"});

  EXPECT_EQ(run.status, exit_status::kSuccess);
  const std::vector<Json> summaries = run.EventsOf("summary");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["updated"], 1);
  EXPECT_EQ(summaries[0]["result"], "ok");
  // --json keeps every event, the log's included, whatever --quiet says.
  EXPECT_FALSE(run.EventsOf("log").empty());
  EXPECT_EQ(run.EventsOf("device_result").size(), 1u);
}

TEST_F(StationTest, QuietWithLogKeepsTheLogBesideTheResultLine) {
  Plug("a", kSuitable);

  const CommandRun quiet = Run({"update", "--yes", "--quiet"});
  ASSERT_EQ(quiet.Lines().size(), 1u);
  EXPECT_THAT(quiet.Lines()[0], HasSubstr("  aktualisiert"));

  ResetBus();
  Plug("a", kSuitable);
  const CommandRun with_log = Run({"update", "--yes", "--quiet", "--log"});
  EXPECT_GT(with_log.Lines().size(), 5u);
  EXPECT_THAT(with_log.Lines().back(), HasSubstr("  aktualisiert"));
}

TEST_F(StationTest, AReportThatCannotBeOpenedEndsWatchBeforeItWaits) {
  const CommandRun run = Run({"watch", "--report", (dir_ / "no" / "such" / "dir.csv").string()});
  EXPECT_EQ(run.status, exit_status::kFailed);
  EXPECT_THAT(run.err, HasSubstr("lässt sich nicht zum Schreiben öffnen"));
}

TEST(CsvLineTest, QuotesOnlyWhatRfc4180Needs) {
  EXPECT_EQ(CsvLine({"plain", "a,b", "say \"hi\"", "two\nlines", "", "ü"}),
            "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",,ü\r\n");
}

}  // namespace
