// Device objects of the generic-driver kind against the simulated device:
// the open with descriptor, driver version and firmware identity; the same
// device traffic as on the legacy driver; unsupported commands; and driver-
// side streaming emulated by the pipe buffers on a streaming IN endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "usb/kv_pipe_stream.h"
#include "usb/kvusb.h"
#include "winusb/kv_winusb.h"
#include "winusb/pipe_buffer.h"

namespace winusb_test {
namespace {

// Values for KVUSB::use_winusb. The kind must fit the interface class of the simulated device, or
// the open fails.
constexpr int kGenericDriver = 1;
constexpr int kLegacyDriver = 0;

// The pattern the simulated device sends. 251 does not divide the usual block sizes, so a lost
// block shifts what follows: 512 bytes move the pattern by 10, 4096 by 80.
uint8_t StreamByte(uint64_t k) { return static_cast<uint8_t>(k % 251); }

// One device for all tests, with values that can be recognised in the answers: release 0x0123,
// firmware 2.1.400 and its date. The product id 0x0085 shows up as product_id 5 in the device
// object.
sim::DeviceConfig Device(sim::InterfaceClass interface_class) {
  sim::DeviceConfig config;
  config.name = "a";
  config.interface_class = interface_class;
  config.id_product = 0x0085;
  config.bcd_device = 0x0123;
  config.firmware = {2, 1, 400};
  config.date = "12.03.2023";
  return config;
}

AnsiString PathOf(sim::SimEnvironment& env, const std::string& name) {
  return platform::Narrow(platform::LowerPath(env.bus.PathOf(name)));
}

// The driver version comes from the emulated record and the firmware fields from the device, so
// one open covers both sources.
TEST(KVUSBOnWinUsb, OpensWithDescriptorDriverVersionAndIdentity) {
  sim::SimEnvironment env;
  env.PlugDevice(Device(sim::InterfaceClass::kWinUsb));
  KVUSB device;
  device.use_winusb = kGenericDriver;
  ASSERT_EQ(device.DoOpenDevice(PathOf(env, "a")), 0);
  EXPECT_NE(device.winusb, nullptr);
  EXPECT_EQ(device.product_id, 5);
  EXPECT_EQ(device.device_release, 0x0123);
  EXPECT_EQ(device.GetDriverVersion(), "4.0.19041");
  EXPECT_EQ(device.driver_name, "WinUSB");
  EXPECT_EQ(device.GetDriverDate(), "21.06.06");
  EXPECT_EQ(device.fw_major, 2);
  EXPECT_EQ(device.fw_minor, 1);
  EXPECT_EQ(device.fw_build, 400u);
  EXPECT_EQ(device.GetFWDate(), "12.03.2023");
  EXPECT_EQ(device.GetFWInfo(), "KVR7 2.1.400");
  const std::vector<std::string> trace = env.bus.TakeTrace();
  ASSERT_FALSE(trace.empty());
  // The first thing the device sees is the open request: request 0xE0 with value 0x0016, index
  // 0x0010 and no data.
  EXPECT_EQ(trace.front(), "@ a out 0xe0 0x0016 0x0010 0 -> ok");
  EXPECT_EQ(device.DoCloseDriver(), 0);
  EXPECT_EQ(device.winusb, nullptr);
}

TEST(KVUSBOnWinUsb, PathTheGenericDriverDoesNotServeFailsAtTheFirstCommand) {
  sim::SimEnvironment env;
  env.PlugDevice(Device(sim::InterfaceClass::kLegacy));
  // The file opens, the generic interface does not; the file is closed
  // again, so a second attempt meets the same refusal, not a busy device.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A new object in each round, destroyed at its end, so the second attempt can depend on
    // nothing but what the first one left behind in the simulation.
    KVWinUSB winusb;
    EXPECT_EQ(winusb.DoOpenDevice(PathOf(env, "a")), -1);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  }
  KVUSB device;
  device.use_winusb = kGenericDriver;
  // The device object reports its own code, -132, instead of the bare -1 below it. A path without
  // any device gives the same code, so the code alone does not tell the two causes apart.
  EXPECT_EQ(device.DoOpenDevice(PathOf(env, "a")), -132);
  EXPECT_FALSE(device.IsDriverOpen());
  EXPECT_EQ(device.DoOpenDevice("/sim/usb/port-9-9"), -132);
}

// The device-side trace of one command sequence after the open.
std::vector<std::string> TrafficOf(sim::InterfaceClass interface_class, int driver_kind) {
  // Uses EXPECT throughout, as the ASSERT macros need a function without a return value. After a
  // failure the sequence runs on and the returned trace is simply different.
  sim::SimEnvironment env;
  env.PlugDevice(Device(interface_class));
  KVUSB device;
  device.use_winusb = driver_kind;
  EXPECT_EQ(device.DoOpenDevice(PathOf(env, "a")), 0);
  // Throws away the traffic of the open, so the traces compared hold the command sequence alone.
  env.bus.TakeTrace();

  EXPECT_EQ(device.SetUsbInterface(0, 0), 0);
  uint8_t reply[64] = {};
  uint32_t received = 0;
  EXPECT_EQ(device.InVendorRequest(0xDF, 1, 0, reply, 7, &received), 0);
  EXPECT_EQ(received, 7u);
  EXPECT_EQ(device.OutVendorRequest(0xD1, 11, 0), 0);
  uint8_t configuration[256] = {};
  EXPECT_EQ(device.GetConfigurationDescriptor(
                reinterpret_cast<_USB_CONFIGURATION_DESCRIPTOR*>(configuration),
                sizeof(configuration)),
            0);
  // 8292 bytes sent as 8192 and 100: one large write and one that is no multiple of a packet. Pipe
  // 1 is the OUT endpoint 0x02 in the trace.
  std::vector<uint8_t> body(8192 + 100, 0x3C);
  uint32_t sent = 0;
  EXPECT_EQ(device.DoBulkWrite(1, body.data(), 8192, &sent), 0);
  EXPECT_EQ(sent, 8192u);
  EXPECT_EQ(device.DoBulkWrite(1, body.data() + 8192, 100, &sent), 0);
  EXPECT_EQ(sent, 100u);
  return env.bus.TakeTrace();
}

// Equal traces alone would also pass if both were empty. The two searches make sure that the bulk
// write arrived as one transfer of 8192 bytes and that the vendor request got its 7 bytes.
TEST(KVUSBOnWinUsb, DeviceSeesTheSameTrafficAsOnTheLegacyDriver) {
  const std::vector<std::string> generic =
      TrafficOf(sim::InterfaceClass::kWinUsb, kGenericDriver);
  const std::vector<std::string> legacy =
      TrafficOf(sim::InterfaceClass::kLegacy, kLegacyDriver);
  EXPECT_EQ(generic, legacy);
  EXPECT_NE(std::find(generic.begin(), generic.end(), "@ a bulk 0x02 8192 -> 8192"),
            generic.end());
  EXPECT_NE(std::find(generic.begin(), generic.end(), "@ a in  0xdf 0x0001 0x0000 7 -> 7"),
            generic.end());
}

// What a device object sees of the whole command set (results, bytes) and
// what the device saw, for one driver kind.
struct CommandSetOutcome {
  // Return codes in the order of the calls, with the byte counts of the bulk write and of the
  // stream among them.
  std::vector<int> results;
  std::vector<uint8_t> bytes;
  std::vector<std::string> trace;
};

CommandSetOutcome RunCommandSet(sim::InterfaceClass interface_class, int driver_kind) {
  sim::SimEnvironment env;
  sim::FirmwareModel& model = env.PlugDevice(Device(interface_class));
  KVUSB device;
  device.use_winusb = driver_kind;
  EXPECT_EQ(device.DoOpenDevice(PathOf(env, "a")), 0);
  env.bus.TakeTrace();
  CommandSetOutcome out;
  // Appends what a command delivered, so one comparison at the end covers the data of all reads
  // together.
  auto keep = [&](const uint8_t* data, size_t length) {
    out.bytes.insert(out.bytes.end(), data, data + length);
  };
  uint8_t buffer[4096] = {};
  uint32_t count = 0;

  out.results.push_back(device.SetUsbInterface(0, 0));
  _USB_DEVICE_DESCRIPTOR descriptor{};
  out.results.push_back(device.GetDeviceDescriptor(&descriptor));
  keep(reinterpret_cast<const uint8_t*>(&descriptor), sizeof(descriptor));
  out.results.push_back(device.GetConfigurationDescriptor(
      reinterpret_cast<_USB_CONFIGURATION_DESCRIPTOR*>(buffer), 64));
  // Keeps all 64 bytes, whatever the descriptor's length. The buffer was zeroed and not used
  // before, so the rest is the same in both runs.
  keep(buffer, 64);
  out.results.push_back(device.InVendorRequest(0xDF, 1, 0, buffer, 7, &count));
  keep(buffer, count);
  out.results.push_back(device.OutVendorRequest(0xD1, 11, 0));
  out.results.push_back(device.DoBulkWrite(1, buffer, 1000, &count));
  out.results.push_back(int(count));
  // The data is queued before the read, so the synchronous bulk read finds its 300 bytes and does
  // not have to wait.
  model.ProduceIn(300);
  out.results.push_back(device.DoBulkRead(0, buffer, 300, &count));
  keep(buffer, count);

  KVUSB_PipeStream stream;
  stream.owner = &device;
  stream.pipe = 0;
  stream.transfer_size = 512;
  stream.buffer_size = 4096;
  // Abort and reset come before the start, where they act on an idle pipe and have no reads to
  // cancel.
  out.results.push_back(stream.Abort());
  out.results.push_back(stream.Reset());
  out.results.push_back(stream.Start());
  // 1500 bytes against transfers of 512 leave an uneven rest, so the stream has to deliver a short
  // read as well.
  model.ProduceIn(1500);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Gives up after five seconds. The count pushed next is then below 1500 and shows up in the
  // comparison instead of hanging the test.
  while (stream.CurrentDataCount() < 1500 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out.results.push_back(stream.CurrentDataCount());
  out.results.push_back(stream.BufferOverflow());
  // Asks for 2000 bytes with 1500 waiting; the read succeeds and `count` says how many of them to
  // keep.
  out.results.push_back(stream.Read(buffer, 2000, &count));
  keep(buffer, count);
  out.results.push_back(stream.Stop(false));
  out.trace = env.bus.TakeTrace();
  return out;
}

TEST(KVUSBOnWinUsb, WholeCommandSetAnswersAsTheLegacyDriverDoes) {
  const CommandSetOutcome generic = RunCommandSet(sim::InterfaceClass::kWinUsb, kGenericDriver);
  const CommandSetOutcome legacy = RunCommandSet(sim::InterfaceClass::kLegacy, kLegacyDriver);
  EXPECT_EQ(generic.results, legacy.results);
  EXPECT_EQ(generic.bytes, legacy.bytes);
  EXPECT_EQ(generic.trace, legacy.trace);
  // Every command succeeds; 1000 bytes sent, 1500 streamed bytes waiting.
  EXPECT_EQ(generic.results,
            (std::vector<int>{0, 0, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 1500, 0, 0, 0}));
  // Device descriptor, configuration buffer, vendor reply, bulk read and stream: 1889 bytes in
  // all. The sum shows that no part was missing in both runs alike.
  EXPECT_EQ(generic.bytes.size(), 18u + 64u + 7u + 300u + 1500u);
}

struct UnsupportedCase {
  const char* name;
  std::function<int(KVUSB&)> command;
  // Whether the device object is still open after the command failed.
  bool stays_open;
};

class KVUSBOnWinUsbUnsupported : public ::testing::TestWithParam<UnsupportedCase> {};

// Each case gives -106, but the object then either closes itself or stays usable. The version
// request at the end proves which: 0 from an open object, -200 from a closed one.
TEST_P(KVUSBOnWinUsbUnsupported, FailsThroughTheDeviceObjectsFailurePath) {
  const UnsupportedCase c = GetParam();
  sim::SimEnvironment env;
  env.PlugDevice(Device(sim::InterfaceClass::kWinUsb));
  KVUSB device;
  device.use_winusb = kGenericDriver;
  ASSERT_EQ(device.DoOpenDevice(PathOf(env, "a")), 0);
  EXPECT_EQ(c.command(device), -106);
  EXPECT_EQ(device.IsDriverOpen(), c.stays_open);
  _DRIVER_VERSION version;
  EXPECT_EQ(device.DoVersionRequest(&version), c.stays_open ? 0 : -200);
}

// Setting the timeout is the one case that leaves the device open. The last case is a supported
// command with an impossible pipe number, to show that it takes the same failure path as the
// others.
INSTANTIATE_TEST_SUITE_P(
    Cases, KVUSBOnWinUsbUnsupported,
    ::testing::Values(
        UnsupportedCase{"reset", [](KVUSB& d) { return d.USBReset(); }, false},
        UnsupportedCase{"power_cycle", [](KVUSB& d) { return d.USBPowerCycle(); }, false},
        UnsupportedCase{"suspend", [](KVUSB& d) { return d.USBSuspend(); }, false},
        UnsupportedCase{"resume", [](KVUSB& d) { return d.USBResume(); }, false},
        UnsupportedCase{"frame_number",
                        [](KVUSB& d) {
                          uint32_t frame = 0;
                          return d.GetCurrentFrameNumber(frame);
                        },
                        false},
        UnsupportedCase{"timeout", [](KVUSB& d) { return d.SetTimeout(1000); }, true},
        UnsupportedCase{"bulk_read_unmapped_pipe",
                        [](KVUSB& d) {
                          uint8_t data[8];
                          return d.DoBulkRead(-1, data, sizeof(data), nullptr);
                        },
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- streaming ---------------------------------------------------------------

class WinUsbStreamTest : public ::testing::Test {
 protected:
  // Selecting the interface is what maps the pipes; without it, pipe 0 would be unknown and a
  // start would have no effect. The sizes leave room for 32768 / 4096 = 8 transfers in the buffer.
  void SetUp() override {
    model_ = &env_.PlugDevice(Device(sim::InterfaceClass::kWinUsb));
    device_ = std::make_unique<KVUSB>();
    device_->use_winusb = kGenericDriver;
    ASSERT_EQ(device_->DoOpenDevice(PathOf(env_, "a")), 0);
    ASSERT_EQ(device_->SetUsbInterface(0, 0), 0);
    stream_.owner = device_.get();
    stream_.pipe = 0;  // the bulk IN endpoint
    stream_.transfer_size = 4096;
    stream_.buffer_size = 32768;
  }

  // Waits (real time, bounded) until the stream holds `count` bytes.
  bool WaitForCount(int count) {
    // Waits for the exact number, so a stream that delivers more than was produced runs into the
    // time limit and fails.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stream_.CurrentDataCount() != count) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Reads `total` bytes and checks them against the stream from `first`.
  ::testing::AssertionResult Drain(uint64_t total, uint64_t first, bool with_pauses) {
    // Read sizes vary from 1 to 50000 bytes, so reads end at ever different places in the buffer.
    // The formula gives 1 in round 0, 7920 in round 1 and 5434 in round 7, and repeats in every
    // run.
    std::vector<uint8_t> piece(50000);
    uint64_t got = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t round = 0; got < total; ++round) {
      if (std::chrono::steady_clock::now() > limit)
        return ::testing::AssertionFailure() << "stalled after " << got;
      const uint32_t want = 1 + (round * 7919u) % uint32_t(piece.size());
      uint32_t n = 0;
      // May succeed with 0 bytes when nothing has arrived yet; the loop then just tries again
      // until the time limit. With a continuous stream, the last read can go past `total`, and
      // those bytes are checked too.
      const int result = stream_.Read(piece.data(), want, &n);
      if (result != 0) return ::testing::AssertionFailure() << "Read gave " << result;
      for (uint32_t i = 0; i < n; ++i)
        if (piece[i] != StreamByte(first + got + i))
          return ::testing::AssertionFailure() << "wrong byte at " << first + got + i;
      got += n;
      // Pausing every 32nd round lets a continuous device fill the buffer, which the overflow test
      // needs.
      if (with_pauses && round % 32 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
  }

  // Declared first and so destroyed last: the device object closes its simulated device while the
  // environment still exists.
  sim::SimEnvironment env_;
  sim::FirmwareModel* model_ = nullptr;
  std::unique_ptr<KVUSB> device_;
  KVUSB_PipeStream stream_;
};

TEST_F(WinUsbStreamTest, PacedStreamWithShortReadsArrivesComplete) {
  ASSERT_EQ(stream_.Start(), 0);
  // The stream refuses a second start itself with -105. The driver command below it would answer 0
  // for a buffer that is already streaming.
  EXPECT_EQ(stream_.Start(), -105);
  // Odd amounts make reads end short of the transfer size.
  for (uint64_t bytes : {1000u, 5000u, 3u, 8192u}) model_->ProduceIn(bytes);
  // 1000 + 5000 + 3 + 8192 = 14195. The amounts that are no multiple of 4096 end in short reads,
  // and the bytes must still join without a gap.
  ASSERT_TRUE(WaitForCount(14195));
  EXPECT_EQ(stream_.BufferOverflow(), 0);
  EXPECT_TRUE(Drain(14195, 0, false));
  EXPECT_EQ(stream_.CurrentDataCount(), 0);
  EXPECT_EQ(stream_.StopPending(), 1);
  EXPECT_EQ(stream_.Stop(true), 0);
  EXPECT_TRUE(device_->IsDriverOpen());
}

// The overflow answer says that the buffer ran full, not that bytes are missing. While it is full
// no read takes data from the device, so all 4 MiB still follow the pattern in order.
TEST_F(WinUsbStreamTest, ContinuousStreamInOrderWithOverflowReported) {
  model_->SetInContinuous(true);
  ASSERT_EQ(stream_.Start(), 0);
  EXPECT_TRUE(Drain(4 << 20, 0, true));
  EXPECT_EQ(stream_.BufferOverflow(), 1);
  EXPECT_EQ(stream_.Stop(false), 0);
}

TEST_F(WinUsbStreamTest, StopAndRestartContinueTheStream) {
  model_->SetInContinuous(true);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // While stopped no read is pending, so the device delivers nothing.
    const uint64_t first = model_->state().in_stream_position;
    ASSERT_EQ(stream_.Start(), 0);
    EXPECT_TRUE(Drain(512 << 10, first, false));
    EXPECT_EQ(stream_.Stop(false), 0);
    // Checked directly after the stop without waiting: when Stop returns, the reader has already
    // ended.
    EXPECT_EQ(device_->winusb->pipe_buffers[0].StopPending(), 0);
  }
}

TEST_F(WinUsbStreamTest, AbortOfThePipeCancelsItsReadsButNotTheStream) {
  ASSERT_EQ(stream_.Start(), 0);
  // 10000 is two full transfers of 4096 and a short one of 1808. The buffer still has room
  // afterwards, so reads are waiting when the abort comes.
  model_->ProduceIn(10000);
  ASSERT_TRUE(WaitForCount(10000));
  // The reads waiting for more are cancelled; the buffer reads on, so the
  // stream stays started and can still be stopped.
  EXPECT_EQ(stream_.Abort(), 0);
  EXPECT_TRUE(stream_.streaming);
  // The second batch continues the pattern at byte 10000. Draining 20000 bytes from offset 0
  // therefore also shows that the abort neither lost nor repeated any.
  model_->ProduceIn(10000);
  ASSERT_TRUE(WaitForCount(20000)) << "the stream stopped reading after the abort";
  EXPECT_TRUE(Drain(20000, 0, false));
  EXPECT_EQ(stream_.BufferOverflow(), 0) << "a cancellation is no loss";
  EXPECT_EQ(stream_.Stop(false), 0);
  EXPECT_EQ(device_->winusb->pipe_buffers[0].StopPending(), 0);
}

// The stop-pending query does more than report: an answer of 0 also clears the `streaming` flag of
// the stream object, and with it the refusal of a new start.
TEST_F(WinUsbStreamTest, StopPendingFollowsWhetherTheBufferStreams) {
  // Still streaming: the stream stays started, and Stop reaches the buffer.
  ASSERT_EQ(stream_.Start(), 0);
  EXPECT_EQ(stream_.StopPending(), 1);
  EXPECT_TRUE(stream_.streaming);
  EXPECT_EQ(stream_.Stop(false), 0);
  EXPECT_EQ(device_->winusb->pipe_buffers[0].StopPending(), 0);

  // A start the transport could not carry out (no reader thread) succeeds
  // as a command; the stop-pending answer 0 then ends the stream's state.
  PipeBuffer::SetThreadStarterForTesting([](platform::Thread&) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  });
  const int start = stream_.Start();
  // The normal starter is put back before the result is checked, because a failing ASSERT leaves
  // the test and would keep the replacement in place for later tests.
  PipeBuffer::SetThreadStarterForTesting(nullptr);
  ASSERT_EQ(start, 0);
  EXPECT_EQ(stream_.StopPending(), 0);
  EXPECT_FALSE(stream_.streaming);
  // Accepted although Stop was not called after the failed start, since the query above has
  // already ended the stream's state.
  EXPECT_EQ(stream_.Start(), 0);
  EXPECT_EQ(stream_.StopPending(), 1);
}

// Loss is reported through the overflow query, the one sign the stream has that the device is
// gone. Reading and stopping go on working after it.
TEST_F(WinUsbStreamTest, UnpluggedDeviceIsReportedAsLoss) {
  ASSERT_EQ(stream_.Start(), 0);
  model_->ProduceIn(5000);
  ASSERT_TRUE(WaitForCount(5000));
  EXPECT_EQ(stream_.BufferOverflow(), 0);
  env_.bus.Unplug("a");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The reader thread notices the unplugging some time after the call, so the answer is polled
  // within a limit and checked once more after the loop.
  while (stream_.BufferOverflow() != 1 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(stream_.BufferOverflow(), 1);
  // What arrived before stays readable.
  EXPECT_TRUE(Drain(5000, 0, false));
  EXPECT_EQ(stream_.Stop(false), 0);
}

// The device keeps producing while the object goes away, so reads are in flight when the close
// begins. The stream object is not used after that, as its owner no longer exists.
TEST_F(WinUsbStreamTest, DestroyingTheDeviceObjectWhileStreaming) {
  model_->SetInContinuous(true);
  ASSERT_EQ(stream_.Start(), 0);
  EXPECT_TRUE(Drain(256 << 10, 0, false));
  device_.reset();  // closes: ends the reader, then releases the interface
  // The device can be opened again at once (the interface was released).
  KVUSB again;
  again.use_winusb = kGenericDriver;
  EXPECT_EQ(again.DoOpenDevice(PathOf(env_, "a")), 0);
}

}  // namespace
}  // namespace winusb_test
