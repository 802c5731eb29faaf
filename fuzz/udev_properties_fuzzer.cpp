// What the Linux backend reads from udev: a USB device with any sysfs name
// and any values of the properties and attributes the backend uses
// (DEVTYPE, KVR7_INTERFACE_CLASS, BUSNUM/DEVNUM and busnum/devnum), listed by
// class, looked up by path for its bus address, and announced by add,
// change, bind and remove events to the notification monitor, whose messages
// reach the device-change handler. Runs on an emulated udev (umockdev): start
// it under umockdev-wrapper.
//
// Input:
//   [run: sysfs name (bytes mapped to name characters; a "usb1/" in front)]
//   [DEVTYPE u8: % 3 usb_device, usb_interface, run][class u8: % 6 absent,
//    the three classes' texts (bit 3: lower case, bit 4: without braces),
//    any run][BUSNUM, DEVNUM, busnum, devnum: u8 bit 0 present, then a run]
//   then events, until an event 0 or the end: [u8 % 5: end, add, change,
//    bind, remove]
// Values lose zero bytes and line breaks, which udev cannot carry.
//
// Checked besides the sanitizers: listed and announced paths are lower-case;
// a bus address found is two numbers from 1 to 255.
#include <umockdev.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/tape.h"
#include "platform/linux/known_interfaces.h"
#include "platform/linux/udev_device_listing.h"
#include "platform/linux/udev_notifications.h"
#include "platform/linux/udev_ptr.h"
#include "platform/linux/udev_usb_device.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "usb/interface_classes.h"
#include "usb/kvusb.h"

namespace {

using kvfuzz::Tape;

constexpr std::size_t kMaxName = 48;
constexpr std::size_t kMaxValue = 96;
constexpr int kMaxEvents = 8;
constexpr const char* kEvents[] = {nullptr, "add", "change", "bind", "remove"};
const platform::Guid* const kClasses[] = {&LegacyInterfaceClass, &WinUsbInterfaceClass,
                                          &AltLegacyInterfaceClass};

UMockdevTestbed* g_testbed = nullptr;

// Sysfs names: letters of both cases, digits, a few separators, and bytes
// beyond ASCII; never a slash or a dot (so no path leaves the testbed).
std::string SysfsName(const std::vector<uint8_t>& bytes) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-:_";
  std::string name = "usb1/";
  for (const uint8_t b : bytes) {
    name += b >= 0xC0 ? static_cast<char>(b) : kChars[b % (sizeof kChars - 1)];
  }
  if (bytes.empty()) name += "1-1";
  return name;
}

std::string Value(const std::vector<uint8_t>& bytes) {
  std::string value;
  for (const uint8_t b : bytes) {
    if (b != 0 && b != '\n') value += static_cast<char>(b);
  }
  return value;
}

std::string ClassText(Tape& tape, bool* present) {
  const uint8_t choice = tape.U8();
  const uint8_t which = choice % 6;
  *present = which != 0;
  if (which == 0) return {};
  if (which == 5) return Value(tape.Run(kMaxValue));
  std::string text = platform::GuidToString(*kClasses[(which - 1) % 3]);
  if (choice & 8) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (choice & 16) text = text.substr(1, text.size() - 2);
  return text;
}

class Window : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    KVFUZZ_CHECK(message.LParam != nullptr, "a device change without its record");
    const UnicodeString& name = message.LParam->name;
    KVFUZZ_CHECK(platform::LowerPath(name) == name, "an announced path not lower-cased");
    KVUSB::OnDeviceChange(message);
  }
};

void CheckDevice(udev* context, const std::string& path) {
  platform::UdevDevicePtr device = platform::udev_usb::FindByPath(context, path);
  if (!device) return;
  if (auto address = platform::udev_usb::BusAddress(device.get())) {
    KVFUZZ_CHECK(address->bus >= 1 && address->address >= 1, "a bus address of 0");
  }
  platform::udev_usb::InterfaceClass(device.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_testbed = umockdev_testbed_new();
  if (!umockdev_in_mock_environment()) {
    std::fprintf(stderr, "udev_properties runs on an emulated udev: start it under umockdev-wrapper\n");
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Tape tape(data, size);
  const std::string name = SysfsName(tape.Run(kMaxName));
  std::vector<std::string> properties;
  switch (tape.U8() % 3) {
    case 0:
      properties.insert(properties.end(), {"DEVTYPE", "usb_device"});
      break;
    case 1:
      properties.insert(properties.end(), {"DEVTYPE", "usb_interface"});
      break;
    default:
      properties.insert(properties.end(), {"DEVTYPE", Value(tape.Run(kMaxValue))});
      break;
  }
  bool has_class = false;
  const std::string class_text = ClassText(tape, &has_class);
  if (has_class) properties.insert(properties.end(), {platform::kInterfaceClassProperty, class_text});
  std::vector<std::string> attributes;
  for (const char* key : {"BUSNUM", "DEVNUM", "busnum", "devnum"}) {
    const bool present = (tape.U8() & 1) != 0;
    const std::string value = Value(tape.Run(kMaxValue));
    if (!present) continue;
    auto& list = key[0] == 'B' || key[0] == 'D' ? properties : attributes;
    list.insert(list.end(), {key, value});
  }

  platform::UdevPtr context(udev_new());
  platform::KnownInterfaces known;
  platform::UdevDeviceListing listing(context.get(), known);
  platform::UdevNotifications notifications(context.get(), known);
  Window window;
  for (const platform::Guid* interface_class : kClasses) notifications.Register(&window, *interface_class);

  std::vector<const gchar*> property_list, attribute_list;
  for (const std::string& s : properties) property_list.push_back(s.c_str());
  for (const std::string& s : attributes) attribute_list.push_back(s.c_str());
  property_list.push_back(nullptr);
  attribute_list.push_back(nullptr);
  gchar* added = umockdev_testbed_add_devicev(g_testbed, "usb", name.c_str(), nullptr,
                                              const_cast<gchar**>(attribute_list.data()),
                                              const_cast<gchar**>(property_list.data()));
  const std::string sys = added != nullptr ? added : "";
  g_free(added);

  auto settle = [&] {
    notifications.Poll();
    platform::MessageQueue::Instance().DispatchPending();
  };
  settle();
  for (const platform::Guid* interface_class : kClasses) {
    std::vector<UnicodeString> paths;
    if (!listing.ListInterfaces(*interface_class, &paths)) continue;
    for (const UnicodeString& path : paths) {
      KVFUZZ_CHECK(platform::LowerPath(path) == path, "a listed path not lower-cased");
      CheckDevice(context.get(), platform::Narrow(path));
    }
  }
  for (int n = 0; n < kMaxEvents && !sys.empty(); ++n) {
    const uint8_t event = tape.U8() % 5;
    if (event == 0) break;
    umockdev_testbed_uevent(g_testbed, sys.c_str(), kEvents[event]);
    settle();
  }
  if (!sys.empty()) umockdev_testbed_remove_device(g_testbed, sys.c_str());
  settle();
  platform::MessageQueue::Instance().Forget(&window);
  return 0;
}
