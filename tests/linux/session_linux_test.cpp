// Sessions recorded on the Linux backend (real libudev and libusb, against
// an emulated device node answered by the simulated firmware) replay to the
// same output: the recording captures everything the commands depend on.
// With KV_RECORD_SESSIONS=DIR the recordings are also written to
// DIR/linux_NAME.jsonl (how tests/sessions/ gets its Linux sessions).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/cli/posix_command_host.h"
#include "app/scenario/replay_front.h"
#include "app/scenario/scenario_command.h"
#include "app/core/session_recording.h"
#include "platform/linux/linux_backend.h"
#include "platform/message_box.h"
#include "platform/record/session_recorder.h"
#include "sim/firmware_model.h"
#include "tests/linux/usb_testbed.h"
#include "usb/interface_classes.h"

namespace {

constexpr const char* kPort = "pci0000:00/0000:00:14.0/usb1/1-2";

struct Outcome {
  // Stays at -1 when the command line yields no exit status, which value_or(-1) below turns into
  // the same number.
  int status = -1;
  std::string out;
  std::string err;
};

// Each test runs one command twice: live against the emulated device with a recorder between host
// and backend, then from the recorded file alone. Equal status and output mean that the recording
// holds all that the command read. The RestartingPort is turned by the live host's callback, and
// so the replay takes any restart of the device from the file.
class SessionsOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.active()) GTEST_SKIP() << "run under umockdev-wrapper";
    // Answers every message box with OK at once, so that no command waits for a person.
    platform::SetMessageBoxSink(
        [](const UnicodeString&, const UnicodeString&, uint32_t) { return platform::IDOK; });
    // The test's name is part of the file name, so tests that run side by side do not write to the
    // same recording.
    session_ = std::filesystem::path(testing::TempDir()) /
               (std::string("kvr7_linux_session_") +
                testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl");
  }
  void TearDown() override {
    platform::SetMessageBoxSink({});
    std::filesystem::remove(session_);
  }

  // Runs `arguments` on the Linux backend with the session recorded, then
  // replays the recording; both outputs and statuses are returned.
  std::pair<Outcome, Outcome> RecordAndReplay(const std::string& arguments, RestartingPort& port) {
    Outcome recorded;
    {
      std::ostringstream out, err;
      std::istringstream in;
      CommandEnvironment environment;
      environment.out = &out;
      environment.err = &err;
      environment.in = &in;
      // The raw pointers are taken before ownership moves on: `inner` stays valid because the
      // recorder keeps the backend, and `kept` because the host keeps the recorder. The callback
      // turns the port first and pumps afterwards, so a device change made by that turn can be
      // picked up in the same round.
      environment.make_host = [this, &port, &arguments]() -> std::unique_ptr<CommandHost> {
        auto linux_backend = std::make_unique<platform::LinuxBackend>();
        platform::LinuxBackend* inner = linux_backend.get();
        const int fd = inner->NotificationFd();
        auto recorder = platform::record::SessionRecorder::Owning(
            std::move(linux_backend), session_.string(),
            SessionHeader("kvr7-update", "devices", "command", arguments), std::cerr);
        platform::record::SessionRecorder& kept = *recorder;
        return RecordInterrupts(
            std::make_unique<PosixCommandHost>(std::move(recorder), fd,
                                               [&port, inner] {
                                                 port.Turn();
                                                 inner->PumpNotifications();
                                               }),
            kept);
      };
      // The first word stands for the program name, as in any argv. The rest is split at white
      // space only, so an argument with a blank inside cannot be passed.
      std::vector<std::string> words{"kvr7-update"};
      std::istringstream split(arguments);
      for (std::string word; split >> word;) words.push_back(word);
      // These pointers refer into the strings of `words`, which must not change until the command
      // has returned.
      std::vector<const char*> argv;
      for (const std::string& word : words) argv.push_back(word.c_str());
      recorded.status =
          RunCommandLine(static_cast<int>(argv.size()), argv.data(), environment).value_or(-1);
      recorded.out = out.str();
      recorded.err = err.str();
    }
    // Copies now because TearDown deletes the session file. An existing copy is replaced, so
    // recording again into the same directory works.
    if (const char* keep = std::getenv("KV_RECORD_SESSIONS")) {
      const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
      std::filesystem::copy_file(session_, std::filesystem::path(keep) / ("linux_" + name + ".jsonl"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    Outcome replayed;
    std::ostringstream out, err;
    ReplayRequest request;
    request.path = session_.string();
    // The replay is not given `arguments`: the words come through this callback along with the
    // replaying host.
    request.run_command = [&out, &err](const std::string& words, CommandHost& host) {
      return RunCommandOnHost(words, host, std::nullopt, out, err);
    };
    replayed.status = RunReplay(request, out, err);
    replayed.out = out.str();
    replayed.err = err.str();
    return {recorded, replayed};
  }

  UsbTestbed bed_;
  std::filesystem::path session_;
};

// A command's output with the time of its result lines left out: the live
// run reads the system's clock, the replay the recording's.
std::string WithoutResultTimes(const std::string& out) {
  // Matches a number, two spaces, a date with time and two more spaces at the start of a line. "7
  // YYYY-MM-DD hh:mm:ss  done" with real digits becomes "7  <time>  done". The number is kept, so
  // a change in it still fails the comparison, and times elsewhere in a line are left alone.
  static const std::regex kTime(R"((^|\n)(\d+  )\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  )");
  return std::regex_replace(out, kTime, "$1$2<time>  ");
}

TEST_F(SessionsOnLinuxTest, check) {
  sim::FirmwareModel model(TestbedDeviceConfig());
  RestartingPort port(bed_, model, kPort);
  bed_.Plug(kPort, model, WinUsbInterfaceClass);
  const auto [recorded, replayed] = RecordAndReplay("check", port);
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(replayed.status, recorded.status) << replayed.err;
  EXPECT_EQ(WithoutResultTimes(replayed.out), WithoutResultTimes(recorded.out));
}

// The device leaves and returns while the update waits for it.
TEST_F(SessionsOnLinuxTest, update) {
  sim::FirmwareModel model(TestbedDeviceConfig());
  RestartingPort port(bed_, model, kPort);
  bed_.Plug(kPort, model, WinUsbInterfaceClass);
  // The input stream of the recorded run is empty, so a question could get no answer; --yes is
  // passed to go ahead without one.
  const auto [recorded, replayed] = RecordAndReplay("update --yes", port);
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_THAT(recorded.out, ::testing::HasSubstr("2.2.512"));
  EXPECT_EQ(replayed.status, recorded.status) << replayed.err;
  EXPECT_EQ(WithoutResultTimes(replayed.out), WithoutResultTimes(recorded.out));
}

// The device's check of the body disagrees: the update fails.
TEST_F(SessionsOnLinuxTest, failed_update) {
  sim::DeviceConfig config = TestbedDeviceConfig();
  // Two values that differ, which is what makes the check fail.
  config.check_values = std::make_pair(1u, 2u);
  sim::FirmwareModel model(config);
  RestartingPort port(bed_, model, kPort);
  bed_.Plug(kPort, model, WinUsbInterfaceClass);
  const auto [recorded, replayed] = RecordAndReplay("update --yes", port);
  // The failure has to be the command's own failed status, not just any nonzero one, and the
  // replay must reproduce it.
  EXPECT_EQ(recorded.status, exit_status::kFailed) << recorded.out << recorded.err;
  EXPECT_EQ(replayed.status, recorded.status) << replayed.err;
  EXPECT_EQ(WithoutResultTimes(replayed.out), WithoutResultTimes(recorded.out));
}

}  // namespace
