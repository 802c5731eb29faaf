// The update procedures: swap update, loader update, the shared data phase
// and the reconnection waits.
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "update/kvr7_fw_update_device.h"
#include "update/little_endian.h"
#include "update/status_report.h"
#include "update/update_progress.h"
#include "update/update_texts.h"
#include "usb/interface_classes.h"
#include "usb/kv_requests.h"
#include "usb/kv_results.h"

namespace {

// Program-state record: bytes 4 and 5, read as signed 8-bit numbers.
constexpr std::size_t kStateRunLevel = 4;
constexpr std::size_t kStateRevision = 5;
// Byte 4 of at least this value shows the new firmware after a loader update.
constexpr int8_t kRunLevelNewFirmware = 2;
// Byte 5 of at least this value shows the application.
constexpr int8_t kRevisionApplication = 2;
// Finished statuses the data phase accepts for an empty body.
constexpr uint8_t kStatusDoneHighest = 127;
// Check record values that make the comparison pass whatever the other says.
constexpr uint32_t kCheckValueUnset = 0xFFFFFFFFu;
constexpr uint32_t kCheckValueNone = 0;
// Result of a restart into the loader after which the application still
// runs (the code the data phase uses for a short status reply).
constexpr int kApplicationStillRuns = kvresult::kStatusTooShort;

int8_t SignedByte(const uint8_t* state, std::size_t at) { return static_cast<int8_t>(state[at]); }

// The device runs its application (not its loader).
bool RunsApplication(const uint8_t* state) {
  return SignedByte(state, kStateRunLevel) > 0 ||
         SignedByte(state, kStateRevision) >= kRevisionApplication;
}

// Closes the preparation step line. Only the codes of a device that stopped
// answering or reacting get an explanatory line.
int ReportPreparation(int result) {
  if (result == kvresult::kOk) {
    ReportAppend(kvtext::kOk);
    return result;
  }
  ReportAppend(kvtext::kFailed);
  if (result == kvresult::kDriverFailed) {
    ReportLine(kvtext::kDeviceNoAnswer);
  } else if (result == kvresult::kNoReconnection || result == kApplicationStillRuns) {
    ReportLine(kvtext::kDeviceNoReaction);
  }
  return result;
}

// Closes the data-transfer step line.
int ReportTransfer(int result) {
  ReportAppend(result == kvresult::kOk ? kvtext::kOkDot : kvtext::kFailed);
  return result;
}

// Closes the activation step line; after a failure the user is asked to
// replug the device, whose state is unknown now.
int ReportActivation(int result) {
  if (result == kvresult::kOk) {
    ReportAppend(kvtext::kOk);
    return result;
  }
  ReportAppend(kvtext::kFailed);
  ReportLine(kvtext::kEmptyLine);
  ReportLine(kvtext::kReplugDevice);
  return result;
}

// Progress reports: the step alone, the body's bytes, a wait's time left,
// and the end of a procedure with its result (handed back for return).
void ReportStep(UpdateStep step) {
  UpdateProgress progress;
  progress.step = step;
  ReportProgress(progress);
}

void ReportBody(uint64_t done_bytes, uint64_t total_bytes) {
  UpdateProgress progress;
  progress.step = UpdateStep::kSendingBody;
  progress.done_bytes = done_bytes;
  progress.total_bytes = total_bytes;
  ReportProgress(progress);
}

void ReportWait(UpdateStep step, uint32_t remaining_ms) {
  UpdateProgress progress;
  progress.step = step;
  progress.remaining_ms = remaining_ms;
  ReportProgress(progress);
}

int ReportFinished(int result) {
  UpdateProgress progress;
  progress.step = UpdateStep::kFinished;
  progress.result = result;
  ReportProgress(progress);
  return result;
}

}  // namespace

// ---- time and waits ---------------------------------------------------------

uint32_t KVR7FWUpdateDevice::TicksSince(uint32_t start) { return platform::GetTickCount() - start; }

// Sleeps and lets pending window messages through until `flag` is set (true)
// or 15 s have passed (false). The device-change notifications handled in
// ProcessMessages set the flags of this object. The time left goes to the
// progress channel as `step`, at the start and after every poll that did not
// end the wait.
bool KVR7FWUpdateDevice::WaitForFlag(const bool& flag, UpdateStep step) {
  const uint32_t start = platform::GetTickCount();
  ReportWait(step, kReconnectWaitMs);
  for (;;) {
    platform::Sleep(kWaitPollMs);
    platform::ProcessMessages();
    if (flag) return true;
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= kReconnectWaitMs) return false;
    ReportWait(step, kReconnectWaitMs - elapsed);
  }
}

