// The firmware of one simulated device and its USB face: what a device of the
// family answers on its control pipe and its bulk endpoints, with the state a
// real device keeps (application or loader, swap, received image, status).
//
// Thread-safe: one internal mutex guards the state. Callbacks (trace sink,
// restart handler, cost sink, data listeners) are called without that mutex
// held, except the trace sink, which must only record the line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/generic_usb.h"
#include "sim/device_config.h"
#include "sim/image_info.h"
#include "sim/usb_descriptors.h"

namespace sim {

class FirmwareModel {
 public:
  // Endpoint addresses of interface 0.
  static constexpr uint8_t kBulkInEndpoint = 0x81;
  static constexpr uint8_t kBulkOutEndpoint = 0x02;
  static constexpr uint8_t kIsoInEndpoint = 0x83;
  // Virtual cost of transfers, in milliseconds.
  static constexpr uint32_t kControlCostMs = 1;
  static constexpr uint32_t kBulkCostBlock = 8192;  // 1 ms per started block

  explicit FirmwareModel(DeviceConfig config);
  FirmwareModel(const FirmwareModel&) = delete;
  FirmwareModel& operator=(const FirmwareModel&) = delete;

  // The configuration the device currently runs with (firmware, date and
  // program state follow what it booted last). Changes only in Reenumerate()
  // and PowerOn(), which the bus calls on its own thread.
  const DeviceConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }

  // One control transfer as the device sees it. OUT: `data` holds the
  // `length` bytes sent. IN: the reply goes to `data`, never more than
  // `length` bytes; only the bytes counted in the result are written, the
  // rest of `data` keeps what it held. Returns the byte count (OUT:
  // `length`) or -1 for a stall.
  int Control(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length);
  // Bytes taken by the bulk OUT endpoint, or -1 when `endpoint` is not a bulk
  // OUT endpoint of the device.
  int BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length);
  // Non-blocking: copies up to `length` streamed bytes available now and
  // returns the count (0 = none yet); -1 when `endpoint` is not a bulk IN
  // endpoint. Byte i of the stream is i mod 251. `charge` false: the bytes
  // cost no virtual time (a read completed in the background, while the
  // caller holds locks a clock event could need).
  int BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length, bool charge = true);

  // The pace of the bulk IN stream, set by the test.
  void ProduceIn(uint64_t bytes);
  void SetInContinuous(bool continuous);
  uint64_t InStreamPosition() const;  // bytes delivered so far
  uint64_t InAvailable() const;
  // Called (without the model's mutex) whenever stream bytes become
  // available. SetInDataListener replaces the single default listener;
  // Add/Remove manage further ones. Remove waits for a running call to end.
  void SetInDataListener(std::function<void()> listener);
  int AddInDataListener(std::function<void()> listener);
  void RemoveInDataListener(int id);

  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  std::vector<EndpointInfo> Endpoints(uint8_t setting) const;
  uint8_t AlternateSettingCount() const;
  uint8_t CurrentAlternateSetting() const;

  // Called (outside the lock) when the device accepted a request that
  // restarts it; the bus schedules leaving and returning.
  void SetRestartHandler(std::function<void()> handler);
  // Called (outside the lock) with the virtual cost of each transfer.
  void SetCostSink(std::function<void(uint32_t ms)> sink);
  // Milliseconds of bus time, for the frame number. Without a source the
  // device counts 1 ms per transfer.
  void SetTimeSource(std::function<uint64_t()> now_ms);
  void SetTraceSink(std::function<void(const std::string& line)> sink);

  // Bus events. Leave(): the device drops off the bus after a restart
  // request. Reenumerate(): it comes back running what the restart booted,
  // with `returns_as` applied on top. PowerOn(): plugged in by hand; boots a
  // pending restart, but neither traces nor applies `returns_as`.
  void Leave();
  void Reenumerate();
  void PowerOn();

  // State, for tests.
  ProgramState program_state() const;
  Version running_version() const;
  std::string running_date() const;
  bool swap_open() const;
  bool header_received() const;
  std::optional<ImageInfo> received_header() const;
  uint64_t bytes_received() const;
  uint32_t received_body_crc() const;
  uint8_t status() const;
  bool image_complete() const;
  bool image_committed() const;
  bool timer_armed() const;
  uint32_t timer_ms() const;
  std::optional<uint16_t> last_stop_value() const;
  bool prepared() const;
  uint32_t open_requests() const;     // 0xE0 v0x16 i0x10 received
  uint32_t closing_requests() const;  // 0xD5 v13 i1 and 0xE0 v19 i1 received
  bool restart_pending() const;
  // Control transfers received with this bRequest (any value and index).
  uint64_t RequestCount(uint8_t request) const;

 private:
  struct Boot {
    ProgramState state;
    Version version;
    std::string date;
    bool new_image;
  };
  struct Answer {
    int result = -1;  // bytes, or -1 for a stall
    bool restart = false;
  };

  Answer Carry(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length);
  Answer Standard(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length);
  Answer VendorIn(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length);
  Answer VendorOut(const platform::UsbSetupPacket& setup, const uint8_t* data, uint32_t length);
  Answer QueryReply(uint16_t value, uint16_t index, uint8_t* data, uint32_t length);
  Answer UpdateIn(uint16_t value, uint16_t index, uint8_t* data, uint32_t length);
  const RequestFault* ApplicableFault(const platform::UsbSetupPacket& setup);
  void TakeHeader(const uint8_t* data, uint32_t length);
  void ResetUpdate();
  void ResetVolatileState();
  void RequestRestart(Boot boot);
  Boot BootInstalled() const;
  void ApplyBoot();
  uint8_t StatusLocked() const;
  bool ImageCompleteLocked() const;
  uint16_t FrameNumberLocked() const;
  void Trace(const std::string& line) const;
  void NotifyInData();
  void Charge(uint32_t ms);

  mutable std::mutex mutex_;
  DeviceConfig config_;

  // Firmware state.
  uint8_t alt_setting_ = 0;
  bool prepared_ = false;
  bool swap_open_ = false;
  std::optional<ImageInfo> header_;
  bool header_seen_ = false;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_taken_this_update_ = 0;
  uint32_t body_crc_ = 0;
  bool image_committed_ = false;
  Version committed_version_;
  std::string committed_date_;
  bool timer_armed_ = false;
  uint32_t timer_ms_ = 0;
  std::optional<uint16_t> last_stop_;
  uint32_t open_requests_ = 0;
  uint32_t closing_requests_ = 0;
  std::optional<Boot> pending_boot_;
  uint64_t transfer_ms_ = 0;  // frame counter without a time source
  std::vector<uint64_t> fault_calls_;
  std::map<uint8_t, uint64_t> request_counts_;

  // Bulk IN stream.
  uint64_t in_position_ = 0;
  uint64_t in_available_ = 0;
  bool in_continuous_ = false;

  std::function<void()> restart_handler_;
  std::function<void(uint32_t)> cost_sink_;
  std::function<uint64_t()> now_ms_;
  std::function<void(const std::string&)> trace_sink_;

  std::mutex listener_mutex_;  // held while listeners run
  std::map<int, std::function<void()>> listeners_;
  int next_listener_id_ = 1;
};

}  // namespace sim
