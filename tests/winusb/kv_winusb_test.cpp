// KVWinUSB's command translation: each driver command code against the
// generic USB calls it must make (a strict mock), the pipe mapping rebuilt
// by every set-interface command, the emulated version record, and the open
// and close against a small platform backend.
#include "winusb/kv_winusb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/backend.h"
#include "platform/last_error.h"
#include "tests/winusb/fake_win_usb_interface.h"
#include "tests/winusb/mock_win_usb_interface.h"
#include "usb/kv_driver_interface.h"

namespace winusb_test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Field;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

// USB endpoint addresses carry the direction in bit 7: 0x81 is endpoint 1 towards the host, 0x02
// is endpoint 2 towards the device. MapBulkPipes lists them in this order, so commands reach them
// as pipe numbers 0 and 1.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;

// Spells the packet out in wire order, with the 16-bit fields low byte first, so the comparison
// depends neither on the host's byte order nor on struct padding. A Value of 0x0302 becomes 0x02,
// 0x03.
std::array<uint8_t, 8> SetupBytes(const platform::UsbSetupPacket& setup) {
  return {setup.RequestType,        setup.Request,
          uint8_t(setup.Value),     uint8_t(setup.Value >> 8),
          uint8_t(setup.Index),     uint8_t(setup.Index >> 8),
          uint8_t(setup.Length),    uint8_t(setup.Length >> 8)};
}

// The pipe number travels as four raw bytes in host order, which is the whole input record of the
// commands sent through Send. The copy keeps the sign, so -1 arrives as -1.
std::vector<uint8_t> PipeInput(int32_t pipe) {
  std::vector<uint8_t> in(4);
  std::memcpy(in.data(), &pipe, 4);
  return in;
}

// The interval is 0 because these pipes are all bulk. The packet size matters to streaming:
// transfer sizes are cut down to whole packets of it.
platform::PipeInformation Pipe(uint8_t id, uint16_t packet = 512) {
  return {platform::UsbdPipeTypeBulk, id, packet, 0};
}

// A KVWinUSB whose interface is a strict mock, with `endpoints` mapped by a
// set-interface command (interface 0, setting 0).
class KVWinUSBTest : public ::testing::Test {
 protected:
  // Puts the interface straight into the object instead of opening a device, so no platform
  // backend is needed. The raw pointer has to be taken before the move; afterwards the object owns
  // the mock, and mock_ is valid as long as interface_handle is kept.
  KVWinUSBTest() {
    auto mock = std::make_unique<StrictMock<MockWinUsbInterface>>();
    mock_ = mock.get();
    winusb_.interface_handle = std::move(mock);
  }

  // Expects the three steps of a set-interface command: select the setting, describe it, then
  // query its pipes by index from 0. The reported endpoint count is separate from the list, so a
  // test can announce more endpoints than it answers for. With the strict mock, a query past the
  // list then fails the test unless the test expects it itself.
  void ExpectSetting(uint8_t setting, const std::vector<platform::PipeInformation>& pipes,
                     uint8_t endpoints_reported) {
    platform::UsbInterfaceDescriptor descriptor{};
    descriptor.bLength = 9;
    descriptor.bNumEndpoints = endpoints_reported;
    EXPECT_CALL(*mock_, SetCurrentAlternateSetting(setting)).WillOnce(Return(true));
    EXPECT_CALL(*mock_, QueryInterfaceSettings(setting, _))
        .WillOnce(DoAll(SetArgPointee<1>(descriptor), Return(true)));
    // Each index may be queried once. A second query of the same pipe would be reported as a call
    // too many.
    for (size_t i = 0; i < pipes.size(); ++i)
      EXPECT_CALL(*mock_, QueryPipe(setting, uint8_t(i), _))
          .WillOnce(DoAll(SetArgPointee<2>(pipes[i]), Return(true)));
  }

  // The record is the interface number, 0 here, followed by the alternate setting. The command has
  // no output, and its result is handed back so that both success and failure can be checked by
  // the caller.
  int SetInterface(uint8_t setting) {
    const _SET_INTERFACE_CONTROL request{0, setting};
    uint32_t returned = 0;
    return winusb_.SendUSBCommand(IOCTL_KVUSB_SET_INTERFACE, &request,
                                  sizeof(request), nullptr, 0, &returned, nullptr);
  }

