// The system's own functions behind platform/win/system_calls.h: each call
// is the system's, one direct call.
#include "platform/win/system_calls.h"

namespace platform::win::sys {

// The leading :: matters in every wrapper here: without it, lookup would find the wrapper of the
// same name. Nothing runs after the system's call, so GetLastError() still describes it when the
// caller looks.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const wchar_t* enumerator,
                              HWND parent, DWORD flags) {
  return ::SetupDiGetClassDevsW(class_guid, enumerator, parent, flags);
}
// Callers count `index` up from 0 until this returns FALSE.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
  return ::SetupDiEnumDeviceInfo(set, index, device);
}
// A null `device` enumerates the interfaces of the whole set, as ListInterfaces does.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device,
                                 const GUID* class_guid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* interface_data) {
  return ::SetupDiEnumDeviceInterfaces(set, device, class_guid, index, interface_data);
}
// Used in two steps: once without `detail` to learn the size, then with a buffer of that size
// whose cbSize is set.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set,
                                      SP_DEVICE_INTERFACE_DATA* interface_data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                      DWORD detail_size, DWORD* required,
                                      SP_DEVINFO_DATA* device) {
  return ::SetupDiGetDeviceInterfaceDetailW(set, interface_data, detail, detail_size,
                                            required, device);
}
// Ends the use of every device and interface record taken from the set, so it comes after the last
// call that needs one.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  return ::SetupDiDestroyDeviceInfoList(set);
}
// Gives an empty set, which SetupDiOpenDeviceInterfaceW then fills from a path. Failure is
// INVALID_HANDLE_VALUE, not null.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent) {
  return ::SetupDiCreateDeviceInfoList(class_guid, parent);
}
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, const wchar_t* path, DWORD flags,
                                 SP_DEVICE_INTERFACE_DATA* interface_data) {
  return ::SetupDiOpenDeviceInterfaceW(set, path, flags, interface_data);
}
// `id_size` counts characters, whereas the registry property call below counts bytes.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, wchar_t* id,
                                 DWORD id_size, DWORD* required) {
  return ::SetupDiGetDeviceInstanceIdW(set, device, id, id_size, required);
}
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                       DWORD property, DWORD* type, BYTE* buffer,
                                       DWORD buffer_size, DWORD* required) {
  return ::SetupDiGetDeviceRegistryPropertyW(set, device, property, type, buffer,
                                             buffer_size, required);
}

// Failure is INVALID_HANDLE_VALUE, not null, so a null test does not detect it.
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share,
                   SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                   HANDLE template_file) {
  return ::CreateFileW(path, access, share, security, disposition, flags, template_file);
}
BOOL CloseHandle(HANDLE file) { return ::CloseHandle(file); }
// With an `overlapped` record, FALSE with ERROR_IO_PENDING means the request has started; the
// record and both buffers must then stay valid until it ends.
BOOL DeviceIoControl(HANDLE file, DWORD code, void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
  return ::DeviceIoControl(file, code, in, in_size, out, out_size, returned, overlapped);
}
// With `wait` TRUE this blocks without serving the thread's windows, which WaitForIo does.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* moved, BOOL wait) {
  return ::GetOverlappedResult(file, overlapped, moved, wait);
}
// Only asks for the cancellation. The I/O may still be running on return, so its record and buffer
// must be kept until its event is signalled.
BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) {
  return ::CancelIoEx(file, overlapped);
}

