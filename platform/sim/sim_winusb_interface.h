// Interface 0 of a simulated device under the generic driver. Control
// transfers, setting selection and bulk writes go to the device at once;
// overlapped reads of the bulk IN pipe stay pending until the device has
// data and complete in the order they were started, from whichever thread
// makes the data available. Aborting a pipe, the device leaving and
// destruction complete the pending reads before returning.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/generic_usb.h"
#include "platform/sim/bus_event_hub.h"
#include "platform/sim/sim_bus.h"

namespace sim {

class SimWinUsbInterface : public platform::WinUsbInterface {
 public:
  // Real-time limit of a synchronous read that finds no data.
  static constexpr uint32_t kSyncReadTimeoutMs = 2000;

  SimWinUsbInterface(std::shared_ptr<DeviceModel> model,
                     std::shared_ptr<const DevicePresence> presence, uint64_t session,
                     std::shared_ptr<BusEventHub> events);
  ~SimWinUsbInterface() override;

  bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id, uint8_t* buffer,
                     uint32_t length, uint32_t* transferred) override;
  bool ControlTransfer(const platform::UsbSetupPacket& setup, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred) override;
  bool SetCurrentAlternateSetting(uint8_t setting) override;
  bool GetCurrentAlternateSetting(uint8_t* setting) override;
  bool QueryInterfaceSettings(uint8_t alternate_setting,
                              platform::UsbInterfaceDescriptor* descriptor) override;
  bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index,
                 platform::PipeInformation* info) override;
  bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                platform::Overlapped* overlapped) override;
  bool WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                 uint32_t* transferred) override;
  bool AbortPipe(uint8_t pipe_id) override;
  bool ResetPipe(uint8_t pipe_id) override;
  bool FlushPipe(uint8_t pipe_id) override;
  bool GetOverlappedResult(platform::Overlapped* overlapped, uint32_t* transferred,
                           bool wait) override;

  std::size_t PendingReads() const;

 private:
  struct PendingRead {
    uint8_t pipe_id;
    uint8_t* buffer;
    uint32_t length;
    platform::Overlapped* overlapped;
  };

  bool CheckAlive() const;
  bool FindPipe(uint8_t pipe_id, EndpointInfo* endpoint) const;
  void CompleteAvailable();
  void CancelPending(bool all, uint8_t pipe_id, uint32_t status);

  std::shared_ptr<DeviceModel> model_;
  std::shared_ptr<const DevicePresence> presence_;
  const uint64_t session_;
  std::shared_ptr<BusEventHub> events_;
  int data_listener_ = 0;
  int bus_listener_ = 0;
  std::string name_;

  mutable std::mutex mutex_;
  uint8_t setting_ = 0;
  std::deque<PendingRead> pending_;
};

}  // namespace sim
