// Throughput and cost of the streaming ring for a few transfer, ring and
// read sizes, next to memcpy of the same sizes. For each size:
//   Ring/fake_pipe   a device thread completes every read the moment it is
//                    started (copying the stream into the slot, as DMA would
//                    land it), the reader thread collects, the benchmark
//                    thread consumes;
//   Ring/sim_device  the simulated device's generic driver face with its bulk
//                    IN endpoint streaming continuously (when built); it
//                    completes reads inside the reader's start call, so its
//                    copy counts as ring CPU here;
//   Memcpy           the same bytes moved by memcpy alone: from a ring-sized
//                    source to the consumer's buffer in pieces of the read
//                    size.
// The consumer behaves like a real one: it takes what is waiting and, when
// the ring ran dry, sleeps in WaitForData until a read's worth is there (no
// spinning). One iteration consumes one ring's worth of bytes.
//
// Counters (per run):
//   bytes_per_second, items_per_second  bytes and transfers per real second;
//   consumer_cpu_us_per_MB              CPU of the consuming thread per 10^6
//                                       bytes (memcpy: of the copying thread);
//   ring_cpu_ns_per_transfer            CPU of the whole process, less the
//                                       device thread, per transfer: the
//                                       reader's and the consumer's work,
//                                       hand-off and copy-out included;
//   device_cpu_ns_per_transfer          CPU of the fake device's thread;
//   sleeps_per_transfer                 voluntary context switches (each one
//                                       a kernel wake-up later) per transfer,
//                                       of the process (device included) and
//   consumer_sleeps_per_transfer        of the consuming thread alone.
// After the runs a summary puts each ring beside memcpy of its size; with
// repetitions it uses the medians. Run it as the README says:
//   kv_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/winusb/fake_win_usb_interface.h"
#include "winusb/pipe_buffer.h"

#ifdef KV_BENCH_WITH_SIM
#include "platform/sim/sim_environment.h"
#endif

