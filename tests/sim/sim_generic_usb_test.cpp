// Both driver faces of the simulated backend: the generic driver (one open
// at a time, overlapped reads, abort, leave) and the legacy driver files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/last_error.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "sim/device_protocol.h"
#include "sim/legacy_ioctl.h"

namespace sim {
namespace {

namespace p = protocol;

// Each test starts with device "a" plugged, opened and initialised through the generic driver.
class GenericFaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = &env_.PlugDevice();
    // Opened by the lowered path, which shows that the driver finds a device whatever the case of
    // its path.
    file_ = env_.backend.Usb().Open(platform::LowerPath(env_.bus.PathOf("a")));
    ASSERT_NE(file_, nullptr);
    usb_ = file_->Initialize();
    ASSERT_NE(usb_, nullptr);
  }
  // Starts an overlapped read. False with ERROR_IO_PENDING is the normal outcome here, even when
  // the device has data ready. The event, the structure and the buffer belong to the caller and
  // must live until the read has completed.
  void StartRead(platform::Overlapped& o, platform::Event& e, uint8_t* buffer, uint32_t length) {
    o.Clear();
    o.hEvent = &e;
    EXPECT_FALSE(usb_->ReadPipe(protocol::kBulkInEndpoint, buffer, length, nullptr, &o));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_IO_PENDING);
  }

  // The order of the members matters: they are destroyed from the last to the first, so the
  // interface goes before its file and the file before the environment.
  SimEnvironment env_;
  FirmwareModel* device_ = nullptr;
  std::unique_ptr<platform::UsbDeviceFile> file_;
  std::unique_ptr<platform::WinUsbInterface> usb_;
};

