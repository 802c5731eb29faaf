// The main window's device check and update on the Linux backend: real
// libudev and libusb code against an emulated device node answered by the
// simulated firmware, the device leaving and coming back on the same port
// when the firmware restarts it.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/updater_form.h"
#include "platform/linux/linux_backend.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"
#include "tests/app/log_texts.h"
#include "tests/linux/thread_without_file_capabilities.h"
#include "tests/linux/usb_testbed.h"
#include "update/update_texts.h"
#include "usb/interface_classes.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The testbed keys its state by this string, so unplugging and returning reuse the same sysfs
// path.
constexpr const char* kPort = "pci0000:00/0000:00:14.0/usb1/1-2";

using text::kConnected;
using text::kNextDevice;
using text::kNoDevice;
using text::kOneDevice;
using text::kSuitable;
using text::kTypeUnknown;
const std::string kCheckedVersion = text::Version("2.1.400");
const std::string kReleaseVersion = text::Version("2.2.512", "05.09.2024");

// QApplication keeps references to argc and argv, so both are static and outlive this call. The
// platform plugin is chosen in the constructor, which is why the variable is set before it. Qt
// allows one application object per process, hence the early return for later tests.
void EnsureApplication() {
  static int argc = 1;
  static char name[] = "linux_backend_tests";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() != nullptr) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Lives until the process ends, as the program's application object does.
  new QApplication(argc, argv);
}

// Member order matters: model_ is built first and destroyed last, because bed_ and port_ both
// refer to it. backend_ comes after bed_, so it goes away while the testbed still exists.
class WindowOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() still runs TearDown(), which therefore has to cope with a null form_ and
    // backend_.
    if (!bed_.active()) GTEST_SKIP() << "run under umockdev-wrapper";
    EnsureApplication();
    backend_ = std::make_unique<platform::LinuxBackend>();
    platform::Install(backend_.get());
    // ProcessMessages() inside the check and the update's waits: the bus
    // moves (on this thread, which owns the testbed), then udev's events
    // become messages.
    platform::MessageQueue::Instance().SetPumpHook([this] {
      // The bus turns first so that an event it emits can be picked up by the pump right after it.
      // A restart needs two passes through this hook: one to leave, one to return.
      port_.Turn();
      backend_->PumpNotifications();
    });
    // Answers at once, so no dialog blocks the run, and keeps the text for the tests to check.
    platform::SetMessageBoxSink([this](const UnicodeString& text, const UnicodeString&, uint32_t) {
      boxes_.push_back(platform::Narrow(text));
      return platform::IDOK;
    });
  }
  // The form goes first, while the backend is still installed. Both callbacks capture this fixture
  // and are cleared before it dies, and the backend is uninstalled before it is destroyed.
  void TearDown() override {
    form_.reset();
    platform::SetMessageBoxSink({});
    platform::MessageQueue::Instance().SetPumpHook({});
    platform::Install(nullptr);
    backend_.reset();
  }

  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (const QString& line : form_->LogLines()) lines.push_back(line.toStdString());
    return lines;
  }

  sim::FirmwareModel model_{TestbedDeviceConfig()};
  UsbTestbed bed_;
  RestartingPort port_{bed_, model_, kPort};
  std::unique_ptr<platform::LinuxBackend> backend_;
  std::unique_ptr<TForm1> form_;
  std::vector<std::string> boxes_;
};

TEST_F(WindowOnLinuxTest, ChecksAndSwapUpdatesADeviceThatReturnsOnTheSamePort) {
  bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  const std::string first_node = bed_.DevNode(kPort);
  // The check has finished when the constructor returns, so the log can be compared right away.
  form_ = std::make_unique<TForm1>();
  EXPECT_THAT(Log(), ElementsAre(kOneDevice, kConnected, kCheckedVersion, kSuitable));
  ASSERT_TRUE(form_->Button_UpdateFW->isEnabled());

  form_->Button_UpdateFWClick(nullptr);

  const std::vector<std::string> log = Log();
  // Guards the end() - 2 below, which needs at least two lines.
  ASSERT_GE(log.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ElementsAre(kReleaseVersion, kNextDevice));
  EXPECT_THAT(log, Contains(std::string(kvtext::kStepTransfer) + kvtext::kOkDot));
  EXPECT_THAT(log, Contains(std::string(kvtext::kStepActivate) + kvtext::kOk));
  EXPECT_EQ(model_.state().running_version.ToString(), "2.2.512");
  EXPECT_EQ(model_.state().closing_requests, 2u);
  // The first plug gets address 2, node /dev/bus/usb/001/002; each return takes the next address,
  // so the node differs though the port is the same.
  EXPECT_NE(bed_.DevNode(kPort), first_node);  // re-enumerated, new address
  EXPECT_TRUE(form_->HasDevice());
  EXPECT_FALSE(form_->IsUpdateRunning());
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(WindowOnLinuxTest, ACablePulledDuringTheBulkTransferEndsInTheProceduresFailureLines) {
  bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  form_ = std::make_unique<TForm1>();
  ASSERT_TRUE(form_->Button_UpdateFW->isEnabled());
  // Armed after the window's check has passed, so the cut falls into the update's transfer and not
  // into the check.
  bed_.device(kPort).DisconnectAfterBulkOut(3 * 8192);

  form_->Button_UpdateFWClick(nullptr);

  EXPECT_THAT(Log(), Contains(std::string(kvtext::kStepTransfer) + kvtext::kFailed));
  EXPECT_THAT(Log(), Not(Contains(kNextDevice)));
  EXPECT_FALSE(form_->HasDevice());
  EXPECT_FALSE(form_->IsUpdateRunning());
  EXPECT_FALSE(model_.state().image_complete);

  // udev reports the removal afterwards; the window checks again.
  bed_.Unplug(kPort);
  // Runs the pump hook and delivers the removal. The testbed still counted the port as plugged
  // after the cut, so Unplug() did emit its events.
  platform::ProcessMessages();
  EXPECT_THAT(Log(), ElementsAre(kNoDevice));
}

TEST_F(WindowOnLinuxTest, WithoutAccessToTheNodeTheProductCannotBeDetermined) {
  bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  // The node lies under the testbed's root, hence the prefix. With mode 0 even the owner cannot
  // open it once the capabilities are dropped.
  ASSERT_EQ(chmod((bed_.root() + bed_.DevNode(kPort)).c_str(), 0), 0);
  {
    // The scope covers the form's constructor, where the check opens the node. sysfs stays
    // readable, so the device is still counted but its type remains unknown.
    ThreadWithoutFileCapabilities unprivileged;
    ASSERT_TRUE(unprivileged.ok());
    form_ = std::make_unique<TForm1>();
  }
  EXPECT_THAT(Log(), ElementsAre(kOneDevice, kTypeUnknown));
  EXPECT_FALSE(form_->HasDevice());
}

}  // namespace