  // Leaves pipe 0 on the IN endpoint and pipe 1 on the OUT endpoint. The expectations are verified
  // and cleared at the end, so a mapping call that was not made is reported here and the test
  // continues with a mock that expects nothing.
  void MapBulkPipes() {
    ExpectSetting(0, {Pipe(kBulkIn), Pipe(kBulkOut)}, 2);
    ASSERT_EQ(SetInterface(0), 0);
    ::testing::Mock::VerifyAndClearExpectations(mock_);
  }

  // For commands whose whole input is a pipe number. The number is passed unchecked, so tests can
  // also send values that no mapping holds.
  int Send(uint32_t code, int32_t pipe, void* out, uint32_t out_len,
           uint32_t* returned) {
    const std::vector<uint8_t> in = PipeInput(pipe);
    return winusb_.SendUSBCommand(code, in.data(), uint32_t(in.size()), out,
                                  out_len, returned, nullptr);
  }

  KVWinUSB winusb_;
  // Not owned: winusb_.interface_handle owns the mock. Being strict, it turns each call without an
  // expectation into a failure, which is how the tests of commands that must not touch the device
  // work without stating it.
  StrictMock<MockWinUsbInterface>* mock_;
};

// ---- requests and descriptors ----------------------------------------------

struct VendorCase {
  // One request record and the eight setup bytes it must become. out_len serves twice: as the size
  // of the caller's buffer and as the length field expected in the last two setup bytes.
  const char* name;
  _VENDOR_OR_CLASS_REQUEST_CONTROL record;
  uint32_t out_len;
  std::array<uint8_t, 8> setup;
};

class VendorRequestSetup : public KVWinUSBTest,
                           public ::testing::WithParamInterface<VendorCase> {};

// Captures the packet inside the mock call and compares it afterwards, so a mismatch prints both
// byte arrays.
TEST_P(VendorRequestSetup, BuildsTheSetupPacketFromTheRecord) {
  const VendorCase c = GetParam();
  std::array<uint8_t, 8> sent{};
  EXPECT_CALL(*mock_, ControlTransfer(_, _, c.out_len, _))
      .WillOnce([&](const platform::UsbSetupPacket& setup, uint8_t*, uint32_t length,
                    uint32_t* transferred) {
        sent = SetupBytes(setup);
        *transferred = length;
        return true;
      });
  std::vector<uint8_t> data(c.out_len);
  // Starts at a value none of the cases uses, so that the case without data shows that 0 was
  // really written.
  uint32_t returned = 99;
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST, &c.record,
                                   sizeof(c.record), data.data(), c.out_len,
                                   &returned, "DoVendorRequest failed."),
            0);
  EXPECT_EQ(sent, c.setup);
  EXPECT_EQ(returned, c.out_len);
}

// The first setup byte is direction << 7 | type << 5 | recipient: {1, 2, 0} gives 0x80 + 0x40 =
// 0xC0, and {1, 1, 1} gives 0x80 + 0x20 + 0x01 = 0xA1. The class case uses different high and low
// bytes throughout, so swapped bytes or swapped fields show: value 0x0302 is sent as 02 03, index
// 0x0405 as 05 04, and length 300 = 0x012C as 2C 01.
INSTANTIATE_TEST_SUITE_P(
    Cases, VendorRequestSetup,
    ::testing::Values(
        VendorCase{"identity_in", {1, 2, 0, 0, 0xDF, 0, 1, 0}, 6,
                   {0xC0, 0xDF, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00}},
        VendorCase{"stop_out", {0, 2, 0, 0, 0xD1, 0, 11, 0}, 0,
                   {0x40, 0xD1, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00}},
        VendorCase{"class_interface", {1, 1, 1, 0, 0x01, 0, 0x0302, 0x0405}, 300,
                   {0xA1, 0x01, 0x02, 0x03, 0x05, 0x04, 0x2C, 0x01}},
        VendorCase{"endpoint_other_bits_kept", {0, 0, 2, 0, 0x01, 0, 0, 0x81}, 0,
                   {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two rules for a failed transfer: the last error set by the interface must survive until the
// caller reads it, and the caller's byte count must keep its old value, here 77.
TEST_F(KVWinUSBTest, FailedControlTransferIsMinusOneWithItsLastError) {
  EXPECT_CALL(*mock_, ControlTransfer(_, _, _, _)).WillOnce([] {
    platform::SetLastError(platform::ERROR_GEN_FAILURE);
    return false;
  });
  _VENDOR_OR_CLASS_REQUEST_CONTROL record{1, 2, 0, 0, 0xDF, 0, 1, 0};
  uint8_t data[6];
  uint32_t returned = 77;
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST, &record,
                                   sizeof(record), data, 6, &returned, nullptr),
            -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_GEN_FAILURE);
  EXPECT_EQ(returned, 77u);
}

// The expectations name the caller's own buffer and length, so the data must go straight into it.
// Type 1 is the device descriptor and type 2 the configuration descriptor.
TEST_F(KVWinUSBTest, DescriptorsAreReadWithTypeIndexZeroAndLanguageZero) {
  uint8_t out[64];
  uint32_t returned = 0;
  EXPECT_CALL(*mock_, GetDescriptor(1, 0, 0, out, 18, _))
      .WillOnce(DoAll(SetArgPointee<5>(18u), Return(true)));
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, nullptr, 0,
                                   out, 18, &returned, nullptr),
            0);
  EXPECT_EQ(returned, 18u);
  // The buffer offers 64 bytes and 32 are transferred. The count returned must be the transferred
  // one, not the size that was asked for.
  EXPECT_CALL(*mock_, GetDescriptor(2, 0, 0, out, 64, _))
      .WillOnce(DoAll(SetArgPointee<5>(32u), Return(true)));
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR,
                                   nullptr, 0, out, 64, &returned, nullptr),
            0);
  EXPECT_EQ(returned, 32u);
}

