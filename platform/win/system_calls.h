// The Windows system calls the backend makes to reach devices: the
// device-setup listing, the device files (CreateFileW, DeviceIoControl,
// CancelIoEx, CloseHandle), the generic driver (WinUsb_*), the device
// notification registration and the wait for an I/O to end.
//
// Every call of platform/win that reaches a device goes through here and
// nowhere else. The signatures are the system's. A program links exactly one
// definition of this set:
//   kvplatform_win_system    the system's own functions, one direct call each
//                            (system_calls_system.cpp): every program for
//                            real devices;
//   kvplatform_win_emulated  the same calls served by the simulated device
//                            family on the simulated bus and its clock
//                            (platform/win/emulated/): kvr7-sim.exe
//                            --native-backend and the backend's tests, so the
//                            backend's own code runs where Wine's generic
//                            driver is only a stub.
// Events, thread-pool waits and windows stay the system's own objects in
// both: what the emulation completes, it completes on real events, and the
// notifications it sends are real WM_DEVICECHANGE messages.
//
// Include after the platform headers (see windows_api.h).
#pragma once

#include "platform/win/windows_api.h"

namespace platform::win::sys {

// SetupAPI: the interfaces of one class.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const wchar_t* enumerator,
                              HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device,
                                 const GUID* class_guid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* interface_data);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set,
                                      SP_DEVICE_INTERFACE_DATA* interface_data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                      DWORD detail_size, DWORD* required,
                                      SP_DEVINFO_DATA* device);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// SetupAPI: the devices of a set made with an enumerator ("USB") and
// DIGCF_ALLCLASSES, whatever driver (if any) serves them.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
// SetupAPI: what the system records of the device behind one interface path.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent);
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, const wchar_t* path, DWORD flags,
                                 SP_DEVICE_INTERFACE_DATA* interface_data);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, wchar_t* id,
                                 DWORD id_size, DWORD* required);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                       DWORD property, DWORD* type, BYTE* buffer,
                                       DWORD buffer_size, DWORD* required);

// Device files.
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share,
                   SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
BOOL CloseHandle(HANDLE file);
BOOL DeviceIoControl(HANDLE file, DWORD code, void* in, DWORD in_size,
                     void* out, DWORD out_size, DWORD* returned,
                     OVERLAPPED* overlapped);
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* moved,
                         BOOL wait);
BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped);

// The generic driver.
BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* usb);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE usb);
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE usb, UCHAR type, UCHAR index,
                          USHORT language_id, UCHAR* buffer, ULONG length,
                          ULONG* moved);
BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup,
                            UCHAR* buffer, ULONG length, ULONG* moved,
                            OVERLAPPED* overlapped);
BOOL WinUsb_SetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE usb, UCHAR setting);
BOOL WinUsb_GetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE usb, UCHAR* setting);
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR setting,
                                   USB_INTERFACE_DESCRIPTOR* descriptor);
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR setting, UCHAR pipe_index,
                      WINUSB_PIPE_INFORMATION* pipe);
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, ULONG policy,
                          ULONG size, void* value);
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, UCHAR* buffer,
                     ULONG length, ULONG* moved, OVERLAPPED* overlapped);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id, UCHAR* buffer,
                      ULONG length, ULONG* moved, OVERLAPPED* overlapped);
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id);
BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id);
BOOL WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe_id);
BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE usb, OVERLAPPED* overlapped,
                                DWORD* moved, BOOL wait);

// Device notifications to a window (interface classes and open handles).
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

// Waits up to `timeout_ms` for the event of an I/O in flight: WAIT_OBJECT_0,
// WAIT_TIMEOUT or WAIT_FAILED (GetLastError() says why). On the system, a
// wait on the UI thread keeps the thread's windows answering meanwhile: it
// delivers messages sent to them and repaints, but dispatches no input and
// no posted message (so nothing of the system's own runs inside a device
// call); Windows then never takes the window for hung during a long
// transfer. The emulation waits on the simulated clock.
DWORD WaitForIo(HANDLE event, DWORD timeout_ms);

}  // namespace platform::win::sys
