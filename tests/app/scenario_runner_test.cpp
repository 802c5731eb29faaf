// The scenario runner's contract at its edges: the status and the one error
// line for a bad file, the report before a window exists, the time format.
#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "app/scenario/scenario_printer.h"
#include "app/scenario/scenario_runner.h"

namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Captures the report and the errors in separate streams, so a test can show that a message went
// to one and not to the other.
RunResult RunText(const std::string& json, bool trace = false) {
  std::ostringstream out, err;
  const int status = RunScenarioText(json, trace, out, err);
  return {status, out.str(), err.str()};
}

TEST(ScenarioRunnerTest, BadFilesGetOneErrorLineAndStatus2) {
  // In order: text that is no JSON, a step naming a device that was never declared, a malformed
  // firmware version, and an unknown top-level key.
  const char* const bad[] = {
      "not json",
      R"({"devices": {}, "steps": [{"do": "plug", "device": "nobody"}]})",
      R"({"devices": {"a": {"firmware": "2.x"}}, "steps": []})",
      R"({"devices": {}, "steps": [], "surprise": 1})",
  };
  for (const char* json : bad) {
    const RunResult result = RunText(json);
    EXPECT_EQ(result.status, 2) << json;
    // The report must stay empty: a bad file is refused before any step prints its heading.
    EXPECT_EQ(result.out, "") << json;
    EXPECT_THAT(result.err, ::testing::StartsWith("scenario error: ")) << json;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << json;
  }
  // The cases above pass JSON text, so a file that cannot be opened has to go through the
  // path-taking loader instead.
  sim::Scenario scenario;
  std::ostringstream err;
  EXPECT_FALSE(LoadScenarioFile("/nonexistent/scenario.json", &scenario, err));
  EXPECT_THAT(err.str(), ::testing::StartsWith("scenario error: "));
}

// The state line's time adds up over the steps: 0.10 after the plug, then 30 ms of idling give
// 0.13.
TEST(ScenarioRunnerTest, WithoutAWindowTheStateLineReadsNone) {
  const RunResult result = RunText(R"({"devices": {"a": {}}, "steps": [
      {"do": "plug", "device": "a"}, {"do": "idle", "ms": 30},
      {"do": "start"}, {"do": "close"}]})");
  EXPECT_EQ(result.status, 0);
  const std::string expected_start =
      "== 1 plug\n-- button=disabled device=none running=false t=0.10\n"
      "== 2 idle\n-- button=disabled device=none running=false t=0.13\n"
      "== 3 start\n| Es wurde ein Gerät gefunden.\n| Mit Gerät verbunden.\n";
  // Only the beginning is compared, up to the connection message; what the log says between there
  // and the close step is left open.
  EXPECT_EQ(result.out.substr(0, expected_start.size()), expected_start);
  const size_t close_at = result.out.find("== 4 close\n");
  ASSERT_NE(close_at, std::string::npos);
  // regex_match has to cover everything from the close heading to the end of the output, so
  // nothing may follow this state line; only its time may vary.
  EXPECT_TRUE(std::regex_match(
      result.out.substr(close_at),
      std::regex("== 4 close\n-- button=disabled device=none running=false t=[0-9]+\\.[0-9]{2}\n")))
      << result.out.substr(close_at);
  EXPECT_THAT(result.out, ::testing::HasSubstr("-- button=enabled device=connected running=false"));
}

TEST(ScenarioRunnerTest, RegistrationFailureIsABoxLineBeforeTheLog) {
  const RunResult result = RunText(R"({"devices": {}, "fail_notification_registration": true,
      "steps": [{"do": "start"}]})");
  EXPECT_EQ(result.out,
            "== 1 start\n[box] Info: RegisterDeviceNotification failed: 5\n"
            "| Es wurde kein Gerät gefunden.\n"
            "-- button=disabled device=none running=false t=0.10\n");
}

// The value is milliseconds. 17424 stays at 17.42 while the tie 17425 goes up to 17.43, and 100
// keeps its trailing zero as 0.10.
TEST(ScenarioPrinterTest, SecondsHaveTwoDecimalsRoundedHalfUp) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00"}, {4, "0.00"}, {5, "0.01"}, {17424, "17.42"}, {17425, "17.43"},
      {100, "0.10"}, {123456789, "123456.79"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(ScenarioPrinter::Seconds(ms), text) << ms;
}

}  // namespace
