/*
 * Serves the backend's setup, file, WinUSB and notification calls from the devices of a simulated
 * bus. Handles are keys into tables guarded by mutex_, and each call finds its entry there before
 * it asks the device's model. A request that cannot end at once stays as a Pending entry until
 * data, a cancel, a close, the clock or an unplug completes its OVERLAPPED record and sets its
 * event. Bus events end the transfers of a device that left, then go out as WM_DEVICECHANGE
 * messages. One instance at a time may exist, and it has to outlive the calls.
 */
#include "platform/win/emulated/emulated_windows.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <optional>

#include "platform/generic_usb.h"
#include "platform/strings.h"
#include "sim/device_protocol.h"
#include "sim/legacy_driver_model.h"

#include "platform/win/emulated/emulated_calls.h"
#include "platform/win/windows_api.h"

namespace platform::win::emulated {

namespace p = sim::protocol;

namespace {

// The instance that Current() hands to the calls. The constructor sets it and the destructor
// clears it without a lock, so no call may run while either is at work.
EmulatedWindows* g_current = nullptr;

// Applies to each new WinUSB handle until SetPolicy replaces it.
constexpr uint32_t kDefaultControlTimeoutMs = generic_usb::kControlTimeoutMs;
// Virtual time one step of an emulated wait advances.
constexpr uint32_t kWaitStepMs = 10;

// What Windows keeps in OVERLAPPED::Internal for the errors a transfer ends
// with; other errors are carried in a private range.
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusDeviceNotConnected = 0xC000009D;
constexpr ULONG_PTR kStatusIoTimeout = 0xC00000B5;
constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001;
constexpr ULONG_PTR kPrivateStatus = 0xE0000000;

ULONG_PTR StatusOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_OPERATION_ABORTED: return kStatusCancelled;
    case ERROR_DEVICE_NOT_CONNECTED: return kStatusDeviceNotConnected;
    case ERROR_SEM_TIMEOUT: return kStatusIoTimeout;
    case ERROR_GEN_FAILURE: return kStatusUnsuccessful;
    // Keeps the low 16 bits: error 0x57 becomes 0xE0000057, which ErrorOf recognises by its top
    // digit and turns back into 0x57.
    default: return kPrivateStatus | (error & 0xFFFF);
  }
}

// The inverse of StatusOf. A status outside both the table and the private range reads as
// ERROR_GEN_FAILURE; a pending one is sorted out by OverlappedResult before it gets here.
DWORD ErrorOf(ULONG_PTR status) {
  switch (status) {
    case 0: return ERROR_SUCCESS;
    case kStatusCancelled: return ERROR_OPERATION_ABORTED;
    case kStatusDeviceNotConnected: return ERROR_DEVICE_NOT_CONNECTED;
    case kStatusIoTimeout: return ERROR_SEM_TIMEOUT;
    case kStatusUnsuccessful: return ERROR_GEN_FAILURE;
    default:
      if ((status & 0xF0000000) == kPrivateStatus) return static_cast<DWORD>(status & 0xFFFF);
      return ERROR_GEN_FAILURE;
  }
}

// Ends an overlapped request as the system does: count and status into the
// record, then its event.
void CompleteIo(OVERLAPPED* overlapped, DWORD error, DWORD moved) {
  // The order matters: OverlappedResult takes any status other than pending as finished and then
  // reads the count, so the count goes in first. The event comes last, so a woken waiter finds
  // both in place.
  overlapped->InternalHigh = moved;
  overlapped->Internal = StatusOf(error);
  if (overlapped->hEvent != nullptr) ::SetEvent(overlapped->hEvent);
}

BOOL Fail(DWORD error) {
  ::SetLastError(error);
  return FALSE;
}

// A request that ended at once: synchronous callers get the result, an
// overlapped one its completed record and ERROR_IO_PENDING (as the generic
// driver answers every overlapped request).
BOOL Answer(OVERLAPPED* overlapped, DWORD error, DWORD moved, ULONG* moved_out) {
  if (overlapped == nullptr) {
    if (error != ERROR_SUCCESS) return Fail(error);
    if (moved_out != nullptr) *moved_out = moved;
    return TRUE;
  }
  // The request is complete before the caller sees ERROR_IO_PENDING, so its first wait returns at
  // once. `moved_out` is left alone on this path; the count is fetched with OverlappedResult.
  overlapped->Internal = kStatusPending;
  CompleteIo(overlapped, error, moved);
  return Fail(ERROR_IO_PENDING);
}

}  // namespace

// One request in flight. The record and the buffer belong to the caller and have to stay valid
// until the entry is completed and removed, because completion writes to them.
struct EmulatedWindows::Pending {
  // Lets the control time-out recognise its own request even if the caller has meanwhile reused
  // the same OVERLAPPED for a later one.
  uint64_t id = 0;
  OVERLAPPED* overlapped = nullptr;
  uint8_t pipe = 0;          // for a transfer on a pipe; 0 is the control pipe
  uint8_t* buffer = nullptr; // a read waiting for data
  uint32_t length = 0;
  // True only for a bulk read that arriving data may complete; control requests and deliberately
  // unanswered transfers keep it false.
  bool read = false;
};

// An open file on a simulated device. `session` is the presence's number at the time of opening,
// and Alive() asks whether it still holds; most device calls test that before anything reaches the
// model.
struct EmulatedWindows::File {
  HANDLE handle = nullptr;
  std::string device;
  UnicodeString path;
  std::shared_ptr<sim::DeviceModel> model;
  std::shared_ptr<const sim::DevicePresence> presence;
  uint64_t session = 0;
  bool legacy_bound = false;
  std::unique_ptr<sim::LegacyDriverModel> legacy;
  std::vector<Pending> pending;  // the legacy driver's requests in flight
  // A key for FindUsb, not an owner. The Usb already shares ownership of its File, so owning it
  // from here as well would keep both alive for good.
  void* usb = nullptr;           // the interface handle initialised on it
  bool Alive() const { return presence->Alive(session); }
};

// A WinUSB handle initialised on a file. It shares ownership of the File, so the handle can still
// be freed properly after the file itself was closed.
struct EmulatedWindows::Usb {
  std::shared_ptr<File> file;
  uint8_t setting = 0;
  uint32_t control_timeout_ms = kDefaultControlTimeoutMs;
  int data_listener = 0;
  // Where both locks are held, as in counts(), mutex_ is taken first; taking them the other way
  // round could deadlock.
  std::mutex mutex;              // guards what follows; completions run under it
  std::deque<Pending> pending;   // in the order they started
};

// A device information set. An entry's number is its position in `paths` plus one, carried in
// Reserved or DevInst, so 0 never names an entry.
struct EmulatedWindows::DeviceSet {
  GUID interface_class{};
  // The interfaces' paths; in a set of the USB enumerator's devices, the
  // paths of its devices (which need not have an interface).
  std::vector<UnicodeString> paths;
  bool usb_devices = false;
};

// One notification registration, for an interface class or, when `for_handle` is set, for an open
// file. Its address serves as the HDEVNOTIFY.
struct EmulatedWindows::Registration {
  HWND window = nullptr;
  bool for_handle = false;
  Guid interface_class{};
  HANDLE handle = nullptr;
  std::string device;  // of the handle, which may be closed before this ends
};