// The strict mock has no expectation here, so a USB call of any kind would fail the test. Filling
// the record with 0xAA first makes a field that the command leaves unwritten visible.
TEST_F(KVWinUSBTest, VersionRequestAnswersTheEmulatedRecordWithoutACall) {
  _DRIVER_VERSION version;
  std::memset(&version, 0xAA, sizeof(version));
  uint32_t returned = 0;
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_GET_DRIVER_VERSION, nullptr, 0,
                                   &version, sizeof(version), &returned, nullptr),
            0);
  EXPECT_EQ(returned, 332u);
  EXPECT_EQ(version.word0, 10);
  EXPECT_EQ(version.word2, 0);
  // Together with major and minor below, this build number appears in the version text 4.0.19041
  // that the device object shows in the simulation tests.
  EXPECT_EQ(version.build, 19041u);
  EXPECT_STREQ(version.name, "WinUSB");
  EXPECT_STREQ(version.date, "21.06.06");
  EXPECT_EQ(version.major, 4);
  EXPECT_EQ(version.minor, 0);
  // Zero-filled text fields, nothing of the old contents left.
  EXPECT_EQ(version.name[255], 0);
  EXPECT_EQ(version.date[63], 0);
  // A record too small to hold the answer is refused, not overrun.
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_GET_DRIVER_VERSION, nullptr, 0,
                                   &version, 331, &returned, nullptr),
            -1);
}

// ---- pipe numbers ------------------------------------------------------------

TEST_F(KVWinUSBTest, BulkTransfersGoToTheMappedEndpoints) {
  // From here pipe 0 stands for 0x81 and pipe 1 for 0x02. Each command below must translate the
  // number into the endpoint address before calling the interface.
  MapBulkPipes();
  uint8_t data[100] = {};
  uint32_t returned = 0;
  // The null overlapped record makes this a synchronous read. It ends short, 64 of 100 bytes,
  // which is a success with the smaller count.
  EXPECT_CALL(*mock_, ReadPipe(kBulkIn, data, 100, _, nullptr))
      .WillOnce(DoAll(SetArgPointee<3>(64u), Return(true)));
  EXPECT_EQ(Send(IOCTL_KVUSB_BULK_READ, 0, data, 100, &returned), 0);
  EXPECT_EQ(returned, 64u);
  EXPECT_CALL(*mock_, WritePipe(kBulkOut, data, 100, _))
      .WillOnce(DoAll(SetArgPointee<3>(100u), Return(true)));
  EXPECT_EQ(Send(IOCTL_KVUSB_BULK_WRITE, 1, data, 100, &returned), 0);
  EXPECT_EQ(returned, 100u);
  EXPECT_CALL(*mock_, AbortPipe(kBulkOut)).WillOnce(Return(true));
  EXPECT_EQ(Send(IOCTL_KVUSB_ABORT_PIPE, 1, nullptr, 0, &returned), 0);
  // The one failing call of this test: a false from the interface must come out as -1, not be
  // swallowed.
  EXPECT_CALL(*mock_, ResetPipe(kBulkIn)).WillOnce(Return(false));
  EXPECT_EQ(Send(IOCTL_KVUSB_RESET_PIPE, 0, nullptr, 0, &returned), -1);
}

