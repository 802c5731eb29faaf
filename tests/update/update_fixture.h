// Test bench of the update engine: one simulated bus with virtual time, the
// device registry switched on, a window that receives the device-change
// notifications and hands them to KVUSB::OnDeviceChange, and a log that the
// status channel writes into as the main window's log does (a line callback
// adds a line, an append callback extends the last line).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"
#include "update/kvr7_fw_update_device.h"
#include "update/status_report.h"
#include "usb/kvusb.h"

namespace kvtest {

// The main window's part in notifications: device-change messages go to
// KVUSB::OnDeviceChange.
class NotificationWindow : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
  }
};

// The log as the user sees it, in UTF-8.
class StatusLog {
 public:
  void NewLine(int32_t tag, const UnicodeString& text) {
    tags.push_back(tag);
    lines.push_back(platform::Narrow(text));
  }
  void AppendToLine(int32_t tag, const UnicodeString& text) {
    tags.push_back(tag);
    if (lines.empty()) lines.emplace_back();
    lines.back() += platform::Narrow(text);
  }

  std::vector<std::string> lines;
  std::vector<int32_t> tags;
};

// Step lines and outcome texts, spelled out independently of the engine's
// own constants so that a typo there is caught.
inline std::string PrepareLine() { return "Vorbereiten des Updatevorganges \t ... \t"; }
inline std::string TransferLine() {
  return "Datenübertragung" + std::string(16, ' ') + "\t\t ... \t";
}
inline std::string ActivateLine() { return "Aktiviere neue Firmware" + std::string(9, ' ') + "\t\t ... \t"; }
inline constexpr char kFailed[] = "fehlgeschlagen.";
inline constexpr char kNoAnswer[] = "Gerät antwortet nicht.";
inline constexpr char kNoReaction[] = "Gerät reagiert nicht.";
inline constexpr char kReplug[] = "Gerät von der USB-Schnittstelle trennen und neu anschließen.";
inline constexpr char kNoAnswerAtStart[] = "Update fehlgeschlagen: Gerät antwortet nicht.";
inline constexpr char kTooLong[] = "Update ist nicht möglich: Datenbereich zu lang.";

class UpdateBench {
 public:
  UpdateBench() {
    KVUSB::SetManageDeviceMap(true);
    EXPECT_EQ(KVUSB::RegisterDeviceNotificationW(&window_), 0);
    SetStatusCallbacks(Bind(&log, &StatusLog::NewLine), Bind(&log, &StatusLog::AppendToLine), 7);
  }
  ~UpdateBench() {
    device.reset();
    SetStatusCallbacks(StatusCallback(), StatusCallback(), 0);
    KVUSB::ClearDeviceChangeCallbacks();
    KVUSB::SetManageDeviceMap(false);
    KVUSB::UnregisterDeviceNotification();
    platform::MessageQueue::Instance().Forget(&window_);
  }

  // Plugs a device and lets its arrival notification through.
  sim::FirmwareModel& Plug(sim::DeviceConfig config) {
    if (config.name.empty()) config.name = "a";
    sim::FirmwareModel& model = env.PlugDevice(std::move(config));
    platform::ProcessMessages();
    return model;
  }

  // The lower-case interface path, as discovery reports it.
  AnsiString PathOf(const std::string& name) {
    return platform::Narrow(platform::LowerPath(env.bus.PathOf(name)));
  }

  // What the main window's device check does: create the update device for
  // the driver kind, open it, stop it and select interface 0 setting 0.
  // Returns the open's code; the device stays in `device` either way.
  int OpenAsMainWindow(const sim::DeviceConfig& config) {
    device = std::make_unique<KVR7FWUpdateDevice>(
        config.interface_class == sim::InterfaceClass::kWinUsb ? 1 : 0);
    device->threshold = 5;
    const int opened = device->DoOpenDevice(PathOf(config.name.empty() ? "a" : config.name));
    if (opened == 0) {
      device->StopDevice();
      device->SetUsbInterface(0, 0);
    }
    return opened;
  }

  // Plug + open in one line.
  sim::FirmwareModel& PlugAndOpen(sim::DeviceConfig config) {
    sim::FirmwareModel& model = Plug(config);
    EXPECT_EQ(OpenAsMainWindow(config), 0);
    env.bus.TakeTrace();
    log.lines.clear();
    return model;
  }

  uint64_t VirtualMs() const { return env.clock.ElapsedMs(); }

  sim::SimEnvironment env;
  StatusLog log;
  std::unique_ptr<KVR7FWUpdateDevice> device;

 private:
  NotificationWindow window_;
};

// A device of the given driver kind with firmware that needs the update.
inline sim::DeviceConfig Device(sim::InterfaceClass kind) {
  sim::DeviceConfig config;
  config.name = "a";
  config.interface_class = kind;
  return config;
}

inline std::string KindName(sim::InterfaceClass kind) {
  switch (kind) {
    case sim::InterfaceClass::kLegacy: return "Legacy";
    case sim::InterfaceClass::kWinUsb: return "WinUsb";
    case sim::InterfaceClass::kAltLegacy: return "AltLegacy";
  }
  return "?";
}

// Faults of the simulated device; `index` absent matches any index.
inline sim::RequestFault FailFault(uint8_t request, uint16_t value,
                                   std::optional<uint16_t> index = std::nullopt) {
  sim::RequestFault fault;
  fault.request = request;
  fault.value = value;
  fault.index = index;
  return fault;
}
inline sim::RequestFault ShortFault(uint8_t request, uint16_t value, uint32_t length,
                                    std::optional<uint16_t> index = std::nullopt) {
  sim::RequestFault fault = FailFault(request, value, index);
  fault.kind = sim::RequestFault::Kind::kReplyLen;
  fault.reply_len = length;
  return fault;
}
inline sim::RequestFault ReplyFault(uint8_t request, uint16_t value, std::vector<uint8_t> reply,
                                    std::optional<uint16_t> index = std::nullopt) {
  sim::RequestFault fault = FailFault(request, value, index);
  fault.kind = sim::RequestFault::Kind::kReply;
  fault.reply = std::move(reply);
  return fault;
}
// The same fault for the matching calls from `first` (counted from 1) on,
// `count` of them (0 = all).
inline sim::RequestFault Window(sim::RequestFault fault, uint32_t first, uint32_t count = 0) {
  fault.from_call = first;
  fault.calls = count;
  return fault;
}

// True when `expected` occurs in `trace` in this order (other lines may lie
// between them); on failure names the first line not found.
inline ::testing::AssertionResult TraceContainsInOrder(const std::vector<std::string>& trace,
                                                       const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const std::string& line : expected) {
    while (at < trace.size() && trace[at] != line) ++at;
    if (at == trace.size()) {
      std::string all;
      for (const std::string& t : trace) all += "\n  " + t;
      return ::testing::AssertionFailure() << "missing (in order): " << line << "\ntrace:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kvtest