// A second instance ends the process rather than taking over the calls of the first. The bus
// listener is added last, when the instance is ready to receive events.
EmulatedWindows::EmulatedWindows(sim::SimBus& bus) : bus_(bus) {
  if (g_current != nullptr) {
    std::fputs("Only one emulated Windows system can serve the calls at a time.\n", stderr);
    std::abort();
  }
  g_current = this;
  bus_listener_ = bus_.events()->Add([this](const sim::BusEvent& event) { OnBusEvent(event); });
}

// The listener goes first, so no bus event walks tables that are being emptied. The WinUSB handles
// are collected under the lock and ended outside it, since ending them calls into the device
// models and takes their own mutexes.
EmulatedWindows::~EmulatedWindows() {
  bus_.events()->Remove(bus_listener_);
  std::vector<std::shared_ptr<Usb>> usbs;
  {
    std::lock_guard lock(mutex_);
    for (auto& [handle, usb] : usbs_) usbs.push_back(usb);
    usbs_.clear();
    // The handle is the real event created in CreateFile, so the system's own CloseHandle releases
    // it.
    for (auto& [handle, file] : files_) ::CloseHandle(file->handle);
    files_.clear();
  }
  for (auto& usb : usbs) Calls::EndUsb(*usb, ERROR_OPERATION_ABORTED);
  g_current = nullptr;
}

// Calls made without an instance end the process with a message instead of going on with a null
// reference.
EmulatedWindows& EmulatedWindows::Current() {
  if (g_current == nullptr) {
    std::fputs("No emulated Windows system is installed for the backend's calls.\n", stderr);
    std::abort();
  }
  return *g_current;
}

// One kind of request per device: a later call replaces the earlier choice. It is looked up when a
// request starts, so requests already in flight keep the behaviour they began with.
void EmulatedWindows::SetUnanswered(const std::string& device, Unanswered what) {
  std::lock_guard lock(mutex_);
  unanswered_[device] = what;
}

// While set, CancelIo and Abort report success for the device but leave its requests pending,
// which leads RunBoundedIo to hand the I/O over to its file.
void EmulatedWindows::SetIgnoresCancel(const std::string& device, bool ignores) {
  std::lock_guard lock(mutex_);
  if (ignores) ignores_cancel_.insert(device);
  else ignores_cancel_.erase(device);
}

// The next `count` calls of WaitForIo fail with WAIT_FAILED, each using up one. A new call
// replaces what is left, and 0 ends the failures.
void EmulatedWindows::FailWaits(int count) {
  std::lock_guard lock(mutex_);
  fail_waits_ = count;
}

// Counted down by CancelIo before it looks at the handle, so even a cancel on an unknown handle
// uses one up.
void EmulatedWindows::FailCancels(int count) {
  std::lock_guard lock(mutex_);
  fail_cancels_ = count;
}

// Counted down by Abort once the WinUSB handle is found; the failing call leaves the pending
// transfers as they are.
void EmulatedWindows::FailAborts(int count) {
  std::lock_guard lock(mutex_);
  fail_aborts_ = count;
}

// Concerns interface-class registrations only; handle registrations neither fail nor use up the
// count.
void EmulatedWindows::FailRegistrations(int count, uint32_t error) {
  std::lock_guard lock(mutex_);
  fail_registrations_ = count;
  registration_error_ = error;
}

// A snapshot under mutex_. `pending` adds the requests kept on files to those kept on WinUSB
// handles, while the last two numbers are running totals that never go down.
EmulatedWindows::Counts EmulatedWindows::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts;
  counts.open_files = static_cast<int>(files_.size());
  counts.usb_handles = static_cast<int>(usbs_.size());
  for (const auto& [handle, file] : files_) counts.pending += static_cast<int>(file->pending.size());
  for (const auto& [handle, usb] : usbs_) {
    std::lock_guard usb_lock(usb->mutex);
    counts.pending += static_cast<int>(usb->pending.size());
  }
  for (const auto& [handle, registration] : registrations_) {
    if (registration->for_handle) ++counts.handle_registrations;
    else ++counts.class_registrations;
  }
  counts.registrations_made = registrations_made_;
  counts.unregistrations = unregistrations_;
  return counts;
}

// --- Bus events ---

void EmulatedWindows::OnBusEvent(const sim::BusEvent& event) {
  if (!event.arrived) {
    // The device's transfers end as a surprise removal ends them.
    std::vector<std::shared_ptr<Usb>> usbs;
    {
      // Requests kept on files end right here, since mutex_ guards them. The WinUSB handles are
      // only collected, because EndPending takes each one's own mutex after this lock is released.
      std::lock_guard lock(mutex_);
      for (auto& [handle, file] : files_) {
        if (file->device != event.name) continue;
        for (Pending& pending : file->pending)
          CompleteIo(pending.overlapped, ERROR_DEVICE_NOT_CONNECTED, 0);
        file->pending.clear();
      }
      for (auto& [handle, usb] : usbs_)
        if (usb->file->device == event.name) usbs.push_back(usb);
    }
    for (auto& usb : usbs) Calls::EndPending(*usb, false, 0, ERROR_DEVICE_NOT_CONNECTED);
  }
  // Sent once the transfers have ended, so a window procedure that closes its files in response
  // finds the requests already completed.
  SendToRegistered(event);
}

void EmulatedWindows::SendToRegistered(const sim::BusEvent& event) {
  // The records and windows are gathered under the lock and sent without
  // it: the window procedure may call back (unregistering, closing files).
  std::vector<std::pair<void*, std::vector<uint8_t>>> messages;
  const uintptr_t code = event.arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
  {
    std::lock_guard lock(mutex_);
    // Handle registrations hear of removals only, and their messages are queued ahead of the class
    // ones. A program thus lets go of its open file before it is told that the interface is gone.
    if (!event.arrived) SendHandleEventLocked(event.name, code, &messages);
    const Guid& interface_class = sim::ClassGuid(event.interface_class);
    for (const auto& [handle, registration] : registrations_) {
      if (registration->for_handle || registration->interface_class != interface_class) continue;
      // The record is as long as its name requires: a path of 10 characters adds 11 units with the
      // terminating null, or 22 bytes, to the offset of the name.
      const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                               (event.path.size() + 1) * sizeof(wchar_t);
      std::vector<uint8_t> bytes(size);
      auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
      record->dbcc_size = static_cast<DWORD>(size);
      record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      record->dbcc_classguid = ToGUID(interface_class);
      // A plain byte copy works because char16_t and the Windows wchar_t are both 16 bits wide;
      // the extra unit brings the terminating null along.
      std::memcpy(record->dbcc_name, event.path.c_str(), (event.path.size() + 1) * sizeof(wchar_t));
      messages.emplace_back(registration->window, std::move(bytes));
    }
  }
  // SendMessageW returns after the window procedure has dealt with the message, so the bytes only
  // need to live through this loop.
  for (auto& [window, bytes] : messages) {
    ::SendMessageW(static_cast<HWND>(window), WM_DEVICECHANGE,
                   code, reinterpret_cast<LPARAM>(bytes.data()));
  }
}

