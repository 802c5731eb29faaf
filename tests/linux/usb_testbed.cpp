/*
 * Drives umockdev to imitate a USB bus, keeping one record per port. Plug() and PlugForeign() only
 * fill in that record; PlugPort() then builds node, ioctl handler and sysfs entries from it, in
 * that order, and announces them. Re-enumeration runs Unplug() and PlugPort() on the same record,
 * so model, class and interface count stay while address and node change. RestartingPort turns a
 * firmware restart request into these two steps, spread over separate turns. Ports are looked up
 * with at(), so using one that was never plugged throws std::out_of_range.
 */
#include "tests/linux/usb_testbed.h"

#include <sys/stat.h>
#include <umockdev.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/strings.h"

namespace {

// Every udev monitor in the process (libusb's has one too) queues only a few
// events; a short pause between events keeps the queues from overflowing.
constexpr auto kEventSpacing = std::chrono::milliseconds(3);

// Pads in decimal, not hexadecimal: 10 becomes "010", the form used in /dev/bus/usb paths.
std::string Hex3(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof(text), "%03u", value);
  return text;
}

// An existing directory counts as success, so plugging again on the same bus works.
void MakeDirs(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0755) != 0)
    throw std::runtime_error("cannot create " + path);
}

}  // namespace

UsbTestbed::UsbTestbed() {
  testbed_ = umockdev_testbed_new();
  active_ = umockdev_in_mock_environment();
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
}

// Interfaces are removed before their device. Unplug() leaves ioctl handlers attached, so they are
// detached here for every node ever created, not just the plugged ones. The faces are freed last,
// because the handlers belong to them.
UsbTestbed::~UsbTestbed() {
  for (auto& [port, slot] : ports_) {
    if (!slot.plugged) continue;
    for (const std::string& face : InterfacePaths(port, slot.interfaces))
      umockdev_testbed_remove_device(testbed_, face.c_str());
    const std::string sys = "/sys/devices/" + port;
    umockdev_testbed_remove_device(testbed_, sys.c_str());
  }
  for (auto& face : faces_)
    umockdev_testbed_detach_ioctl(testbed_, face->devnode().c_str(), nullptr);
  g_object_unref(testbed_);
  faces_.clear();
}

void UsbTestbed::Pause() { std::this_thread::sleep_for(kEventSpacing); }

// Only a pointer to the model is kept, and re-enumeration uses it again, so the model must outlive
// the testbed.
std::string UsbTestbed::Plug(const std::string& port, sim::FirmwareModel& model,
                             const platform::Guid& interface_class) {
  Port& slot = ports_[port];
  slot.model = &model;
  slot.class_text = platform::GuidToString(interface_class);
  return PlugPort(port, slot);
}

std::string UsbTestbed::PlugForeign(const std::string& port, sim::FirmwareModel& model,
                                    int interfaces) {
  Port& slot = ports_[port];
  slot.model = &model;
  // An empty text makes PlugPort() leave out the class property; clearing it matters when the port
  // carried a classed device before.
  slot.class_text.clear();
  slot.interfaces = interfaces;
  return PlugPort(port, slot);
}

// For a port ending in "usb1/1-2" and a count of 2 the paths end in "1-2/1-2:1.0" and
// "1-2/1-2:1.1"; a count of 0 gives none.
std::vector<std::string> UsbTestbed::InterfacePaths(const std::string& port, int count) {
  std::vector<std::string> paths;
  const std::string sys = "/sys/devices/" + port;
  const std::string name = sys.substr(sys.rfind('/') + 1);
  for (int number = 0; number < count; ++number)
    paths.push_back(sys + "/" + name + ":1." + std::to_string(number));
  return paths;
}

