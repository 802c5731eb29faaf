// kvr7-update's commands on the Linux backend: list, check and update run
// through the program's own command line and POSIX host (real libudev and
// libusb, the udev monitor's descriptor polled) against an emulated device
// node answered by the simulated firmware.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "app/cli/posix_command_host.h"
#include "platform/linux/linux_backend.h"
#include "platform/message_box.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"
#include "tests/app/log_texts.h"
#include "tests/linux/usb_testbed.h"
#include "usb/interface_classes.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

constexpr const char* kPort = "pci0000:00/0000:00:14.0/usb1/1-2";

using text::kConnected;
using text::kNextDevice;
using text::kOneDevice;
using text::kSuitable;
const std::string kCheckedVersion = text::Version("2.1.400");

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
};

class CommandsOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.active()) GTEST_SKIP() << "run under umockdev-wrapper";
    // Each test's own: CTest runs the tests in parallel.
    history_ = std::filesystem::path(testing::TempDir()) / "kvr7_linux_command_history" /
               testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(history_);
    platform::SetMessageBoxSink(
        [](const UnicodeString&, const UnicodeString&, uint32_t) { return platform::IDOK; });
  }
  void TearDown() override {
    platform::SetMessageBoxSink({});
    std::filesystem::remove_all(history_);
  }

  // The program's environment with the streams captured; `make_host`
  // replaces the program's host when given.
  CommandResult RunCommand(std::vector<const char*> arguments,
                 std::function<std::unique_ptr<CommandHost>()> make_host = {}) {
    arguments.insert(arguments.begin(), "kvr7-update");
    std::ostringstream out, err;
    std::istringstream in;
    CommandEnvironment environment = StandardCommandEnvironment();
    environment.out = &out;
    environment.err = &err;
    environment.in = &in;
    environment.in_is_terminal = false;
    environment.err_is_terminal = false;
    environment.history_file = history_ / "history.jsonl";
    if (make_host) environment.make_host = make_host;
    CommandResult run;
    run.status = RunCommandLine(static_cast<int>(arguments.size()), arguments.data(), environment)
                     .value_or(-1);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  sim::FirmwareModel model_{TestbedDeviceConfig()};
  UsbTestbed bed_;
  RestartingPort port_{bed_, model_, kPort};
  std::filesystem::path history_;
};