// The caller holds mutex_ and sends the collected messages after releasing it. The event code is
// not part of the record; it travels as the message's wParam, so it plays no part here.
void EmulatedWindows::SendHandleEventLocked(
    const std::string& device, uintptr_t /*event*/,
    std::vector<std::pair<void*, std::vector<uint8_t>>>* out) {
  for (const auto& [notify, registration] : registrations_) {
    if (!registration->for_handle || registration->device != device) continue;
    std::vector<uint8_t> bytes(sizeof(DEV_BROADCAST_HANDLE));
    auto* record = reinterpret_cast<DEV_BROADCAST_HANDLE*>(bytes.data());
    record->dbch_size = sizeof(DEV_BROADCAST_HANDLE);
    record->dbch_devicetype = DBT_DEVTYP_HANDLE;
    // Reported even if the file has been closed since, because the registration keeps its own copy
    // of the handle.
    record->dbch_handle = registration->handle;
    record->dbch_hdevnotify = static_cast<HDEVNOTIFY>(notify);
    out->emplace_back(registration->window, std::move(bytes));
  }
}

// Collects the records under the lock and sends them without it, since the receiver may close its
// file or unregister while it handles the message, and both take mutex_.
void EmulatedWindows::SendHandleEvent(const std::string& device, uintptr_t event) {
  std::vector<std::pair<void*, std::vector<uint8_t>>> messages;
  {
    std::lock_guard lock(mutex_);
    SendHandleEventLocked(device, event, &messages);
  }
  for (auto& [window, bytes] : messages)
    ::SendMessageW(static_cast<HWND>(window), WM_DEVICECHANGE, event,
                   reinterpret_cast<LPARAM>(bytes.data()));
}

// Plays a request to remove the device. The handle registrations are asked first; then one refusal
// is enough to report DBT_DEVICEQUERYREMOVEFAILED and return false, and otherwise the device is
// unplugged.
bool EmulatedWindows::QueryRemove(const std::string& device, int* open_handles_after) {
  std::vector<std::pair<void*, std::vector<uint8_t>>> messages;
  {
    std::lock_guard lock(mutex_);
    SendHandleEventLocked(device, DBT_DEVICEQUERYREMOVE, &messages);
  }
  bool refused = false;
  for (auto& [window, bytes] : messages) {
    const LRESULT answer =
        ::SendMessageW(static_cast<HWND>(window), WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE,
                       reinterpret_cast<LPARAM>(bytes.data()));
    // The message goes out before the results are combined, so the remaining windows are still
    // asked after one has refused.
    refused = refused || answer == BROADCAST_QUERY_DENY;
  }
  // Counted after the answers and before the unplug, so the number shows whether the program
  // closed its files in response to the query.
  if (open_handles_after != nullptr) {
    std::lock_guard lock(mutex_);
    int open = 0;
    for (const auto& [handle, file] : files_) open += file->device == device ? 1 : 0;
    *open_handles_after = open;
  }
  if (refused) {
    SendHandleEvent(device, DBT_DEVICEQUERYREMOVEFAILED);
    return false;
  }
  bus_.Unplug(device);
  return true;
}

// --- The calls ---

EmulatedWindows::Unanswered EmulatedWindows::Calls::UnansweredOf(EmulatedWindows& w,
                                                                 const std::string& device) {
  // A device without an entry behaves normally, which kNothing stands for.
  std::lock_guard lock(w.mutex_);
  auto it = w.unanswered_.find(device);
  return it == w.unanswered_.end() ? Unanswered::kNothing : it->second;
}

bool EmulatedWindows::Calls::IgnoresCancel(EmulatedWindows& w, const std::string& device) {
  std::lock_guard lock(w.mutex_);
  return w.ignores_cancel_.count(device) != 0;
}

// The returned share keeps the File alive after the lock is released, even if another thread
// closes the handle in the meantime. Null stands for an unknown handle.
std::shared_ptr<EmulatedWindows::File> EmulatedWindows::Calls::FindFile(EmulatedWindows& w,
                                                                        HANDLE handle) {
  std::lock_guard lock(w.mutex_);
  auto it = w.files_.find(handle);
  return it == w.files_.end() ? nullptr : it->second;
}

std::shared_ptr<EmulatedWindows::Usb> EmulatedWindows::Calls::FindUsb(EmulatedWindows& w,
                                                                      void* usb) {
  std::lock_guard lock(w.mutex_);
  auto it = w.usbs_.find(usb);
  return it == w.usbs_.end() ? nullptr : it->second;
}

