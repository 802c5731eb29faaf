/*
 * Drives KVUSB's device-change handling with messages built from a fuzzer's byte tape, on a
 * backend of stubs where opening succeeds and I/O fails. Run creates and opens a few device
 * objects, then loops over operations from the tape: deliver a message directly or through the
 * queue, mark a device for reconnection, or check a class text. Callbacks land in Receiver, which
 * checks their arguments and may destroy objects in the middle of a delivery. Objects owns the
 * devices and is the reference for which are alive; the static registry in KVUSB is compared with
 * it after each operation.
 */
#include "fuzz/device_change_harness.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/backend.h"
#include "platform/last_error.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/sim/sim_clock.h"
#include "platform/strings.h"
#include "update/kvr7_fw_update_device.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

namespace kvfuzz::device_change {

namespace {

// Bits of the flag byte read for each device. The set below belongs to Receiver's own byte, so the
// value 4 in both does not clash.
constexpr uint8_t kNameUtf16 = 1, kUpdateDevice = 2, kMarked = 4;
// These start at 4 because Install takes the two low bits of the same byte as the callback choice.
constexpr uint8_t kDeleteOnRemoval = 4, kDeleteOnArrival = 8, kDeleteOnRemovedPath = 16;
// Counted in bytes: 256 of them make 128 characters when Utf16 pairs them up.
constexpr std::size_t kMaxName = 256;

// Every driver opens (so objects enter the registry); every command fails.
class OpenDriver : public platform::Backend,
                   platform::DeviceListing,
                   platform::DeviceNotifications,
                   platform::LegacyDriver {
 public:
  platform::DeviceListing& Listing() override { return *this; }
  platform::DeviceNotifications& Notifications() override { return *this; }
  platform::LegacyDriver& Legacy() override { return *this; }
  platform::GenericUsb& Usb() override { return generic_; }
  // Virtual time: the pauses after each driver open and close cost nothing.
  platform::Clock* Clock() override { return &clock_; }

  bool ListInterfaces(const platform::Guid&, std::vector<UnicodeString>*) override { return true; }
  // No handle is given out and no message comes from here; Deliver makes them all.
  platform::NotificationHandle Register(platform::MessageTarget*, const platform::Guid&) override {
    return nullptr;
  }
  bool Unregister(platform::NotificationHandle) override { return false; }
  std::unique_ptr<platform::LegacyDriverFile> Open(const UnicodeString&) override {
    return std::make_unique<File>();
  }

 private:
  class File : public platform::LegacyDriverFile {
   public:
    bool DeviceIoControl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override {
      // The error is set before returning false, so a caller that asks for the last error finds
      // this one and not a leftover.
      platform::SetLastError(platform::ERROR_GEN_FAILURE);
      return false;
    }
    bool Close() override { return true; }
  };
  class NoGeneric : public platform::GenericUsb {
   public:
    std::unique_ptr<platform::UsbDeviceFile> Open(const UnicodeString&) override {
      platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
  };
  NoGeneric generic_;
  sim::SimClock clock_;
};

// The device objects of a run, in creation order; callbacks may destroy
// them, as the window destroys its device when it leaves.
class Objects {
 public:
  ~Objects() {
    for (KVUSB* device : live_) delete device;
  }
  void Add(KVUSB* device) { live_.push_back(device); }
  bool Live(const KVUSB* device) const {
    return std::find(live_.begin(), live_.end(), device) != live_.end();
  }
  // The device must be in the list, since erasing the end iterator is undefined; callers look it
  // up or check Live first. Later devices move down one place, so the same tape index can then
  // pick another object.
  void Destroy(KVUSB* device) {
    live_.erase(std::find(live_.begin(), live_.end(), device));
    delete device;
  }
  // Any index is valid while a device lives: 7 with three devices gives 7 % 3 = 1, the second
  // oldest.
  KVUSB* ByIndex(std::size_t index) const {
    return live_.empty() ? nullptr : live_[index % live_.size()];
  }
  // The path must already be lower-cased, as only the stored side is converted here. If several
  // devices share a path, the oldest wins.
  KVUSB* ByLowerPath(const UnicodeString& path) const {
    for (KVUSB* device : live_) {
      if (platform::LowerPath(device->device_path) == path) return device;
    }
    return nullptr;
  }
  // The registry holds live objects only.
  void CheckRegistry() const {
    for (const auto& entry : KVUSB::device_map) {
      KVFUZZ_CHECK(Live(entry.second), "the registry holds a destroyed object");
    }
  }

 private:
  std::vector<KVUSB*> live_;
};

class Receiver {
 public:
  Receiver(Objects& objects, uint8_t flags) : objects_(objects), flags_(flags) {}

  void Arrived(const UnicodeString& path, int is_winusb) {
    CheckPath(path);
    KVFUZZ_CHECK(is_winusb == 0 || is_winusb == 1, "a driver kind other than 0 or 1");
  }
  void Removed(const UnicodeString& path) {
    CheckPath(path);
    // Takes effect only in mode 1 of Install, the one mode that binds this callback.
    if (flags_ & kDeleteOnRemovedPath) {
      if (KVUSB* device = objects_.ByLowerPath(path)) objects_.Destroy(device);
    }
  }
  void ArrivedObject(KVUSB* device) {
    KVFUZZ_CHECK(objects_.Live(device), "an arrival callback got a destroyed object");
    if (flags_ & kDeleteOnArrival) objects_.Destroy(device);
  }
  void RemovedObject(KVUSB* device) {
    // Checked before Destroy, which relies on the device being listed.
    KVFUZZ_CHECK(objects_.Live(device), "a removal callback got a destroyed object");
    if (flags_ & kDeleteOnRemoval) objects_.Destroy(device);
  }

  void Install() {
    // The low bits pick path callbacks, object callbacks, a mix of both, or none. Flags 22 (16 + 4
    // + 2) give mode 2 with deletion on removal; the 16 has no effect there, because Removed is
    // not bound.
    switch (flags_ % 4) {
      case 1:
        KVUSB::SetDeviceChangeCallbacks(Bind(this, &Receiver::Arrived), Bind(this, &Receiver::Removed));
        break;
      case 2:
        KVUSB::SetDeviceChangeCallbacks(Bind(this, &Receiver::ArrivedObject),
                                        Bind(this, &Receiver::RemovedObject));
        break;
      case 3:
        KVUSB::SetDeviceChangeCallbacks(Bind(this, &Receiver::Arrived),
                                        Bind(this, &Receiver::RemovedObject));
        break;
      default:
        break;
    }
  }

 private:
  static void CheckPath(const UnicodeString& path) {
    KVFUZZ_CHECK(platform::LowerPath(path) == path, "a callback got a path not lower-cased");
    KVFUZZ_CHECK(path.find(u'\0') == UnicodeString::npos, "a callback got a path with a zero");
  }

  Objects& objects_;
  uint8_t flags_;
};

class Window : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
  }
};

UnicodeString Utf16(const std::vector<uint8_t>& bytes) {
  UnicodeString text;
  // Little-endian pairs; an odd last byte is dropped, so 41 00 42 gives "A". Zeros and lone
  // surrogates pass through unchanged.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return text;
}

// Paths and texts convert the same way however often they pass.
void CheckConversions(const UnicodeString& name) {
  const UnicodeString lower = platform::LowerPath(name);
  KVFUZZ_CHECK(platform::LowerPath(lower) == lower, "lower-casing a path twice changed it");
  KVFUZZ_CHECK(lower.size() == name.size(), "lower-casing changed a path's length");
  // Narrowing may lose characters, so the first pass is not compared with the name; only its
  // result has to stay stable.
  const UnicodeString once = platform::Widen(platform::Narrow(name));
  KVFUZZ_CHECK(platform::Widen(platform::Narrow(once)) == once, "a text changed on a second pass");
}

void CheckClassText(const std::string& text) {
  platform::Guid parsed{};
  if (!platform::GuidFromString(text, &parsed)) return;
  platform::Guid again{};
  // Compares the parsed values, not the texts, so the input's spelling need not match what
  // GuidToString writes.
  KVFUZZ_CHECK(platform::GuidFromString(platform::GuidToString(parsed), &again) && again == parsed,
               "a class GUID does not survive its text form");
}

// An even choice gives a raw name, an odd one starts from a live device's path so that messages
// can match it: 5 picks index 2. With no device left the name starts empty.
UnicodeString ReadName(Tape& tape, const Objects& objects) {
  const uint8_t choice = tape.U8();
  if ((choice & 1) == 0) return Utf16(tape.Run(kMaxName));
  const KVUSB* device = objects.ByIndex(choice >> 1);
  UnicodeString name = device != nullptr ? device->device_path : UnicodeString();
  const uint32_t upper = tape.U32();
  // Bit i of the mask raises letter i, so 5 changes the first and third. The limit of 32 keeps the
  // shift within the mask's width.
  for (std::size_t i = 0; i < name.size() && i < 32; ++i) {
    if ((upper >> i) & 1) {
      if (name[i] >= u'a' && name[i] <= u'z') name[i] = static_cast<char16_t>(name[i] - 32);
    }
  }
  const std::vector<uint8_t> tail = tape.Run(kMaxName);
  if (!tail.empty()) {
    // Text behind an embedded zero must not reach a callback; CheckPath fails if it does.
    name.push_back(u'\0');
    name += Utf16(tail);
  }
  return name;
}

platform::Guid ReadClass(Tape& tape) {
  switch (tape.U8() % 4) {
    case 0:
      return LegacyInterfaceClass;
    case 1:
      return WinUsbInterfaceClass;
    case 2:
      return AltLegacyInterfaceClass;
    default: {
      std::vector<uint8_t> bytes = tape.Run(sizeof(platform::Guid));
      // Zeros fill up a short run, so the copy below always has a whole Guid to read.
      bytes.resize(sizeof(platform::Guid), 0);
      platform::Guid guid{};
      std::memcpy(&guid, bytes.data(), sizeof guid);
      return guid;
    }
  }
}

void Deliver(Tape& tape, bool queued, const Objects& objects, Window& window) {
  platform::TMessage message;
  message.Msg = platform::WM_DEVICECHANGE;
  switch (tape.U8() % 4) {
    case 0:
      message.WParam = platform::DBT_DEVICEARRIVAL;
      break;
    case 1:
      message.WParam = platform::DBT_DEVICEREMOVECOMPLETE;
      break;
    case 2:
      message.WParam = platform::DBT_DEVICEQUERYREMOVE;
      break;
    default:
      message.WParam = tape.U32();
      break;
  }
  // Declared outside the block that fills it because LParam keeps its address; it has to live
  // until the message is delivered.
  platform::DevBroadcast record;
  const bool with_record = (tape.U8() & 1) != 0;
  if (with_record) {
    record.devicetype = (tape.U8() & 1) != 0 ? tape.U32() : platform::DBT_DEVTYP_DEVICEINTERFACE;
    record.classguid = ReadClass(tape);
    record.name = ReadName(tape, objects);
    CheckConversions(record.name);
    CheckClassText(platform::GuidToString(record.classguid));
    message.LParam = &record;
  }
  if (queued) {
    platform::MessageQueue::Instance().Post(&window, message);
    // Drained before returning, while the record on this stack frame still exists.
    platform::MessageQueue::Instance().DispatchPending();
    return;
  }
  KVUSB::OnDeviceChange(message);
  // Compares the value, not how it was chosen, since a type drawn from the tape can also equal the
  // interface type. WParam plays no part: a query-remove with such a record is expected to be
  // marked too.
  const bool interface_record =
      with_record && record.devicetype == platform::DBT_DEVTYP_DEVICEINTERFACE;
  KVFUZZ_CHECK((message.Result == 1) == interface_record,
               "a device-interface message not marked handled, or another one marked");
}

}  // namespace