// Pipes 0 and 1 are mapped, so 2 is the first number past the end. 5 lies outside even a full
// mapping of five pipes, -1 tests the lower bound, and 0x7FFFFFFF tests a number far too large to
// be an index.
TEST_F(KVWinUSBTest, UnmappedPipeNumbersFailWithoutACall) {
  MapBulkPipes();
  uint8_t data[8];
  uint32_t returned = 0;
  for (int32_t pipe : {-1, 2, 5, 0x7FFFFFFF}) {
    SCOPED_TRACE(pipe);
    for (uint32_t code : {IOCTL_KVUSB_BULK_READ, IOCTL_KVUSB_BULK_WRITE,
                          IOCTL_KVUSB_ABORT_PIPE, IOCTL_KVUSB_RESET_PIPE})
      EXPECT_EQ(Send(code, pipe, data, sizeof(data), &returned), -1);
  }
  // A missing pipe number is no pipe number.
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_BULK_READ, nullptr, 0, data,
                                   sizeof(data), &returned, nullptr),
            -1);
}

// Unlike the bulk commands, most stream commands treat an unmapped pipe as nothing to do and
// answer 0. Callers therefore cannot take a successful start as proof that the pipe streams; the
// stop-pending query tells them.
TEST_F(KVWinUSBTest, StreamCommandsOnUnmappedPipesSucceedWithoutEffect) {
  MapBulkPipes();
  int32_t word = 0x5A5A5A5A;
  uint32_t returned = 123;
  // Pipe number, transfer size, mode and buffer size. Pipe 3 is within the five buffer slots but
  // not mapped, as the mapping holds two pipes.
  const _STREAM_START_CONTROL start{3, 512, kStreamMode, 4096};
  EXPECT_EQ(winusb_.SendUSBCommand(IOCTL_KVUSB_START_STREAMING, &start,
                                   sizeof(start), nullptr, 0, &returned, nullptr),
            0);
  EXPECT_EQ(winusb_.pipe_buffers[3].StopPending(), 0);
  EXPECT_EQ(Send(IOCTL_KVUSB_STOP_STREAMING, 3, nullptr, 0, &returned), 0);
  // A stream read does report its count, as 0, while the two queries after it leave both the word
  // and the count alone. That is why the count is set back to 123 before them.
  EXPECT_EQ(Send(IOCTL_KVUSB_STREAM_READ, -1, &word, 4, &returned), 0);
  EXPECT_EQ(returned, 0u);
  returned = 123;
  EXPECT_EQ(Send(IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT, 3, &word, 4, &returned), 0);
  EXPECT_EQ(Send(IOCTL_KVUSB_STREAM_STOP_PENDING, 4, &word, 4, &returned), 0);
  EXPECT_EQ(word, 0x5A5A5A5A) << "output untouched";
  EXPECT_EQ(returned, 123u);
  // The overflow query alone fails.
  EXPECT_EQ(Send(IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW, 3, &word, 4, &returned), -1);
}