// Knows two kinds of request: all devices of the "USB" enumerator without a class, or the
// interfaces of one class. Anything else fails with ERROR_INVALID_PARAMETER and
// INVALID_HANDLE_VALUE, not null.
HDEVINFO EmulatedWindows::Calls::GetClassDevs(const GUID* class_guid, const wchar_t* enumerator,
                                              DWORD flags) {
  EmulatedWindows& w = Current();
  if (class_guid == nullptr && enumerator != nullptr && std::wcscmp(enumerator, L"USB") == 0 &&
      (flags & DIGCF_ALLCLASSES) != 0 && (flags & DIGCF_DEVICEINTERFACE) == 0) {
    // Every device on the bus, with or without a driver.
    auto set = std::make_unique<DeviceSet>();
    set->usb_devices = true;
    w.bus_.ListPluggedPaths(&set->paths);
    std::lock_guard lock(w.mutex_);
    // The set's address becomes its handle, which is unique for as long as the table owns the set.
    void* key = set.get();
    w.sets_[key] = std::move(set);
    return static_cast<HDEVINFO>(key);
  }
  if (class_guid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_unique<DeviceSet>();
  set->interface_class = *class_guid;
  // The paths are a snapshot: devices that come or go later do not change the set, so its entry
  // numbers stay valid until it is destroyed.
  w.bus_.ListPaths(FromGUID(*class_guid), &set->paths);
  std::lock_guard lock(w.mutex_);
  void* key = set.get();
  w.sets_[key] = std::move(set);
  return static_cast<HDEVINFO>(key);
}

BOOL EmulatedWindows::Calls::EnumInterfaces(HDEVINFO set_handle, const GUID* class_guid,
                                            DWORD index, SP_DEVICE_INTERFACE_DATA* data) {
  EmulatedWindows& w = Current();
  std::lock_guard lock(w.mutex_);
  auto it = w.sets_.find(set_handle);
  if (it == w.sets_.end()) return Fail(ERROR_INVALID_HANDLE);
  // Windows callers state the structure's size before the call, and a missing or wrong one is
  // refused here as well.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // A class other than the set's own gives an empty enumeration rather than an error in the
  // request.
  if (class_guid == nullptr || it->second->usb_devices ||
      std::memcmp(class_guid, &it->second->interface_class, sizeof(GUID)) != 0)
    return Fail(ERROR_NO_MORE_ITEMS);
  if (index >= it->second->paths.size()) return Fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = *class_guid;
  data->Flags = SPINT_ACTIVE;
  // Index 0 is stored as 1 and InterfaceDetail subtracts the one again, so a structure that was
  // only zeroed is recognised as naming no interface.
  data->Reserved = index + 1;
  return TRUE;
}

BOOL EmulatedWindows::Calls::EnumDeviceInfo(HDEVINFO set_handle, DWORD index,
                                            SP_DEVINFO_DATA* device) {
  EmulatedWindows& w = Current();
  std::lock_guard lock(w.mutex_);
  auto it = w.sets_.find(set_handle);
  if (it == w.sets_.end()) return Fail(ERROR_INVALID_HANDLE);
  if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // A set of interfaces answers as if it had no devices. Its devices are numbered by
  // InterfaceDetail instead.
  if (!it->second->usb_devices || index >= it->second->paths.size())
    return Fail(ERROR_NO_MORE_ITEMS);
  device->ClassGuid = GUID{};
  device->DevInst = index + 1;  // the device's number in the set
  return TRUE;
}

// Meant to be called twice: once without a buffer to learn the size, then with one to get the
// path. `required` and `device` are filled before the buffer is checked, so the first call
// delivers them although it returns FALSE.
BOOL EmulatedWindows::Calls::InterfaceDetail(HDEVINFO set_handle,
                                             SP_DEVICE_INTERFACE_DATA* data,
                                             SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                             DWORD detail_size, DWORD* required,
                                             SP_DEVINFO_DATA* device) {
  EmulatedWindows& w = Current();
  std::lock_guard lock(w.mutex_);
  auto it = w.sets_.find(set_handle);
  if (it == w.sets_.end()) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr || data->Reserved == 0 || data->Reserved > it->second->paths.size())
    return Fail(ERROR_INVALID_PARAMETER);
  const UnicodeString& path = it->second->paths[data->Reserved - 1];
  // The structure's four-byte size field comes before the path: 20 characters need 4 + 21 * 2 = 46
  // bytes.
  const DWORD needed = static_cast<DWORD>(
      offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(wchar_t));
  if (required != nullptr) *required = needed;
  if (device != nullptr) {
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    device->ClassGuid = it->second->interface_class;
    device->DevInst = static_cast<DWORD>(data->Reserved);  // the device's number in the set
  }
  // Size 0 marks the size probe and gets the expected ERROR_INSUFFICIENT_BUFFER; a size without a
  // buffer is a mistake in the call.
  if (detail == nullptr) return Fail(detail_size == 0 ? ERROR_INSUFFICIENT_BUFFER
                                                      : ERROR_INVALID_USER_BUFFER);
  // The system checks the record's size field before anything else.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
    return Fail(ERROR_INVALID_USER_BUFFER);
  if (detail_size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return TRUE;
}

BOOL EmulatedWindows::Calls::DestroySet(HDEVINFO set_handle) {
  EmulatedWindows& w = Current();
  std::lock_guard lock(w.mutex_);
  // Erasing the entry frees the set, so its handle and the numbers handed out from it are of no
  // use afterwards.
  if (w.sets_.erase(set_handle) == 0) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// Makes an empty set without a class; OpenInterface fills in both.
HDEVINFO EmulatedWindows::Calls::CreateSet() {
  EmulatedWindows& w = Current();
  auto set = std::make_unique<DeviceSet>();
  std::lock_guard lock(w.mutex_);
  void* key = set.get();
  w.sets_[key] = std::move(set);
  return static_cast<HDEVINFO>(key);
}

BOOL EmulatedWindows::Calls::OpenInterface(HDEVINFO set_handle, const wchar_t* path,
                                           SP_DEVICE_INTERFACE_DATA* data) {
  EmulatedWindows& w = Current();
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const UnicodeString wanted = FromWide(path, std::wcslen(path));
  // The bus is asked before the lock is taken, so a path that is not plugged in is reported ahead
  // of an invalid set handle.
  const auto device = w.bus_.PluggedAt(wanted);
  if (!device) return Fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
  std::lock_guard lock(w.mutex_);
  auto it = w.sets_.find(set_handle);
  if (it == w.sets_.end()) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // The set takes over the class of the interface opened last, and EnumInterfaces will then list
  // its entries under that class only.
  it->second->interface_class = ToGUID(sim::ClassGuid(device->interface_class));
  // Stores the path as the bus spells it, not as the caller wrote it.
  it->second->paths.push_back(w.bus_.PathOf(device->name));
  data->InterfaceClassGuid = it->second->interface_class;
  data->Flags = SPINT_ACTIVE;
  // Taken after the entry was appended, so the first interface gets number 1, in line with the
  // numbering of EnumInterfaces.
  data->Reserved = it->second->paths.size();
  return TRUE;
}

// Gives back an error code instead of setting the last error, which is left to the caller. The
// path is copied under the lock, so it remains usable if the set is destroyed.
DWORD EmulatedWindows::Calls::EntryPath(EmulatedWindows& w, HDEVINFO set_handle,
                                        const SP_DEVINFO_DATA* device, UnicodeString* path) {
  std::lock_guard lock(w.mutex_);
  auto it = w.sets_.find(set_handle);
  if (it == w.sets_.end()) return ERROR_INVALID_HANDLE;
  // DevInst 1 names paths[0]; 0 is what a structure holds that no call has numbered.
  if (device == nullptr || device->DevInst == 0 || device->DevInst > it->second->paths.size())
    return ERROR_INVALID_PARAMETER;
  *path = it->second->paths[device->DevInst - 1];
  return ERROR_SUCCESS;
}

BOOL EmulatedWindows::Calls::InstanceId(HDEVINFO set_handle, SP_DEVINFO_DATA* device,
                                        wchar_t* id, DWORD id_size, DWORD* required) {
  EmulatedWindows& w = Current();
  UnicodeString path;
  if (DWORD error = EntryPath(w, set_handle, device, &path); error != ERROR_SUCCESS)
    return Fail(error);
  const auto profile = w.bus_.ProfileAt(path);
  // The simulated device's serial stands for the instance ID's last part;
  // without one the system records none here.
  if (!profile || profile->serial.empty()) return Fail(ERROR_NO_SUCH_DEVINST);
  const UnicodeString text = platform::Widen(profile->serial);
  // Counted in characters with the null: a serial of three characters needs 4. It is written
  // before the buffer check, so a call without a buffer can ask for the size.
  if (required != nullptr) *required = static_cast<DWORD>(text.size() + 1);
  if (id == nullptr || id_size < text.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(id, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return TRUE;
}

// Builds the value from the device's profile on the bus. Type and size are reported even when the
// buffer is too small, so callers can probe first and then fetch.
BOOL EmulatedWindows::Calls::RegistryProperty(HDEVINFO set_handle, SP_DEVINFO_DATA* device,
                                              DWORD property, DWORD* type, BYTE* buffer,
                                              DWORD buffer_size, DWORD* required) {
  EmulatedWindows& w = Current();
  UnicodeString path;
  if (DWORD error = EntryPath(w, set_handle, device, &path); error != ERROR_SUCCESS)
    return Fail(error);
  const auto profile = w.bus_.ProfileAt(path);
  if (!profile) return Fail(ERROR_NO_SUCH_DEVINST);
  UnicodeString text;
  DWORD value_type = REG_SZ;
  switch (property) {
    case SPDRP_LOCATION_INFORMATION:
      // The bus's port name stands for the location the system records.
      text = platform::Widen(profile->port);
      break;
    case SPDRP_HARDWAREID: {
      // The most specific ID first, each ended by a null, the list by one
      // more (REG_MULTI_SZ).
      char ids[96];
      // The bar stands in for the null that would end the text early in snprintf and Widen. For
      // vendor 0x1234, product 0x0001 and revision 0x0100 it gives
      // "USB\VID_1234&PID_0001&REV_0100|USB\VID_1234&PID_0001|".
      std::snprintf(ids, sizeof(ids), "USB\\VID_%04X&PID_%04X&REV_%04X|USB\\VID_%04X&PID_%04X|",
                    profile->id_vendor, profile->id_product, profile->bcd_device, profile->id_vendor,
                    profile->id_product);
      text = platform::Widen(ids);
      // Each bar becomes the null that ends its ID. The string's own terminator, counted in `size`
      // below, is the further null that ends the list.
      for (char16_t& c : text) if (c == u'|') c = u'\0';
      value_type = REG_MULTI_SZ;
      break;
    }
    case SPDRP_SERVICE:
      // The driver's service: the family's drivers for a bound device,
      // another one's, or none (the system then has no such value).
      if (profile->bound) {
        text = profile->interface_class == sim::InterfaceClass::kWinUsb ? u"WinUSB" : u"kvr7drv";
      } else if (!profile->foreign_driver.empty()) {
        text = platform::Widen(profile->foreign_driver);
      } else {
        // The same answer as for a property not known here: the device has no such value.
        return Fail(ERROR_INVALID_DATA);
      }
      break;
    default:
      return Fail(ERROR_INVALID_DATA);
  }
  // In bytes with the terminating null: "WinUSB" has 6 characters and takes 14.
  const DWORD size = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  if (type != nullptr) *type = value_type;
  if (required != nullptr) *required = size;
  if (buffer == nullptr || buffer_size < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text.c_str(), size);
  return TRUE;
}

// Builds the File completely before it enters the table, so other threads never find a half-made
// one. Failures set the last error and return INVALID_HANDLE_VALUE.
HANDLE EmulatedWindows::Calls::CreateFile(const wchar_t* path, DWORD flags) {
  EmulatedWindows& w = Current();
  if (path == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const auto device = w.bus_.PluggedAt(FromWide(path, std::wcslen(path)));
  if (!device) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<File>();
  file->device = device->name;
  file->path = w.bus_.PathOf(device->name);
  file->model = device->model;
  file->presence = device->presence;
  // Ties the file to the present connection of the device, as later checks by Alive() compare
  // against this number.
  file->session = device->presence->session.load();
  file->legacy_bound = sim::IsLegacyClass(device->interface_class);
  file->legacy = std::make_unique<sim::LegacyDriverModel>(*file->model);
  {
    const std::string name = device->name;
    sim::SimBus* bus = &w.bus_;
    // The handlers capture the bus and the name, not the File: the File owns the driver model that
    // holds them, and a share in it would keep it from ever being freed.
    file->legacy->SetPowerCycleHandler([bus, name] { bus->PowerCycle(name); });
    file->legacy->SetFrameSource(
        [bus] { return static_cast<uint32_t>(bus->clock().ElapsedMs()); });
  }
  (void)flags;
  // Held over both the search for another open file and the insertion, so two threads cannot both
  // find the device free.
  std::lock_guard lock(w.mutex_);
  if (!file->legacy_bound) {
    // The generic driver serves one open file of a device at a time.
    for (const auto& [handle, open] : w.files_) {
      // Only a file of the same session blocks the open; one left over from before a replug does
      // not.
      if (open->device == file->device && open->session == file->session) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    }
  }
  // A kernel object of its own, so the handle is unique and closable.
  file->handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The last error is then the one CreateEventW left.
  if (file->handle == nullptr) return INVALID_HANDLE_VALUE;
  w.files_[file->handle] = file;
  return file->handle;
}

BOOL EmulatedWindows::Calls::CloseHandle(HANDLE handle) {
  EmulatedWindows& w = Current();
  std::shared_ptr<File> file;
  {
    std::lock_guard lock(w.mutex_);
    auto it = w.files_.find(handle);
    // The backend also passes handles that were not opened here, and those go straight to the
    // system.
    if (it == w.files_.end()) return ::CloseHandle(handle);
    file = it->second;
    // The entry leaves the table before the kernel handle is closed. The system may give the same
    // value to a new object right away, which must not run into the old entry.
    w.files_.erase(it);
    // Closing ends every request on the file.
    for (Pending& pending : file->pending)
      CompleteIo(pending.overlapped, ERROR_OPERATION_ABORTED, 0);
    file->pending.clear();
  }
  // FindUsb takes mutex_ itself, so this has to wait until the block above has released it.
  std::shared_ptr<Usb> usb = file->usb != nullptr ? FindUsb(w, file->usb) : nullptr;
  // Only the transfers end. The WinUSB handle stays in its table and still has to be freed with
  // Free.
  if (usb) EndPending(*usb, false, 0, ERROR_OPERATION_ABORTED);
  return ::CloseHandle(handle);
}

BOOL EmulatedWindows::Calls::DeviceIoControl(HANDLE handle, DWORD code, void* in,
                                             DWORD in_size, void* out, DWORD out_size,
                                             DWORD* returned, OVERLAPPED* overlapped) {
  EmulatedWindows& w = Current();
  std::shared_ptr<File> file = FindFile(w, handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (!file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  // The file reached a device the generic driver serves: it knows none of
  // the legacy driver's codes.
  if (!file->legacy_bound) return Fail(ERROR_NOT_SUPPORTED);
  // Only an overlapped request can be left unanswered; a synchronous one goes to the driver model,
  // as there is no record to keep pending.
  if (overlapped != nullptr && UnansweredOf(w, file->device) == Unanswered::kLegacy) {
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) ::ResetEvent(overlapped->hEvent);
    // One lock covers both the request number and the file's list. The entry stays until a cancel,
    // a close or the device's removal ends it.
    std::lock_guard lock(w.mutex_);
    Pending pending;
    pending.id = w.next_id_++;
    pending.overlapped = overlapped;
    file->pending.push_back(pending);
    return Fail(ERROR_IO_PENDING);
  }
  uint32_t count = 0;
  uint32_t error = 0;
  const bool ok = file->legacy->Ioctl(code, in, in_size, out, out_size, &count, &error);
  ULONG moved = 0;
  const BOOL result = Answer(overlapped, ok ? ERROR_SUCCESS : error, count, &moved);
  // Written only for a synchronous success. For an overlapped request Answer returns FALSE, and
  // the count is in the record.
  if (result && returned != nullptr) *returned = moved;
  return result;
}

BOOL EmulatedWindows::Calls::OverlappedResult(OVERLAPPED* overlapped, DWORD* moved,
                                              BOOL wait) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // This wait has no limit and does not move the virtual clock. Callers that need a limit wait
  // through WaitForIo first and then pass FALSE.
  if (wait && overlapped->Internal == kStatusPending && overlapped->hEvent != nullptr)
    ::WaitForSingleObject(overlapped->hEvent, INFINITE);
  if (overlapped->Internal == kStatusPending) return Fail(ERROR_IO_INCOMPLETE);
  // Given out before the status is checked, so a failed request reports its count too.
  if (moved != nullptr) *moved = static_cast<DWORD>(overlapped->InternalHigh);
  const DWORD error = ErrorOf(overlapped->Internal);
  if (error != ERROR_SUCCESS) return Fail(error);
  return TRUE;
}

BOOL EmulatedWindows::Calls::CancelIo(HANDLE handle, OVERLAPPED* overlapped) {
  EmulatedWindows& w = Current();
  std::shared_ptr<File> file = FindFile(w, handle);
  {
    std::lock_guard lock(w.mutex_);
    if (w.fail_cancels_ > 0) {
      --w.fail_cancels_;
      // Any error but ERROR_NOT_FOUND makes RunBoundedIo turn to its wider means of cancelling, so
      // this one exercises that path.
      return Fail(ERROR_INVALID_HANDLE);
    }
  }
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  const bool ignores = IgnoresCancel(w, file->device);
  bool found = false;
  {
    std::lock_guard lock(w.mutex_);
    for (auto it = file->pending.begin(); it != file->pending.end(); ++it) {
      if (overlapped != nullptr && it->overlapped != overlapped) continue;
      found = true;
      // The request counts as found, so the call succeeds, but it stays in the list and its event
      // stays unset.
      if (ignores) break;
      CompleteIo(it->overlapped, ERROR_OPERATION_ABORTED, 0);
      file->pending.erase(it);
      break;
    }
  }
  // WinUSB transfers are kept on the Usb under its own mutex, so they are searched separately, and
  // only when the file's own list had no match.
  if (!found && file->usb != nullptr) {
    if (std::shared_ptr<Usb> usb = FindUsb(w, file->usb)) {
      std::lock_guard lock(usb->mutex);
      for (auto it = usb->pending.begin(); it != usb->pending.end(); ++it) {
        if (overlapped != nullptr && it->overlapped != overlapped) continue;
        found = true;
        if (ignores) break;
        CompleteIo(it->overlapped, ERROR_OPERATION_ABORTED, 0);
        usb->pending.erase(it);
        break;
      }
    }
  }
  // Tells the caller that the request had already ended; RunBoundedIo then goes on to fetch its
  // result.
  if (!found) return Fail(ERROR_NOT_FOUND);
  return TRUE;
}

BOOL EmulatedWindows::Calls::Initialize(HANDLE handle, void** usb_out) {
  EmulatedWindows& w = Current();
  if (usb_out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<File> file = FindFile(w, handle);
  if (!file) return Fail(ERROR_INVALID_HANDLE);
  if (!file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  // The legacy driver serves this device; the generic driver cannot.
  if (file->legacy_bound) return Fail(ERROR_NOT_SUPPORTED);
  // A file carries one WinUSB handle at a time; Free clears the link and makes room for another.
  if (file->usb != nullptr) return Fail(ERROR_BUSY);
  auto usb = std::make_shared<Usb>();
  usb->file = file;
  Usb* raw = usb.get();
  // The listener completes waiting reads whenever the device has new data. It holds a bare
  // pointer, which stays good because EndUsb removes the listener before the Usb is released.
  usb->data_listener = file->model->AddInDataListener([raw] {
    std::lock_guard lock(raw->mutex);
    CompleteReads(*raw);
  });
  std::lock_guard lock(w.mutex_);
  // The link from the file and the table entry are made under one lock, so another thread sees
  // both or neither.
  file->usb = raw;
  w.usbs_[raw] = usb;
  *usb_out = raw;
  return TRUE;
}

void EmulatedWindows::Calls::EndUsb(Usb& usb, DWORD error) {
  // The listener goes first, so no arriving data can complete a read while the rest are being
  // ended.
  usb.file->model->RemoveInDataListener(usb.data_listener);
  EndPending(usb, false, 0, error);
}

BOOL EmulatedWindows::Calls::Free(void* usb_handle) {
  EmulatedWindows& w = Current();
  std::shared_ptr<Usb> usb;
  {
    std::lock_guard lock(w.mutex_);
    auto it = w.usbs_.find(usb_handle);
    if (it == w.usbs_.end()) return Fail(ERROR_INVALID_HANDLE);
    // This share keeps the Usb alive past its removal from the table, until EndUsb has finished
    // with it.
    usb = it->second;
    w.usbs_.erase(it);
    usb->file->usb = nullptr;
  }
  EndUsb(*usb, ERROR_OPERATION_ABORTED);
  return TRUE;
}

// Ends the pending transfers of one pipe, or of all pipes when `one_pipe` is false, with `error`
// and a count of 0. Pipe 0 selects the control requests. It takes usb.mutex itself, so the caller
// must not hold it.
void EmulatedWindows::Calls::EndPending(Usb& usb, bool one_pipe, uint8_t pipe, DWORD error) {
  std::lock_guard lock(usb.mutex);
  for (auto it = usb.pending.begin(); it != usb.pending.end();) {
    if (!one_pipe || it->pipe == pipe) {
      CompleteIo(it->overlapped, error, 0);
      it = usb.pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Caller holds usb.mutex. Reads complete strictly in the order they
// started, from the bytes the device has now.
void EmulatedWindows::Calls::CompleteReads(Usb& usb) {
  while (!usb.pending.empty()) {
    Pending& read = usb.pending.front();
    if (!read.read || !usb.file->Alive()) return;
    // A read of length 0 completes without asking the device. Others take what is there, up to
    // their length, and may end with fewer bytes. No transfer time is charged.
    const int n = read.length == 0
                      ? 0
                      : usb.file->model->BulkIn(read.pipe, read.buffer, read.length,
                                                /*charge=*/false);
    // Without data the read stays at the front, and the device's data listener tries again later.
    if (n < 0 || (n == 0 && read.length > 0)) return;
    // Copied out first, because pop_front destroys the entry that `read` refers to.
    OVERLAPPED* overlapped = read.overlapped;
    usb.pending.pop_front();
    CompleteIo(overlapped, ERROR_SUCCESS, static_cast<DWORD>(n));
  }
}

// Looks only at the endpoints of the selected alternate setting, so a pipe of another setting is
// unknown. The caller holds usb.mutex, which guards that setting.
bool EmulatedWindows::Calls::FindPipe(Usb& usb, uint8_t pipe_id, sim::EndpointInfo* endpoint) {
  for (const sim::EndpointInfo& ep : usb.file->model->Endpoints(usb.setting)) {
    if (ep.address == pipe_id) {
      *endpoint = ep;
      return true;
    }
  }
  return false;
}

// Resets the event before the request is put in any list, so an early completion cannot be wiped
// out. It takes mutex_, so callers must not hold a Usb's mutex, or the two locks would be taken in
// the wrong order.
EmulatedWindows::Pending EmulatedWindows::Calls::BeginPending(EmulatedWindows& w,
                                                          OVERLAPPED* overlapped) {
  overlapped->Internal = kStatusPending;
  overlapped->InternalHigh = 0;
  if (overlapped->hEvent != nullptr) ::ResetEvent(overlapped->hEvent);
  Pending pending;
  {
    std::lock_guard lock(w.mutex_);
    pending.id = w.next_id_++;
  }
  pending.overlapped = overlapped;
  return pending;
}

BOOL EmulatedWindows::Calls::Control(void* usb_handle, WINUSB_SETUP_PACKET setup,
                                     UCHAR* buffer, ULONG length, ULONG* moved,
                                     OVERLAPPED* overlapped) {
  EmulatedWindows& w = Current();
  std::shared_ptr<Usb> usb = FindUsb(w, usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  // The packet's own length decides how much is transferred; a larger buffer is fine, a smaller
  // one is refused.
  if (length < setup.Length || (buffer == nullptr && setup.Length > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  if (overlapped != nullptr && UnansweredOf(w, usb->file->device) == Unanswered::kControl) {
    // The driver ends it by the control pipe's policy, on the bus's clock.
    Pending pending = BeginPending(w, overlapped);
    pending.pipe = 0;
    {
      std::lock_guard lock(usb->mutex);
      usb->pending.push_back(pending);
    }
    // The clock may run the callback after the handle was freed. A weak reference lets it notice
    // that and do nothing.
    std::weak_ptr<Usb> weak = usb;
    const uint64_t id = pending.id;
    w.bus_.clock().ScheduleAfter(usb->control_timeout_ms, [weak, id] {
      std::shared_ptr<Usb> alive = weak.lock();
      if (!alive) return;
      std::lock_guard lock(alive->mutex);
      for (auto it = alive->pending.begin(); it != alive->pending.end(); ++it) {
        // If the request has ended some other way, no entry carries its number any more and the
        // callback passes without effect.
        if (it->id != id) continue;
        CompleteIo(it->overlapped, ERROR_SEM_TIMEOUT, 0);
        alive->pending.erase(it);
        return;
      }
    });
    return Fail(ERROR_IO_PENDING);
  }
  const platform::UsbSetupPacket packet{setup.RequestType, setup.Request, setup.Value,
                                        setup.Index, setup.Length};
  const int n = usb->file->model->Control(packet, buffer, setup.Length);
  // A stall ends the transfer with ERROR_GEN_FAILURE.
  return Answer(overlapped, n < 0 ? ERROR_GEN_FAILURE : ERROR_SUCCESS,
                n < 0 ? 0 : static_cast<DWORD>(n), moved);
}

BOOL EmulatedWindows::Calls::GetDescriptor(void* usb_handle, UCHAR type, UCHAR index,
                                           USHORT language_id, UCHAR* buffer, ULONG length,
                                           ULONG* moved) {
  // The value field holds the type in its high byte and the index in its low one: type 2 with
  // index 0 gives 0x0200. The length is capped at 65535, as the packet has 16 bits for it. Without
  // an OVERLAPPED the request is synchronous, so it is always answered.
  const WINUSB_SETUP_PACKET setup{
      static_cast<UCHAR>(p::kDirIn | p::kTypeStandard | p::kRecipientDevice),
      p::kGetDescriptor, static_cast<USHORT>((type << 8) | index), language_id,
      static_cast<USHORT>(std::min<ULONG>(length, 0xFFFF))};
  return Control(usb_handle, setup, buffer, length, moved, nullptr);
}

BOOL EmulatedWindows::Calls::SetSetting(void* usb_handle, UCHAR setting) {
  std::shared_ptr<Usb> usb = FindUsb(Current(), usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  const platform::UsbSetupPacket setup{p::kTypeStandard | p::kRecipientInterface,
                                       p::kSetInterface, setting, 0, 0};
  // The device is asked first: if it refuses, the setting in use and its transfers stay as they
  // were.
  if (usb->file->model->Control(setup, nullptr, 0) < 0) return Fail(ERROR_GEN_FAILURE);
  // Selecting a setting ends the transfers of the pipes of the old one.
  EndPending(*usb, false, 0, ERROR_OPERATION_ABORTED);
  // Taken only now, because EndPending locks the same mutex and a std::mutex cannot be locked
  // twice by one thread.
  std::lock_guard lock(usb->mutex);
  usb->setting = setting;
  return TRUE;
}

// Answers from the setting recorded by SetSetting, 0 at first, without a request to the device.
BOOL EmulatedWindows::Calls::GetSetting(void* usb_handle, UCHAR* setting) {
  std::shared_ptr<Usb> usb = FindUsb(Current(), usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  if (setting == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(usb->mutex);
  *setting = usb->setting;
  return TRUE;
}

BOOL EmulatedWindows::Calls::QuerySettings(void* usb_handle, UCHAR setting,
                                           USB_INTERFACE_DESCRIPTOR* descriptor) {
  std::shared_ptr<Usb> usb = FindUsb(Current(), usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  // Callers can count upwards from 0 and take ERROR_NO_MORE_ITEMS as the end of the settings.
  if (setting >= usb->file->model->AlternateSettingCount()) return Fail(ERROR_NO_MORE_ITEMS);
  if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto endpoints = usb->file->model->Endpoints(setting);
  *descriptor = USB_INTERFACE_DESCRIPTOR{9, p::kDescriptorInterface, 0, setting,
                                         static_cast<UCHAR>(endpoints.size()), 0xFF, 0, 0, 0};
  return TRUE;
}

// `pipe_index` is a position in the setting's endpoint list, not an address; the address comes
// back in PipeId. The setting asked about need not be the selected one.
BOOL EmulatedWindows::Calls::QueryPipe(void* usb_handle, UCHAR setting, UCHAR pipe_index,
                                       WINUSB_PIPE_INFORMATION* pipe) {
  std::shared_ptr<Usb> usb = FindUsb(Current(), usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  const auto endpoints = usb->file->model->Endpoints(setting);
  if (pipe_index >= endpoints.size()) return Fail(ERROR_NO_MORE_ITEMS);
  if (pipe == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const sim::EndpointInfo& ep = endpoints[pipe_index];
  pipe->PipeType = static_cast<USBD_PIPE_TYPE>(ep.TransferType());
  pipe->PipeId = ep.address;
  pipe->MaximumPacketSize = ep.max_packet_size;
  pipe->Interval = ep.interval;
  return TRUE;
}

// Only the control pipe's time-out has an effect; other policies are accepted and not stored.
// Control reads the value when a request starts, so one already waiting keeps its old limit.
BOOL EmulatedWindows::Calls::SetPolicy(void* usb_handle, UCHAR pipe_id, ULONG policy,
                                       ULONG size, void* value) {
  std::shared_ptr<Usb> usb = FindUsb(Current(), usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (policy == PIPE_TRANSFER_TIMEOUT && pipe_id == 0 && size == sizeof(ULONG)) {
    ULONG timeout = 0;
    std::memcpy(&timeout, value, sizeof(timeout));
    std::lock_guard lock(usb->mutex);
    // 0 is no time-out; the emulated driver then keeps the request pending.
    usb->control_timeout_ms = timeout == 0 ? 0xFFFFFFFFu : timeout;
  }
  return TRUE;
}

// An overlapped read waits in the list until data arrives, while a write is carried out at once
// and answered with a completed record. Requests set to stay unanswered are listed in either
// direction, but are never matched with data.
BOOL EmulatedWindows::Calls::Transfer(void* usb_handle, UCHAR pipe_id, UCHAR* buffer,
                                      ULONG length, ULONG* moved, OVERLAPPED* overlapped,
                                      bool in) {
  EmulatedWindows& w = Current();
  std::shared_ptr<Usb> usb = FindUsb(w, usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  sim::EndpointInfo endpoint;
  {
    std::lock_guard lock(usb->mutex);
    if (!FindPipe(*usb, pipe_id, &endpoint)) return Fail(ERROR_INVALID_PARAMETER);
  }
  if (endpoint.IsIn() != in || endpoint.TransferType() != sim::kTransferBulk ||
      (buffer == nullptr && length > 0))
    return Fail(ERROR_INVALID_PARAMETER);
  const bool unanswered = UnansweredOf(w, usb->file->device) == Unanswered::kBulk;
  if (overlapped != nullptr && in && !unanswered && w.bus_.clock().IsOwnerThread()) {
    // On the thread that owns the clock a read that finds data at once
    // costs its transfer time, as the simulated backend's reads do.
    std::unique_lock lock(usb->mutex);
    // Allowed only with nothing else in flight, since an earlier read has the first claim on the
    // data.
    if (usb->pending.empty() && length > 0) {
      // Released before the charged read, which may move the clock; callbacks such as the control
      // time-out lock this same mutex.
      lock.unlock();
      const int n = usb->file->model->BulkIn(pipe_id, buffer, length);
      if (n > 0) return Answer(overlapped, ERROR_SUCCESS, static_cast<DWORD>(n), moved);
    }
  }
  if (overlapped != nullptr && (in || unanswered)) {
    Pending pending = BeginPending(w, overlapped);
    pending.pipe = pipe_id;
    pending.buffer = buffer;
    pending.length = length;
    // CompleteReads passes over no entry that lacks this mark, so an unanswered transfer never
    // receives data.
    pending.read = in && !unanswered;
    std::lock_guard lock(usb->mutex);
    usb->pending.push_back(pending);
    // Data may have come in since the attempt above, and a read of length 0 needs none, so the
    // read may complete here. The answer is ERROR_IO_PENDING all the same, and the caller learns
    // the outcome from the event.
    CompleteReads(*usb);
    return Fail(ERROR_IO_PENDING);
  }
  if (in) {
    // Synchronous read: what the device has now, or a time-out.
    const int n = usb->file->model->BulkIn(pipe_id, buffer, length);
    if (n <= 0 && length > 0) return Fail(ERROR_SEM_TIMEOUT);
    return Answer(nullptr, ERROR_SUCCESS, static_cast<DWORD>(std::max(n, 0)), moved);
  }
  // The count is what the device took; a negative result becomes ERROR_GEN_FAILURE with a count of
  // 0.
  const int n = usb->file->model->BulkOut(pipe_id, buffer, length);
  return Answer(overlapped, n < 0 ? ERROR_GEN_FAILURE : ERROR_SUCCESS,
                n < 0 ? 0 : static_cast<DWORD>(n), moved);
}

BOOL EmulatedWindows::Calls::Abort(void* usb_handle, UCHAR pipe_id) {
  EmulatedWindows& w = Current();
  std::shared_ptr<Usb> usb = FindUsb(w, usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  {
    std::lock_guard lock(w.mutex_);
    if (w.fail_aborts_ > 0) {
      --w.fail_aborts_;
      return Fail(ERROR_GEN_FAILURE);
    }
  }
  sim::EndpointInfo endpoint;
  // Pipe 0, the control pipe, is not looked up in the endpoint list, so it is accepted without a
  // search.
  if (pipe_id != 0) {
    std::lock_guard lock(usb->mutex);
    if (!FindPipe(*usb, pipe_id, &endpoint)) return Fail(ERROR_INVALID_PARAMETER);
  }
  // Done before the check for the device, so transfers on a device that is gone still end although
  // the call then fails.
  if (!IgnoresCancel(w, usb->file->device)) EndPending(*usb, true, pipe_id, ERROR_OPERATION_ABORTED);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  return TRUE;
}

// Checks the handle, the device and the pipe, and leaves pending transfers and data untouched.
BOOL EmulatedWindows::Calls::ResetOrFlush(void* usb_handle, UCHAR pipe_id) {
  std::shared_ptr<Usb> usb = FindUsb(Current(), usb_handle);
  if (!usb) return Fail(ERROR_INVALID_HANDLE);
  if (!usb->file->Alive()) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  sim::EndpointInfo endpoint;
  std::lock_guard lock(usb->mutex);
  if (!FindPipe(*usb, pipe_id, &endpoint)) return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

// The filter's type and size decide the kind of registration, and any other combination fails with
// ERROR_INVALID_DATA. Nothing enters the table or the running total unless the registration
// succeeds.
HDEVNOTIFY EmulatedWindows::Calls::Register(HANDLE recipient, void* filter, DWORD flags) {
  EmulatedWindows& w = Current();
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  if (recipient == nullptr || header == nullptr ||
      (flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto registration = std::make_unique<Registration>();
  registration->window = static_cast<HWND>(recipient);
  std::lock_guard lock(w.mutex_);
  if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
      header->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
    if (w.fail_registrations_ > 0) {
      --w.fail_registrations_;
      ::SetLastError(w.registration_error_);
      return nullptr;
    }
    const auto* device_interface = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
    registration->interface_class = FromGUID(device_interface->dbcc_classguid);
  } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE &&
             header->dbch_size >= offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid)) {
    const auto* handle = static_cast<const DEV_BROADCAST_HANDLE*>(filter);
    // The handle has to be a file open here, because the device's name is taken from it and later
    // removals are matched by that name.
    auto file = w.files_.find(handle->dbch_handle);
    if (file == w.files_.end()) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    registration->for_handle = true;
    registration->handle = handle->dbch_handle;
    registration->device = file->second->device;
  } else {
    ::SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // The address is handed out as the HDEVNOTIFY and comes back in dbch_hdevnotify of handle
  // records, so the receiver can tell its watches apart.
  void* key = registration.get();
  w.registrations_[key] = std::move(registration);
  ++w.registrations_made_;
  return static_cast<HDEVNOTIFY>(key);
}

// A message gathered just before this call may still be delivered after it;
// DeviceNotificationWindow ignores a handle record whose watch it no longer knows.
BOOL EmulatedWindows::Calls::Unregister(HDEVNOTIFY notification) {
  EmulatedWindows& w = Current();
  std::lock_guard lock(w.mutex_);
  if (w.registrations_.erase(notification) == 0) return Fail(ERROR_INVALID_HANDLE);
  ++w.unregistrations_;
  return TRUE;
}

// Waits for a request's event, either in real time or by moving the bus's virtual clock. Results
// are those of WaitForSingleObject, so callers treat both alike.
DWORD EmulatedWindows::Calls::WaitForIo(HANDLE event, DWORD timeout_ms) {
  EmulatedWindows& w = Current();
  {
    std::lock_guard lock(w.mutex_);
    if (w.fail_waits_ > 0) {
      --w.fail_waits_;
      ::SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  sim::SimClock& clock = w.bus_.clock();
  // A thread that does not own the clock may not advance it, so it waits in real time even when
  // the bus runs on virtual time.
  if (clock.mode() != sim::SimClock::Virtual || !clock.IsOwnerThread())
    return ::WaitForSingleObject(event, timeout_ms);
  // Virtual time: the wait moves the bus's clock, so what the clock ends
  // (a pipe policy, a device leaving) ends the wait as it would on time.
  DWORD waited = 0;
  for (;;) {
    // Tested before each step and once more after the last, so a request that ends exactly at the
    // limit still counts as finished. A limit of 0 is a single test.
    const DWORD now = ::WaitForSingleObject(event, 0);
    if (now != WAIT_TIMEOUT) return now;
    if (waited >= timeout_ms) return WAIT_TIMEOUT;
    // The last step is cut to what remains: a limit of 25 ms advances the clock by 10, 10 and 5.
    const DWORD step = std::min<DWORD>(kWaitStepMs, timeout_ms - waited);
    clock.Advance(step);
    waited += step;
  }
}

}  // namespace platform::win::emulated
