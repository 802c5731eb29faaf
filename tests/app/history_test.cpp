// The history on its own: where it lives, what the recorder keeps of the
// outcomes, and the window's logic writing it through the same observer the
// Qt window installs.
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/history_file.h"
#include "app/history_recorder.h"
#include "app/recording_view.h"
#include "app/updater_core.h"
#include "app/updater_outcome.h"
#include "log_texts.h"
#include "platform/sim/sim_environment.h"
#include "scenario_device.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Json = nlohmann::json;

// Sets an environment variable for one scope, then puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HistoryFileTest, LivesInTheUsersStateDirectory) {
  const struct {
    const char* state;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/var/state", "/home/t", "/var/state/kvr7-update/history.jsonl"},
      {nullptr, "/home/t", "/home/t/.local/state/kvr7-update/history.jsonl"},
      {"", "/home/t", "/home/t/.local/state/kvr7-update/history.jsonl"},
      // A relative XDG_STATE_HOME is not to be used.
      {"relative/state", "/home/t", "/home/t/.local/state/kvr7-update/history.jsonl"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedVariable state("XDG_STATE_HOME", c.state);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(HistoryFile::DefaultPath(), fs::path(c.expected))
        << (c.state ? c.state : "(unset)");
  }
}

class HistoryTest : public ::testing::Test {
 protected:
  // A directory of each test's own: CTest runs the tests in parallel.
  HistoryTest()
      : dir_(fs::path(testing::TempDir()) / "kvr7_history_test" /
             testing::UnitTest::GetInstance()->current_test_info()->name()) {
    fs::remove_all(dir_);
  }
  ~HistoryTest() override { fs::remove_all(dir_); }

  std::vector<Json> Records() const {
    std::vector<Json> records;
    std::ifstream file(path());
    for (std::string line; std::getline(file, line);) records.push_back(Json::parse(line));
    return records;
  }
  fs::path path() const { return dir_ / "kvr7-update" / "history.jsonl"; }

  fs::path dir_;
};

TEST_F(HistoryTest, AppendsRecordsOfChecksOnOneDeviceAndOfUpdates) {
  std::ostringstream warnings;
  HistoryRecorder recorder(HistoryFile(path()), warnings);
  CheckOutcome none;
  none.result = CheckResult::kNoDevice;
  recorder.CheckFinished(none);
  CheckOutcome several;
  several.result = CheckResult::kSeveralDevices;
  several.device_count = 2;
  recorder.CheckFinished(several);
  EXPECT_FALSE(fs::exists(path()));  // nothing about a device yet

  CheckOutcome foreign;
  foreign.result = CheckResult::kForeignProduct;
  foreign.device_count = 1;
  foreign.device.path = u"/sim/usb/1-1";
  foreign.device.driver_kind = 1;
  foreign.device.product_id = 4;
  foreign.log = {u"Es wurde ein Gerät gefunden.", u"Gerät ist nicht vom Typ Kalvoro R7."};
  recorder.CheckFinished(foreign);
  UpdateOutcome failed;
  failed.code = -108;
  failed.device = foreign.device;
  recorder.UpdateFinished(failed);

  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["event"], "check");
  EXPECT_EQ(records[0]["result"], "foreign-device");
  EXPECT_EQ(records[0]["device_path"], "/sim/usb/1-1");
  EXPECT_EQ(records[0]["product_id"], 4);
  EXPECT_TRUE(records[0]["firmware_before"].is_null());
  EXPECT_EQ(records[0]["log"][1], "Gerät ist nicht vom Typ Kalvoro R7.");
  EXPECT_EQ(records[1]["result"], "failed");
  EXPECT_EQ(records[1]["code"], -108);
  EXPECT_EQ(warnings.str(), "");
}

// The Qt window installs a recorder as the outcome observer before it
// creates its core; the core on a recording view stands in for it here.
TEST_F(HistoryTest, TheWindowsChecksAndUpdatesAreKept) {
  std::ostringstream warnings;
  HistoryRecorder recorder(HistoryFile(path()), warnings);
  SetUpdaterOutcomeObserver(&recorder);
  {
    sim::SimEnvironment environment;
    environment.bus.Add(ScenarioDevice("a", R"({"firmware": "2.1.400"})"));
    environment.bus.Plug("a");
    RecordingView view;
    UpdaterCore core(view);
    core.Button_UpdateFWClick();
    environment.bus.Unplug("a");
    environment.DispatchMessages();  // the window checks again: no device
  }
  SetUpdaterOutcomeObserver(nullptr);

  const std::vector<Json> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["result"], "suitable");
  EXPECT_EQ(records[0]["firmware_before"], "2.1.400");
  EXPECT_EQ(records[0]["firmware_before_date"], "12.03.2023");
  EXPECT_EQ(records[0]["log"].back(), text::kSuitable);
  EXPECT_EQ(records[1]["result"], "updated");
  EXPECT_EQ(records[1]["firmware_after"], "2.2.512");
  EXPECT_EQ(records[1]["log"].back(), text::kNextDevice);
}

}  // namespace
