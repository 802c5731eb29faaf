// Throughput and cost of the streaming ring for a few transfer, ring and
// read sizes, next to memcpy of the same sizes. For each size:
//   Ring/fake_pipe   a device thread completes every read the moment it is
//                    started (copying the stream into the slot, as DMA would
//                    land it), the reader thread collects, the benchmark
//                    thread consumes: the ring at its own limit;
//   Ring/pace:N      the same device delivering N bytes per second: the pace
//                    of a high-speed bulk IN pipe (53 MB/s) and 250 MB/s,
//                    into a ring of 16 ms of it: whether, and at what cost,
//                    the ring keeps up with the device;
//   Ring/sim_device  the simulated device's generic driver face with its bulk
//                    IN endpoint streaming continuously (when built); it
//                    completes reads inside the reader's start call, so its
//                    copy counts as ring CPU here;
//   Memcpy           the same bytes moved by memcpy alone: from a ring-sized
//                    source to the consumer's buffer in pieces of the read
//                    size.
// Every buffer starts on a page boundary, as the ring's storage does: memcpy
// on this kind of CPU runs many times slower between buffers whose distance
// is not a multiple of 64 (what malloc hands out), so only aligned buffers
// make the memcpy figure a baseline.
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
//   ring_cpu_percent                    the same CPU per real time (100 = one
//                                       core busy);
//   reader_sleeps_per_transfer,         voluntary context switches (each one
//   consumer_sleeps_per_transfer        a kernel wake-up later) per transfer;
//   lost                                1 when the ring reported possible loss
//                                       (paced runs only); the summary counts
//                                       the runs that did, not a median.
// After the runs a summary puts each ring beside memcpy of its size, by
// bytes per real second and by the consumer's CPU per MB (memcpy's CPU per MB
// divided by the consumer's: 1 when taking from the ring costs what the copy
// alone costs); with repetitions it uses the medians. Run it as the README says:
//   kv_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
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
// Longest sleep of the consumer; a healthy stream wakes it long before.
constexpr uint32_t kConsumerWaitMs = 1000;
// Paces of the device in the paced runs, bytes per second: a high-speed
// bulk IN pipe at its best (13 packets of 512 bytes per 125-microsecond
// microframe), and about five times that.
constexpr uint64_t kPaces[] = {13 * 512 * 8000, 250'000'000};
// The ring of a paced run holds at least 16 ms of the device's data (a power
// of two: 1 MiB at the bus's pace, 4 MiB at the higher one), so that a
// consumer or reader the system schedules late now and then loses nothing.
int32_t PacedRing(uint64_t pace) {
  const uint64_t wanted = pace * 16 / 1000;
  int32_t ring = 1 << 16;
  while (uint64_t(ring) < wanted) ring <<= 1;
  return ring;
}
constexpr const char* kRingKinds[] = {"fake_pipe", "sim_device"};

struct Sizes {
  int32_t transfer;  // bytes asked of each read
  int32_t ring;      // ring size asked for
  int32_t read;      // bytes the consumer asks per call
};

// Rings of 16 transfers (32 of 512 bytes), read a quarter at a time.
constexpr Sizes kSizes[] = {
    {512, 16 << 10, 4096},
    {4096, 64 << 10, 16 << 10},
    {16 << 10, 256 << 10, 64 << 10},
    {64 << 10, 1 << 20, 256 << 10},
};
// The sizes run at the ring's own limit and beside memcpy: those above, and
// the smallest and the largest transfer in a larger ring. A ring whose lap
// takes the consumer about as long as one wake-up of a sleeping thread (16
// KiB of 512-byte transfers, 1 MiB of 64 KiB ones) runs at the pace of the
// threads' sleeps, not of what they do; a larger one shows the hand-off.
constexpr Sizes kLimitSizes[] = {
    kSizes[0], {512, 256 << 10, 64 << 10}, kSizes[1],
    kSizes[2], kSizes[3],                  {64 << 10, 4 << 20, 1 << 20},
};