namespace {

constexpr uint8_t kPipe = 0x81;
constexpr uint16_t kMaxPacket = 512;
// Longest sleep of the consumer; a healthy stream wakes it long before.
constexpr uint32_t kConsumerWaitMs = 1000;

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

int64_t CpuNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t VoluntarySwitches(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_nvcsw;
}

// CPU clocks sampled around the measured loop.
struct CpuSample {
  int64_t process_ns;
  int64_t consumer_ns;
  int64_t device_ns;
  int64_t switches;           // the whole process
  int64_t consumer_switches;  // the consuming thread
};

// `device` is the CPU clock of a device thread, or null when the device
// works inside the reader.
CpuSample Sample(const clockid_t* device) {
  return {CpuNs(CLOCK_PROCESS_CPUTIME_ID), CpuNs(CLOCK_THREAD_CPUTIME_ID),
          device != nullptr ? CpuNs(*device) : 0, VoluntarySwitches(RUSAGE_SELF),
          VoluntarySwitches(RUSAGE_THREAD)};
}

void SetCounters(benchmark::State& state, int64_t bytes, int64_t transfers,
                 const CpuSample& before, const CpuSample& after) {
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(transfers);
  const double megabytes = double(bytes) / 1e6;
  const double consumer_ns = double(after.consumer_ns - before.consumer_ns);
  state.counters["consumer_cpu_us_per_MB"] = consumer_ns / 1000.0 / megabytes;
  if (transfers == 0) return;
  const double ring_ns = double((after.process_ns - before.process_ns) -
                                (after.device_ns - before.device_ns));
  state.counters["ring_cpu_ns_per_transfer"] = ring_ns / double(transfers);
  state.counters["device_cpu_ns_per_transfer"] =
      double(after.device_ns - before.device_ns) / double(transfers);
  state.counters["sleeps_per_transfer"] =
      double(after.switches - before.switches) / double(transfers);
  state.counters["consumer_sleeps_per_transfer"] =
      double(after.consumer_switches - before.consumer_switches) / double(transfers);
}

// Consumes one ring's worth of the streaming `buffer` per iteration.
void Consume(benchmark::State& state, PipeBuffer& buffer, const Sizes& sizes,
             const clockid_t* device) {
  std::vector<uint8_t> destination(sizes.read);
  int64_t total = 0;
  const CpuSample before = Sample(device);
  for (auto _ : state) {
    int64_t drained = 0;
    while (drained < sizes.ring) {
      const int n = buffer.ReadBuffer(destination.data(), sizes.read);
      benchmark::DoNotOptimize(destination.data());
      drained += n;
      if (n < sizes.read) buffer.WaitForData(sizes.read, kConsumerWaitMs);
    }
    total += drained;
  }
  const CpuSample after = Sample(device);
  SetCounters(state, total, total / buffer.transfer_size, before, after);
}

void RingFakePipe(benchmark::State& state, Sizes sizes) {
  winusb_test::FakeWinUsbInterface pipe;
  PipeBuffer buffer;
  buffer.interface_handle = &pipe;
  buffer.max_packet_size = kMaxPacket;
  pipe.StartProducer();
  clockid_t device{};
  if (pthread_getcpuclockid(pipe.ProducerHandle(), &device) != 0 ||
      buffer.StartStreaming(kPipe, sizes.transfer, sizes.ring) != 0) {
    state.SkipWithError("start failed");
    pipe.StopProducer();
    return;
  }
  Consume(state, buffer, sizes, &device);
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
  if (buffer.StartStreaming(sim::FirmwareModel::kBulkInEndpoint, sizes.transfer,
                            sizes.ring) != 0) {
    state.SkipWithError("start failed");
    return;
  }
  Consume(state, buffer, sizes, nullptr);
  buffer.StopStreaming();
}
#endif

void Memcpy(benchmark::State& state, Sizes sizes) {
  std::vector<uint8_t> source(sizes.ring, 0x5A);
  std::vector<uint8_t> destination(sizes.read);
  const CpuSample before = Sample(nullptr);
  for (auto _ : state) {
    for (int32_t offset = 0; offset < sizes.ring; offset += sizes.read) {
      std::memcpy(destination.data(), source.data() + offset,
                  std::min(sizes.read, sizes.ring - offset));
      benchmark::DoNotOptimize(destination.data());
      benchmark::ClobberMemory();
    }
  }
  const CpuSample after = Sample(nullptr);
  const int64_t bytes = int64_t(state.iterations()) * sizes.ring;
  SetCounters(state, bytes, 0, before, after);
}

std::string SizeKey(const Sizes& s) {
  return "transfer:" + std::to_string(s.transfer) + "/ring:" + std::to_string(s.ring) +
         "/read:" + std::to_string(s.read);
}

// The console output, then one line per ring beside memcpy of its size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      Figures& f = figures_[run.run_name.function_name];
      f.bytes_per_second = Counter(run, "bytes_per_second");
      f.transfers_per_second = Counter(run, "items_per_second");
      f.consumer_cpu = Counter(run, "consumer_cpu_us_per_MB");
      f.ring_cpu = Counter(run, "ring_cpu_ns_per_transfer");
      f.device_cpu = Counter(run, "device_cpu_ns_per_transfer");
      f.sleeps = Counter(run, "sleeps_per_transfer");
      f.consumer_sleeps = Counter(run, "consumer_sleeps_per_transfer");
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out,
                 "\nRing beside memcpy (medians when repeated):\n"
                 "%-10s %-38s %7s %6s %11s %11s %10s %10s %9s %9s\n", "ring", "sizes",
                 "MB/s", "x cpy", "transfers/s", "cons.us/MB", "ring ns/tr", "dev. ns/tr",
                 "sleeps/tr", "cons.sl/tr");
    for (const Sizes& sizes : kSizes) {
      const std::string key = SizeKey(sizes);
      const auto copy = figures_.find("Memcpy/" + key);
      for (const char* kind : {"Ring/fake_pipe", "Ring/sim_device"}) {
        const auto ring = figures_.find(std::string(kind) + "/" + key);
        if (ring == figures_.end()) continue;
        const Figures& r = ring->second;
        const double ratio = copy != figures_.end() && copy->second.bytes_per_second > 0
                                 ? r.bytes_per_second / copy->second.bytes_per_second
                                 : 0.0;
        std::fprintf(out, "%-10s %-38s %7.0f %6.2f %11.0f %11.1f %10.0f %10.0f %9.3f %9.3f\n",
                     kind + 5, key.c_str(), r.bytes_per_second / 1e6, ratio,
                     r.transfers_per_second, r.consumer_cpu, r.ring_cpu, r.device_cpu, r.sleeps,
                     r.consumer_sleeps);
      }
      if (copy != figures_.end())
        std::fprintf(out, "%-10s %-38s %7.0f %6s %11s %11.1f\n", "memcpy", key.c_str(),
                     copy->second.bytes_per_second / 1e6, "1.00", "", copy->second.consumer_cpu);
    }
  }

 private:
  struct Figures {
    double bytes_per_second = 0;
    double transfers_per_second = 0;
    double consumer_cpu = 0;
    double ring_cpu = 0;
    double device_cpu = 0;
    double sleeps = 0;
    double consumer_sleeps = 0;
  };

  static double Counter(const Run& run, const char* name) {
    const auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : double(it->second);
  }

  std::map<std::string, Figures> figures_;
};

void RegisterAll() {
  for (const Sizes& sizes : kSizes) {
    const std::string key = SizeKey(sizes);
    benchmark::RegisterBenchmark(("Ring/fake_pipe/" + key).c_str(), RingFakePipe, sizes)
        ->UseRealTime();
#ifdef KV_BENCH_WITH_SIM
    benchmark::RegisterBenchmark(("Ring/sim_device/" + key).c_str(), RingSimDevice, sizes)
        ->UseRealTime();
#endif
    benchmark::RegisterBenchmark(("Memcpy/" + key).c_str(), Memcpy, sizes)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