TEST_F(GenericFaceTest, OneOpenAtATime) {
  EXPECT_EQ(env_.backend.Usb().Open(env_.bus.PathOf("a")), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BUSY);
  // The interface goes before the file it came from. Once both are gone the device can be opened
  // again.
  usb_.reset();
  file_.reset();
  EXPECT_NE(env_.backend.Usb().Open(env_.bus.PathOf("a")), nullptr);
  // A path without a device gives a different error from a device in use, so a caller can tell the
  // two apart.
  EXPECT_EQ(env_.backend.Usb().Open(u"/sim/usb/port-9-9"), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(GenericFaceTest, ControlTransfersAndDescriptorsReachTheDevice) {
  // Throws away what plugging and opening traced, so the list at the end holds the three transfers
  // alone.
  env_.bus.TakeTrace();
  const uint64_t t0 = env_.clock.ElapsedMs();
  uint8_t d[18];
  uint32_t n = 0;
  ASSERT_TRUE(usb_->GetDescriptor(1, 0, 0, d, 18, &n));
  EXPECT_EQ(n, 18u);
  // The fields are request type, request, value, index and length. 0x40 marks a vendor request to
  // the device and 0xC0, used below, one that reads from it.
  ASSERT_TRUE(usb_->ControlTransfer({0x40, 0xE0, 0x16, 0x10, 0}, nullptr, 0, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(device_->state().open_requests, 1u);
  uint8_t reply[4];
  EXPECT_FALSE(usb_->ControlTransfer({0xC0, 0xDF, 18, 0, 4}, reply, 4, &n));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_GEN_FAILURE);
  // The refused transfer costs its millisecond like the other two.
  EXPECT_EQ(env_.clock.ElapsedMs(), t0 + 3);  // 1 ms per control transfer
  EXPECT_EQ(env_.bus.TakeTrace(), (std::vector<std::string>{
                                      "@ a in  0x06 0x0100 0x0000 18 -> 18",
                                      "@ a out 0xe0 0x0016 0x0010 0 -> ok",
                                      "@ a in  0xdf 0x0012 0x0000 4 -> fail"}));
}

TEST_F(GenericFaceTest, SettingsAndPipes) {
  platform::UsbInterfaceDescriptor desc{};
  ASSERT_TRUE(usb_->QueryInterfaceSettings(0, &desc));
  EXPECT_EQ(desc.bNumEndpoints, 2);
  platform::PipeInformation pipe{};
  // The arguments are the alternate setting and the pipe's index in it, both counted from 0.
  // Setting 0 has two pipes, so index 2 is refused there.
  ASSERT_TRUE(usb_->QueryPipe(0, 1, &pipe));
  EXPECT_EQ(pipe.PipeId, protocol::kBulkOutEndpoint);
  EXPECT_EQ(pipe.PipeType, platform::UsbdPipeTypeBulk);
  EXPECT_EQ(pipe.MaximumPacketSize, 512);
  EXPECT_FALSE(usb_->QueryPipe(0, 2, &pipe));
  // A setting can be queried without being selected: its third pipe is described here while
  // setting 0 is still the current one.
  ASSERT_TRUE(usb_->QueryPipe(1, 2, &pipe));
  EXPECT_EQ(pipe.PipeType, platform::UsbdPipeTypeIsochronous);
  EXPECT_EQ(pipe.MaximumPacketSize, 1023);
  // The device has settings 0 and 1; asking for one past the last fails.
  EXPECT_FALSE(usb_->QueryInterfaceSettings(2, &desc));
  ASSERT_TRUE(usb_->SetCurrentAlternateSetting(1));
  uint8_t setting = 0;
  ASSERT_TRUE(usb_->GetCurrentAlternateSetting(&setting));
  EXPECT_EQ(setting, 1);
  // The choice reaches the device itself and is not merely remembered in the interface.
  EXPECT_EQ(device_->state().alternate_setting, 1);
  EXPECT_FALSE(usb_->SetCurrentAlternateSetting(3));
}

TEST_F(GenericFaceTest, BulkWriteCostsOneMillisecondPerStartedBlock) {
  std::vector<uint8_t> data(20000);
  const uint64_t t0 = env_.clock.ElapsedMs();
  uint32_t n = 0;
  ASSERT_TRUE(usb_->WritePipe(protocol::kBulkOutEndpoint, data.data(), 8192, &n));
  EXPECT_EQ(n, 8192u);
  // A block counts in full once it is started: 8192 bytes cost 1 ms, and so do these 3616, which
  // makes 2 ms in all.
  ASSERT_TRUE(usb_->WritePipe(protocol::kBulkOutEndpoint, data.data(), 3616, &n));
  EXPECT_EQ(env_.clock.ElapsedMs(), t0 + 2);
  // Writing to the read endpoint is refused and takes no time, as the unchanged clock at the end
  // confirms.
  EXPECT_FALSE(usb_->WritePipe(protocol::kBulkInEndpoint, data.data(), 10, &n));
  std::thread reader_thread([&] {  // another thread never moves virtual time
    uint32_t m = 0;
    usb_->WritePipe(protocol::kBulkOutEndpoint, data.data(), 8192, &m);
  });
  reader_thread.join();
  EXPECT_EQ(env_.clock.ElapsedMs(), t0 + 2);
}

TEST_F(GenericFaceTest, OverlappedReadCompletesWhenDataIsProduced) {
  platform::Event e1, e2;
  platform::Overlapped o1, o2;
  std::vector<uint8_t> b1(512), b2(512);
  // Both reads wait at once, each with its own event, structure and buffer; sharing any of these
  // would mix up their results.
  StartRead(o1, e1, b1.data(), 512);
  StartRead(o2, e2, b2.data(), 512);
  uint32_t n = 0;
  // With the last argument false the call does not wait. ERROR_IO_INCOMPLETE means the read is
  // still running, not that it failed.
  EXPECT_FALSE(usb_->GetOverlappedResult(&o1, &n, false));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_IO_INCOMPLETE);
  // 700 bytes for two reads of 512: the first is filled and the second completes with the 188 left
  // over, without waiting to be full.
  std::thread producer([&] { device_->ProduceIn(700); });
  producer.join();
  ASSERT_TRUE(e1.Wait(1000));
  ASSERT_TRUE(e2.Wait(1000));
  ASSERT_TRUE(usb_->GetOverlappedResult(&o1, &n, false));
  EXPECT_EQ(n, 512u);
  ASSERT_TRUE(usb_->GetOverlappedResult(&o2, &n, false));
  EXPECT_EQ(n, 188u);  // in start order: the second read gets the rest
  // A byte's value is its position in the stream modulo 251, so the second buffer starts with 512
  // - 2 * 251 = 10. A lost or repeated block would shift the pattern.
  EXPECT_EQ(b2[0], 512 % 251);
}

TEST_F(GenericFaceTest, ContinuousStreamFillsEveryReadAtOnce) {
  // From here on the device has data without any ProduceIn, so the waiting call below returns
  // although nobody produces.
  device_->SetInContinuous(true);
  platform::Event e;
  platform::Overlapped o;
  std::vector<uint8_t> b(4096);
  StartRead(o, e, b.data(), 4096);
  uint32_t n = 0;
  ASSERT_TRUE(usb_->GetOverlappedResult(&o, &n, true));
  EXPECT_EQ(n, 4096u);
}

TEST_F(GenericFaceTest, AbortCancelsPendingReads) {
  platform::Event e;
  platform::Overlapped o;
  std::vector<uint8_t> b(64);
  StartRead(o, e, b.data(), 64);
  ASSERT_TRUE(usb_->AbortPipe(protocol::kBulkInEndpoint));
  // An abort completes the read and sets its event; without that, a thread waiting on the event
  // would never learn of it.
  EXPECT_TRUE(e.IsSet());
  uint32_t n = 0;
  EXPECT_FALSE(usb_->GetOverlappedResult(&o, &n, false));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_OPERATION_ABORTED);
  // The device has no such endpoint, so there is no pipe to abort.
  EXPECT_FALSE(usb_->AbortPipe(0x07));
  // The aborted read must no longer take data: all 64 bytes are still counted as available in the
  // device.
  device_->ProduceIn(64);  // nothing pending: the bytes wait in the device
  EXPECT_EQ(device_->state().in_available, 64u);
}

TEST_F(GenericFaceTest, DestructionCancelsAndLeavingFails) {
  platform::Event e1, e2;
  platform::Overlapped o1, o2;
  std::vector<uint8_t> b(64);
  StartRead(o1, e1, b.data(), 64);
  // Unplugging completes the pending read at once. Its error differs from that of an abort, so a
  // reader can tell a lost device from a cancelled read.
  env_.bus.Unplug("a");
  EXPECT_TRUE(e1.IsSet());
  uint32_t n = 0;
  EXPECT_FALSE(usb_->GetOverlappedResult(&o1, &n, false));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DEVICE_NOT_CONNECTED);
  uint8_t d[18];
  EXPECT_FALSE(usb_->GetDescriptor(1, 0, 0, d, 18, &n));
  env_.bus.Plug("a");  // a new session: the old handle stays dead
  EXPECT_FALSE(usb_->GetDescriptor(1, 0, 0, d, 18, &n));
  // Succeeds although file_ is still held: a handle from the earlier session no longer counts
  // towards the one open allowed.
  auto file2 = env_.backend.Usb().Open(env_.bus.PathOf("a"));
  ASSERT_NE(file2, nullptr);
  auto usb2 = file2->Initialize();
  ASSERT_NE(usb2, nullptr);
  o2.Clear();
  o2.hEvent = &e2;
  usb2->ReadPipe(protocol::kBulkInEndpoint, b.data(), 64, nullptr, &o2);
  // Destroying the interface with a read still pending has to complete that read, since nobody
  // could ask for its result afterwards.
  usb2.reset();
  EXPECT_TRUE(e2.IsSet());
  // Read from the structure directly, because the interface that would report the result is gone.
  EXPECT_EQ(o2.Internal.load(), platform::STATUS_CANCELLED);
}

