// The overlapped reads of one generic USB interface handle.
//
// Each read runs with a system OVERLAPPED record and an event of its own. A
// thread-pool wait on that event completes the caller's platform record
// when the read ends: the byte count, then the final status, then the
// record's event, all under this object's lock. Cancelling waits until the
// cancelled reads have completed, so buffers and records are never touched
// after it returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/generic_usb.h"

namespace platform {

class WinUsbOverlappedReads {
 public:
  // The two driver calls a read makes (BOOL results, the system's last error
  // on failure): start an overlapped read into an OVERLAPPED record, and
  // fetch the outcome of one. Tests replace them: the generic driver cannot
  // run without a device.
  struct DriverCalls {
    int (*read_pipe)(void* usb, uint8_t pipe_id, uint8_t* buffer,
                     uint32_t length, void* overlapped);
    int (*overlapped_result)(void* usb, void* overlapped, uint32_t* count,
                             bool wait);
  };
  // WinUsb_ReadPipe and WinUsb_GetOverlappedResult.
  static const DriverCalls kWinUsb;

  // `usb` is the WINUSB_INTERFACE_HANDLE the reads run on, `file` the
  // handle of the file it was initialised on.
  WinUsbOverlappedReads(void* usb, void* file,
                        const DriverCalls& calls = kWinUsb);
  // Contract: the owner has ended every read first (AbortPipe on each pipe
  // of PipesInFlight(), then WaitForAll()) or detached them.
  ~WinUsbOverlappedReads();
  WinUsbOverlappedReads(const WinUsbOverlappedReads&) = delete;
  WinUsbOverlappedReads& operator=(const WinUsbOverlappedReads&) = delete;

  // Starts a read of `length` bytes into `buffer` that completes `record`
  // (STATUS_PENDING until then). False, with the last error set and the
  // record's status STATUS_UNSUCCESSFUL, when it did not start.
  bool Start(uint8_t pipe_id, uint8_t* buffer, uint32_t length,
             Overlapped* record);
  // Waits, at most `timeout_ms` of real time, until the reads of `pipe_id`
  // in flight at the time of the call have completed (reads started
  // meanwhile are not waited for). False when some had not.
  bool WaitForPipe(uint8_t pipe_id, uint32_t timeout_ms);
  // The same for every read in flight.
  bool WaitForAll(uint32_t timeout_ms);
  // Cancels each read of `pipe_id` (of every pipe) in flight on its own
  // (CancelIoEx), for when aborting the pipe failed.
  void CancelPipe(uint8_t pipe_id);
  void CancelAll();
  // For an owner that must go while the system has not ended some reads:
  // completes their callers' records now (STATUS_CANCELLED) and makes the
  // late completions touch nothing but this object, which the owner then
  // leaves allocated.
  void Detach();
  // The pipes with reads in flight.
  std::vector<uint8_t> PipesInFlight();

  // Returns once no completion is between publishing a record's final
  // status and setting its event: a caller that saw the final status may
  // then destroy the record and its event.
  void AwaitCompletionsInProgress();

 private:
  struct Read;  // one read in flight, with its system record

  static void __stdcall OnSignalled(void* context, unsigned char timed_out);
  void Complete(Read* read);
  bool WaitWhere(bool all, uint8_t pipe_id, uint32_t timeout_ms);
  void CancelWhere(bool all, uint8_t pipe_id);
  // Frees the entries of completed reads; lock held.
  void Reap();

  void* usb_;
  void* file_;
  DriverCalls calls_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Read>> reads_;
  uint64_t next_serial_ = 0;
};

}  // namespace platform
