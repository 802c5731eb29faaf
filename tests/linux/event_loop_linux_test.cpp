// The Qt programs' wiring of the backend's event-loop hook, on the Linux
// backend against an emulated device: a device plugged while Qt's loop runs
// reaches a registered window through the hook alone, whether the hook is
// the udev monitor's descriptor or a pump the backend asks for; with
// nothing happening, the hook wakes the loop not once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt/event_loop_bridge.h"
#include "platform/forwarding_backend.h"
#include "platform/linux/linux_backend.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"
#include "tests/linux/usb_testbed.h"
#include "usb/interface_classes.h"

namespace {

using ::testing::ElementsAre;

constexpr const char* kPort = "pci0000:00/0000:00:14.0/usb1/1-2";
// Ends a loop that would otherwise wait for good, in real ms.
constexpr int kGiveUpMs = 5000;

void EnsureApplication() {
  static int argc = 1;
  static char name[] = "linux_backend_tests";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() != nullptr) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Lives until the process ends, as the program's application object does.
  new QApplication(argc, argv);
}

// The Linux backend with the descriptor hidden and a pump due every 5 ms
// instead: the hook of a backend whose notifications must be fetched. The
// due time counts from the last pump, as a polling backend's does (a time
// counted from each question would move away with every wake-up of the loop).
class IntervalHookBackend : public platform::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  int NotificationFd() const override { return -1; }
  std::optional<uint32_t> PumpDueInMs() const override {
    const auto since = std::chrono::steady_clock::now() - last_pump_;
    if (since >= kInterval) return 0;
    return static_cast<uint32_t>(
        std::chrono::ceil<std::chrono::milliseconds>(kInterval - since).count());
  }
  void PumpNotifications() override {
    last_pump_ = std::chrono::steady_clock::now();
    ForwardingBackend::PumpNotifications();
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{5};
  std::chrono::steady_clock::time_point last_pump_ = std::chrono::steady_clock::now();
};

class Window : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg == platform::WM_DEVICECHANGE && message.LParam != nullptr)
      arrivals.push_back(platform::Narrow(message.LParam->name));
  }
  std::vector<std::string> arrivals;
};

TEST(EventLoopHookOnLinux, APlugReachesTheWindowThroughTheHookAlone) {
  UsbTestbed bed;
  if (!bed.active()) GTEST_SKIP() << "run under umockdev-wrapper";
  EnsureApplication();
  for (bool descriptor : {true, false}) {
    SCOPED_TRACE(descriptor ? "descriptor" : "interval");
    sim::DeviceConfig config;
    config.name = "a";
    sim::FirmwareModel model(config);
    platform::LinuxBackend linux_backend;
    IntervalHookBackend interval_backend(linux_backend);
    platform::Backend& backend =
        descriptor ? static_cast<platform::Backend&>(linux_backend) : interval_backend;
    platform::InstalledBackend installed(backend);
    Window window;
    ASSERT_NE(backend.Notifications().Register(&window, WinUsbInterfaceClass), nullptr);

    std::string path;
    {
      EventLoopBridge bridge(/*dispatch_from_loop=*/true);
      bridge.WatchBackend(backend);
      QTimer::singleShot(0, [&] { path = bed.Plug(kPort, model, WinUsbInterfaceClass); });
      QTimer seen;
      QObject::connect(&seen, &QTimer::timeout, [&] {
        if (!window.arrivals.empty()) QCoreApplication::quit();
      });
      seen.start(2);
      QTimer::singleShot(kGiveUpMs, [] { QCoreApplication::quit(); });
      bridge.Exec();
    }
    EXPECT_THAT(window.arrivals, ElementsAre(path));
    platform::MessageQueue::Instance().Forget(&window);
    bed.Unplug(kPort);
  }
}

// kvr7-update's wiring on the Linux backend: the udev monitor's
// descriptor is all the loop watches, so a quiet stretch costs no pump; the
// next plug costs one wake-up per event read.
TEST(EventLoopHookOnLinux, AQuietBusWakesTheLoopNotOnce) {
  UsbTestbed bed;
  if (!bed.active()) GTEST_SKIP() << "run under umockdev-wrapper";
  EnsureApplication();
  sim::DeviceConfig config;
  config.name = "a";
  sim::FirmwareModel model(config);
  platform::LinuxBackend backend;
  platform::InstalledBackend installed(backend);
  EXPECT_EQ(backend.PumpDueInMs(), std::nullopt);
  Window window;
  ASSERT_NE(backend.Notifications().Register(&window, WinUsbInterfaceClass), nullptr);
  {
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    bridge.WatchBackend(backend);
    QTimer::singleShot(250, [] { QCoreApplication::quit(); });
    bridge.Exec();
    EXPECT_EQ(bridge.BackendPumps(), 0u);

    QTimer::singleShot(0, [&] { bed.Plug(kPort, model, WinUsbInterfaceClass); });
    QTimer seen;
    QObject::connect(&seen, &QTimer::timeout, [&] {
      if (!window.arrivals.empty()) QCoreApplication::quit();
    });
    seen.start(2);
    QTimer::singleShot(kGiveUpMs, [] { QCoreApplication::quit(); });
    bridge.Exec();
    EXPECT_EQ(window.arrivals.size(), 1u);
    EXPECT_GE(bridge.BackendPumps(), 1u);
  }
  platform::MessageQueue::Instance().Forget(&window);
  bed.Unplug(kPort);
}

}  // namespace
