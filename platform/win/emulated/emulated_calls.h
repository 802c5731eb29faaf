// The emulated calls' entry points inside EmulatedWindows (private to
// platform/win/emulated/): emulated_system_calls.cpp maps each system call
// onto one of these.
#pragma once

#include <memory>
#include <string>

#include "platform/win/emulated/emulated_windows.h"
#include "platform/win/windows_api.h"

namespace sim {
// A declaration is enough because FindPipe takes only a pointer; code that creates one needs the
// full type.
struct EndpointInfo;
}

namespace platform::win::emulated {

// Nested in EmulatedWindows so that these static functions can reach its private tables. A BOOL
// result follows the Windows pattern: FALSE, with the reason in the thread's last error.
struct EmulatedWindows::Calls {
  static HDEVINFO GetClassDevs(const GUID* class_guid, const wchar_t* enumerator, DWORD flags);
  // Lists devices only in a set of the USB enumerator; an interface set answers
  // ERROR_NO_MORE_ITEMS from index 0 on.
  static BOOL EnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
  static BOOL EnumInterfaces(HDEVINFO set, const GUID* class_guid, DWORD index,
                             SP_DEVICE_INTERFACE_DATA* data);
  // Also numbers `device`, so that InstanceId and RegistryProperty can be asked about the device
  // behind the interface.
  static BOOL InterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                              SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                              DWORD* required, SP_DEVINFO_DATA* device);
  static BOOL DestroySet(HDEVINFO set);
  static HDEVINFO CreateSet();
  static BOOL OpenInterface(HDEVINFO set, const wchar_t* path, SP_DEVICE_INTERFACE_DATA* data);
  static BOOL InstanceId(HDEVINFO set, SP_DEVINFO_DATA* device, wchar_t* id, DWORD id_size,
                         DWORD* required);
  static BOOL RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                               DWORD* type, BYTE* buffer, DWORD buffer_size, DWORD* required);

  static HANDLE CreateFile(const wchar_t* path, DWORD flags);
  // Handles that no emulated file owns go to the real CloseHandle.
  static BOOL CloseHandle(HANDLE handle);
  static BOOL DeviceIoControl(HANDLE handle, DWORD code, void* in, DWORD in_size, void* out,
                              DWORD out_size, DWORD* returned, OVERLAPPED* overlapped);
  // Works from the record alone, so it serves file requests and WinUSB transfers alike.
  static BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* moved, BOOL wait);
  // Looks through the file's own requests first, then through those of the WinUSB handle
  // initialised on it.
  static BOOL CancelIo(HANDLE handle, OVERLAPPED* overlapped);

  static BOOL Initialize(HANDLE handle, void** usb);
  static BOOL Free(void* usb);
  static BOOL GetDescriptor(void* usb, UCHAR type, UCHAR index, USHORT language_id,
                            UCHAR* buffer, ULONG length, ULONG* moved);
  static BOOL Control(void* usb, WINUSB_SETUP_PACKET setup, UCHAR* buffer, ULONG length,
                      ULONG* moved, OVERLAPPED* overlapped);
  static BOOL SetSetting(void* usb, UCHAR setting);
  static BOOL GetSetting(void* usb, UCHAR* setting);
  static BOOL QuerySettings(void* usb, UCHAR setting, USB_INTERFACE_DESCRIPTOR* descriptor);
  static BOOL QueryPipe(void* usb, UCHAR setting, UCHAR pipe_index,
                        WINUSB_PIPE_INFORMATION* pipe);
  static BOOL SetPolicy(void* usb, UCHAR pipe_id, ULONG policy, ULONG size, void* value);
  // `in` tells a read from a write; a pipe of the other direction is refused.
  static BOOL Transfer(void* usb, UCHAR pipe_id, UCHAR* buffer, ULONG length, ULONG* moved,
                       OVERLAPPED* overlapped, bool in);
  static BOOL Abort(void* usb, UCHAR pipe_id);
  static BOOL ResetOrFlush(void* usb, UCHAR pipe_id);

  static HDEVNOTIFY Register(HANDLE recipient, void* filter, DWORD flags);
  static BOOL Unregister(HDEVNOTIFY notification);
  static DWORD WaitForIo(HANDLE event, DWORD timeout_ms);

  // Helpers.
  // The interface path of a set's device entry (numbered by InterfaceDetail).
  static DWORD EntryPath(EmulatedWindows& w, HDEVINFO set, const SP_DEVINFO_DATA* device,
                         UnicodeString* path);
  static Unanswered UnansweredOf(EmulatedWindows& w, const std::string& device);
  static bool IgnoresCancel(EmulatedWindows& w, const std::string& device);
  // Returns shared ownership, so the file stays usable while another thread closes it; null for an
  // unknown handle. FindUsb works the same way.
  static std::shared_ptr<File> FindFile(EmulatedWindows& w, HANDLE handle);
  static std::shared_ptr<Usb> FindUsb(EmulatedWindows& w, void* usb);
  // Stops the device's data notifications before it ends the pending transfers with `error`.
  static void EndUsb(Usb& usb, DWORD error);
  // With `one_pipe` false, `pipe` is ignored and the handle's pending transfers all end.
  static void EndPending(Usb& usb, bool one_pipe, uint8_t pipe, DWORD error);
  static void CompleteReads(Usb& usb);
  // A request that stays in flight: its record marked pending, its event
  // reset, a number of its own.
  static Pending BeginPending(EmulatedWindows& w, OVERLAPPED* overlapped);
  // Searches the alternate setting now selected, so the caller holds usb.mutex, which guards it.
  // False leaves `endpoint` untouched.
  static bool FindPipe(Usb& usb, uint8_t pipe_id, sim::EndpointInfo* endpoint);
};

}  // namespace platform::win::emulated
