// The history on its own: where it lives, what the recorder keeps of the
// outcomes, and the window's logic writing it through the same observer the
// Qt window installs.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "app/core/history_file.h"
#include "app/core/history_recorder.h"
#include "app/core/recording_view.h"
#include "app/core/updater_core.h"
#include "app/core/updater_outcome.h"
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

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

mode_t Mode(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Whatever a planted path is, the history is written only into a regular
// file of the user's own at the path itself: no link is followed (not even
// a dangling one, whose target would be created), nothing but a regular
// file is opened (a FIFO would hang the program), and each refusal is one
// reason, with the record dropped.
TEST_F(HistoryTest, RefusesLinksAndAnythingButARegularFileOfTheUsersOwn) {
  const struct {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
    const char* reason;
  } cases[] = {
      {"link to a file of someone else",
       [](const fs::path& file, const fs::path& outside) {
         std::ofstream(outside) << "root-owned configuration\n";
         fs::create_symlink(outside, file);
       },
       "symbolischer Link"},
      {"dangling link",
       [](const fs::path& file, const fs::path& outside) { fs::create_symlink(outside, file); },
       "symbolischer Link"},
      {"FIFO without a reader",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "keine gewöhnliche Datei"},
      {"directory", [](const fs::path& file, const fs::path&) { fs::create_directory(file); },
       "keine gewöhnliche Datei"},
      {"linked directory",
       [](const fs::path& file, const fs::path& outside) {
         fs::create_directory(outside);
         fs::remove(file.parent_path());
         fs::create_directory_symlink(outside, file.parent_path());
       },
       "kein Verzeichnis"},
      {"file of another user",
       [](const fs::path& file, const fs::path&) {
         std::ofstream(file) << "";
         if (geteuid() == 0) {
           ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
         }
       },
       "gehört einem anderen Benutzer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "file of another user" && geteuid() != 0) continue;
    fs::remove_all(dir_);
    fs::create_directories(path().parent_path());
    const fs::path outside = dir_ / "outside";
    c.plant(path(), outside);
    const std::string before = fs::exists(outside) && fs::is_regular_file(outside)
                                   ? Contents(outside) : std::string();
    std::ostringstream warnings;
    HistoryRecorder recorder(HistoryFile(path()), warnings);
    UpdateOutcome update;
    update.device.path = u"/sim/usb/1-1";
    // A FIFO held the writer for good before: a thread of its own, left
    // behind should it hang, and a second is plenty.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> written = done->get_future();
    std::thread([&recorder, &update, done] {
      recorder.UpdateFinished(update);
      recorder.UpdateFinished(update);
      done->set_value();
    }).detach();
    ASSERT_EQ(written.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::string warned = warnings.str();
    EXPECT_THAT(warned, ::testing::HasSubstr(c.reason));
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
    if (fs::is_symlink(path()) || fs::is_symlink(path().parent_path())) {
      // The target is as it was; a dangling link's target was not made.
      EXPECT_EQ(fs::exists(outside) && fs::is_regular_file(outside) ? Contents(outside)
                                                                     : std::string(),
                before);
      EXPECT_FALSE(fs::exists(outside / "history.jsonl"));
    }
  }
}

// Directories it makes are 0700 and the file 0600 whatever the umask; a
// file left readable by others (made by hand, or before it was kept
// private) is tightened before the next record goes in.
TEST_F(HistoryTest, KeepsTheDirectoriesAndTheFilePrivate) {
  {
    ScopedUmask open_to_all(0);
    const fs::path deep = dir_ / "state" / "deeper" / "kvr7-update" / "history.jsonl";
    std::string error;
    ASSERT_TRUE(HistoryFile(deep).Append("{}", &error)) << error;
    EXPECT_EQ(Mode(dir_ / "state"), 0700u);
    EXPECT_EQ(Mode(dir_ / "state" / "deeper"), 0700u);
    EXPECT_EQ(Mode(deep.parent_path()), 0700u);
    EXPECT_EQ(Mode(deep), 0600u);
  }
  for (const mode_t loose : {0644, 0755, 0666, 0604}) {
    fs::remove_all(dir_);
    fs::create_directories(path().parent_path());
    std::ofstream(path()) << "{}\n";
    ASSERT_EQ(chmod(path().c_str(), loose), 0);
    std::string error;
    ASSERT_TRUE(HistoryFile(path()).Append("{}", &error)) << error;
    EXPECT_EQ(Mode(path()), 0600u) << std::oct << loose;
  }
}

// A crash or a full disk in the middle of a write leaves a last line without
// its end: the next record is put on a line of its own, so both the records
// before it and the new one are read back.
TEST_F(HistoryTest, ARecordAfterATornLastLineStandsOnItsOwnLine) {
  fs::create_directories(path().parent_path());
  std::ofstream(path(), std::ios::binary) << R"({"event":"check"})" << "\n"
                                          << R"({"event":"upd)";
  std::string error;
  ASSERT_TRUE(HistoryFile(path()).Append(R"({"event":"update"})", &error)) << error;
  std::vector<std::string> lines;
  ASSERT_TRUE(HistoryFile(path()).ForEachLine(
      [&lines](const std::string* line) { lines.push_back(line ? *line : "(too long)"); },
      &error));
  EXPECT_THAT(lines, ElementsAre(R"({"event":"check"})", R"({"event":"upd)",
                                 R"({"event":"update"})"));
  EXPECT_EQ(Contents(path()).back(), '\n');
}

// Past its rotation size the file moves to history.jsonl.1 (replacing the
// one before) and a new one begins; reading goes through both, oldest
// first, in pieces: a line too long to be a record is passed over unread.
TEST_F(HistoryTest, RotatesPastItsSizeAndIsReadAsAStream) {
  const HistoryFile file(path(), /*rotate_bytes=*/40);
  std::string error;
  for (int k = 0; k < 7; ++k) {
    ASSERT_TRUE(file.Append(R"({"n":)" + std::to_string(k) + "}", &error)) << error;
  }
  // Eight bytes a record: five fill a file past 40 bytes.
  EXPECT_EQ(Contents(file.rotated_path()), "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  EXPECT_EQ(Contents(path()), "{\"n\":5}\n{\"n\":6}\n");
  EXPECT_EQ(Mode(file.rotated_path()), 0600u);

  std::ofstream(path(), std::ios::app) << std::string(HistoryFile::kMaxLineBytes + 1, 'x')
                                       << "\n{\"n\":7}\n";
  std::vector<std::string> lines;
  ASSERT_TRUE(file.ForEachLine(
      [&lines](const std::string* line) { lines.push_back(line ? *line : "(too long)"); },
      &error));
  EXPECT_THAT(lines, ElementsAre("{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":3}",
                                 "{\"n\":4}", "{\"n\":5}", "{\"n\":6}", "(too long)",
                                 "{\"n\":7}"));
}

}  // namespace