// Known codes the generic driver has no counterpart for, and two values that are no command here,
// take the same way out. Valid four-byte input and output are supplied so that the failure cannot
// come from a missing buffer.
TEST_F(KVWinUSBTest, UnsupportedCodesFailWithoutACall) {
  int32_t timeout = 1000;
  uint32_t frame = 0;
  uint32_t returned = 0;
  for (uint32_t code : {IOCTL_KVUSB_GET_CURRENT_FRAME_NUMBER, IOCTL_KVUSB_RESET,
                        IOCTL_KVUSB_POWER_CYCLE, IOCTL_KVUSB_SUSPEND,
                        IOCTL_KVUSB_RESUME, IOCTL_KVUSB_SET_TIMEOUT, 0x222000u,
                        0u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(winusb_.SendUSBCommand(code, &timeout, 4, &frame, 4, &returned,
                                     nullptr),
              -1);
  }
}

// The check for an interface comes before the handling of the single codes. It even stops the
// version request, which needs no USB call, and the stop command, which otherwise succeeds on an
// unmapped pipe. Closing an object that was never opened is still a success.
TEST(KVWinUSBClosed, EveryCodeFailsWithoutAnInterface) {
  KVWinUSB winusb;
  _DRIVER_VERSION version;
  uint32_t returned = 0;
  for (uint32_t code : {IOCTL_KVUSB_GET_DRIVER_VERSION, IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR,
                        IOCTL_KVUSB_STOP_STREAMING, IOCTL_KVUSB_STREAM_READ})
    EXPECT_EQ(winusb.SendUSBCommand(code, nullptr, 0, &version, sizeof(version),
                                    &returned, nullptr),
              -1);
  EXPECT_EQ(winusb.DoCloseDriver(), 0);
}

// ---- set-interface and the pipe mapping ---------------------------------------

TEST_F(KVWinUSBTest, SettingWithSevenEndpointsMapsTheFirstFive) {
  // Seven endpoints are announced but just five queries are expected, so asking for a sixth pipe
  // would fail the test. The packet sizes differ to show that each buffer receives the size of its
  // own pipe.
  ExpectSetting(1,
                {Pipe(0x81, 64), Pipe(0x02, 64), Pipe(0x83, 1023), Pipe(0x04),
                 Pipe(0x85)},
                7);
  EXPECT_EQ(SetInterface(1), 0);
  EXPECT_EQ(winusb_.alternate_setting, 1);
  ASSERT_EQ(winusb_.pipe_count, 5);
  EXPECT_EQ(winusb_.pipe_ids[2], 0x83);
  EXPECT_EQ(winusb_.pipe_ids[4], 0x85);
  EXPECT_EQ(winusb_.pipe_buffers[2].max_packet_size, 1023);
  // The buffer works on the very interface the object owns. Streaming therefore has to end before
  // that interface is released.
  EXPECT_EQ(winusb_.pipe_buffers[4].interface_handle, winusb_.interface_handle.get());
  uint8_t data[8];
  uint32_t returned = 0;
  // Pipe 5 would be the sixth endpoint. It was announced but not mapped, so it fails like any
  // unknown number.
  EXPECT_EQ(Send(IOCTL_KVUSB_BULK_READ, 5, data, 8, &returned), -1);
}

// The second setting has fewer pipes than the first. The count must fall from 3 to 1 and slot 0
// must change from 0x81 to 0x86, so nothing of the old mapping may be carried over.
TEST_F(KVWinUSBTest, EverySetInterfaceRebuildsTheMapping) {
  ExpectSetting(1, {Pipe(0x81), Pipe(0x02), Pipe(0x83)}, 3);
  ASSERT_EQ(SetInterface(1), 0);
  ExpectSetting(0, {Pipe(0x86)}, 1);
  ASSERT_EQ(SetInterface(0), 0);
  EXPECT_EQ(winusb_.alternate_setting, 0);
  EXPECT_EQ(winusb_.pipe_count, 1);
  EXPECT_EQ(winusb_.pipe_ids[0], 0x86);
}

// Walks through a failure at each of the three steps. The old mapping is dropped in every case;
// what remains depends on how far the command came.
TEST_F(KVWinUSBTest, FailuresWhileSelectingKeepWhatTheyMust) {
  MapBulkPipes();
  // The setting cannot be selected: nothing mapped, setting 0.
  EXPECT_CALL(*mock_, SetCurrentAlternateSetting(1)).WillOnce(Return(false));
  EXPECT_EQ(SetInterface(1), -1);
  EXPECT_EQ(winusb_.alternate_setting, 0);
  EXPECT_EQ(winusb_.pipe_count, 0);
  // The setting cannot be described: nothing mapped, the setting stays.
  MapBulkPipes();
  // The interface has already switched when the description fails, which is why alternate_setting
  // must say 1 although no pipe is usable.
  EXPECT_CALL(*mock_, SetCurrentAlternateSetting(1)).WillOnce(Return(true));
  EXPECT_CALL(*mock_, QueryInterfaceSettings(1, _)).WillOnce(Return(false));
  EXPECT_EQ(SetInterface(1), -1);
  EXPECT_EQ(winusb_.alternate_setting, 1);
  EXPECT_EQ(winusb_.pipe_count, 0);
  // The third pipe cannot be queried: the two before stay mapped.
  ExpectSetting(0, {Pipe(0x81), Pipe(0x02)}, 4);
  // Four endpoints are announced and index 2 fails. No query for index 3 is expected, so the loop
  // must end at the first failure.
  EXPECT_CALL(*mock_, QueryPipe(0, 2, _)).WillOnce(Return(false));
  EXPECT_EQ(SetInterface(0), -1);
  EXPECT_EQ(winusb_.pipe_count, 2);
}

// ---- streaming through the command set -----------------------------------------

TEST(KVWinUSBStreaming, StreamCommandsDriveThePipeBuffer) {
  // Declared before the driver object and so destroyed after it: the mock forwards its pipe calls
  // here, also while the driver object is being destroyed.
  FakeWinUsbInterface pipe;
  KVWinUSB winusb;
  // A nice mock with default actions, because the number of pipe calls depends on the timing of
  // the reader thread and cannot be fixed in expectations.
  auto mock = std::make_unique<NiceMock<MockWinUsbInterface>>();
  mock->DelegatePipeTo(pipe);
  platform::UsbInterfaceDescriptor descriptor{};
  descriptor.bNumEndpoints = 2;
  ON_CALL(*mock, SetCurrentAlternateSetting).WillByDefault(Return(true));
  ON_CALL(*mock, QueryInterfaceSettings)
      .WillByDefault(DoAll(SetArgPointee<1>(descriptor), Return(true)));
  ON_CALL(*mock, QueryPipe(0, 0, _))
      .WillByDefault(DoAll(SetArgPointee<2>(Pipe(kBulkIn)), Return(true)));
  ON_CALL(*mock, QueryPipe(0, 1, _))
      .WillByDefault(DoAll(SetArgPointee<2>(Pipe(kBulkOut)), Return(true)));
  winusb.interface_handle = std::move(mock);
  const _SET_INTERFACE_CONTROL select{0, 0};
  uint32_t returned = 0;
  ASSERT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_SET_INTERFACE, &select, 2, nullptr,
                                  0, &returned, nullptr),
            0);

  const std::vector<uint8_t> pipe0 = PipeInput(0);
  // Sends one of the stream queries for pipe 0. The word starts at -7, which none of the expected
  // answers is, and each query must report exactly four bytes.
  auto query = [&](uint32_t code) {
    int32_t word = -7;
    EXPECT_EQ(winusb.SendUSBCommand(code, pipe0.data(), 4, &word, 4, &returned,
                                    nullptr),
              0);
    EXPECT_EQ(returned, 4u);
    return word;
  };
  // 1000 bytes is no multiple of the 512-byte packet and is cut to 512. The 2048-byte buffer then
  // has room for four such reads, which is the number waited for below.
  const _STREAM_START_CONTROL start{0, 1000, kStreamMode, 2048};
  ASSERT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_START_STREAMING, &start,
                                  sizeof(start), nullptr, 0, &returned, nullptr),
            0);
  EXPECT_EQ(winusb.pipe_buffers[0].transfer_size, 512);  // whole packets
  EXPECT_EQ(query(IOCTL_KVUSB_STREAM_STOP_PENDING), 1);
  // A second start while streaming is a success without effect.
  ASSERT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_START_STREAMING, &start,
                                  sizeof(start), nullptr, 0, &returned, nullptr),
            0);
  ASSERT_TRUE(pipe.WaitForPending(4));
  ASSERT_TRUE(pipe.CompleteNext(512));
  // A short read in the middle: 512 + 200 = 712 bytes must lie in the buffer without a gap.
  ASSERT_TRUE(pipe.CompleteNext(200));
  // The reader thread collects completed reads on its own time, so the count is polled until both
  // have arrived.
  while (query(IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT) != 712) {
  }
  EXPECT_EQ(query(IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW), 0);
  // Asks for more than is there. The read must return the 712 bytes at once instead of waiting for
  // 1000.
  std::vector<uint8_t> bytes(1000);
  ASSERT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_STREAM_READ, pipe0.data(), 4,
                                  bytes.data(), 1000, &returned, nullptr),
            0);
  ASSERT_EQ(returned, 712u);
  for (uint32_t i = 0; i < returned; ++i) ASSERT_EQ(bytes[i], PatternByte(i));
  // When the stop command returns, the reads still waiting have been collected. Both checks after
  // it rely on that and do not wait.
  ASSERT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_STOP_STREAMING, pipe0.data(), 4,
                                  nullptr, 0, &returned, nullptr),
            0);
  EXPECT_EQ(query(IOCTL_KVUSB_STREAM_STOP_PENDING), 0);
  EXPECT_EQ(pipe.PendingCount(), 0u);
}