bool KVR7FWUpdateDevice::WaitForRemoval() {
  return WaitForFlag(removal_seen, UpdateStep::kWaitingRemoval);
}

int KVR7FWUpdateDevice::WaitForArrivalAndReopen() {
  if (!WaitForFlag(arrival_seen, UpdateStep::kWaitingReturn)) return 0;
  const int opened = DoOpenDevice(platform::Narrow(device_path));
  return opened < 0 ? opened : 1;
}

int KVR7FWUpdateDevice::AwaitReconnection() {
  if (!WaitForRemoval()) return kvresult::kNoReconnection;
  const int arrived = WaitForArrivalAndReopen();
  return arrived == 0 ? kvresult::kNoReconnection : arrived;
}

int KVR7FWUpdateDevice::SendRestart(Restart restart) {
  uint8_t reply[kvreq::kSwapReplyLength] = {};
  uint32_t count = 0;
  switch (restart) {
    case Restart::kStartSwappedFirmware:
      // The device starts the new firmware and leaves the bus; its reply is
      // not examined, but a failed request means it did not take it.
      return InVendorRequest(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapStartIndex, reply,
                             sizeof reply, &count) == kvresult::kOk
                 ? kvresult::kOk
                 : kvresult::kDriverFailed;
    case Restart::kIntoLoader:
      // A device restarting at once may not acknowledge the request; the
      // waits tell whether it restarted.
      OutVendorRequest(kvreq::kControl, kvreq::kControlRestart, kvreq::kRestartLoaderIndex);
      return kvresult::kOk;
    case Restart::kIntoNewFirmware:
      OutVendorRequest(kvreq::kControl, kvreq::kControlRestart, kvreq::kRestartFirmwareIndex);
      return kvresult::kOk;
  }
  return kvresult::kBadArgument;
}

int KVR7FWUpdateDevice::RestartAndReconnect(Restart restart, uint8_t* state) {
  // Mark first, then send. From the moment the device has the request it
  // may leave the bus, and its removal must find this object marked: the
  // removal of an unmarked object is passed on to the window's device-change
  // callbacks as an unplug, and the window then lets go of the object the
  // update still relies on. A mark set only after the request would also
  // clear a removal_seen already recorded, so the wait would time out on a
  // device that did restart.
  prepare_for_reconnection();
  if (SendRestart(restart) != kvresult::kOk) return kvresult::kDriverFailed;
  CloseDevice();
  // A failed reopen is not a time-out: it leaves the object closed, and the
  // program-state request below then fails.
  const int reconnected = AwaitReconnection();
  if (reconnected == kvresult::kNoReconnection) return reconnected;
  ReportStep(UpdateStep::kReadingState);
  if (reconnected == 1 && use_winusb == kDriverKindWinUsb) {
    // Under the generic driver a freshly opened object has no pipe mapping
    // until an interface setting is selected; a body's bulk write needs it.
    // The legacy driver keeps its pipes and gets no extra command.
    SetUsbInterface(0, 0);
  }
  uint32_t count = 0;
  if (ReadProgramState(state, &count) != kvresult::kOk ||
      count < kvreq::kProgramStateMinLength) {
    return kvresult::kDriverFailed;
  }
  return kvresult::kOk;
}

// ---- requests -----------------------------------------------------------------

int KVR7FWUpdateDevice::ReadProgramState(uint8_t* state, uint32_t* count) {
  *count = 0;
  return InVendorRequest(kvreq::kQuery, kvreq::kQueryProgram, kvreq::kProgramStateIndex, state,
                         kvreq::kProgramReplyLength, count);
}

int KVR7FWUpdateDevice::BeginUpdate(const uint8_t* image, int32_t length,
                                    int32_t length_limit, uint8_t* state) {
  if (image == nullptr || length <= kImageHeaderSize) return kvresult::kBadArgument;
  if (length >= length_limit) {
    ReportLine(kvtext::kImageTooLong);
    return kvresult::kImageTooLong;
  }
  ReportStep(UpdateStep::kPreparing);
  uint32_t count = 0;
  int result = ReadProgramState(state, &count);
  if (result == kvresult::kOk && count < kvreq::kProgramStateMinLength) {
    result = kvresult::kProgramStateTooShort;
  }
  if (result != kvresult::kOk) {
    ReportLine(kvtext::kNoAnswerAtStart);
    return result;
  }
  ReportLine(kvtext::kStepPrepare);
  return kvresult::kOk;
}