std::string UsbTestbed::PlugPort(const std::string& port, Port& slot) {
  // The counter is shared by all ports and never reset: the first plug gets 2, the next 3,
  // whichever port it is on.
  slot.address = next_address_++;
  const std::string node = "/dev/bus/usb/" + Hex3(bus_) + "/" + Hex3(slot.address);
  // 1. The device node (a regular file the ioctl handler answers for).
  MakeDirs(root_ + "/dev/bus/usb/" + Hex3(bus_));
  g_file_set_contents((root_ + node).c_str(), "", 0, nullptr);
  // 2. Its usbdevfs face.
  faces_.push_back(std::make_unique<EmulatedUsbDevice>(*slot.model, node));
  // The vector owns the face through a unique_ptr, so this pointer survives the vector's growth.
  // The face of an earlier node on this port stays in the vector too.
  slot.device = faces_.back().get();
  slot.device->SetIoctlObserver(ioctl_observer_);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), slot.device->handler(), &error)) {
    // Copied before g_clear_error() frees the message.
    std::string text = error ? error->message : "attach_ioctl failed";
    g_clear_error(&error);
    throw std::runtime_error(text);
  }
  // 3. The sysfs device with its descriptors; "add" is emitted on creation,
  // so everything must exist before.
  const std::string sys = "/sys/devices/" + port;
  MakeDirs(root_ + sys);
  std::vector<uint8_t> descriptors = slot.model->DeviceDescriptor();
  std::vector<uint8_t> config = slot.model->ConfigurationDescriptor();
  // As in the kernel's file, the configuration follows directly after the device descriptor.
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  umockdev_testbed_set_attribute_binary(testbed_, sys.c_str(), "descriptors",
                                        descriptors.data(),
                                        static_cast<gssize>(descriptors.size()));
  // The arrays below hold bare pointers into these strings, so they are named locals that live
  // until the add call returns.
  const std::string busnum = std::to_string(bus_);
  const std::string devnum = std::to_string(slot.address);
  // The kernel's `serial` attribute exists only for a device that has a
  // serial number string.
  const std::string serial = slot.model->config().serial;
  std::vector<const gchar*> attributes = {"busnum", busnum.c_str(), "devnum", devnum.c_str(),
                                          "speed", "480", "bConfigurationValue", "1"};
  if (!serial.empty()) {
    attributes.push_back("serial");
    attributes.push_back(serial.c_str());
  }
  attributes.push_back(nullptr);
  // udev's BUSNUM and DEVNUM are padded ("001"), while the sysfs attributes above are not ("1").
  const std::string busnum3 = Hex3(bus_), devnum3 = Hex3(slot.address);
  std::vector<const gchar*> properties = {"DEVTYPE", "usb_device", "DEVNAME", node.c_str(),
                                          "BUSNUM", busnum3.c_str(), "DEVNUM", devnum3.c_str()};
  if (!slot.class_text.empty()) {
    properties.push_back("KVR7_INTERFACE_CLASS");
    properties.push_back(slot.class_text.c_str());
  }
  properties.push_back(nullptr);
  last_emitted_ = std::chrono::steady_clock::now();
  gchar* added = umockdev_testbed_add_devicev(testbed_, "usb", port.c_str(), nullptr,
                                              const_cast<gchar**>(attributes.data()),
                                              const_cast<gchar**>(properties.data()));
  if (added == nullptr) throw std::runtime_error("add_devicev failed for " + port);
  g_free(added);
  // Set only once the add has succeeded, so Unplug() and the destructor leave a port alone whose
  // device was never created.
  slot.plugged = true;
  Pause();
  for (const std::string& face : InterfacePaths(port, slot.interfaces)) {
    const std::string name = face.substr(face.rfind('/') + 1);
    // Searches from the end because the port's path may hold dots of its own, as in
    // "0000:00:14.0"; "1-2:1.0" yields "0".
    const std::string number = face.substr(face.rfind('.') + 1);
    const gchar* face_attributes[] = {"bInterfaceNumber", number.c_str(), nullptr};
    const gchar* face_properties[] = {"DEVTYPE", "usb_interface", nullptr};
    gchar* face_added = umockdev_testbed_add_devicev(
        testbed_, "usb", name.c_str(), sys.c_str(), const_cast<gchar**>(face_attributes),
        const_cast<gchar**>(face_properties));
    if (face_added == nullptr) throw std::runtime_error("add_devicev failed for " + face);
    g_free(face_added);
    Pause();
  }
  // Only the returned path is lower-cased; umockdev gets the port as spelled by the caller.
  return platform::Narrow(platform::LowerPath(platform::Widen(sys)));
}

void UsbTestbed::Unplug(const std::string& port) {
  Port& slot = ports_.at(port);
  // Makes a second unplug harmless, which Reenumerate() relies on when the port has already left.
  if (!slot.plugged) return;
  const std::string sys = "/sys/devices/" + port;
  // The node fails first (as the kernel fails URBs of a vanished device),
  // then udev reports the removal.
  slot.device->Disconnect();
  for (const std::string& face : InterfacePaths(port, slot.interfaces)) {
    // The event is sent while the device still exists in the testbed; its removal follows.
    umockdev_testbed_uevent(testbed_, face.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, face.c_str());
    Pause();
  }
  last_emitted_ = std::chrono::steady_clock::now();
  umockdev_testbed_uevent(testbed_, sys.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, sys.c_str());
  slot.plugged = false;
  Pause();
}

void UsbTestbed::Reenumerate(const std::string& port) {
  Unplug(port);
  PlugPort(port, ports_.at(port));
}

// The value is not kept in the port's record, so the next re-enumeration builds the properties
// without it.
void UsbTestbed::SetProperty(const std::string& port, const std::string& name,
                             const std::string& value) {
  const std::string sys = "/sys/devices/" + port;
  umockdev_testbed_set_property(testbed_, sys.c_str(), name.c_str(), value.c_str());
}

void UsbTestbed::Emit(const std::string& port, const std::string& action) {
  const std::string sys = "/sys/devices/" + port;
  last_emitted_ = std::chrono::steady_clock::now();
  umockdev_testbed_uevent(testbed_, sys.c_str(), action.c_str());
  Pause();
}

// Refers to the current node's face. After a re-enumeration an older reference still points to the
// previous node's face, so fetch it again.
EmulatedUsbDevice& UsbTestbed::device(const std::string& port) {
  return *ports_.at(port).device;
}

std::string UsbTestbed::DevNode(const std::string& port) const {
  return ports_.at(port).device->devnode();
}

std::string UsbTestbed::SysPath(const std::string& port) const {
  return "/sys/devices/" + port;
}

RestartingPort::RestartingPort(UsbTestbed& bed, sim::FirmwareModel& model, std::string port)
    : bed_(bed), model_(model), port_(std::move(port)) {
  // Only sets a flag, since the request may come from another thread and events must be emitted on
  // the testbed's own.
  model_.SetRestartHandler([this] { restart_requested_.store(true); });
}

// The handler captures this object, and the model may live longer.
RestartingPort::~RestartingPort() { model_.SetRestartHandler(nullptr); }

// With a request pending, the first call unplugs and the second plugs in again; a third does
// nothing. The else keeps both out of one call, so the system gets to see the device absent. The
// exchange reads and clears the flag in one step, so a request arriving meanwhile is kept for the
// next turn.
void RestartingPort::Turn() {
  if (restart_requested_.exchange(false)) {
    model_.Leave();
    bed_.Unplug(port_);
    returning_ = true;
  } else if (returning_) {
    returning_ = false;
    // The model goes first, because plugging reads its descriptors and serial number afresh.
    model_.Reenumerate();
    bed_.Reenumerate(port_);
  }
}