TEST_F(CommandsOnLinuxTest, ListAndCheckFindTheDeviceThroughUdevAndLibusb) {
  const std::string path = bed_.Plug(kPort, model_, WinUsbInterfaceClass);

  const CommandResult list = RunCommand({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.Lines(), ElementsAre(path + "  winusb  Port 1-2  Produkt 3  Firmware 2.1.400 "
                                               "vom 12.03.2023  Platine Rev06  geeignet"));

  // list released the device: the check opens it again.
  const CommandResult check = RunCommand({"check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.Lines(), ElementsAre(kOneDevice, kConnected, kCheckedVersion, kSuitable));

  bed_.Unplug(kPort);
  const CommandResult none = RunCommand({"list"});
  EXPECT_EQ(none.status, exit_status::kNoDevice);
  EXPECT_THAT(none.Lines(), ElementsAre("Kein Gerät gefunden."));
}

TEST_F(CommandsOnLinuxTest, UpdateWritesTheFirmwareAndFollowsTheDeviceBack) {
  bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  const std::string first_node = bed_.DevNode(kPort);
  // The program's POSIX host on the Linux backend; its poll also moves the
  // emulated bus, which only this thread may do.
  auto make_host = [this]() -> std::unique_ptr<CommandHost> {
    auto backend = std::make_unique<platform::LinuxBackend>();
    platform::LinuxBackend* linux_backend = backend.get();
    const int fd = linux_backend->NotificationFd();
    return std::make_unique<PosixCommandHost>(std::move(backend), fd, [this, linux_backend] {
      port_.Turn();
      linux_backend->PumpNotifications();
    });
  };

  const CommandResult run = RunCommand({"update", "--yes", "--json"}, make_host);

  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::string update_result;
  for (const std::string& line : run.Lines()) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "log") lines.push_back(event["line"]);
    if (event["event"] == "update") update_result = event["result"];
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kNextDevice);
  EXPECT_EQ(update_result, "updated");
  EXPECT_EQ(model_.state().running_version.ToString(), "2.2.512");
  EXPECT_NE(bed_.DevNode(kPort), first_node);  // re-enumerated, new address
  EXPECT_TRUE(std::filesystem::exists(history_ / "history.jsonl"));
}

// Two devices on a hub: --port and --serial (the sysfs name and the kernel's
// serial attribute) pick one; it is updated and followed back to its own
// port, while the other is never opened.
TEST_F(CommandsOnLinuxTest, APortOrSerialPicksOneOfTwoDevicesAndLeavesTheOther) {
  constexpr const char* kOtherPort = "pci0000:00/0000:00:14.0/usb1/1-3";
  sim::DeviceConfig other_config = TestbedDeviceConfig();
  other_config.name = "b";
  other_config.serial = "KV-B";
  sim::FirmwareModel other(other_config);
  RestartingPort other_port(bed_, other, kOtherPort);
  bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  const std::string other_path = bed_.Plug(kOtherPort, other, WinUsbInterfaceClass);
  std::atomic<int> first_ioctls{0};
  bed_.device(kPort).SetIoctlObserver([&first_ioctls] { ++first_ioctls; });

  const CommandResult list = RunCommand({"list", "--serial", "KV-B"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.Lines(), ElementsAre(other_path + "  winusb  Port 1-3  Seriennummer KV-B  "
                                                     "Produkt 3  Firmware 2.1.400 vom 12.03.2023"
                                                     "  Platine Rev06  geeignet"));
  EXPECT_EQ(RunCommand({"check"}).status, exit_status::kNoDevice);  // two devices
  first_ioctls = 0;

  auto make_host = [&]() -> std::unique_ptr<CommandHost> {
    auto backend = std::make_unique<platform::LinuxBackend>();
    platform::LinuxBackend* linux_backend = backend.get();
    const int fd = linux_backend->NotificationFd();
    return std::make_unique<PosixCommandHost>(std::move(backend), fd, [&, linux_backend] {
      port_.Turn();
      other_port.Turn();
      linux_backend->PumpNotifications();
    });
  };
  const CommandResult run = RunCommand({"update", "--yes", "--port", "1-3"}, make_host);

  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.Lines().empty());
  EXPECT_THAT(run.Lines().back(),
              ::testing::HasSubstr("  Port 1-3  Seriennummer KV-B  2.1.400 -> 2.2.512  aktualisiert"));
  EXPECT_EQ(other.state().running_version.ToString(), "2.2.512");
  EXPECT_EQ(model_.state().running_version.ToString(), "2.1.400");
  EXPECT_EQ(first_ioctls.load(), 0);
}

// Ctrl+C, Ctrl+\ (SIGQUIT, whose default would end an update half-way and
// dump core), a termination and a hang-up of the terminal only set the flag
// the commands look at between their steps, and wake the top-level wait; the
// program's own dispositions come back with the host gone.
TEST_F(CommandsOnLinuxTest, InterruptsSetTheFlagAndWakeTheWait) {
  for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    // As a program started from a terminal has them (a test run in the
    // background may have been started with some ignored).
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    struct sigaction outside {};
    sigaction(signal_number, &by_default, &outside);
    {
      std::unique_ptr<CommandHost> host = CreateDeviceCommandHost();
      EXPECT_FALSE(host->Interrupted());
      std::thread press([signal_number] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), signal_number);
      });
      // Returns on the signal, long before its time-out.
      host->WaitForNotifications(60000);
      press.join();
      EXPECT_TRUE(host->Interrupted());
    }
    struct sigaction after {};
    sigaction(signal_number, &outside, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
  }
}

// A signal the program was started with ignored (nohup, a shell's
// background job) stays ignored: the command goes on.
TEST_F(CommandsOnLinuxTest, AnInterruptIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  sigaction(SIGHUP, &ignore, &before);
  {
    std::unique_ptr<CommandHost> host = CreateDeviceCommandHost();
    kill(getpid(), SIGHUP);
    host->WaitForNotifications(100);
    EXPECT_FALSE(host->Interrupted());
    struct sigaction during {};
    sigaction(SIGHUP, nullptr, &during);
    EXPECT_EQ(during.sa_handler, SIG_IGN);
  }
  struct sigaction after {};
  sigaction(SIGHUP, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

}  // namespace
