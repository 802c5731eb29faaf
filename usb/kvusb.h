// KVUSB: one opened device interface of the device family. Owns its driver
// connection (legacy driver file, or a KVWinUSB object under the generic
// driver), caches what was learned at open (product, release, driver
// version, firmware identity), carries the hot-plug flags the notification
// handler sets, and offers the driver command set as small methods.
//
// Class-level state: the device registry (interface path -> live object, not
// owning), the device-change callbacks and the notification handles.
//
// Everything runs on the thread that owns the object (the UI thread); no
// locks. Results are 0 or a negative code of usb/kv_results.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/device_notifications.h"
#include "platform/legacy_driver.h"
#include "platform/types.h"
#include "usb/bound_method.h"
#include "usb/debug_logger.h"
#include "usb/kv_driver_interface.h"
#include "usb/kv_export.h"
#include "usb/kv_results.h"

class KVWinUSB;
class KVUSB;

// Device-change callbacks.
using DeviceArrivedCallback = BoundMethod<const UnicodeString& /*path*/, int /*isWinUsb*/>;
using DeviceRemovedCallback = BoundMethod<const UnicodeString& /*path*/>;
using DeviceObjectCallback = BoundMethod<KVUSB* /*device*/>;

class KVUSB_API KVUSB : public DebugLogger {
 public:
  // Interface paths shorter than this are refused by DoOpenDriver.
  static constexpr size_t kMinPathLength = 8;
  // Pause after every driver open and close, in milliseconds.
  static constexpr uint32_t kDriverSettleMs = 10;
  // Immediate attempts of one legacy driver command.
  static constexpr int kLegacyCommandAttempts = 3;
  // Bit cleared from idProduct to form the product ID.
  static constexpr int32_t kProductIdFlagBit = 0x80;

  KVUSB();
  virtual ~KVUSB();
  KVUSB(const KVUSB&) = delete;
  KVUSB& operator=(const KVUSB&) = delete;

  // ---- open and close ----------------------------------------------------
  // Base open: driver, device descriptor, driver version, firmware identity,
  // then the registry. 0, -120 (driver), -132 (descriptor), -123 (identity).
  virtual int DoOpenDevice(const AnsiString& path);
  // Runs the (virtual) DoOpenDevice again on device_path.
  int ReOpenDevice();
  // 0; -100 for a path shorter than 8 characters (nothing changes); -106
  // when the legacy driver cannot be opened. Closes an open driver first.
  int DoOpenDriver(const UnicodeString& path);
  // 0; -200 when nothing is open; -106 when closing the legacy file failed.
  int DoCloseDriver();
  bool IsDriverOpen() const;

  // ---- transport ---------------------------------------------------------
  // One driver command. `returned` must not be null. With a failure text a
  // failing command reports the last error and closes the driver (-106;
  // later commands -200); without one the driver stays open.
  int SendUSBCommand(uint32_t code, const void* in, uint32_t in_length, void* out,
                     uint32_t out_length, uint32_t* returned, const char* failure_text);

  // ---- commands ----------------------------------------------------------
  int USBReset();
  int USBPowerCycle();
  int USBSuspend();
  int USBResume();
  int DoVersionRequest(_DRIVER_VERSION* version);
  int SetTimeout(long timeout);  // sent as a signed 32-bit value
  int GetCurrentFrameNumber(uint32_t& frame);
  int GetDeviceDescriptor(_USB_DEVICE_DESCRIPTOR* descriptor);
  int GetConfigurationDescriptor(_USB_CONFIGURATION_DESCRIPTOR* descriptor, uint32_t length);
  int ReadVendorID(int32_t* vendor_id);
  int ReadProductID(int32_t* product_id_out);
  int ReadProductID(int32_t* product_id_out, int32_t* release_out);
  int SetUsbInterface(uint8_t interface_number, uint8_t alternate_setting);
  int DoVendorRequest(_VENDOR_OR_CLASS_REQUEST_CONTROL* request, uint8_t* data,
                      uint32_t length, uint32_t* transferred);
  int DoBulkRead(int32_t pipe, uint8_t* data, uint32_t length, uint32_t* transferred);
  // -200 when not open and -100 for a null buffer, both before anything is sent.
  int DoBulkWrite(int32_t pipe, const uint8_t* data, uint32_t length, uint32_t* transferred);