// WinUSB needs `file` to have been opened for overlapped I/O.
BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* usb) {
  return ::WinUsb_Initialize(file, usb);
}
// Must come before the file beneath it is closed; WinFileHandle's release hook exists to keep that
// order.
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE usb) { return ::WinUsb_Free(usb); }
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE usb, UCHAR type, UCHAR index,
                          USHORT language_id, UCHAR* buffer, ULONG length,
                          ULONG* moved) {
  return ::WinUsb_GetDescriptor(usb, type, index, language_id, buffer, length, moved);
}
// The setup packet is passed by value, so only `buffer` and `overlapped` have to outlive a pending
// transfer.
BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup,
                            UCHAR* buffer, ULONG length, ULONG* moved,
                            OVERLAPPED* overlapped) {
  return ::WinUsb_ControlTransfer(usb, setup, buffer, length, moved, overlapped);
}
BOOL WinUsb_SetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE usb, UCHAR setting) {
  return ::WinUsb_SetCurrentAlternateSetting(usb, setting);
}
BOOL WinUsb_GetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE usb, UCHAR* setting) {
  return ::WinUsb_GetCurrentAlternateSetting(usb, setting);
}
// Reads the description of `setting` without selecting it.
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR setting,
                                   USB_INTERFACE_DESCRIPTOR* descriptor) {
  return ::WinUsb_QueryInterfaceSettings(usb, setting, descriptor);
}
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR setting, UCHAR pipe_index,
                      WINUSB_PIPE_INFORMATION* pipe) {
  return ::WinUsb_QueryPipe(usb, setting, pipe_index, pipe);
}
// `size` has to match the type that `policy` expects behind `value`, as the pointer itself carries
// no type.
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, ULONG policy,
                          ULONG size, void* value) {
  return ::WinUsb_SetPipePolicy(usb, pipe_id, policy, size, value);
}
// When pending, the system writes `buffer` after this returns, so it must not be freed or reused
// before the transfer ends.
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, UCHAR* buffer,
                     ULONG length, ULONG* moved, OVERLAPPED* overlapped) {
  return ::WinUsb_ReadPipe(usb, pipe_id, buffer, length, moved, overlapped);
}
// The system may still be reading `buffer` after this returns, so its contents must stay unchanged
// until the transfer ends.
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, UCHAR* buffer,
                      ULONG length, ULONG* moved, OVERLAPPED* overlapped) {
  return ::WinUsb_WritePipe(usb, pipe_id, buffer, length, moved, overlapped);
}
// Cancels the transfers pending on one pipe; those of the other pipes go on.
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id) {
  return ::WinUsb_AbortPipe(usb, pipe_id);
}
// Clears a stall on the pipe, after which transfers on it can work again.
BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id) {
  return ::WinUsb_ResetPipe(usb, pipe_id);
}
// Discards data WinUSB has already read but not yet handed out, so a later read does not return
// it.
BOOL WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id) {
  return ::WinUsb_FlushPipe(usb, pipe_id);
}
BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE usb, OVERLAPPED* overlapped,
                                DWORD* moved, BOOL wait) {
  return ::WinUsb_GetOverlappedResult(usb, overlapped, moved, wait);
}

// The returned handle is what UnregisterDeviceNotification takes, so it has to be kept; null means
// failure.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags) {
  return ::RegisterDeviceNotificationW(recipient, filter, flags);
}
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
  return ::UnregisterDeviceNotification(notification);
}

// Each pass waits for what is left of the time, so serving messages does not extend the deadline.
// A failure returns at once, with GetLastError() still that of the wait.
DWORD WaitForIo(HANDLE event, DWORD timeout_ms) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms. Clamping `remaining` to 0 keeps a late pass from wrapping to a huge wait.
    const DWORD elapsed = ::GetTickCount() - start;
    const DWORD remaining = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
    // Wakes for the event, for messages sent to the thread's windows and
    // for repaints; input and posted messages wait for the program's loop.
    const DWORD woken = ::MsgWaitForMultipleObjectsEx(1, &event, remaining,
                                                      QS_SENDMESSAGE | QS_PAINT, 0);
    // With one handle, WAIT_OBJECT_0 is the event and WAIT_OBJECT_0 + 1 means messages are
    // waiting.
    if (woken != WAIT_OBJECT_0 + 1) return woken;  // the event, time-out, failure
    MSG message;
    // Peeking delivers what other threads sent; then the repaints.
    ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    // WM_PAINT stays pending until its window validates the area, so this loop ends only if the
    // dispatched window procedures do that.
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT)) {
      if (message.message == WM_PAINT) ::DispatchMessageW(&message);
    }
    // Without this, a steady stream of messages could keep the loop going past the deadline.
    if (remaining == 0) return WAIT_TIMEOUT;
  }
}

}  // namespace platform::win::sys
