// platform/win/system_calls.h served by the current EmulatedWindows.
#include "platform/win/emulated/emulated_calls.h"
#include "platform/win/system_calls.h"

namespace platform::win::sys {

using Calls = emulated::EmulatedWindows::Calls;

// The window argument is dropped: class, enumerator and flags alone decide what the set holds.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const wchar_t* enumerator, HWND,
                              DWORD flags) {
  return Calls::GetClassDevs(class_guid, enumerator, flags);
}
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
  return Calls::EnumDeviceInfo(set, index, device);
}
// The device argument is dropped, so the index runs over the whole set.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA*, const GUID* class_guid,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* interface_data) {
  return Calls::EnumInterfaces(set, class_guid, index, interface_data);
}
// Serves both halves of the usual size probe: a null `detail` with size 0 fills `required` and
// fails with ERROR_INSUFFICIENT_BUFFER, then a buffer of that size receives the path.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                      DWORD detail_size, DWORD* required,
                                      SP_DEVINFO_DATA* device) {
  return Calls::InterfaceDetail(set, interface_data, detail, detail_size, required, device);
}
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return Calls::DestroySet(set); }
// Class and window are dropped: the set starts empty and takes its class from the interface opened
// into it.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) { return Calls::CreateSet(); }
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, const wchar_t* path, DWORD,
                                 SP_DEVICE_INTERFACE_DATA* interface_data) {
  return Calls::OpenInterface(set, path, interface_data);
}
// `id_size` and `required` count characters here, terminating null included.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, wchar_t* id,
                                 DWORD id_size, DWORD* required) {
  return Calls::InstanceId(set, device, id, id_size, required);
}
// `buffer_size` and `required` count bytes, unlike the instance ID's sizes.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                       DWORD property, DWORD* type, BYTE* buffer,
                                       DWORD buffer_size, DWORD* required) {
  return Calls::RegistryProperty(set, device, property, type, buffer, buffer_size, required);
}

// Only the path and the flags go on; access, sharing, security and disposition have no influence
// on the open. Failure is INVALID_HANDLE_VALUE rather than null, so callers compare against that.
HANDLE CreateFileW(const wchar_t* path, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD,
                   DWORD flags, HANDLE) {
  return Calls::CreateFile(path, flags);
}
// Within this namespace the name hides the Win32 function. Code that closes a real kernel object,
// such as the event of OverlappedIo, writes ::CloseHandle instead.
BOOL CloseHandle(HANDLE file) { return Calls::CloseHandle(file); }
BOOL DeviceIoControl(HANDLE file, DWORD code, void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
  return Calls::DeviceIoControl(file, code, in, in_size, out, out_size, returned, overlapped);
}
// The file handle is not needed, since count and status are kept in the record itself.
BOOL GetOverlappedResult(HANDLE, OVERLAPPED* overlapped, DWORD* moved, BOOL wait) {
  return Calls::OverlappedResult(overlapped, moved, wait);
}
// TRUE means the request was found, not that it has ended: for a device set to ignore cancels it
// stays pending, so the caller still has to wait on the event.
BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) { return Calls::CancelIo(file, overlapped); }

BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* usb) {
  return Calls::Initialize(file, usb);
}
// Ends the handle's transfers but leaves the file open, to be closed on its own.
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE usb) { return Calls::Free(usb); }
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE usb, UCHAR type, UCHAR index,
                          USHORT language_id, UCHAR* buffer, ULONG length, ULONG* moved) {
  return Calls::GetDescriptor(usb, type, index, language_id, buffer, length, moved);
}
BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup,
                            UCHAR* buffer, ULONG length, ULONG* moved,
                            OVERLAPPED* overlapped) {
  return Calls::Control(usb, setup, buffer, length, moved, overlapped);
}
BOOL WinUsb_SetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE usb, UCHAR setting) {
  return Calls::SetSetting(usb, setting);
}
BOOL WinUsb_GetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE usb, UCHAR* setting) {
  return Calls::GetSetting(usb, setting);
}
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR setting,
                                   USB_INTERFACE_DESCRIPTOR* descriptor) {
  return Calls::QuerySettings(usb, setting, descriptor);
}
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR setting, UCHAR pipe_index,
                      WINUSB_PIPE_INFORMATION* pipe) {
  return Calls::QueryPipe(usb, setting, pipe_index, pipe);
}
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, ULONG policy,
                          ULONG size, void* value) {
  return Calls::SetPolicy(usb, pipe_id, policy, size, value);
}
// Reads and writes share one target; the last argument, true for a read, is checked against the
// pipe's direction.
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, UCHAR* buffer, ULONG length,
                     ULONG* moved, OVERLAPPED* overlapped) {
  return Calls::Transfer(usb, pipe_id, buffer, length, moved, overlapped, true);
}
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, UCHAR* buffer, ULONG length,
                      ULONG* moved, OVERLAPPED* overlapped) {
  return Calls::Transfer(usb, pipe_id, buffer, length, moved, overlapped, false);
}
// Ends the transfers of a single pipe, where CancelIoEx ends a single request.
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id) {
  return Calls::Abort(usb, pipe_id);
}
// Reset and flush share a target that checks handle, device and pipe and changes no state.
BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id) {
  return Calls::ResetOrFlush(usb, pipe_id);
}
BOOL WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id) {
  return Calls::ResetOrFlush(usb, pipe_id);
}
// Same target as GetOverlappedResult: WinUSB transfers and file requests complete their records in
// the same way.
BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE, OVERLAPPED* overlapped, DWORD* moved,
                                BOOL wait) {
  return Calls::OverlappedResult(overlapped, moved, wait);
}

// The recipient has to be a window; flags that ask for a service handle are refused with
// ERROR_INVALID_PARAMETER.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags) {
  return Calls::Register(recipient, filter, flags);
}
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
  return Calls::Unregister(notification);
}

// On virtual time the owner thread's wait advances the bus's clock instead of sleeping, so a long
// limit costs no real delay.
DWORD WaitForIo(HANDLE event, DWORD timeout_ms) { return Calls::WaitForIo(event, timeout_ms); }

}  // namespace platform::win::sys
