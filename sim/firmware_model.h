// The firmware of one simulated device of the family and its USB face: what
// such a device answers on its control pipe and its bulk endpoints, with the
// state a real device keeps (application or loader, swap, received image,
// status), and the faults its configuration injects.
//
// Thread-safe: one internal mutex guards the state; the hooks of
// DeviceModel are called as described there.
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
#include "sim/device_model.h"
#include "sim/image_info.h"
#include "sim/usb_descriptors.h"

namespace sim {

class FirmwareModel : public DeviceModel {
 public:
  // The device's state at one moment, read under one lock (for tests and
  // the simulator's panel).
  struct State {
    ProgramState program_state = ProgramState::kApplication;
    Version running_version;
    std::string running_date;
    uint8_t alternate_setting = 0;
    bool prepared = false;
    bool swap_open = false;
    bool header_received = false;               // a header request arrived
    std::optional<ImageInfo> received_header;   // ... and it was a valid header
    uint64_t bytes_received = 0;                // body bytes kept this update
    uint32_t received_body_crc = 0;
    uint8_t status = 0;                         // the status byte it reports now
    bool image_complete = false;
    bool image_committed = false;
    bool timer_armed = false;
    uint32_t timer_ms = 0;
    std::optional<uint16_t> last_stop_value;
    uint32_t open_requests = 0;     // 0xE0 v0x16 i0x10 received
    uint32_t closing_requests = 0;  // 0xD5 v13 i1 and 0xE0 v19 i1 received
    bool restart_pending = false;
    uint64_t in_stream_position = 0;  // bulk IN bytes delivered so far
    uint64_t in_available = 0;        // bulk IN bytes produced, not yet delivered
    std::map<uint8_t, uint64_t> request_counts;  // control transfers by bRequest

    uint64_t RequestCount(uint8_t request) const {
      auto it = request_counts.find(request);
      return it == request_counts.end() ? 0 : it->second;
    }
  };

  // `config.name` names the device in trace lines (the bus names unnamed
  // devices before it builds their model).
  explicit FirmwareModel(DeviceConfig config);

  // The configuration the device currently runs with (firmware, date and
  // program state follow what it booted last). Changes only in Reenumerate()
  // and PowerOn().
  DeviceConfig config() const;
  State state() const;

  Profile profile() const override;
  int Control(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length) override;
  int BulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
  // Byte i of the bulk IN stream is i mod 251.
  int BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length, bool charge = true) override;
  std::vector<EndpointInfo> Endpoints(uint8_t setting) const override;
  uint8_t AlternateSettingCount() const override;
  std::vector<uint8_t> DeviceDescriptor() const override;
  std::vector<uint8_t> ConfigurationDescriptor() const override;

  // Reenumerate() applies `returns_as` on top of what the restart booted.
  // PowerOn() boots a pending restart, but neither traces nor applies
  // `returns_as`.
  void Leave() override;
  void Reenumerate() override;
  void PowerOn() override;

  // The pace of the bulk IN stream, set by the test.
  void ProduceIn(uint64_t bytes);
  void SetInContinuous(bool continuous);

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
};

}  // namespace sim
