// The Windows system calls of platform/win/system_calls.h, served by the
// devices of a simulated bus: what umockdev is for the Linux backend, this
// is for the Windows backend. The backend's own code (listing, files, the
// legacy driver's requests, WinUSB transfers, notifications, the bounded
// waits) runs unchanged on it, under Wine or on Windows.
//
// What it gives is what Windows gives:
//   - SetupAPI: the interfaces of a class present on the bus, in the order
//     the devices were added; record sizes (cbSize) checked as the system
//     checks them (ERROR_INVALID_USER_BUFFER).
//   - CreateFileW: a real kernel object per open file (so handles are
//     unique and CloseHandle works on them); ERROR_FILE_NOT_FOUND for a
//     path with no device; a device bound to the generic driver opens once
//     (ERROR_ACCESS_DENIED while it is open).
//   - DeviceIoControl on a device the legacy driver serves: the simulated
//     legacy driver's 21 requests (sim::LegacyDriverModel).
//   - WinUSB on a device the generic driver serves: control transfers,
//     settings, pipes, bulk transfers, reads that stay pending until the
//     device has data and complete from whichever thread provides it. An
//     overlapped request returns FALSE with ERROR_IO_PENDING and completes
//     its OVERLAPPED (status, count) and sets its real event; cancelling
//     (CancelIoEx, WinUsb_AbortPipe, closing) completes it with
//     ERROR_OPERATION_ABORTED; a device leaving ends its transfers with
//     ERROR_DEVICE_NOT_CONNECTED. The control pipe's time-out policy (5 s
//     unless set otherwise) ends a control transfer the device does not
//     answer, on the bus's clock.
//   - RegisterDeviceNotificationW: for interface classes and for open
//     handles; each arrival and removal on the bus is sent to the
//     registered windows as a real WM_DEVICECHANGE (SendMessageW) with a
//     DEV_BROADCAST_DEVICEINTERFACE_W or DEV_BROADCAST_HANDLE record.
//   - WaitForIo: on the bus's virtual clock when the bus runs on virtual
//     time and the caller owns the clock (the wait advances it, so a device
//     that never answers costs no real time); on real time otherwise.
// Costs on the bus's clock are the simulated device's own (a control
// transfer 1 ms, a bulk transfer 1 ms per started 8 KiB), so a scenario
// takes the same virtual time through this backend as through the
// simulated one.
//
// Faults that live below a device model (a device or driver that does not
// answer, a wait or a cancellation that fails) are set per device or per
// call count, for the backend's tests.
//
// One instance is current at a time (the calls reach it); the constructing
// thread plays the UI thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim_bus.h"

namespace platform::win::emulated {

class EmulatedWindows {
 public:
  // Serves `bus` (which outlives this object) and becomes the current one.
  explicit EmulatedWindows(sim::SimBus& bus);
  ~EmulatedWindows();
  EmulatedWindows(const EmulatedWindows&) = delete;
  EmulatedWindows& operator=(const EmulatedWindows&) = delete;

  // The current instance; aborts with a message when there is none.
  static EmulatedWindows& Current();

  sim::SimBus& bus() { return bus_; }

  // --- Faults below the device models ---
  // The device takes requests on this face but never answers them: control
  // transfers end only by the pipe policy, bulk transfers and the legacy
  // driver's requests only by cancellation (or the device leaving).
  enum class Unanswered { kNothing, kControl, kBulk, kLegacy };
  void SetUnanswered(const std::string& device, Unanswered what);
  // Cancelling a request of this device is accepted but ends nothing (a
  // driver that ignores cancellation); only closing the handle ends it.
  void SetIgnoresCancel(const std::string& device, bool ignores);
  // The next `count` waits fail (WAIT_FAILED, ERROR_INVALID_HANDLE).
  void FailWaits(int count);
  // The next `count` CancelIoEx calls fail (ERROR_INVALID_HANDLE) and
  // cancel nothing.
  void FailCancels(int count);
  // The next `count` WinUsb_AbortPipe calls fail (ERROR_GEN_FAILURE) and
  // abort nothing.
  void FailAborts(int count);
  // The first `count` registrations for an interface class fail with
  // `error`.
  void FailRegistrations(int count, uint32_t error);

  // --- What a test looks at ---
  struct Counts {
    int open_files = 0;         // device files open now
    int usb_handles = 0;        // WinUSB interface handles not freed
    int pending = 0;            // requests in flight
    int class_registrations = 0;   // registered now
    int handle_registrations = 0;  // registered now
    int registrations_made = 0;    // ever, both kinds
    int unregistrations = 0;       // ever
  };
  Counts counts() const;

  // Device Manager's "disable" (or a driver update) for the device: asks
  // every window registered for a handle of it (DBT_DEVICEQUERYREMOVE).
  // When none refuses, the device leaves the bus (its handles get
  // DBT_DEVICEREMOVECOMPLETE, its interfaces their removal) and true is
  // returned; when one refuses, DBT_DEVICEQUERYREMOVEFAILED goes to them
  // and false. `open_handles_after` (may be null) gets the device's files
  // still open right after the query.
  bool QueryRemove(const std::string& device, int* open_handles_after = nullptr);
  // Sends the device's handle registrations `event` (for instance
  // DBT_DEVICEREMOVEPENDING) without anything else happening.
  void SendHandleEvent(const std::string& device, uintptr_t event);

  // --- The calls (platform/win/emulated/emulated_system_calls.cpp) ---
  struct Calls;

 private:
  friend struct Calls;
  struct File;
  struct Usb;
  struct Pending;
  struct DeviceSet;
  struct Registration;

  void OnBusEvent(const sim::BusEvent& event);
  void SendToRegistered(const sim::BusEvent& event);
  void SendHandleEventLocked(const std::string& device, uintptr_t event,
                             std::vector<std::pair<void*, std::vector<uint8_t>>>* out);

  sim::SimBus& bus_;
  int bus_listener_ = 0;

  mutable std::recursive_mutex mutex_;
  std::map<void*, std::shared_ptr<File>> files_;  // by handle
  std::map<void*, std::shared_ptr<Usb>> usbs_;    // by interface handle
  std::map<void*, std::unique_ptr<DeviceSet>> sets_;
  std::map<void*, std::unique_ptr<Registration>> registrations_;
  std::map<std::string, Unanswered> unanswered_;
  std::set<std::string> ignores_cancel_;
  int fail_waits_ = 0;
  int fail_cancels_ = 0;
  int fail_aborts_ = 0;
  int fail_registrations_ = 0;
  uint32_t registration_error_ = 0;
  int registrations_made_ = 0;
  int unregistrations_ = 0;
  uint64_t next_id_ = 1;
};

}  // namespace platform::win::emulated
