// The legacy vendor kernel driver as it serves one open handle of a
// simulated device: the 21 I/O control codes carried out on a DeviceModel.
// Pipe numbers are the endpoint order of the selected setting of interface
// 0, valid from the open (setting 0). Streaming is emulated on the bulk IN
// endpoint: the driver's buffer fills from the stream as it is queried.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "sim/device_model.h"

namespace sim {

class LegacyDriverModel {
 public:
  // The driver's name and date in its version record.
  static constexpr const char* kDriverName = "KVR7 USB Driver";
  static constexpr const char* kDriverDate = "14.02.2022";
  // Real-time limit of a blocking bulk read until SetTimeout sets another.
  static constexpr uint32_t kDefaultReadTimeoutMs = 1000;

  explicit LegacyDriverModel(DeviceModel& device);

  // One DeviceIoControl. On success returns true with `*returned` set; on
  // failure false with `*error` set to the platform error code.
  bool Ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
             uint32_t* returned, uint32_t* error);

  // Called for a power-cycle command, so the bus can make the device
  // re-enumerate. Without a handler the command only resets the device.
  void SetPowerCycleHandler(std::function<void()> handler) { power_cycle_ = std::move(handler); }
  // Bus frame number source (milliseconds); without one the device's counter.
  void SetFrameSource(std::function<uint32_t()> frames) { frames_ = std::move(frames); }

  bool suspended() const { return suspended_; }
  int32_t timeout() const { return timeout_; }

 private:
  struct Stream {
    uint32_t transfer_size = 0;
    uint32_t capacity = 0;
    std::deque<uint8_t> data;
    uint32_t overflow = 0;
  };
  using Result = bool;

  Result Fail(uint32_t code, uint32_t* error) const;
  bool PipeEndpoint(const void* in, uint32_t in_len, EndpointInfo* endpoint) const;
  Result Descriptor(uint16_t value, void* out, uint32_t out_len, uint32_t* returned,
                    uint32_t* error);
  Result SetInterface(const void* in, uint32_t in_len, uint32_t* error);
  Result VendorRequest(const void* in, uint32_t in_len, void* out, uint32_t out_len,
                       uint32_t* returned, uint32_t* error);
  Result Version(void* out, uint32_t out_len, uint32_t* returned, uint32_t* error) const;
  Result BulkRead(const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* returned, uint32_t* error);
  Result BulkWrite(const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* returned, uint32_t* error);
  Result StartStream(const void* in, uint32_t in_len, uint32_t* error);
  Result StreamQuery(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                     uint32_t* returned, uint32_t* error);
  void Fill(uint8_t endpoint, Stream& stream);
  // One bulk IN transfer of up to `want` bytes from `endpoint`; the bytes go
  // to `keep` (dropped when null). Returns the bytes the device sent.
  uint32_t ReadTransfer(uint8_t endpoint, uint32_t want, std::deque<uint8_t>* keep);
  Result Put32(uint32_t value, void* out, uint32_t out_len, uint32_t* returned,
               uint32_t* error) const;

  // Largest piece of a stream transfer read at once: whole bulk cost blocks.
  static constexpr uint32_t kTransferPiece = 8 * DeviceModel::kBulkCostBlock;

  DeviceModel& device_;
  std::vector<uint8_t> scratch_;  // at most kTransferPiece bytes
  std::vector<EndpointInfo> pipes_;
  std::map<uint8_t, Stream> streams_;  // by endpoint address
  int32_t timeout_ = 0;                // as set; 0 = the default
  bool suspended_ = false;
  std::function<void()> power_cycle_;
  std::function<uint32_t()> frames_;
};

}  // namespace sim
