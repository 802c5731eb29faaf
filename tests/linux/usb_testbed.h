// A umockdev testbed with emulated USB devices on ports: plugging creates the
// device node (answered by an EmulatedUsbDevice over a FirmwareModel) and the
// sysfs device with its descriptors, bus number, device address and the
// KVR7_INTERFACE_CLASS property, then emits "add". Unplugging emits "remove",
// fails the URBs in flight and removes the device. Re-enumeration comes back
// on the same sysfs path with the next device address, as a real hub port
// does.
//
// Must be created before the backend under test (libudev and libusb read the
// testbed's root) and destroyed after it. uevents are emitted only from the
// thread that owns the testbed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"
#include "tests/linux/emulated_usb_device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

// The configuration of the family's device the tests plug in: the
// simulator's defaults, named "a".
inline sim::DeviceConfig TestbedDeviceConfig() {
  sim::DeviceConfig config;
  config.name = "a";
  return config;
}

class UsbTestbed {
 public:
  UsbTestbed();
  ~UsbTestbed();

  // True when running under umockdev-wrapper (the preload is active).
  bool active() const { return active_; }
  const std::string& root() const { return root_; }

  // Plugs `model` in on `port` (a sysfs device name such as
  // "pci0000:00/0000:00:14.0/usb1/1-2") bound to `interface_class`. Returns
  // the interface path the backend reports: "/sys/devices/<port>", lower-cased.
  std::string Plug(const std::string& port, sim::FirmwareModel& model,
                   const platform::Guid& interface_class);
  // A USB device without the class property (another vendor's device),
  // with `interfaces` interfaces of configuration 1 (sysfs entries
  // "<name>:1.<n>" of device type usb_interface, each added after the device
  // and removed before it, with its own event, as the kernel does).
  std::string PlugForeign(const std::string& port, sim::FirmwareModel& model,
                          int interfaces = 0);
  void Unplug(const std::string& port);
  // Unplug, then plug the same model again on the same port with the next
  // device address (the model's current descriptors are used).
  void Reenumerate(const std::string& port);
  // Changes a udev property of the plugged device (no event).
  void SetProperty(const std::string& port, const std::string& name, const std::string& value);
  // Emits an event of another kind ("change", "bind") for the device.
  void Emit(const std::string& port, const std::string& action);

  // Handed to every node plugged from now on (EmulatedUsbDevice::
  // SetIoctlObserver).
  void SetIoctlObserver(std::function<void()> observer) { ioctl_observer_ = std::move(observer); }

  // When the last "add", "remove" or other event was handed to umockdev
  // (taken just before the call that emits it).
  std::chrono::steady_clock::time_point last_emitted() const { return last_emitted_; }

  EmulatedUsbDevice& device(const std::string& port);
  std::string DevNode(const std::string& port) const;
  // The sysfs path of the port's device as udev reports it.
  std::string SysPath(const std::string& port) const;

 private:
  struct Port {
    sim::FirmwareModel* model = nullptr;
    std::string class_text;  // empty: no class property
    uint8_t address = 0;
    int interfaces = 0;
    bool plugged = false;
    EmulatedUsbDevice* device = nullptr;  // the current node's face
  };

  std::string PlugPort(const std::string& port, Port& slot);
  // The sysfs paths of the port's interfaces.
  static std::vector<std::string> InterfacePaths(const std::string& port, int count);
  static void Pause();

  UMockdevTestbed* testbed_ = nullptr;
  bool active_ = false;
  std::string root_;
  uint8_t bus_ = 1;
  uint8_t next_address_ = 2;
  std::map<std::string, Port> ports_;
  std::chrono::steady_clock::time_point last_emitted_{};
  std::function<void()> ioctl_observer_;
  // Faces of every node ever created; they outlive the testbed's handlers.
  std::vector<std::unique_ptr<EmulatedUsbDevice>> faces_;
};

// A device on a testbed port that restarts as the family's devices do: the
// model's restart request makes it leave the bus at the next Turn() and come
// back on the same port, with the next address, at the Turn() after that.
// Turn() runs on the testbed's thread (a test calls it from the message
// queue's pump hook, so the bus moves while the system waits).
class RestartingPort {
 public:
  RestartingPort(UsbTestbed& bed, sim::FirmwareModel& model, std::string port);
  ~RestartingPort();
  RestartingPort(const RestartingPort&) = delete;
  RestartingPort& operator=(const RestartingPort&) = delete;

  void Turn();

 private:
  UsbTestbed& bed_;
  sim::FirmwareModel& model_;
  const std::string port_;
  std::atomic<bool> restart_requested_{false};  // set on the device's side
  bool returning_ = false;
};