// ---- open and close ----------------------------------------------------------

// A backend whose generic USB face hands out one prepared interface; the
// other services are never used by KVWinUSB.
class OneInterfaceBackend : public platform::Backend,
                            public platform::GenericUsb {
 public:
  // An open file that counts itself in its owner. Its destructor overwrites the last error on
  // purpose, so an open that fails after this point must save the error before closing the file.
  class File : public platform::UsbDeviceFile {
   public:
    explicit File(OneInterfaceBackend* owner) : owner_(owner) { ++owner_->files_open; }
    ~File() override {
      --owner_->files_open;
      platform::SetLastError(0);  // closing must not hide the real error
    }
    // Hands the prepared interface over, so it can be had once. With nothing prepared it fails the
    // way a device of another driver does, with a code and a text.
    std::unique_ptr<platform::WinUsbInterface> Initialize() override {
      if (owner_->next == nullptr) {
        platform::SetLastError(platform::ERROR_NOT_SUPPORTED, "not a WinUSB device");
        return nullptr;
      }
      return std::move(owner_->next);
    }

   private:
    OneInterfaceBackend* owner_;
  };

  // Installs itself for the whole process and removes itself at the end. Tests declare it before
  // the driver objects that open files, because a closing file still reaches back to it.
  OneInterfaceBackend() { platform::Install(this); }
  ~OneInterfaceBackend() override { platform::Install(nullptr); }

  // A path containing "missing" fails at the first step. Any other path opens, and the second step
  // then depends on `next` alone.
  std::unique_ptr<platform::UsbDeviceFile> Open(const UnicodeString& path) override {
    opened_paths.push_back(path);
    if (path.find(u"missing") != UnicodeString::npos) {
      platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return std::make_unique<File>(this);
  }
  platform::DeviceListing& Listing() override { std::abort(); }
  platform::DeviceNotifications& Notifications() override { std::abort(); }
  platform::LegacyDriver& Legacy() override { std::abort(); }
  platform::GenericUsb& Usb() override { return *this; }
  platform::Clock* Clock() override { return nullptr; }

  std::unique_ptr<platform::WinUsbInterface> next;
  std::vector<UnicodeString> opened_paths;
  int files_open = 0;
};

// The open takes a file, then the interface, then sends one request without data, whose failure is
// ignored.
TEST(KVWinUSBOpen, OpensInTwoStepsAndSendsTheOpenRequest) {
  OneInterfaceBackend backend;
  auto mock = std::make_unique<StrictMock<MockWinUsbInterface>>();
  std::array<uint8_t, 8> sent{};
  EXPECT_CALL(*mock, ControlTransfer(_, nullptr, 0u, _))
      .WillOnce([&](const platform::UsbSetupPacket& setup, uint8_t*, uint32_t, uint32_t*) {
        sent = SetupBytes(setup);
        return false;  // the answer does not matter
      });
  backend.next = std::move(mock);
  KVWinUSB winusb;
  // The last letter of the path lies outside ASCII, so the conversion to 16-bit text is tested as
  // well.
  EXPECT_EQ(winusb.DoOpenDevice("\\\\?\\usb#vid_1234&pid_0085#Ä"), 0);
  EXPECT_EQ(backend.opened_paths.at(0), u"\\\\?\\usb#vid_1234&pid_0085#Ä");
  EXPECT_EQ(sent, (std::array<uint8_t, 8>{0x40, 0xE0, 0x16, 0x00, 0x10, 0x00, 0x00, 0x00}));
  // Opening maps no pipe; that takes a set-interface command.
  EXPECT_EQ(winusb.pipe_count, 0);
  EXPECT_EQ(backend.files_open, 1);
  EXPECT_EQ(winusb.DoCloseDriver(), 0);
  EXPECT_EQ(backend.files_open, 0);
  EXPECT_EQ(winusb.interface_handle, nullptr);
  EXPECT_EQ(winusb.DoCloseDriver(), 0);
}

// `next` stays empty throughout, so a path that opens still fails at the second step. The file
// closed on that way sets the last error to 0, yet ERROR_NOT_SUPPORTED must be what the caller
// sees.
TEST(KVWinUSBOpen, EachFailedStepIsMinusOneAndLeavesNothingOpen) {
  OneInterfaceBackend backend;
  KVWinUSB winusb;
  EXPECT_EQ(winusb.DoOpenDevice("/sim/usb/missing"), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  // The path opens but is not served by the generic driver.
  EXPECT_EQ(winusb.DoOpenDevice("/sim/usb/legacy-only"), -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(backend.files_open, 0);
  EXPECT_EQ(winusb.file_handle, nullptr);
  uint32_t returned = 0;
  _DRIVER_VERSION version;
  EXPECT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_GET_DRIVER_VERSION, nullptr, 0,
                                  &version, sizeof(version), &returned, nullptr),
            -1);
}

TEST(KVWinUSBOpen, CommandsAfterAFailedOpenReportWhyItFailed) {
  // The device object shows the last error of its first failing command; it
  // must name the open's real cause (a missing access right, say), not a
  // bare invalid handle.
  OneInterfaceBackend backend;
  KVWinUSB winusb;
  ASSERT_EQ(winusb.DoOpenDevice("/sim/usb/legacy-only"), -1);
  // Wiped so that the code and text checked below can only come from what the object remembered of
  // its failed open.
  platform::SetLastError(0);
  uint32_t returned = 0;
  _USB_DEVICE_DESCRIPTOR descriptor{};
  EXPECT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, nullptr, 0,
                                  &descriptor, sizeof(descriptor), &returned, nullptr),
            -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(platform::LastErrorText(), "not a WinUSB device");

  // A closed object that never failed to open answers with an invalid handle.
  KVWinUSB never_opened;
  EXPECT_EQ(never_opened.SendUSBCommand(IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, nullptr, 0,
                                        &descriptor, sizeof(descriptor), &returned, nullptr),
            -1);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST(KVWinUSBOpen, CloseEndsStreamingBeforeTheInterfaceGoes) {
  OneInterfaceBackend backend;
  FakeWinUsbInterface pipe;
  auto mock = std::make_unique<NiceMock<MockWinUsbInterface>>();
  mock->DelegatePipeTo(pipe);
  platform::UsbInterfaceDescriptor descriptor{};
  // One endpoint is enough here, so the QueryPipe default answers each index with the IN pipe.
  descriptor.bNumEndpoints = 1;
  ON_CALL(*mock, SetCurrentAlternateSetting).WillByDefault(Return(true));
  ON_CALL(*mock, QueryInterfaceSettings)
      .WillByDefault(DoAll(SetArgPointee<1>(descriptor), Return(true)));
  ON_CALL(*mock, QueryPipe)
      .WillByDefault(DoAll(SetArgPointee<2>(Pipe(kBulkIn)), Return(true)));
  backend.next = std::move(mock);
  {
    KVWinUSB winusb;
    ASSERT_EQ(winusb.DoOpenDevice("/sim/usb/port1"), 0);
    const _SET_INTERFACE_CONTROL select{0, 0};
    // 4096 / 512 gives the eight reads that are waited for below.
    const _STREAM_START_CONTROL start{0, 512, kStreamMode, 4096};
    uint32_t returned = 0;
    ASSERT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_SET_INTERFACE, &select, 2, nullptr,
                                    0, &returned, nullptr),
              0);
    ASSERT_EQ(winusb.SendUSBCommand(IOCTL_KVUSB_START_STREAMING, &start,
                                    sizeof(start), nullptr, 0, &returned, nullptr),
              0);
    ASSERT_TRUE(pipe.WaitForPending(8));
    // Two reads are completed and not fetched, so destruction meets a buffer with unread data as
    // well as reads still pending.
    ASSERT_TRUE(pipe.CompleteNext(512));
    ASSERT_TRUE(pipe.CompleteNext(512));
    // Destruction closes: the reader ends and its reads are collected while
    // the interface still exists (a reader left over would use a freed one).
  }
  EXPECT_EQ(pipe.PendingCount(), 0u);
  EXPECT_EQ(backend.files_open, 0);
}

}  // namespace
}  // namespace winusb_test
