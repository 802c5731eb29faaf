// Throughput of the streaming ring, in bytes per second, for a few transfer,
// ring and read sizes. For each size, in this order:
//   Ring/fake_pipe   a producer thread completes every read the moment it is
//                    started (copying the stream into the slot), the
//                    benchmark thread drains;
//   Ring/sim_device  the simulated device's generic driver face with its bulk
//                    IN endpoint streaming continuously (when built);
//   Memcpy           the same bytes moved by memcpy alone: from a ring-sized
//                    source to the consumer's buffer in pieces of the read size.
// One iteration drains one ring's worth of bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/winusb/fake_win_usb_interface.h"
#include "winusb/pipe_buffer.h"

#ifdef KV_BENCH_WITH_SIM
#include "platform/sim/sim_environment.h"
#include "sim/device_protocol.h"
#endif

namespace {

constexpr uint8_t kPipe = 0x81;
constexpr uint16_t kMaxPacket = 512;

struct Sizes {
  int32_t transfer;  // bytes asked of each read
  int32_t ring;      // ring size asked for
  int32_t read;      // bytes the consumer asks per call
};

constexpr Sizes kSizes[] = {
    {512, 16 << 10, 4096},
    {4096, 64 << 10, 16 << 10},
    {16 << 10, 256 << 10, 64 << 10},
    {64 << 10, 1 << 20, 256 << 10},
};

// Drains the streaming `buffer` one ring per iteration.
void Drain(benchmark::State& state, PipeBuffer& buffer, const Sizes& sizes) {
  std::vector<uint8_t> destination(sizes.read);
  int64_t total = 0;
  for (auto _ : state) {
    int64_t drained = 0;
    while (drained < sizes.ring) {
      drained += buffer.ReadBuffer(destination.data(), sizes.read);
      benchmark::DoNotOptimize(destination.data());
    }
    total += drained;
  }
  state.SetBytesProcessed(total);
}

void RingFakePipe(benchmark::State& state, Sizes sizes) {
  winusb_test::FakeWinUsbInterface pipe;
  PipeBuffer buffer;
  buffer.interface_handle = &pipe;
  buffer.max_packet_size = kMaxPacket;
  pipe.StartProducer();
  if (buffer.StartStreaming(kPipe, sizes.transfer, sizes.ring) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  Drain(state, buffer, sizes);
  buffer.StopStreaming();
  pipe.StopProducer();
}

#ifdef KV_BENCH_WITH_SIM
void RingSimDevice(benchmark::State& state, Sizes sizes) {
  sim::SimEnvironment env;
  sim::FirmwareModel& device = env.PlugDevice();
  device.SetInContinuous(true);
  auto file = env.backend.Usb().Open(env.bus.PathOf(device.name()));
  auto usb = file ? file->Initialize() : nullptr;
  if (usb == nullptr) {
    state.SkipWithError("generic face did not open");
    return;
  }
  PipeBuffer buffer;
  buffer.interface_handle = usb.get();
  buffer.max_packet_size = device.config().max_packet_size;
  if (buffer.StartStreaming(sim::protocol::kBulkInEndpoint, sizes.transfer,
                            sizes.ring) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  Drain(state, buffer, sizes);
  buffer.StopStreaming();
}
#endif

void Memcpy(benchmark::State& state, Sizes sizes) {
  std::vector<uint8_t> source(sizes.ring, 0x5A);
  std::vector<uint8_t> destination(sizes.read);
  for (auto _ : state) {
    for (int32_t offset = 0; offset < sizes.ring; offset += sizes.read) {
      std::memcpy(destination.data(), source.data() + offset,
                  std::min(sizes.read, sizes.ring - offset));
      benchmark::DoNotOptimize(destination.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * sizes.ring);
}

std::string Label(const char* kind, const Sizes& s) {
  return std::string(kind) + "/transfer:" + std::to_string(s.transfer) +
         "/ring:" + std::to_string(s.ring) + "/read:" + std::to_string(s.read);
}

void RegisterAll() {
  for (const Sizes& sizes : kSizes) {
    benchmark::RegisterBenchmark(Label("Ring/fake_pipe", sizes).c_str(), RingFakePipe, sizes)
        ->UseRealTime();
#ifdef KV_BENCH_WITH_SIM
    benchmark::RegisterBenchmark(Label("Ring/sim_device", sizes).c_str(), RingSimDevice, sizes)
        ->UseRealTime();
#endif
    benchmark::RegisterBenchmark(Label("Memcpy", sizes).c_str(), Memcpy, sizes)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