void Run(Tape& tape) {
  OpenDriver backend;
  platform::Install(&backend);
  KVUSB::SetManageDeviceMap(true);
  Window window;
  {
    // The inner scope destroys the devices while the backend is still installed and the registry
    // still managed. The receiver is declared after the objects it refers to, so it goes first.
    Objects objects;
    Receiver receiver(objects, tape.U8());
    receiver.Install();

    const int count = tape.U8() % (kMaxDevices + 1);
    for (int i = 0; i < count; ++i) {
      const uint8_t flags = tape.U8();
      const std::vector<uint8_t> bytes = tape.Run(kMaxName);
      const UnicodeString name = (flags & kNameUtf16) != 0
                                     ? Utf16(bytes)
                                     : platform::Widen(std::string(bytes.begin(), bytes.end()));
      CheckConversions(name);
      KVUSB* device = (flags & kUpdateDevice) != 0 ? new KVR7FWUpdateDevice(kDriverKindLegacy)
                                                   : new KVUSB();
      // Listed before it opens, so that Objects already knows it when it enters the registry.
      objects.Add(device);
      device->DoOpenDriver(name);
      if (flags & kMarked) device->prepare_for_reconnection();
    }
    objects.CheckRegistry();

    for (int n = 0; n < kMaxOps; ++n) {
      const uint8_t op = tape.U8() % kOpCount;
      if (op == kEnd) break;
      switch (op) {
        case kDirect:
        case kQueued:
          Deliver(tape, op == kQueued, objects, window);
          break;
        case kMark:
          // Null once callbacks have destroyed every device; the operation then does nothing.
          if (KVUSB* device = objects.ByIndex(tape.U8())) device->prepare_for_reconnection();
          break;
        case kClass:
          CheckClassText(tape.Text(kMaxName));
          break;
        default:
          break;
      }
      objects.CheckRegistry();
    }
    // The callbacks point at the receiver, so they go before it leaves scope and before the
    // remaining devices are deleted.
    KVUSB::ClearDeviceChangeCallbacks();
  }
  // The queue, the registry setting and the installed backend outlast this call, while the window
  // and backend are locals; undoing all three leaves no dangling pointer for the next input in the
  // same process.
  platform::MessageQueue::Instance().Forget(&window);
  KVUSB::SetManageDeviceMap(false);
  platform::Install(nullptr);
}

}  // namespace kvfuzz::device_change
