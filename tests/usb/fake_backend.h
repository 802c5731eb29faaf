// A recording fake of the platform: every call the USB layer makes is
// appended to `calls` as one line, so tests can assert the exact pattern of
// platform calls (retries, no call after a close, no call for a bad path).
//
//   calls lines:  "open <path>"  "ioctl 0x222004"  "close"
//                 "list <guid>"  "register <guid>"  "unregister <n>"
//                 "sleep <ms>"
//
// Legacy driver answers come from `responder` (default: success, 0 bytes).
// The fake clock is installed with the backend; Sleep advances its tick.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/message_box.h"

namespace usbtest {

struct IoctlCall {
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t out_length;
};

// Answers one DeviceIoControl: fill `out`, set `*returned`, return false
// (with platform::SetLastError) to fail.
using Responder = std::function<bool(uint32_t code, const void* in, uint32_t in_length, void* out,
                                     uint32_t out_length, uint32_t* returned)>;

class FakeClock : public platform::Clock {
 public:
  uint32_t GetTickCount() override { return tick; }
  void Sleep(uint32_t ms) override;

  uint32_t tick = 1000;
  uint64_t slept_ms = 0;
  std::vector<std::string>* calls = nullptr;
};

struct ShownBox {
  std::u16string text;
  std::u16string caption;
  uint32_t style;
};

class FakeBackend : public platform::Backend,
                    platform::DeviceListing,
                    platform::DeviceNotifications,
                    platform::LegacyDriver {
 public:
  FakeBackend();  // installs itself, the clock and a message-box recorder
  ~FakeBackend() override;

  platform::DeviceListing& Listing() override { return *this; }
  platform::DeviceNotifications& Notifications() override { return *this; }
  platform::LegacyDriver& Legacy() override { return *this; }
  platform::GenericUsb& Usb() override { return generic_; }
  platform::Clock* Clock() override { return &clock; }

  bool ListInterfaces(const platform::Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
  platform::NotificationHandle Register(platform::MessageTarget* target,
                                        const platform::Guid& interface_class) override;
  bool Unregister(platform::NotificationHandle handle) override;
  // Opens the paths listed in `present` (exact match).
  std::unique_ptr<platform::LegacyDriverFile> Open(const UnicodeString& path) override;

  // The ioctl lines of `calls` only.
  std::vector<std::string> IoctlLines() const;
  // Number of lines of `calls` that start with `prefix`.
  int Count(const std::string& prefix) const;

  std::vector<std::string> calls;
  std::vector<IoctlCall> ioctls;
  std::set<UnicodeString> present;
  Responder responder;
  bool close_succeeds = true;
  std::map<std::string, std::vector<UnicodeString>> listed;  // guid text -> paths
  std::set<std::string> unlistable;                          // guid texts
  int fail_registration_at = -1;  // 0-based registration call that fails
  int registrations = 0;
  FakeClock clock;
  std::vector<ShownBox> boxes;

 private:
  class File;
  // The generic driver: nothing opens.
  class NoGenericUsb : public platform::GenericUsb {
   public:
    std::unique_ptr<platform::UsbDeviceFile> Open(const UnicodeString& path) override;
  };
  NoGenericUsb generic_;
};

std::string Hex(uint32_t value);

}  // namespace usbtest