TEST_F(GenericFaceTest, ReaderThreadRestartsReadsWhileTheTestProduces) {
  constexpr int kReads = 200;
  std::atomic<bool> finished{false};
  // Written by the reader alone and looked at here after the join, so it needs no lock.
  uint64_t total = 0;
  std::thread reader([&] {
    platform::Event e;
    platform::Overlapped o;
    std::vector<uint8_t> b(100);
    for (int i = 0; i < kReads; ++i) {
      // The event is still set from the previous read and the structure still holds its result, so
      // both are made ready again before they are reused.
      e.Reset();
      o.Clear();
      o.hEvent = &e;
      usb_->ReadPipe(protocol::kBulkInEndpoint, b.data(), 100, nullptr, &o);
      uint32_t n = 0;
      const bool ok = usb_->GetOverlappedResult(&o, &n, true);
      EXPECT_TRUE(ok);
      // Leaving the loop still reaches the line that sets finished; otherwise the producing loop
      // would run for ever after a failed read.
      if (!ok) break;
      for (uint32_t k = 0; k < n; ++k) {
        // total is the position of the buffer's first byte in the stream. One mismatch ends the
        // check of this buffer, so a single shift does not give a hundred failures.
        if (b[k] != (total + k) % 251) {
          ADD_FAILURE() << "byte " << total + k;
          break;
        }
      }
      total += n;
    }
    finished = true;
  });
  // Produces until the reader is done and not a fixed number of times, so the reader cannot be
  // left waiting. Surplus bytes simply stay in the device.
  while (!finished.load()) {
    device_->ProduceIn(100);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reader.join();
  // 200 reads of 100 bytes: 20000. Data comes in portions of 100 as well, so no read ends up
  // short.
  EXPECT_EQ(total, 100u * kReads);
}

// Through either face a cut reply reaches the host's buffer only up to the
// count reported; the bytes past it keep what the host had there.
TEST(BothFaces, CutRepliesLeaveTheRestOfTheBufferUntouched) {
  SimEnvironment env;
  // A fault is picked by request and value. This one lets the request succeed but cuts its reply
  // to 2 bytes.
  RequestFault cut_identity;
  cut_identity.request = p::kQuery;
  cut_identity.value = 1;
  cut_identity.kind = RequestFault::Kind::kReplyLen;
  cut_identity.reply_len = 2;
  // Copied for its kind; request, value and length are then replaced.
  RequestFault cut_descriptor = cut_identity;
  cut_descriptor.request = p::kGetDescriptor;
  // Descriptor type 1 in the high byte and index 0 in the low one, which is what GetDescriptor(1,
  // 0, ...) puts on the bus.
  cut_descriptor.value = 0x0100;
  cut_descriptor.reply_len = 4;
  DeviceConfig generic_config;
  generic_config.faults = {cut_identity, cut_descriptor};
  DeviceConfig legacy_config = generic_config;
  legacy_config.interface_class = InterfaceClass::kLegacy;
  env.PlugDevice(generic_config);  // "a"
  env.PlugDevice(legacy_config);   // "b"
  // The first two bytes come from the device. The rest is the 0xEE the buffer is filled with
  // before each transfer, so a driver that copied or cleared too much would show.
  const std::vector<uint8_t> identity_cut{0x90, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const std::vector<uint8_t> descriptor_cut{18, 1, 0x00, 0x02, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                            0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

  auto file = env.backend.Usb().Open(env.bus.PathOf("a"));
  ASSERT_NE(file, nullptr);
  auto usb = file->Initialize();
  ASSERT_NE(usb, nullptr);
  std::vector<uint8_t> buffer(7, 0xEE);
  uint32_t n = 0;
  // The call succeeds although 7 bytes were asked for and 2 came; the count is the one sign of the
  // short reply, so callers must check it.
  ASSERT_TRUE(usb->ControlTransfer({0xC0, p::kQuery, 1, 0, 7}, buffer.data(), 7, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(buffer, identity_cut);
  buffer.assign(18, 0xEE);
  ASSERT_TRUE(usb->GetDescriptor(1, 0, 0, buffer.data(), 18, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(buffer, descriptor_cut);

  auto legacy_file = env.backend.Legacy().Open(env.bus.PathOf("b"));
  ASSERT_NE(legacy_file, nullptr);
  // The legacy driver takes a vendor request packed into a record. This one asks for the same
  // request and value as the generic transfer above, so the same kind of fault applies.
  const uint8_t record[legacy::kVendorRecordSize] = {1, 2, 0, 0, p::kQuery, 0, 1, 0, 0, 0};
  buffer.assign(7, 0xEE);
  ASSERT_TRUE(legacy_file->DeviceIoControl(legacy::kVendorRequest, record, sizeof record,
                                           buffer.data(), 7, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(buffer, identity_cut);
  buffer.assign(18, 0xEE);
  ASSERT_TRUE(legacy_file->DeviceIoControl(legacy::kGetDeviceDescriptor, nullptr, 0,
                                           buffer.data(), 18, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(buffer, descriptor_cut);
}

TEST(LegacyFace, SeveralOpensAndClassBinding) {
  SimEnvironment env;
  DeviceConfig legacy;
  legacy.interface_class = InterfaceClass::kAltLegacy;
  env.PlugDevice(legacy);
  env.PlugDevice();  // "b", generic driver
  auto first = env.backend.Legacy().Open(platform::LowerPath(env.bus.PathOf("a")));
  // The legacy driver allows several handles on one device, where the generic driver would answer
  // ERROR_BUSY.
  auto second = env.backend.Legacy().Open(env.bus.PathOf("a"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  uint8_t record[332];
  uint32_t n = 0;
  EXPECT_TRUE(first->DeviceIoControl(legacy::kVersion, nullptr, 0, record, 332, &n));
  EXPECT_TRUE(second->DeviceIoControl(legacy::kVersion, nullptr, 0, record, 332, &n));
  // Closes this handle alone: the other one later fails because the device has left, not because
  // its handle is invalid.
  EXPECT_TRUE(first->Close());
  EXPECT_FALSE(first->DeviceIoControl(legacy::kVersion, nullptr, 0, record, 332, &n));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);

  // A device the generic driver serves knows none of the legacy codes, and
  // a legacy-bound device cannot be initialised by the generic driver.
  auto wrong = env.backend.Legacy().Open(env.bus.PathOf("b"));
  // Opening through the wrong driver works; the mismatch shows at the first control code, and for
  // the generic driver below at Initialize. A successful open therefore does not prove that the
  // driver fits.
  ASSERT_NE(wrong, nullptr);
  EXPECT_FALSE(wrong->DeviceIoControl(legacy::kVersion, nullptr, 0, record, 332, &n));
  auto generic = env.backend.Usb().Open(env.bus.PathOf("a"));
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->Initialize(), nullptr);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);

  env.bus.Unplug("a");
  // The open handle outlives the device but every use of it now reports the lost connection, and
  // the path can no longer be opened.
  EXPECT_FALSE(second->DeviceIoControl(legacy::kVersion, nullptr, 0, record, 332, &n));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(env.backend.Legacy().Open(env.bus.PathOf("a")), nullptr);
}

TEST(LegacyFace, PowerCycleReenumerates) {
  SimEnvironment env;
  DeviceConfig legacy;
  legacy.interface_class = InterfaceClass::kLegacy;
  env.PlugDevice(legacy);
  auto file = env.backend.Legacy().Open(env.bus.PathOf("a"));
  uint32_t n = 0;
  EXPECT_TRUE(file->DeviceIoControl(legacy::kPowerCycle, nullptr, 0, nullptr, 0, &n));
  // The device is gone as soon as the call returns, unlike after a restart request, where it stays
  // for a while first.
  EXPECT_FALSE(env.bus.IsPlugged("a"));
  // Long enough for the return, which comes by itself as after any other restart.
  env.clock.Advance(1500);
  EXPECT_TRUE(env.bus.IsPlugged("a"));
}

}  // namespace
}  // namespace sim