int KVR7FWUpdateDevice::ReadDeviceStatus(uint8_t* status) {
  uint8_t reply[kvreq::kStatusLength] = {};
  uint32_t count = 0;
  const int result = InVendorRequest(kvreq::kUpdate, kvreq::kUpdateStatus, 0, reply,
                                     sizeof reply, &count);
  if (result != kvresult::kOk) return result;
  if (count < kvreq::kStatusLength) return kvresult::kStatusTooShort;
  *status = reply[0];
  return kvresult::kOk;
}

int KVR7FWUpdateDevice::SendImageHeader(const uint8_t* image, uint32_t header_length) {
  return OutVendorRequest(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapHeaderIndex, image,
                          header_length);
}

// ---- data phase -------------------------------------------------------------

int KVR7FWUpdateDevice::TransferImageData(const uint8_t* body, int32_t length) {
  if (length < 0) return kvresult::kBadArgument;
  uint8_t status = 0;
  int result = ReadDeviceStatus(&status);
  if (result != kvresult::kOk) return result;
  if (status != kvreq::kStatusReadyForData) {
    const bool done = status >= kvreq::kStatusDone && status <= kStatusDoneHighest;
    return length == 0 && done ? kvresult::kOk : kvresult::kDeviceNotReady;
  }

  // The body's progress follows the bulk writes chunk by chunk, from 0 to
  // the body's length; the log says nothing about it.
  const uint64_t total = static_cast<uint64_t>(length);
  ReportBody(0, total);
  uint32_t sent = 0;
  result = out_stream.WriteBulk(body, static_cast<uint32_t>(length), &sent,
                                [total](uint32_t written) { ReportBody(written, total); });
  if (result != kvresult::kOk) return result;
  if (sent < static_cast<uint32_t>(length)) return kvresult::kShortBulkWrite;

  // Completion poll: back to back, no pause, until done or 2 s have passed.
  ReportStep(UpdateStep::kVerifying);
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    result = ReadDeviceStatus(&status);
    if (result != kvresult::kOk) return result;
    if (status >= kvreq::kStatusDone) return kvresult::kOk;
    if (TicksSince(start) >= kCompletionPollMs) return kvresult::kDeviceNotReady;
  }
}

// ---- swap update --------------------------------------------------------------

int KVR7FWUpdateDevice::PrepareSwap() {
  if (OutVendorRequest(kvreq::kMode, kvreq::kModeValue, kvreq::kModeBeforeSwapIndex) != 0 ||
      OutVendorRequest(kvreq::kStop, kvreq::kStopValue0, 0) != 0) {
    return kvresult::kDriverFailed;
  }
  uint8_t reply[kvreq::kSwapReplyLength] = {};
  uint32_t count = 0;
  if (InVendorRequest(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapInitIndex, reply,
                      sizeof reply, &count) != kvresult::kOk ||
      count != kvreq::kSwapAckLength) {
    ReportLine(kvtext::kSwapInitFailed);
    return kvresult::kDriverFailed;
  }
  return kvresult::kOk;
}

// The device's two check values over what it received must agree. A first
// value of 0xFFFFFFFF or a second of 0 means the device has no verdict and
// passes.
int KVR7FWUpdateDevice::CompareCheckValues() {
  uint8_t record[kvreq::kProgramReplyLength] = {};
  uint32_t count = 0;
  const int result = InVendorRequest(kvreq::kQuery, kvreq::kQueryProgram,
                                     kvreq::kCheckRecordIndex, record, sizeof record, &count);
  if (result == kvresult::kOk && count == kvreq::kCheckRecordLength) {
    const uint32_t first = kvbytes::LittleEndian32(record + kvreq::kCheckValueOffsetA);
    const uint32_t second = kvbytes::LittleEndian32(record + kvreq::kCheckValueOffsetB);
    if (second == first || first == kCheckValueUnset || second == kCheckValueNone) {
      return kvresult::kOk;
    }
  }
  ReportLine(kvtext::kCheckFailed);
  return kvresult::kDriverFailed;
}

