// Basic types shared by the system code and every platform backend.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// The system's two string types: UTF-16 for the window and interface paths,
// narrow text in the system code page (UTF-8 here) for device texts.
using UnicodeString = std::u16string;
using AnsiString = std::string;

namespace platform {

// A 16-byte class GUID in the standard layout. Compared byte for byte.
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  friend bool operator==(const Guid& a, const Guid& b) {
    return std::memcmp(&a, &b, sizeof(Guid)) == 0;
  }
};
static_assert(sizeof(Guid) == 16, "GUID must be 16 bytes");

// Canonical upper-case text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidToString(const Guid& g);
// Parses the form above (braces optional, any case). False on malformed text.
bool GuidFromString(const std::string& text, Guid* out);

// Window message of the device-change notification and its event codes.
constexpr uint32_t WM_DEVICECHANGE = 0x0219;
constexpr uintptr_t DBT_DEVICEARRIVAL = 0x8000;
constexpr uintptr_t DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr uint32_t DBT_DEVTYP_HANDLE = 6;

// Broadcast record delivered with a device-change message. For
// `devicetype` == DBT_DEVTYP_DEVICEINTERFACE, `classguid` and `name` (the
// interface path as the platform reports it, any case) are meaningful.
struct DevBroadcast {
  uint32_t devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  Guid classguid{};
  UnicodeString name;
};

// A window message. `LParam` is the broadcast record of a device-change
// message, or null when the message carries none.
struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  const DevBroadcast* LParam = nullptr;
  intptr_t Result = 0;
};

// Anything that receives window messages (the main window).
class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  virtual void Dispatch(TMessage& message) = 0;
};

}  // namespace platform
