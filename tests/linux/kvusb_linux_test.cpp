// The USB layer (KVUSB, its streams and the WinUSB transport with its pipe
// buffers) on the Linux backend, against emulated device nodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/linux_backend.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"
#include "tests/linux/usb_testbed.h"
#include "usb/interface_classes.h"
#include "usb/kv_pipe_out_stream.h"
#include "usb/kv_pipe_stream.h"
#include "usb/kvusb.h"

namespace {

using ::testing::ElementsAre;

constexpr const char* kPort = "pci0000:00/0000:00:14.0/usb1/1-2";

// The main window's part in notifications: hands the device-change message
// to the USB layer.
class ForwardingWindow : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
  }
};

// Waits, on real time, until `done` holds; the reader thread fills the ring
// beside the test.
template <typename Done>
bool WaitUntil(Done done, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class KvusbOnLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.active()) GTEST_SKIP() << "run under umockdev-wrapper";
    backend_ = std::make_unique<platform::LinuxBackend>();
    platform::Install(backend_.get());
    platform::MessageQueue::Instance().SetPumpHook([this] { backend_->PumpNotifications(); });
    platform::SetMessageBoxSink([](const UnicodeString&, const UnicodeString&, uint32_t) {
      return platform::IDOK;
    });
  }
  void TearDown() override {
    KVUSB::ClearDeviceChangeCallbacks();
    KVUSB::UnregisterDeviceNotification();
    KVUSB::SetManageDeviceMap(false);
    platform::MessageQueue::Instance().Forget(&window_);
    platform::MessageQueue::Instance().SetPumpHook({});
    platform::SetMessageBoxSink({});
    platform::Install(nullptr);
    backend_.reset();
  }

  // A device object open on `path` under the generic driver, interface 0
  // setting 0 selected.
  std::unique_ptr<KVUSB> OpenDevice(const std::string& path) {
    auto device = std::make_unique<KVUSB>();
    device->use_winusb = kDriverKindWinUsb;
    if (device->DoOpenDevice(path) != 0) return nullptr;
    if (device->SetUsbInterface(0, 0) != 0) return nullptr;
    return device;
  }

  sim::FirmwareModel model_{TestbedDeviceConfig()};
  UsbTestbed bed_;
  std::unique_ptr<platform::LinuxBackend> backend_;
  ForwardingWindow window_;
};

TEST_F(KvusbOnLinuxTest, ArrivalAndRemovalReachOnDeviceChangeAndTheRegisteredObject) {
  KVUSB::SetManageDeviceMap(true);
  ASSERT_EQ(KVUSB::RegisterDeviceNotificationW(&window_), 0);
  std::vector<std::string> calls;
  KVUSB::SetDeviceChangeCallbacks(
      DeviceArrivedCallback::FromFunction([&](const UnicodeString& path, int is_winusb) {
        calls.push_back("arrived " + platform::Narrow(path) + " " + std::to_string(is_winusb));
      }),
      DeviceRemovedCallback::FromFunction([&](const UnicodeString& path) {
        calls.push_back("removed " + platform::Narrow(path));
      }));
  KVUSB::SetDeviceChangeCallbacks(
      DeviceObjectCallback(),
      DeviceObjectCallback::FromFunction([&](KVUSB*) { calls.push_back("removed object"); }));

  const std::string path = bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  platform::ProcessMessages();
  EXPECT_THAT(calls, ElementsAre("arrived " + path + " 1"));

  std::vector<UnicodeString> list;
  std::vector<int> kinds;
  ASSERT_EQ(KVUSB::FindDevices(&list, kinds), 0);
  EXPECT_THAT(list, ElementsAre(platform::Widen(path)));
  EXPECT_THAT(kinds, ElementsAre(kDriverKindWinUsb));

  std::unique_ptr<KVUSB> device = OpenDevice(path);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->fw_major, model_.config().firmware.major);
  EXPECT_EQ(device->GetDriverVersion(), "4.0.19041");

  // Reconnection: recorded in the object, no callback.
  calls.clear();
  device->prepare_for_reconnection();
  bed_.Reenumerate(kPort);
  platform::ProcessMessages();
  EXPECT_TRUE(device->removal_seen);
  EXPECT_TRUE(device->arrival_seen);
  EXPECT_FALSE(device->reconnection_pending);
  EXPECT_THAT(calls, ElementsAre());
  // The same path opens the device that came back, under its new address.
  ASSERT_EQ(device->ReOpenDevice(), 0);
  ASSERT_TRUE(device->IsDriverOpen());

  bed_.Unplug(kPort);
  platform::ProcessMessages();
  EXPECT_TRUE(device->removal_seen);
  EXPECT_THAT(calls, ElementsAre("removed object", "removed " + path));
}