  // ---- vendor requests ---------------------------------------------------
  // The buffer forms: `returned` (may be null) receives the bytes moved on
  // success. The In form needs all six arguments so that it is never taken
  // for the counted form below.
  int InVendorRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t* buffer,
                      uint32_t length, uint32_t* returned);
  int OutVendorRequest(uint8_t request, uint16_t value, uint16_t index, const uint8_t* buffer,
                       uint32_t length, uint32_t* returned = nullptr);
  // No data stage.
  int InVendorRequest(uint8_t request, uint16_t value, uint16_t index);
  int OutVendorRequest(uint8_t request, uint16_t value, uint16_t index);
  // Counted form: asks the device for 64 bytes, lowers `length` to the bytes
  // received when fewer, copies that many to `destination` (may be null).
  // After a failure `length` is 0 and nothing is copied.
  int InVendorRequest(uint8_t request, uint16_t value, uint16_t index, uint8_t* destination,
                      uint32_t& length);

  // ---- firmware identity -------------------------------------------------
  // Refreshes fw_build/fw_major/fw_minor, then fw_date, then fw_info; stops
  // at the first failing request (what was read before stays updated). An
  // identity reply shorter than its 6 bytes fails like a failed request
  // (-106, driver closed), the cache untouched.
  int GetVersionFirmware();
  // Reads build, major, minor and board revision (each pointer may be null);
  // does not touch the cache. A reply shorter than 7 bytes fails like a
  // failed request (-106, driver closed) and writes nothing.
  int GetFWVersionNumbers(uint8_t* major, uint8_t* minor, uint32_t* build,
                          uint8_t* board_revision);
  // `text` must hold 64 bytes; zero-terminated on success.
  int GetFWVersionString(char* text);
  // `text` must hold 32 bytes; zero-terminated on success.
  int GetFWVersionDate(char* text);
  // Cached version >= major.minor.build; no device traffic.
  bool FW_IsAtLeast(uint8_t major, uint8_t minor, uint32_t build) const;
  int GetCurrentFrameNumberDev(uint32_t& frame);
  AnsiString GetFWVersion() const;
  AnsiString GetFWDate() const;
  AnsiString GetFWInfo() const;
  AnsiString GetDriverVersion() const;
  AnsiString GetDriverDate() const;

  // ---- discovery ---------------------------------------------------------
  // Appends the lower-case paths of the present interfaces of one class.
  // 0 (also when none), -200 when the class cannot be listed.
  static int FindDevices(std::vector<UnicodeString>* list, const platform::Guid* interfaceClass);
  // Every registered class in turn (legacy always; WinUSB and alternative
  // legacy only when registered and the searches before succeeded).
  // `driverKinds` is cleared, then gets one kind per line of `list`.
  static int FindDevices(std::vector<UnicodeString>* list, std::vector<int>& driverKinds);
  // The legacy class's interfaces into `legacy`, then, once that succeeded,
  // the generic class's into `winusb`, from one reading of the devices.
  // 0, or the first failure's code.
  static int FindLegacyAndWinUsb(std::vector<UnicodeString>* legacy,
                                 std::vector<UnicodeString>* winusb);

  // ---- product identification -------------------------------------------
  // Opens a short-lived object on `path` (legacy driver) and reads the
  // product ID. productId -1 when the open failed, 0 when the read failed.
  static int DetermineProductID(const AnsiString& path, int& productId);
  static int DetermineProductID(const AnsiString& path, int& productId, int& release,
                                unsigned int driverKind);

  // ---- registry and hot-plug --------------------------------------------
  // Registers legacy, WinUSB and (selector below 3) alternative legacy
  // classes; 0 or -106 at the first failure (earlier handles stay).
  static int RegisterDeviceNotificationW(platform::MessageTarget* form);
  static int RegisterDeviceNotificationW(platform::MessageTarget* form, int classSelector);
  static platform::NotificationHandle RegisterDeviceNotificationW(
      platform::MessageTarget* form, const platform::Guid* interfaceClass);
  static void UnregisterDeviceNotification();
  // The window's WM_DEVICECHANGE handler.
  static void OnDeviceChange(platform::TMessage& message);
  static void SetManageDeviceMap(bool manage);
  static bool GetManageDeviceMap();
  static void SetDeviceChangeCallbacks(DeviceArrivedCallback arrived, DeviceRemovedCallback removed);
  static void SetDeviceChangeCallbacks(DeviceObjectCallback arrivedObject,
                                       DeviceObjectCallback removedObject);
  static void SetDeviceChangeCallbacks(DeviceArrivedCallback arrived,
                                       DeviceObjectCallback removedObject);
  static void ClearDeviceChangeCallbacks();
  // Marks the object as expecting its device to leave and come back.
  void prepare_for_reconnection();

  // ---- class-level state ------------------------------------------------
  static constexpr int kNotificationClassCount = 3;
  static platform::NotificationHandle NotificationHandle[kNotificationClassCount];
  static bool ManageDeviceMap;
  static std::map<UnicodeString, KVUSB*> device_map;
  static DeviceArrivedCallback device_arrived_callback;
  static DeviceRemovedCallback device_removed_callback;
  static DeviceObjectCallback device_arrived_object_callback;
  static DeviceObjectCallback device_removed_object_callback;
  static bool StaticDLLVarsStillPresent;

  // ---- fields ------------------------------------------------------------
  bool reconnection_pending = false;
  bool removal_seen = false;
  bool arrival_seen = false;
  std::unique_ptr<platform::LegacyDriverFile> driver_handle;  // null = closed
  UnicodeString device_path;
  KVWinUSB* winusb = nullptr;  // owned; the WinUSB connection while open
  int32_t use_winusb = 0;      // 1 = generic WinUSB driver, else legacy
  int32_t driver_major = 0;
  int32_t driver_minor = 0;
  int32_t driver_build = 0;
  AnsiString driver_date;
  AnsiString driver_name;
  uint8_t fw_major = 0;
  uint8_t fw_minor = 0;
  uint32_t fw_build = 0;
  AnsiString fw_info;
  AnsiString fw_date;
  int32_t transfer_mode = 0;
  int32_t product_id = 0;
  int32_t device_release = 0;

 protected:
  // Registry hooks: enter this object under device_path / remove the entry
  // under device_path. Both do nothing while the registry is off.
  void EnterDeviceMap();
  void RemoveFromDeviceMap();

 private:
  // The body both public forms of DetermineProductID share.
  static int DetermineProductID(const AnsiString& path, int& productId, int* release,
                                int32_t driver_kind);
  // The identity request (0xDF value 1) for `record_length` bytes into
  // `reply`; fewer back close the driver and give -106.
  int ReadIdentity(uint8_t* reply, uint32_t record_length);
  int SendLegacyCommand(uint32_t code, const void* in, uint32_t in_length, void* out,
                        uint32_t out_length, uint32_t* returned);
  int SendCommandFailed(const char* failure_text);
  int SendPipeCommand(uint32_t code, int32_t pipe, void* data, uint32_t length,
                      uint32_t* transferred, const char* failure_text);
  void ReadDriverVersion();
  // Erases the entry under device_path if it is this object's.
  void RemoveOwnEntry();
};