// A page-aligned byte buffer, filled with `fill`.
class AlignedBytes {
 public:
  explicit AlignedBytes(size_t size, uint8_t fill = 0)
      : bytes_(static_cast<uint8_t*>(::operator new[](size, std::align_val_t{kPage}))) {
    std::memset(bytes_.get(), fill, size);
  }
  uint8_t* data() const { return bytes_.get(); }

 private:
  static constexpr size_t kPage = 4096;
  struct Delete {
    void operator()(uint8_t* bytes) const { ::operator delete[](bytes, std::align_val_t{kPage}); }
  };
  std::unique_ptr<uint8_t[], Delete> bytes_;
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

// Voluntary context switches of the thread named `name`, from /proc.
int64_t VoluntarySwitchesOf(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int64_t switches = 0;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + task->d_name;
    std::ifstream comm(dir + "/comm");
    std::string comm_name;
    if (!std::getline(comm, comm_name) || comm_name != name) continue;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        switches = std::stoll(line.substr(line.find(':') + 1));
  }
  closedir(tasks);
  return switches;
}

// A device thread beside the reader (the fake pipe's producer), or none
// when the device works inside the reader's calls.
struct DeviceThread {
  static constexpr const char* kName = "kv-device";
  bool present = false;
  clockid_t cpu{};
};

DeviceThread NameDeviceThread(winusb_test::FakeWinUsbInterface& pipe) {
  DeviceThread device;
  const pthread_t handle = pipe.ProducerHandle();
  device.present = pthread_setname_np(handle, DeviceThread::kName) == 0 &&
                   pthread_getcpuclockid(handle, &device.cpu) == 0;
  return device;
}

// Clocks and counts sampled around the measured loop.
struct Sample {
  explicit Sample(const DeviceThread& device)
      : real(std::chrono::steady_clock::now()),
        process_ns(CpuNs(CLOCK_PROCESS_CPUTIME_ID)),
        consumer_ns(CpuNs(CLOCK_THREAD_CPUTIME_ID)),
        device_ns(device.present ? CpuNs(device.cpu) : 0),
        switches(VoluntarySwitches(RUSAGE_SELF)),
        consumer_switches(VoluntarySwitches(RUSAGE_THREAD)),
        device_switches(device.present ? VoluntarySwitchesOf(DeviceThread::kName) : 0) {}

  std::chrono::steady_clock::time_point real;
  int64_t process_ns;
  int64_t consumer_ns;
  int64_t device_ns;
  int64_t switches;
  int64_t consumer_switches;
  int64_t device_switches;
};

void SetCounters(benchmark::State& state, int64_t bytes, int64_t transfers,
                 const Sample& before, const Sample& after) {
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(transfers);
  const double megabytes = double(bytes) / 1e6;
  const double consumer_ns = double(after.consumer_ns - before.consumer_ns);
  state.counters["consumer_cpu_us_per_MB"] = consumer_ns / 1000.0 / megabytes;
  if (transfers == 0) return;
  const double ring_ns = double((after.process_ns - before.process_ns) -
                                (after.device_ns - before.device_ns));
  const double real_ns =
      double(std::chrono::duration_cast<std::chrono::nanoseconds>(after.real - before.real)
                 .count());
  const int64_t consumer_switches = after.consumer_switches - before.consumer_switches;
  const int64_t reader_switches = (after.switches - before.switches) - consumer_switches -
                                  (after.device_switches - before.device_switches);
  state.counters["ring_cpu_ns_per_transfer"] = ring_ns / double(transfers);
  state.counters["ring_cpu_percent"] = 100.0 * ring_ns / real_ns;
  state.counters["reader_sleeps_per_transfer"] = double(reader_switches) / double(transfers);
  state.counters["consumer_sleeps_per_transfer"] =
      double(consumer_switches) / double(transfers);
}