int KVR7FWUpdateDevice::ActivateSwap() {
  if (ArmDeviceTimer(kSwapTimerMs) != kvresult::kOk) return kvresult::kDriverFailed;
  threshold = kUpdateThreshold;
  uint8_t reply[kvreq::kSwapReplyLength] = {};
  uint32_t count = 0;
  if (InVendorRequest(kvreq::kUpdate, kvreq::kUpdateSwap, kvreq::kSwapFinishIndex, reply,
                      sizeof reply, &count) != kvresult::kOk ||
      count != kvreq::kSwapAckLength) {
    ReportLine(kvtext::kSwapFinishFailed);
    return kvresult::kDriverFailed;
  }
  uint8_t state[kvreq::kProgramReplyLength] = {};
  return RestartAndReconnect(Restart::kStartSwappedFirmware, state);
}

int KVR7FWUpdateDevice::UpdateFirmwareSwap(const uint8_t* image, int32_t length) {
  return ReportFinished(RunSwapUpdate(image, length));
}

int KVR7FWUpdateDevice::RunSwapUpdate(const uint8_t* image, int32_t length) {
  uint8_t state[kvreq::kProgramReplyLength] = {};
  int result = BeginUpdate(image, length, kSwapImageLimit, state);
  if (result != kvresult::kOk) return result;
  threshold = kUpdateThreshold;
  result = ReportPreparation(PrepareSwap());
  if (result != kvresult::kOk) return result;

  // The header request carries the first body byte as well (65 bytes); the
  // body still starts at byte 64, so that byte reaches the device twice.
  ReportLine(kvtext::kStepTransfer);
  ReportStep(UpdateStep::kSendingHeader);
  result = SendImageHeader(image, kvreq::kHeaderLengthSwap);
  if (result == kvresult::kOk) {
    result = TransferImageData(image + kImageHeaderSize, length - kImageHeaderSize);
  }
  if (result == kvresult::kOk) result = CompareCheckValues();
  result = ReportTransfer(result);
  if (result != kvresult::kOk) return result;

  ReportLine(kvtext::kStepActivate);
  ReportStep(UpdateStep::kActivating);
  return ReportActivation(ActivateSwap());
}

// ---- loader update ------------------------------------------------------------

// Restarts a device that runs its application into its loader and reopens
// this object once the loader is on the bus.
int KVR7FWUpdateDevice::RestartIntoLoader() {
  if (ArmDeviceTimer(kLoaderTimerMs) != kvresult::kOk) return kvresult::kDriverFailed;
  threshold = kUpdateThreshold;
  uint8_t state[kvreq::kProgramReplyLength] = {};
  const int result = RestartAndReconnect(Restart::kIntoLoader, state);
  if (result != kvresult::kOk) return result;
  return RunsApplication(state) ? kApplicationStillRuns : kvresult::kOk;
}

int KVR7FWUpdateDevice::ActivateFromLoader() {
  if (ArmDeviceTimer(kLoaderTimerMs) != kvresult::kOk) return kvresult::kDriverFailed;
  threshold = kUpdateThreshold;
  uint8_t state[kvreq::kProgramReplyLength] = {};
  const int result = RestartAndReconnect(Restart::kIntoNewFirmware, state);
  if (result != kvresult::kOk) return result;
  return SignedByte(state, kStateRunLevel) >= kRunLevelNewFirmware ? kvresult::kOk
                                                                    : kvresult::kDeviceNotReady;
}

int KVR7FWUpdateDevice::UpdateFirmwareLoader(const uint8_t* image, int32_t length) {
  return ReportFinished(RunLoaderUpdate(image, length));
}

int KVR7FWUpdateDevice::RunLoaderUpdate(const uint8_t* image, int32_t length) {
  uint8_t state[kvreq::kProgramReplyLength] = {};
  int result = BeginUpdate(image, length, kLoaderImageLimit, state);
  if (result != kvresult::kOk) return result;
  result = RunsApplication(state) ? RestartIntoLoader() : kvresult::kOk;
  result = ReportPreparation(result);
  if (result != kvresult::kOk) return result;

  ReportLine(kvtext::kStepTransfer);
  ReportStep(UpdateStep::kSendingHeader);
  result = SendImageHeader(image, kvreq::kHeaderLengthLoader);
  if (result == kvresult::kOk) {
    result = TransferImageData(image + kImageHeaderSize, length - kImageHeaderSize);
  }
  result = ReportTransfer(result);
  if (result != kvresult::kOk) return result;

  ReportLine(kvtext::kStepActivate);
  ReportStep(UpdateStep::kActivating);
  return ReportActivation(ActivateFromLoader());
}
