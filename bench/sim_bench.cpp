// What the simulator costs on the host: a whole firmware update of a
// simulated device through the update engine (CPU per update and per body
// byte), a listing of 1 to 1,000 simulated devices (linear in the devices),
// and the image CRC the device checks the body with.
//
// Instructions per body byte: hardware counters are not readable in every
// environment, valgrind counts instructions anywhere. UpdateOnce runs one
// update; count only the update procedure and divide by the body bytes
// (64,912):
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null
//     --toggle-collect='KVR7FWUpdateDevice::UpdateFirmwareSwap*'
//     build-bench/bench/kv_sim_bench --benchmark_filter=UpdateOnce/winusb
// (one line; valgrind prints "Collected : <instructions>").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware/kvr7_image_format.h"
#include "platform/message_queue.h"
#include "platform/sim/sim_environment.h"
#include "platform/strings.h"
#include "sim/device_config.h"
#include "update/firmware_image.h"
#include "update/kvr7_fw_update_device.h"
#include "usb/kvusb.h"

namespace {

constexpr int64_t kBodyBytes = kvr7image::kImageSize - kvr7image::kHeaderSize;

// The main window's part in notifications: device changes reach the USB
// layer's registry, which the update's reconnection waits rely on.
class NotificationWindow : public platform::MessageTarget {
 public:
  void Dispatch(platform::TMessage& message) override {
    if (message.Msg == platform::WM_DEVICECHANGE) KVUSB::OnDeviceChange(message);
  }
};

// One simulated device, opened as the main window's device check opens it.
class UpdateSetup {
 public:
  explicit UpdateSetup(sim::InterfaceClass kind) {
    KVUSB::SetManageDeviceMap(true);
    KVUSB::RegisterDeviceNotificationW(&window_);
    sim::DeviceConfig config;
    config.name = "a";
    config.interface_class = kind;
    env_.PlugDevice(config);
    platform::ProcessMessages();
    device = std::make_unique<KVR7FWUpdateDevice>(kind == sim::InterfaceClass::kWinUsb ? 1 : 0);
    const AnsiString path = platform::Narrow(platform::LowerPath(env_.bus.PathOf("a")));
    opened = device->DoOpenDevice(path) == 0;
    if (opened) {
      device->StopDevice();
      device->SetUsbInterface(0, 0);
    }
  }
  ~UpdateSetup() {
    device.reset();
    KVUSB::ClearDeviceChangeCallbacks();
    KVUSB::SetManageDeviceMap(false);
    KVUSB::UnregisterDeviceNotification();
    platform::MessageQueue::Instance().Forget(&window_);
  }
  uint64_t VirtualMs() const { return env_.clock.ElapsedMs(); }

  std::unique_ptr<KVR7FWUpdateDevice> device;
  bool opened = false;

 private:
  sim::SimEnvironment env_;
  NotificationWindow window_;
};

// One swap update of the embedded image, from the program-state check to
// the reopened device on the new firmware. Virtual waits cost no real time,
// so the time is the host's own work.
void Update(benchmark::State& state, sim::InterfaceClass kind) {
  uint64_t virtual_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto setup = std::make_unique<UpdateSetup>(kind);
    if (!setup->opened) {
      state.SkipWithError("the simulated device did not open");
      break;
    }
    const uint64_t start = setup->VirtualMs();
    state.ResumeTiming();
    const int result = setup->device->UpdateFirmwareSwap(kvr7_firmware_image,
                                                         kvr7_firmware_image_size);
    state.PauseTiming();
    if (result != 0) {
      state.SkipWithError("the update failed");
      break;
    }
    virtual_ms = setup->VirtualMs() - start;
    setup.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
  state.counters["per_body_byte"] =
      benchmark::Counter(static_cast<double>(kBodyBytes),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
  state.counters["virtual_ms"] = static_cast<double>(virtual_ms);
}

// A listing of one interface class with `devices` of it plugged in.
void Listing(benchmark::State& state) {
  sim::SimEnvironment env;
  const auto devices = state.range(0);
  for (int64_t i = 0; i < devices; ++i) env.PlugDevice();
  std::vector<UnicodeString> paths;
  paths.reserve(static_cast<std::size_t>(devices));
  for (auto _ : state) {
    paths.clear();
    env.backend.Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &paths);
    benchmark::DoNotOptimize(paths.data());
  }
  if (static_cast<int64_t>(paths.size()) != devices) state.SkipWithError("devices missing");
  state.SetComplexityN(devices);
  state.counters["per_device"] = benchmark::Counter(
      static_cast<double>(devices),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The body check of the simulated device.
void ImageCrc(benchmark::State& state) {
  std::vector<uint8_t> body(static_cast<std::size_t>(kBodyBytes), 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kvr7image::Crc32(body.data(), body.size()));
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
}

}  // namespace

BENCHMARK_CAPTURE(Update, winusb, sim::InterfaceClass::kWinUsb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Update, legacy, sim::InterfaceClass::kLegacy)->Unit(benchmark::kMillisecond);
// Exactly one update, for counting instructions under valgrind.
BENCHMARK_CAPTURE(Update, winusb, sim::InterfaceClass::kWinUsb)
    ->Name("UpdateOnce/winusb")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Listing)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);
BENCHMARK(ImageCrc);

BENCHMARK_MAIN();