// Consumes one ring's worth of the streaming `buffer` per iteration.
void Consume(benchmark::State& state, PipeBuffer& buffer, const Sizes& sizes,
             const DeviceThread& device) {
  const AlignedBytes destination(size_t(sizes.read));
  int64_t total = 0;
  const Sample before(device);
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
  const Sample after(device);
  SetCounters(state, total, total / buffer.transfer_size, before, after);
}

// The fake pipe's device thread completing reads at `pace` bytes per second
// (0: the moment they start).
void RingFakePipe(benchmark::State& state, Sizes sizes, uint64_t pace) {
  winusb_test::FakeWinUsbInterface pipe;
  PipeBuffer buffer;
  buffer.interface_handle = &pipe;
  buffer.max_packet_size = kMaxPacket;
  pipe.StartProducer(pace);
  const DeviceThread device = NameDeviceThread(pipe);
  if (!device.present || buffer.StartStreaming(kPipe, sizes.transfer, sizes.ring) != 0) {
    state.SkipWithError("start failed");
    pipe.StopProducer();
    return;
  }
  Consume(state, buffer, sizes, device);
  if (pace > 0) state.counters["lost"] = buffer.overflow.load();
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
  Consume(state, buffer, sizes, DeviceThread{});
  buffer.StopStreaming();
}
#endif

void Memcpy(benchmark::State& state, Sizes sizes) {
  const AlignedBytes source(size_t(sizes.ring), 0x5A);
  const AlignedBytes destination(size_t(sizes.read));
  const Sample before{DeviceThread{}};
  for (auto _ : state) {
    for (int32_t offset = 0; offset < sizes.ring; offset += sizes.read) {
      std::memcpy(destination.data(), source.data() + offset,
                  std::min(sizes.read, sizes.ring - offset));
      benchmark::DoNotOptimize(destination.data());
      benchmark::ClobberMemory();
    }
  }
  const Sample after{DeviceThread{}};
  const int64_t bytes = int64_t(state.iterations()) * sizes.ring;
  SetCounters(state, bytes, 0, before, after);
}

