// The host and the simulated device define the device family's protocol on
// their own sides on purpose: the host's request codes (usb/kv_requests.h)
// and driver I/O control codes (usb/kv_driver_interface.h) against the
// device model's (sim/device_protocol.h) and the legacy driver model's
// (sim/legacy_ioctl.h). A model that included the host's headers would agree
// with any mistake in them. This file keeps the two sides in step: a value
// changed on one side only fails the build here (static_assert) and names
// the pair in the test's output.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "sim/device_protocol.h"
#include "sim/legacy_ioctl.h"
#include "usb/kv_driver_interface.h"
#include "usb/kv_requests.h"

namespace {

struct Pair {
  const char* what;
  uint32_t host;
  uint32_t device;
};

namespace p = sim::protocol;
namespace l = sim::legacy;

// Request type bytes, request codes, values, indexes and reply lengths the
// host sends or expects, beside what the device model answers to.
constexpr std::array kRequests = {
    Pair{"vendor IN request type", kvreq::kRequestTypeIn, p::kVendorIn},
    Pair{"vendor OUT request type", kvreq::kRequestTypeOut, p::kVendorOut},
    Pair{"0xDF query", kvreq::kQuery, p::kQuery},
    Pair{"query identity", kvreq::kQueryIdentity, p::kQueryIdentity},
    Pair{"identity length", kvreq::kIdentityLength, p::kIdentitySize},
    Pair{"query date", kvreq::kQueryDate, p::kQueryDate},
    Pair{"query version text", kvreq::kQueryVersionText, p::kQueryVersionText},
    Pair{"query frame number", kvreq::kQueryFrameNumber, p::kQueryFrameNumber},
    Pair{"query program", kvreq::kQueryProgram, p::kQueryState},
    Pair{"program state index", kvreq::kProgramStateIndex, p::kStateIndexProgram},
    Pair{"check record index", kvreq::kCheckRecordIndex, p::kStateIndexCheck},
    Pair{"check record length", kvreq::kCheckRecordLength, p::kCheckRecordSize},
    Pair{"query board revision", kvreq::kQueryBoardRevision, p::kQueryBoardRevision},
    Pair{"board revision length", kvreq::kBoardRevisionLength, p::kValueSize},
    Pair{"query transfer mode", kvreq::kQueryTransferMode, p::kQueryTransferMode},
    Pair{"transfer mode index", kvreq::kTransferModeIndex, p::kTransferModeIndex},
    Pair{"transfer mode length", kvreq::kTransferModeLength, p::kValueSize},
    Pair{"0xE1 update", kvreq::kUpdate, p::kUpdate},
    Pair{"update status value", kvreq::kUpdateStatus, p::kUpdateStatusValue},
    Pair{"update status length", kvreq::kStatusLength, p::kStatusSize},
    Pair{"status ready for data", kvreq::kStatusReadyForData, p::kStatusReady},
    Pair{"update swap value", kvreq::kUpdateSwap, p::kUpdateSwapValue},
    Pair{"swap header index", kvreq::kSwapHeaderIndex, p::kSwapIndexHeader},
    Pair{"swap init index", kvreq::kSwapInitIndex, p::kSwapIndexInit},
    Pair{"swap finish index", kvreq::kSwapFinishIndex, p::kSwapIndexFinish},
    Pair{"swap start index", kvreq::kSwapStartIndex, p::kSwapIndexStart},
    Pair{"swap answer length", kvreq::kSwapAckLength, p::kSwapReplySize},
    // The host names the stop values by firmware generation, the device by
    // what they stop: 11 stops everything on 2.0.328 and later.
    Pair{"0xD1 stop", kvreq::kStop, p::kStop},
    Pair{"stop all (11)", kvreq::kStopAll, p::kStopCombined},
    Pair{"stop 8", kvreq::kStopValue8, p::kStopStreamB},
    Pair{"stop 6", kvreq::kStopValue6, p::kStopStreamA},
    Pair{"stop 0", kvreq::kStopValue0, p::kStopAll},
    Pair{"0xD5 mode", kvreq::kMode, p::kPrepare},
    Pair{"mode value", kvreq::kModeValue, p::kPrepareValue},
    Pair{"0xE0 config", kvreq::kConfig, p::kSession},
    Pair{"config close value", kvreq::kConfigCloseValue, p::kSessionCloseValue},
    Pair{"config close index", kvreq::kConfigCloseIndex, p::kSessionCloseIndex},
    Pair{"generic open value", kvreq::kConfigWinUsbOpenValue, p::kSessionOpenValue},
    Pair{"generic open index", kvreq::kConfigWinUsbOpenIndex, p::kSessionOpenIndex},
    Pair{"0xE2 control", kvreq::kControl, p::kControl},
    Pair{"control timer", kvreq::kControlTimer, p::kControlTimer},
    Pair{"control restart", kvreq::kControlRestart, p::kControlRestart},
    Pair{"restart into loader", kvreq::kRestartLoaderIndex, p::kRestartIntoLoader},
    Pair{"restart into firmware", kvreq::kRestartFirmwareIndex, p::kRestartIntoFirmware},
};

// The legacy driver's I/O control codes as the host sends them and as the
// driver model carries them out.
constexpr std::array kIoControlCodes = {
    Pair{"get device descriptor", IOCTL_KVUSB_GET_DEVICE_DESCRIPTOR, l::kGetDeviceDescriptor},
    Pair{"get configuration descriptor", IOCTL_KVUSB_GET_CONFIGURATION_DESCRIPTOR,
         l::kGetConfigurationDescriptor},
    Pair{"power cycle", IOCTL_KVUSB_POWER_CYCLE, l::kPowerCycle},
    Pair{"reset", IOCTL_KVUSB_RESET, l::kReset},
    Pair{"reset pipe", IOCTL_KVUSB_RESET_PIPE, l::kResetPipe},
    Pair{"abort pipe", IOCTL_KVUSB_ABORT_PIPE, l::kAbortPipe},
    Pair{"set interface", IOCTL_KVUSB_SET_INTERFACE, l::kSetInterface},
    Pair{"bulk read", IOCTL_KVUSB_BULK_READ, l::kBulkRead},
    Pair{"bulk write", IOCTL_KVUSB_BULK_WRITE, l::kBulkWrite},
    Pair{"frame number", IOCTL_KVUSB_GET_CURRENT_FRAME_NUMBER, l::kGetFrameNumber},
    Pair{"vendor request", IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST, l::kVendorRequest},
    Pair{"driver version", IOCTL_KVUSB_GET_DRIVER_VERSION, l::kVersion},
    Pair{"start streaming", IOCTL_KVUSB_START_STREAMING, l::kStartStream},
    Pair{"stop streaming", IOCTL_KVUSB_STOP_STREAMING, l::kStopStream},
    Pair{"stream read", IOCTL_KVUSB_STREAM_READ, l::kStreamRead},
    Pair{"stream overflow", IOCTL_KVUSB_STREAM_BUFFER_OVERFLOW, l::kStreamOverflow},
    Pair{"stream data count", IOCTL_KVUSB_STREAM_CURRENT_DATA_COUNT, l::kStreamDataCount},
    Pair{"stream stop pending", IOCTL_KVUSB_STREAM_STOP_PENDING, l::kStreamStopPending},
    Pair{"set timeout", IOCTL_KVUSB_SET_TIMEOUT, l::kSetTimeout},
    Pair{"suspend", IOCTL_KVUSB_SUSPEND, l::kSuspend},
    Pair{"resume", IOCTL_KVUSB_RESUME, l::kResume},
    Pair{"vendor record size", sizeof(_VENDOR_OR_CLASS_REQUEST_CONTROL), l::kVendorRecordSize},
    Pair{"version record size", sizeof(_DRIVER_VERSION), l::kVersionRecordSize},
    Pair{"set interface record size", sizeof(_SET_INTERFACE_CONTROL), l::kSetInterfaceRecordSize},
    Pair{"stream start record size", sizeof(_STREAM_START_CONTROL), l::kStreamStartRecordSize},
};

template <std::size_t N>
constexpr bool AllEqual(const std::array<Pair, N>& pairs) {
  for (const Pair& pair : pairs) {
    if (pair.host != pair.device) return false;
  }
  return true;
}

static_assert(AllEqual(kRequests), "a request differs between host and device model");
static_assert(AllEqual(kIoControlCodes), "an I/O control code differs between host and driver model");
// The host takes any status byte of 32 or more for done; the model's is one.
static_assert(p::kStatusFinished >= kvreq::kStatusDone);
// The host's status read and program-state minimum fit what the model sends.
static_assert(kvreq::kProgramStateMinLength <= p::kProgramStateSize);
static_assert(kvreq::kProgramReplyLength >= p::kProgramStateSize);

TEST(ProtocolSides, HostAndDeviceModelAgreeOnEveryCode) {
  for (const Pair& pair : kRequests) EXPECT_EQ(pair.host, pair.device) << pair.what;
  for (const Pair& pair : kIoControlCodes) EXPECT_EQ(pair.host, pair.device) << pair.what;
}

}  // namespace
