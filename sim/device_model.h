// One simulated USB device as the bus and the driver faces see it: its
// control pipe, its bulk endpoints, its descriptors and the bus events it
// lives through. The bus, the legacy driver model and the generic-driver
// interface speak only to this class, so another kind of device is one more
// subclass (see FirmwareModel for the family's firmware).
//
// Threads: control transfers, bulk OUT and the bus events come from the
// thread that owns the virtual clock; bulk IN may also come from reader
// threads. A subclass guards its own state. The hooks the bus installs are
// kept here under their own lock, taken after the subclass's (a subclass may
// trace while it holds its lock; it must charge and report restarts without).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/generic_usb.h"
#include "sim/device_config.h"
#include "sim/usb_descriptors.h"

namespace sim {

class DeviceModel {
 public:
  // Virtual cost of transfers on the bus, in milliseconds: what a model
  // hands to Charge().
  static constexpr uint32_t kControlCostMs = 1;
  static constexpr uint32_t kBulkCostBlock = 8192;  // 1 ms per started block
  static uint32_t BulkCostMs(uint32_t bytes) {
    return bytes == 0 ? 1 : (bytes - 1) / kBulkCostBlock + 1;
  }

  // What the bus and the driver faces go by. It may change only while the
  // device is off the bus: in PowerOn() and Reenumerate().
  struct Profile {
    InterfaceClass interface_class = InterfaceClass::kWinUsb;
    std::string port;         // the interface path is derived from it
    std::string serial;       // as the system records it; empty: none
    uint16_t id_vendor = 0;
    uint16_t id_product = 0;
    uint16_t bcd_device = 0;
    // False: no driver of the family's classes serves the device, so no
    // interface class lists it and it sends no interface arrival; the system
    // names `foreign_driver` as its driver (empty: none).
    bool bound = true;
    std::string foreign_driver;
    Version driver_version;   // reported by the legacy driver's version record
    uint32_t leave_ms = 0;    // after a restart request, until the device leaves
    uint32_t return_ms = 0;   // after leaving, until it returns
    bool never_leaves = false;
    bool never_returns = false;
  };

  // `name` names the device in trace lines and on the bus; it never changes.
  explicit DeviceModel(std::string name) : name_(std::move(name)) {}
  virtual ~DeviceModel() = default;
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  const std::string& name() const { return name_; }
  virtual Profile profile() const = 0;

  // One control transfer as the device sees it. OUT: `data` holds the
  // `length` bytes sent. IN: the reply goes to `data`, never more than
  // `length` bytes; only the bytes counted in the result are written.
  // Returns the byte count (OUT: `length`) or -1 for a stall.
  virtual int Control(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length) = 0;
  // Bytes taken by the bulk OUT endpoint, or -1 when `endpoint` is not one.
  virtual int BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length) = 0;
  // Non-blocking: copies up to `length` bytes the bulk IN endpoint has now
  // and returns the count (0 = none yet), or -1 when `endpoint` is not one.
  // `charge` false: the bytes cost no virtual time (a read completed in the
  // background, while the caller holds locks a clock event could need).
  virtual int BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length, bool charge = true) = 0;

  // Interface 0: the endpoints of `setting` in descriptor order (empty when
  // there is no such setting) and the number of settings.
  virtual std::vector<EndpointInfo> Endpoints(uint8_t setting) const = 0;
  virtual uint8_t AlternateSettingCount() const = 0;
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;

  // Bus events. Leave(): the device drops off the bus after a restart
  // request. Reenumerate(): it comes back running what the restart booted.
  // PowerOn(): plugged in by hand.
  virtual void Leave() = 0;
  virtual void Reenumerate() = 0;
  virtual void PowerOn() = 0;

  // Hooks. The restart handler is called (outside every lock of the model)
  // when the device accepted a request that restarts it; the bus schedules
  // leaving and returning. The cost sink takes the virtual milliseconds of
  // each transfer. The time source gives the bus's milliseconds. The trace
  // sink takes one line per device-side event and must only record it.
  void SetRestartHandler(std::function<void()> handler);
  void SetCostSink(std::function<void(uint32_t ms)> sink);
  void SetTimeSource(std::function<uint64_t()> now_ms);
  void SetTraceSink(std::function<void(const std::string& line)> sink);

  // Called (without the model's locks) whenever bulk IN bytes become
  // available. SetInDataListener replaces the single default listener;
  // Add/Remove manage further ones. Remove waits for a running call to end.
  void SetInDataListener(std::function<void()> listener);
  int AddInDataListener(std::function<void()> listener);
  void RemoveInDataListener(int id);

 protected:
  void Trace(const std::string& line) const;
  // Hands `ms` to the cost sink. Call without the subclass's lock: the clock
  // may run bus events that call back into the model.
  void Charge(uint32_t ms) const;
  // Calls the restart handler; without the subclass's lock.
  void ReportRestart() const;
  // The bus's milliseconds, or `fallback` without a time source.
  uint64_t NowMs(uint64_t fallback) const;
  void NotifyInData();

 private:
  const std::string name_;

  mutable std::mutex hooks_mutex_;
  std::function<void()> restart_handler_;
  std::function<void(uint32_t)> cost_sink_;
  std::function<uint64_t()> now_ms_;
  std::function<void(const std::string&)> trace_sink_;

  std::mutex listener_mutex_;  // held while listeners run
  std::map<int, std::function<void()>> listeners_;
  int next_listener_id_ = 1;
};

}  // namespace sim