std::string PacedName(uint64_t pace) { return "Ring/pace:" + std::to_string(pace); }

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
      f.ring_percent = Counter(run, "ring_cpu_percent");
      f.reader_sleeps = Counter(run, "reader_sleeps_per_transfer");
      f.consumer_sleeps = Counter(run, "consumer_sleeps_per_transfer");
    }
    // A loss in one repetition of five is no median's: every repetition
    // that reported possible loss is counted, as is the slowest delivery.
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Losses& l = losses_[run.run_name.function_name];
      ++l.runs;
      if (Counter(run, "lost") > 0) ++l.lost_runs;
      const double received = Counter(run, "bytes_per_second");
      if (l.runs == 1 || received < l.slowest) l.slowest = received;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out,
                 "\nRing beside memcpy of the same sizes (medians when repeated); x cpy: by\n"
                 "real time, x cpu: memcpy's CPU per MB over the consumer's (page-aligned):\n"
                 "%-10s %-38s %7s %6s %11s %10s %6s %10s %7s %8s %8s\n",
                 "", "sizes", "MB/s", "x cpy", "transfers/s", "cons.us/MB", "x cpu",
                 "ring ns/tr", "ring %", "rd sl/tr", "cn sl/tr");
    for (const Sizes& sizes : kLimitSizes) {
      const std::string key = SizeKey(sizes);
      const auto copy = figures_.find("Memcpy/" + key);
      for (const char* kind : kRingKinds) {
        const auto ring = figures_.find(std::string("Ring/") + kind + "/" + key);
        if (ring == figures_.end()) continue;
        const Figures& r = ring->second;
        const double ratio = copy != figures_.end() && copy->second.bytes_per_second > 0
                                 ? r.bytes_per_second / copy->second.bytes_per_second
                                 : 0.0;
        const double cpu_ratio = copy != figures_.end() && r.consumer_cpu > 0
                                     ? copy->second.consumer_cpu / r.consumer_cpu
                                     : 0.0;
        std::fprintf(out,
                     "%-10s %-38s %7.0f %6.2f %11.0f %10.1f %6.2f %10.0f %7.1f %8.3f %8.3f\n",
                     kind, key.c_str(), r.bytes_per_second / 1e6, ratio,
                     r.transfers_per_second, r.consumer_cpu, cpu_ratio, r.ring_cpu,
                     r.ring_percent, r.reader_sleeps, r.consumer_sleeps);
      }
      if (copy != figures_.end())
        std::fprintf(out, "%-10s %-38s %7.0f %6s %11s %10.1f %6s\n", "memcpy", key.c_str(),
                     copy->second.bytes_per_second / 1e6, "1.00", "", copy->second.consumer_cpu,
                     "1.00");
    }
    std::fprintf(out,
                 "\nA device delivering at a fixed pace (lost: runs whose ring reported\n"
                 "possible loss, of all runs; slowest: the lowest MB/s of any run):\n"
                 "%-10s %-38s %7s %7s %6s %11s %10s %10s %7s %8s %8s\n",
                 "MB/s in", "sizes", "MB/s", "slowest", "lost", "transfers/s", "cons.us/MB",
                 "ring ns/tr", "ring %", "rd sl/tr", "cn sl/tr");
    for (const uint64_t pace : kPaces) {
      for (const Sizes& sizes : kSizes) {
        const std::string key = SizeKey({sizes.transfer, PacedRing(pace), sizes.read});
        const auto ring = figures_.find(PacedName(pace) + "/" + key);
        if (ring == figures_.end()) continue;
        const Figures& r = ring->second;
        const Losses& l = losses_[ring->first];
        const std::string lost = std::to_string(l.lost_runs) + "/" + std::to_string(l.runs);
        std::fprintf(out,
                     "%-10.1f %-38s %7.1f %7.1f %6s %11.0f %10.1f %10.0f %7.1f %8.3f %8.3f\n",
                     pace / 1e6, key.c_str(), r.bytes_per_second / 1e6, l.slowest / 1e6,
                     lost.c_str(), r.transfers_per_second, r.consumer_cpu, r.ring_cpu,
                     r.ring_percent, r.reader_sleeps, r.consumer_sleeps);
      }
    }
  }

 private:
  struct Figures {
    double bytes_per_second = 0;
    double transfers_per_second = 0;
    double consumer_cpu = 0;
    double ring_cpu = 0;
    double ring_percent = 0;
    double reader_sleeps = 0;
    double consumer_sleeps = 0;
  };

  static double Counter(const Run& run, const char* name) {
    const auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : double(it->second);
  }

  struct Losses {
    int runs = 0;
    int lost_runs = 0;
    double slowest = 0;  // bytes per second
  };

  std::map<std::string, Figures> figures_;
  std::map<std::string, Losses> losses_;
};

void RegisterAll() {
  for (const Sizes& sizes : kLimitSizes) {
    const std::string key = SizeKey(sizes);
    benchmark::RegisterBenchmark(("Ring/fake_pipe/" + key).c_str(), RingFakePipe, sizes,
                                 uint64_t{0})
        ->UseRealTime();
#ifdef KV_BENCH_WITH_SIM
    benchmark::RegisterBenchmark(("Ring/sim_device/" + key).c_str(), RingSimDevice, sizes)
        ->UseRealTime();
#endif
    benchmark::RegisterBenchmark(("Memcpy/" + key).c_str(), Memcpy, sizes)->UseRealTime();
  }
  for (const uint64_t pace : kPaces) {
    for (const Sizes& sizes : kSizes) {
      const Sizes paced{sizes.transfer, PacedRing(pace), sizes.read};
      benchmark::RegisterBenchmark((PacedName(pace) + "/" + SizeKey(paced)).c_str(),
                                   RingFakePipe, paced, pace)
          ->UseRealTime();
    }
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
