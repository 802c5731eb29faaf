// KVR7FWUpdateDevice: the device object the main window creates for the one
// device it found, opens, examines and updates. A KVUSB with its own bulk
// OUT stream for the image body, an open that adds the driver version check
// and the transfer-mode detection, an orderly stop and close, and the two
// update procedures with their reconnection handshake.
//
// Everything runs on the UI thread. The reconnection waits process pending
// window messages, so the device's removal and return reach
// KVUSB::OnDeviceChange (and set removal_seen / arrival_seen) while a
// procedure runs; that needs the device registry switched on.
//
// Results: 0 or a negative code of usb/kv_results.h; DetectTransferMode and
// QueryBoardRevision return data as non-negative values.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "update/update_progress.h"
#include "usb/kv_export.h"
#include "usb/kv_pipe_out_stream.h"
#include "usb/kvusb.h"

class KVUSB_API KVR7FWUpdateDevice : public KVUSB {
 public:
  // Bulk OUT stream of the image body: pipe index 1, at most 8192 bytes per
  // driver call.
  static constexpr int32_t kOutStreamPipe = 1;
  static constexpr int32_t kOutStreamTransferSize = 8192;
  // Logger threshold during and after an update procedure.
  static constexpr int32_t kUpdateThreshold = 4;
  // Oldest driver (first version number) the updater works with.
  static constexpr int32_t kMinDriverMajor = 2;
  // Board-revision value reported when the device's reply is too short.
  static constexpr int kBoardRevisionUnknown = 256;
  // Transfer modes; 0 means "not detected" (driver closed).
  static constexpr int kTransferModeNone = 0;
  static constexpr int kTransferModeStandard = 1;
  static constexpr int kTransferModeHighBandwidth = 2;
  // Image limits: only images longer than the header are accepted; the swap
  // procedure refuses images of 512 KiB or more, the loader of 256 KiB.
  static constexpr int32_t kImageHeaderSize = 64;
  static constexpr int32_t kSwapImageLimit = 0x80000;
  static constexpr int32_t kLoaderImageLimit = 0x40000;
  // Device timer armed before a restart, in milliseconds.
  static constexpr uint32_t kSwapTimerMs = 2000;
  static constexpr uint32_t kLoaderTimerMs = 30;
  // Time limits, in milliseconds of the platform's tick count: monotonic,
  // so a change of the local wall clock (daylight saving, an adjustment)
  // neither stretches nor ends a wait. A limit is passed once this many
  // milliseconds have gone by.
  static constexpr uint32_t kReconnectWaitMs = 15000;
  static constexpr uint32_t kCompletionPollMs = 2000;
  // Pause between two looks at the reconnection flags, in milliseconds.
  static constexpr uint32_t kWaitPollMs = 100;

  // `use_winusb`: 1 = the device was listed under the WinUSB interface
  // class, 0 = under the legacy driver's class.
  explicit KVR7FWUpdateDevice(int32_t use_winusb);
  // Closes the device (CloseDevice) before the KVUSB part goes.
  ~KVR7FWUpdateDevice() override;

  // Base open, then the name "KVR7 <path>", the driver version check (-124
  // with the driver closed again) and the transfer-mode detection, whose
  // result lands in transfer_mode without failing the open. 0, -120, -132,
  // -123 or -124.
  int DoOpenDevice(const AnsiString& path) override;
  // StopDevice and interface 0 setting 0 when open, then the driver close:
  // 0, or -200 when nothing was open. transfer_mode becomes 0.
  int CloseDevice();
  // The stop requests for the firmware version, then a forced stop of the
  // OUT stream. Outcomes are ignored; returns 0.
  int StopDevice();
  // 1 or 2; 0 when the driver is not open; or a negative code (-121 for a
  // short mode reply).
  int DetectTransferMode();
  // Arms the device's timer: index (ms + 9) / 10, at most 65535.
  int ArmDeviceTimer(uint32_t milliseconds);
  // The 32-bit board revision value; 256 for a reply shorter than 4 bytes;
  // or a negative code.
  int QueryBoardRevision();

  // The two update procedures: write `image` (sent unchanged: the first 64
  // bytes as the header, the rest as the bulk body), restart the device and
  // reopen this object on the same path once it is back. Their log lines go
  // to the status channel (update/status_report.h); the step, the body's
  // bytes and the waits' time left to the progress channel
  // (update/update_progress.h), which hears kFinished with the result at
  // the end of every call. 0 or a negative code.
  int UpdateFirmwareSwap(const uint8_t* image, int32_t length);
  int UpdateFirmwareLoader(const uint8_t* image, int32_t length);
  // The data phase: device ready, the body through out_stream (progress
  // reported per chunk), then the completion poll. 0 or a negative code.
  int TransferImageData(const uint8_t* body, int32_t length);
  // True once removal_seen is set; false when 15 s pass first. Reports the
  // time left as kWaitingRemoval.
  bool WaitForRemoval();
  // 1 once arrival_seen is set and the reopen on device_path succeeded; the
  // reopen's negative code when it failed; 0 when 15 s pass first. Reports
  // the time left as kWaitingReturn.
  int WaitForArrivalAndReopen();

  KVUSB_PipeOutStream out_stream;

 private:
  // The procedures' bodies; the public entries add the kFinished report.
  int RunSwapUpdate(const uint8_t* image, int32_t length);
  int RunLoaderUpdate(const uint8_t* image, int32_t length);
  int DetectModeByRequest();
  int DetectModeByDescriptor();
  int ReadConfigurationBlock(uint8_t* buffer, uint32_t length, uint32_t* delivered);
  // Program state (In 0xDF value 16 index 0) into a 64-byte buffer.
  int ReadProgramState(uint8_t* state, uint32_t* count);
  // The opening steps both procedures share: the image checks against
  // `length_limit`, the first program-state read with its failure line, and
  // the preparation line. 0, or the code the procedure returns.
  int BeginUpdate(const uint8_t* image, int32_t length, int32_t length_limit, uint8_t* state);
  // Status byte of In 0xE1 value 255; -130 for a reply under 4 bytes.
  int ReadDeviceStatus(uint8_t* status);
  int PrepareSwap();
  int CompareCheckValues();
  int ActivateSwap();
  int RestartIntoLoader();
  int ActivateFromLoader();
  int SendImageHeader(const uint8_t* image, uint32_t header_length);
  // Both waits in turn: -108 when the device did not leave or come back,
  // else WaitForArrivalAndReopen's result (1 or the reopen's code).
  int AwaitReconnection();
  // The requests after which the device leaves the bus and comes back.
  enum class Restart {
    kStartSwappedFirmware,  // In 0xE1 value 16 index 3; a failed request counts
    kIntoLoader,            // Out 0xE2 value 3 index 2; outcome ignored
    kIntoNewFirmware,       // Out 0xE2 value 3 index 3; outcome ignored
  };
  // 0, or -106 when a request whose outcome counts failed.
  int SendRestart(Restart restart);
  // The reconnection step every restart shares: mark for reconnection,
  // send `restart`, close, wait for the removal, wait for the return and
  // reopen (interface 0 setting 0 under the generic driver), then read the
  // program state into `state` (64 bytes). 0; -108 when the device did not
  // leave or come back in time; -106 when the restart request failed or no
  // program state of at least 6 bytes came after the return.
  int RestartAndReconnect(Restart restart, uint8_t* state);
  // Milliseconds the tick count has advanced since `start`; unsigned
  // subtraction keeps this right across the tick count's wrap at 2^32.
  static uint32_t TicksSince(uint32_t start);
  bool WaitForFlag(const bool& flag, UpdateStep step);
};