TEST_F(KvusbOnLinuxTest, StreamsABulkInPipeThroughThePipeBuffer) {
  const std::string path = bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  std::unique_ptr<KVUSB> device = OpenDevice(path);
  ASSERT_NE(device, nullptr);

  KVUSB_PipeStream stream;
  stream.owner = device.get();
  stream.pipe = 0;  // bulk IN 0x81
  stream.transfer_size = 512;
  stream.buffer_size = 4096;
  ASSERT_EQ(stream.Start(), 0);

  model_.ProduceIn(2048);
  ASSERT_TRUE(WaitUntil([&] { return stream.CurrentDataCount() == 2048; }));
  std::vector<uint8_t> data(4096);
  uint32_t received = 0;
  ASSERT_EQ(stream.Read(data.data(), 1536, &received), 0);
  EXPECT_EQ(received, 1536u);
  model_.ProduceIn(3072);
  ASSERT_TRUE(WaitUntil([&] { return stream.CurrentDataCount() == 3584; }));
  ASSERT_EQ(stream.Read(data.data() + 1536, 2560, &received), 0);
  EXPECT_EQ(received, 2560u);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(data[i], i % 251) << "byte " << i;
  EXPECT_EQ(stream.BufferOverflow(), 0);

  // The ring (8 reads of 512) filled to the brim without the consumer.
  model_.ProduceIn(4096 - 1024);
  ASSERT_TRUE(WaitUntil([&] { return stream.CurrentDataCount() == 4096; }));
  EXPECT_EQ(stream.BufferOverflow(), 1);
  EXPECT_EQ(stream.Stop(false), 0);
  EXPECT_FALSE(stream.streaming);
  EXPECT_TRUE(device->IsDriverOpen());
}

TEST_F(KvusbOnLinuxTest, AStreamWhoseDeviceIsPulledStopsAndReleasesCleanly) {
  const std::string path = bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  std::unique_ptr<KVUSB> device = OpenDevice(path);
  ASSERT_NE(device, nullptr);
  KVUSB_PipeStream stream;
  stream.owner = device.get();
  stream.pipe = 0;
  stream.transfer_size = 512;
  stream.buffer_size = 2048;
  ASSERT_EQ(stream.Start(), 0);
  model_.ProduceIn(512);
  ASSERT_TRUE(WaitUntil([&] { return stream.CurrentDataCount() == 512; }));

  // Every read in flight fails with the device gone; the bytes that arrived
  // before stay readable, and the stream ends when it is stopped.
  bed_.Unplug(kPort);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(stream.CurrentDataCount(), 512);
  std::vector<uint8_t> data(1024);
  uint32_t received = 0;
  ASSERT_EQ(stream.Read(data.data(), 1024, &received), 0);
  EXPECT_EQ(received, 512u);
  EXPECT_EQ(stream.Stop(false), 0);
  device.reset();  // closes the interface of a device that is gone
}

TEST_F(KvusbOnLinuxTest, BulkWritesEndWithTheDeadlineWhenTheDeviceStopsTaking) {
  sim::DeviceConfig config = TestbedDeviceConfig();
  config.bulk_stall_after = 20000;
  sim::FirmwareModel slow(config);
  const std::string path = bed_.Plug(kPort, slow, WinUsbInterfaceClass);
  std::unique_ptr<KVUSB> device = OpenDevice(path);
  ASSERT_NE(device, nullptr);

  KVUSB_PipeOutStream out;
  out.owner = device.get();
  out.pipe = 1;  // bulk OUT 0x02
  out.transfer_size = 8192;
  std::vector<uint8_t> image(40000, 0xA5);
  uint32_t sent = 0;
  EXPECT_EQ(out.WriteBulk(image.data(), 16384, &sent), 0);
  EXPECT_EQ(sent, 16384u);
  // The device takes 3616 bytes more, then nothing: the write gives up after
  // its time-out with what went through, and the device stays usable.
  EXPECT_EQ(out.WriteBulk(image.data(), 16384, &sent), -133);
  EXPECT_EQ(sent, 3616u);
  EXPECT_TRUE(device->IsDriverOpen());
}

// On a backend whose libusb event thread cannot start, the device object's
// open fails with its result code and the backend's text; no exception
// crosses the USB layer.
TEST_F(KvusbOnLinuxTest, AnOpenWhoseEventThreadCannotStartFailsWithoutThrowing) {
  platform::LinuxBackend backend([](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  });
  platform::Install(&backend);
  const std::string path = bed_.Plug(kPort, model_, WinUsbInterfaceClass);
  KVUSB device;
  device.use_winusb = kDriverKindWinUsb;
  int result = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(result = device.DoOpenDevice(path));
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(result, 0);
  EXPECT_THAT(diagnostics, ::testing::HasSubstr("Starting the USB library's event thread failed"));
  platform::Install(backend_.get());
}

}  // namespace
