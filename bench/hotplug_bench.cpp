// kvr7-update's window on the Linux backend (libudev, libusb) against an
// emulated device node (umockdev), wired to Qt's loop as the program wires
// it. Run under umockdev-wrapper (the run_kv_linux_bench target does).
//
//   Idle/kvr7-update   a device plugged, checked and held open, nothing
//                      happening: wake-ups per idle second.
//   Listing/two_classes  the check's two listings back to back, warm.
//   Hotplug/add        a device plugged while the loop sleeps, until the
//                      check's first request reaches the device, alone on
//                      the bus and among 20 other vendors' devices, in legs:
//     emit_to_readable_us    umockdev's "add" handed over until the udev
//                            monitor's socket is readable (the emulator's:
//                            it writes the sysfs device, then sends)
//     readable_to_pump_us    until the loop woke on the descriptor and
//                            pumped the backend
//     pump_to_posted_us      the event read and posted as a message
//     posted_to_check_us     the message dispatched: the check starts (its
//                            first listing)
//     check_to_open_us       the check lists and identifies the device and
//                            opens its node: until the node's first ioctl;
//                            split into check_to_listed_us (the listings of
//                            the interface classes, each a udev device of
//                            every USB device on the emulated sysfs),
//                            listed_to_open_called_us
//                            (the check's "found" line added and drawn, until
//                            it asks the backend to open the device) and
//                            open_called_to_open_us (the device looked up by
//                            its path, libusb's open of the emulated node)
//     open_to_request_us     libusb's setup of the handle (capabilities,
//                            claiming the interface), each ioctl a round
//                            trip to umockdev's worker thread, until the
//                            first control request reaches the device
//   and ours_us: from readable to the first request, everything after the
//   emulator's first leg (the later legs run on emulated sysfs and device
//   nodes, so they carry the emulator's costs too), and ours_ui_cpu_us: the
//   CPU time the UI thread used meanwhile (without the waits for the
//   emulator's worker thread, with the emulator's own code that runs inside
//   each of the UI thread's file and ioctl calls). usbfs_calls_us: the time
//   the UI thread spent meanwhile opening the device node (usbfs_opens_us:
//   umockdev connects a socket to its worker thread) and inside usbdevfs
//   ioctls (the last one until the request reached the device), each ioctl
//   a round trip to that worker thread; a kernel answers each of these in
//   microseconds. ours_but_usbfs_us is ours_us without usbfs_calls_us.
//   Medians over the iterations; the manual time of an iteration is the
//   whole way. ui_syscalls: the system calls the UI thread entered from
//   readable to the first request (the kernel's count, raw_syscalls:
//   sys_enter through perf_event_open; -1 where the kernel does not let the
//   benchmark count them): machine-independent, unlike the times, and what
//   a busy bus costs the check on a slow kernel path.
//   Listing/two_classes counts listing_syscalls likewise, per pair of
//   listings.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/qt/event_loop_bridge.h"
#include "app/qt/updater_form.h"
#include "bench/loop_wakeups.h"
#include "platform/forwarding_backend.h"
#include "platform/linux/linux_backend.h"
#include "platform/message_box.h"
#include "platform/message_queue.h"
#include "sim/device_config.h"
#include "sim/firmware_model.h"
#include "tests/linux/usb_testbed.h"
#include "usb/interface_classes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPort = "pci0000:00/0000:00:14.0/usb1/1-2";
// Time the window gets to finish a check before the next event, in ms.
constexpr auto kSettle = std::chrono::milliseconds(40);
constexpr auto kGiveUp = std::chrono::seconds(5);
constexpr int kIdleStretchMs = 1000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}
int64_t Ns(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The UI thread's CPU clock (the loop, the pump and the check run there).
clockid_t g_ui_cpu_clock{};
int64_t UiCpuNs() {
  timespec now{};
  clock_gettime(g_ui_cpu_clock, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The system calls one thread enters, as the kernel counts them (the
// raw_syscalls:sys_enter tracepoint). Any thread may read the count.
class SyscallCounter {
 public:
  // The tracepoint's id, read before the testbed redirects /sys; -1 when
  // there is none to read.
  static int64_t TracepointId() {
    for (const char* tracefs : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream file(std::string(tracefs) + "/events/raw_syscalls/sys_enter/id");
      int64_t id = -1;
      if (file >> id) return id;
    }
    return -1;
  }
  void Open(int64_t tracepoint, pid_t thread) {
    if (tracepoint < 0) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = uint64_t(tracepoint);
    fd_ = int(syscall(SYS_perf_event_open, &attr, thread, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool available() const { return fd_ >= 0; }
  // The count so far; -1 when not counting. Read on the counted thread,
  // the read itself is counted.
  int64_t Read() const {
    uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof(count)) != sizeof(count)) return -1;
    return int64_t(count);
  }

 private:
  int fd_ = -1;
};
SyscallCounter g_ui_syscalls;

// A time stamp set once per sample, from any thread: the first event wins.
// It also notes the CPU time the UI thread had used by then. A thread can
// sleep until it is set (no polling that would compete with the threads
// being timed).
struct Stamp {
  std::atomic<int64_t> ns{0};
  std::atomic<int64_t> ui_cpu_ns{0};
  void Mark() {
    const int64_t ui_cpu = UiCpuNs();
    int64_t unset = 0;
    if (!ns.compare_exchange_strong(unset, NowNs())) return;
    ui_cpu_ns.store(ui_cpu);
    { std::lock_guard lock(mutex); }
    set.notify_all();
  }
  void Reset() { ns.store(0); }
  int64_t get() const { return ns.load(); }
  // Until it is set or `deadline` passed.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return set.wait_until(lock, deadline, [this] { return get() != 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable set;
};

// The UI thread's time inside the device node's open and its usbdevfs
// ioctls (umockdev connects to its worker thread on the open and answers
// each ioctl from there). Written by the UI thread only; read when the
// request arrives, while the UI thread waits inside the ioctl that carries
// it.
struct UsbfsCallTime {
  std::atomic<int64_t> total_ns{0};
  std::atomic<int64_t> started_ns{0};  // 0: not inside one
  std::atomic<int64_t> opens_ns{0};    // of total_ns, in the node's opens
  void Reset() {
    total_ns.store(0);
    opens_ns.store(0);
  }
  int64_t SoFar() const {
    const int64_t started = started_ns.load();
    return total_ns.load() + (started != 0 ? NowNs() - started : 0);
  }
};
UsbfsCallTime g_usbfs_calls;
pthread_t g_ui_thread{};

struct Stamps {
  Stamp readable, pump, posted, check, open_called, open, request;
  // The UI thread's time in the node's open and ioctls when the request
  // arrived, and the part of it in the open.
  std::atomic<int64_t> usbfs_calls_ns{0};
  std::atomic<int64_t> usbfs_opens_ns{0};
  // The end of the check's last listing before the node was opened.
  std::atomic<int64_t> listed{0};
  // The UI thread's system calls so far when its loop's descriptor turned
  // readable and when the request arrived (taken off the UI thread).
  std::atomic<int64_t> readable_syscalls{-1};
  std::atomic<int64_t> request_syscalls{-1};
  void Reset() {
    readable_syscalls.store(-1);
    request_syscalls.store(-1);
    for (Stamp* stamp : {&readable, &pump, &posted, &check, &open_called, &open, &request})
      stamp->Reset();
    listed.store(0);
    usbfs_calls_ns.store(0);
    usbfs_opens_ns.store(0);
  }
};

// The family's device, stamping the first control request it answers.
class TimedModel : public sim::FirmwareModel {
 public:
  TimedModel(const sim::DeviceConfig& config, Stamps& stamps)
      : FirmwareModel(config), stamps_(stamps) {}
  int Control(const platform::UsbSetupPacket& setup, uint8_t* data, uint32_t length) override {
    if (stamps_.request.get() == 0) {
      stamps_.request_syscalls.store(g_ui_syscalls.Read());
      stamps_.usbfs_calls_ns.store(g_usbfs_calls.SoFar());
      stamps_.usbfs_opens_ns.store(g_usbfs_calls.opens_ns.load());
    }
    stamps_.request.Mark();
    return FirmwareModel::Control(setup, data, length);
  }

 private:
  Stamps& stamps_;
};

// The Linux backend, stamping its pumps, the first message a pump posted
// and the check's first listing.
class TimedBackend : public platform::ForwardingBackend {
 public:
  TimedBackend(platform::Backend& inner, Stamps& stamps)
      : ForwardingBackend(inner),
        stamps_(stamps),
        listing_(inner.Listing(), stamps),
        usb_(inner.Usb(), stamps.open_called) {}
  void PumpNotifications() override {
    stamps_.pump.Mark();
    ForwardingBackend::PumpNotifications();
    if (platform::MessageQueue::Instance().HasPending()) stamps_.posted.Mark();
  }
  platform::DeviceListing& Listing() override { return listing_; }
  platform::GenericUsb& Usb() override { return usb_; }

 private:
  class TimedListing : public platform::DeviceListing {
   public:
    TimedListing(platform::DeviceListing& inner, Stamps& stamps)
        : inner_(inner), stamps_(stamps) {}
    bool ListInterfaces(const platform::Guid& interface_class,
                        std::vector<UnicodeString>* paths) override {
      stamps_.check.Mark();
      const bool listed = inner_.ListInterfaces(interface_class, paths);
      if (stamps_.open.get() == 0) stamps_.listed.store(NowNs());
      return listed;
    }
    void BeginPass() override { inner_.BeginPass(); }
    void EndPass() override { inner_.EndPass(); }

   private:
    platform::DeviceListing& inner_;
    Stamps& stamps_;
  };
  class TimedUsb : public platform::GenericUsb {
   public:
    TimedUsb(platform::GenericUsb& inner, Stamp& first) : inner_(inner), first_(first) {}
    std::unique_ptr<platform::UsbDeviceFile> Open(const UnicodeString& path) override {
      first_.Mark();
      return inner_.Open(path);
    }

   private:
    platform::GenericUsb& inner_;
    Stamp& first_;
  };
  Stamps& stamps_;
  TimedListing listing_;
  TimedUsb usb_;
};

// A thread blocked in poll() on the monitor's descriptor while armed: when
// the socket turns readable it stamps the time. It reads nothing; the loop
// does. (When the loop drains the socket before this thread runs, the
// sample has no readable stamp and is counted as missed.)
class ReadableWatch {
 public:
  ReadableWatch(int fd, Stamp& readable, std::atomic<int64_t>& syscalls)
      : fd_(fd), readable_(readable), syscalls_(syscalls), cancel_(eventfd(0, EFD_NONBLOCK)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ReadableWatch() {
    Disarm();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    close(cancel_);
  }
  // Returns once the thread is about to poll.
  void Arm() {
    std::unique_lock lock(mutex_);
    armed_ = true;
    polling_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return polling_; });
  }
  // Returns once the thread stopped polling.
  void Disarm() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    const uint64_t one = 1;
    if (write(cancel_, &one, sizeof(one)) < 0) return;
    changed_.wait(lock, [this] { return !armed_; });
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return armed_ || stopping_; });
        if (stopping_) return;
        polling_ = true;
        changed_.notify_all();
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
      while (poll(fds, 2, -1) < 0) {
      }
      if (fds[0].revents & POLLIN) {
        syscalls_.store(g_ui_syscalls.Read());
        readable_.Mark();
      }
      if (!(fds[1].revents & POLLIN)) {
        pollfd cancel = {cancel_, POLLIN, 0};
        while (poll(&cancel, 1, -1) < 0) {
        }
      }
      uint64_t count = 0;
      if (read(cancel_, &count, sizeof(count)) < 0) count = 0;
      std::lock_guard lock(mutex_);
      armed_ = false;
      changed_.notify_all();
    }
  }

  const int fd_;
  Stamp& readable_;
  std::atomic<int64_t>& syscalls_;
  const int cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool polling_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The thread that owns the testbed and emits every uevent (umockdev wants
// them from one thread), and runs the steps the benchmarks hand it while
// the UI thread sits in its loop.
class Driver {
 public:
  Driver() {
    thread_ = std::thread([this] { Run(); });
  }
  ~Driver() {
    Post({});
    thread_.join();
  }
  // Runs `step` on the driver thread and waits for it.
  void RunNow(std::function<void()> step) {
    std::promise<void> done;
    Post([&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Runs `step` on the driver thread, then ends the UI thread's loop.
  void RunThenQuit(std::function<void()> step) {
    Post([step = std::move(step)] {
      step();
      QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
  }

 private:
  void Post(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    changed_.notify_all();
  }
  void Run() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !steps_.empty(); });
        step = std::move(steps_.front());
        steps_.erase(steps_.begin());
      }
      if (!step) return;
      step();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> steps_;
  std::thread thread_;
};

// The program's objects, in the order kvr7-update makes them, over the
// testbed (made first, on the driver thread).
struct Program {
  Driver driver;
  std::unique_ptr<UsbTestbed> bed;
  Stamps stamps;
  std::unique_ptr<TimedModel> model;
  std::unique_ptr<platform::LinuxBackend> linux_backend;
  std::unique_ptr<TimedBackend> backend;
  std::unique_ptr<platform::InstalledBackend> installed;
  std::unique_ptr<EventLoopBridge> bridge;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<ReadableWatch> watch;

  Program() {
    driver.RunNow([this] {
      bed = std::make_unique<UsbTestbed>();
      bed->SetIoctlObserver([this] { stamps.open.Mark(); });
    });
    if (!bed->active()) return;
    sim::DeviceConfig config;
    config.name = "a";
    model = std::make_unique<TimedModel>(config, stamps);
    linux_backend = std::make_unique<platform::LinuxBackend>();
    backend = std::make_unique<TimedBackend>(*linux_backend, stamps);
    installed = std::make_unique<platform::InstalledBackend>(*backend);
    bridge = std::make_unique<EventLoopBridge>(/*dispatch_from_loop=*/true);
    bridge->WatchBackend(*backend);
    form = std::make_unique<TForm1>();
    Form1 = form.get();
    form->show();
    form->activateWindow();  // as the program's only window is
    watch = std::make_unique<ReadableWatch>(backend->NotificationFd(), stamps.readable,
                                            stamps.readable_syscalls);
  }
  ~Program() {
    watch.reset();
    Form1 = nullptr;
    form.reset();
    bridge.reset();
    installed.reset();
    backend.reset();
    linux_backend.reset();
    driver.RunNow([this] { bed.reset(); });
  }
  bool active() const { return bed->active(); }

  // Until the stamp is set or the give-up time passed.
  static bool WaitFor(Stamp& stamp) { return stamp.WaitUntil(Clock::now() + kGiveUp); }
};

Program* g_program = nullptr;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void IdleUpdater(benchmark::State& state) {
  Program& program = *g_program;
  // A device plugged and checked: the window holds it, ready to update.
  program.driver.RunThenQuit([&] {
    program.bed->Plug(kPort, *program.model, WinUsbInterfaceClass);
    Program::WaitFor(program.stamps.request);
    std::this_thread::sleep_for(kSettle);
  });
  program.bridge->Exec();
  if (!program.form->HasDevice()) state.SkipWithError("the check found no device");
  kvbench::MeasureIdleStretch(state, *program.bridge, kIdleStretchMs);
  program.driver.RunThenQuit([&] {
    program.bed->Unplug(kPort);
    std::this_thread::sleep_for(kSettle);
  });
  program.bridge->Exec();
}
BENCHMARK(IdleUpdater)->Name("Idle/kvr7-update")->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Other vendors' devices on the bus (hubs, input devices, a camera: a
// desk machine has ten to thirty), for as long as a benchmark runs, each
// with two interfaces (a keyboard's or a headset's; a camera has more), each
// interface a sysfs entry of its own as under a kernel. Their plugging
// reaches no window (they carry no interface class), but the loop runs
// meanwhile to take their events off the monitor's socket.
class OtherDevices {
 public:
  static constexpr int kInterfacesEach = 2;

  OtherDevices(Program& program, int count) : program_(program) {
    program_.driver.RunThenQuit([&] {
      for (int i = 0; i < count; ++i) {
        sim::DeviceConfig config;
        config.name = "other";
        models_.push_back(std::make_unique<sim::FirmwareModel>(config));
        ports_.push_back("pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(3 + i));
        program_.bed->PlugForeign(ports_.back(), *models_.back(), kInterfacesEach);
      }
    });
    program_.bridge->Exec();
  }
  ~OtherDevices() {
    program_.driver.RunThenQuit([&] {
      for (const std::string& port : ports_) program_.bed->Unplug(port);
    });
    program_.bridge->Exec();
  }
  OtherDevices(const OtherDevices&) = delete;
  OtherDevices& operator=(const OtherDevices&) = delete;

 private:
  Program& program_;
  std::vector<std::unique_ptr<sim::FirmwareModel>> models_;
  std::vector<std::string> ports_;
};

void HotplugAdd(benchmark::State& state) {
  Program& program = *g_program;
  const OtherDevices others(program, static_cast<int>(state.range(0)));
  std::vector<double> emit_to_readable, readable_to_pump, pump_to_posted, posted_to_check,
      check_to_open, check_to_listed, listed_to_open_called, open_called_to_open,
      open_to_request, ours, ours_ui_cpu, usbfs_calls, usbfs_opens, ours_but_usbfs, whole,
      ui_syscalls;
  int missed_readable = 0;
  bool failed = false;
  for (auto _ : state) {
    Clock::time_point emitted;
    program.driver.RunThenQuit([&] {
      std::this_thread::sleep_for(kSettle);  // the loop is asleep
      program.stamps.Reset();
      g_usbfs_calls.Reset();
      program.watch->Arm();
      program.bed->Plug(kPort, *program.model, WinUsbInterfaceClass);
      emitted = program.bed->last_emitted();
      if (!Program::WaitFor(program.stamps.request)) failed = true;
      program.watch->Disarm();
    });
    program.bridge->Exec();
    if (failed) {
      state.SkipWithError("the check's first request never came");
      break;
    }
    const Stamps& s = program.stamps;
    const double us = 1e-3;
    const int64_t emit_ns = Ns(emitted);
    int64_t readable_ns = s.readable.get();
    if (readable_ns == 0) {
      ++missed_readable;
      readable_ns = s.pump.get();
    }
    emit_to_readable.push_back((readable_ns - emit_ns) * us);
    readable_to_pump.push_back((s.pump.get() - readable_ns) * us);
    pump_to_posted.push_back((s.posted.get() - s.pump.get()) * us);
    posted_to_check.push_back((s.check.get() - s.posted.get()) * us);
    check_to_open.push_back((s.open.get() - s.check.get()) * us);
    check_to_listed.push_back((s.listed.load() - s.check.get()) * us);
    listed_to_open_called.push_back((s.open_called.get() - s.listed.load()) * us);
    open_called_to_open.push_back((s.open.get() - s.open_called.get()) * us);
    open_to_request.push_back((s.request.get() - s.open.get()) * us);
    ours.push_back((s.request.get() - readable_ns) * us);
    usbfs_calls.push_back(s.usbfs_calls_ns.load() * us);
    usbfs_opens.push_back(s.usbfs_opens_ns.load() * us);
    ours_but_usbfs.push_back((s.request.get() - readable_ns - s.usbfs_calls_ns.load()) * us);
    if (s.readable.get() != 0)
      ours_ui_cpu.push_back((s.request.ui_cpu_ns.load() - s.readable.ui_cpu_ns.load()) * us);
    if (s.readable.get() != 0 && s.readable_syscalls.load() >= 0 &&
        s.request_syscalls.load() >= 0)
      ui_syscalls.push_back(double(s.request_syscalls.load() - s.readable_syscalls.load()));
    whole.push_back((s.request.get() - emit_ns) * us);
    state.SetIterationTime((s.request.get() - emit_ns) * 1e-9);

    // Unplugged again (its check runs and finds nothing) for the next one.
    program.driver.RunThenQuit([&] {
      program.bed->Unplug(kPort);
      std::this_thread::sleep_for(kSettle);
    });
    program.bridge->Exec();
  }
  state.counters["emit_to_readable_us"] = Median(emit_to_readable);
  state.counters["readable_to_pump_us"] = Median(readable_to_pump);
  state.counters["pump_to_posted_us"] = Median(pump_to_posted);
  state.counters["posted_to_check_us"] = Median(posted_to_check);
  state.counters["check_to_open_us"] = Median(check_to_open);
  state.counters["check_to_listed_us"] = Median(check_to_listed);
  state.counters["listed_to_open_called_us"] = Median(listed_to_open_called);
  state.counters["open_called_to_open_us"] = Median(open_called_to_open);
  state.counters["open_to_request_us"] = Median(open_to_request);
  state.counters["ours_us"] = Median(ours);
  state.counters["ours_ui_cpu_us"] = Median(ours_ui_cpu);
  state.counters["usbfs_calls_us"] = Median(usbfs_calls);
  state.counters["usbfs_opens_us"] = Median(usbfs_opens);
  state.counters["ours_but_usbfs_us"] = Median(ours_but_usbfs);
  state.counters["whole_us"] = Median(whole);
  state.counters["readable_missed"] = missed_readable;
  state.counters["ui_syscalls"] = ui_syscalls.empty() ? -1 : Median(ui_syscalls);
}
BENCHMARK(HotplugAdd)->Name("Hotplug/add")->ArgName("other_devices")->Arg(0)->Arg(20)
    ->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The check's two listings (the legacy class, then the generic one) back to
// back on the UI thread, in one pass as the check makes them, the family's device plugged: the listing's own
// work, warm, without the cost of waking up.
void ListingTwoClasses(benchmark::State& state) {
  Program& program = *g_program;
  const OtherDevices others(program, static_cast<int>(state.range(0)));
  program.driver.RunThenQuit([&] {
    program.bed->Plug(kPort, *program.model, WinUsbInterfaceClass);
    Program::WaitFor(program.stamps.request);
    std::this_thread::sleep_for(kSettle);
  });
  program.bridge->Exec();
  platform::DeviceListing& listing = program.linux_backend->Listing();
  std::vector<UnicodeString> paths;
  const int64_t syscalls_before = g_ui_syscalls.Read();
  for (auto _ : state) {
    paths.clear();
    // One pass, as the check makes them.
    const platform::ListingPass pass(listing);
    if (!listing.ListInterfaces(LegacyInterfaceClass, &paths) ||
        !listing.ListInterfaces(WinUsbInterfaceClass, &paths) || paths.size() != 1) {
      state.SkipWithError("the listings did not find the one device");
      break;
    }
  }
  // Less the second read of the counter, which counts itself.
  const int64_t syscalls_after = g_ui_syscalls.Read();
  state.counters["listing_syscalls"] =
      syscalls_before < 0 || syscalls_after < 0 || state.iterations() == 0
          ? -1.0
          : double(syscalls_after - syscalls_before - 1) / double(state.iterations());
  program.driver.RunThenQuit([&] {
    program.bed->Unplug(kPort);
    std::this_thread::sleep_for(kSettle);
  });
  program.bridge->Exec();
}
BENCHMARK(ListingTwoClasses)->Name("Listing/two_classes")->ArgName("other_devices")->Arg(0)
    ->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Runs `call`; on the UI thread, its time counts as usbfs time.
template <typename Call>
auto TimedUsbfsCall(Call call, bool is_open) {
  if (!pthread_equal(pthread_self(), g_ui_thread)) return call();
  const int64_t started = NowNs();
  g_usbfs_calls.started_ns.store(started);
  const auto result = call();
  const int64_t took = NowNs() - started;
  g_usbfs_calls.total_ns.fetch_add(took);
  if (is_open) g_usbfs_calls.opens_ns.fetch_add(took);
  g_usbfs_calls.started_ns.store(0);
  return result;
}

bool IsUsbfsNode(const char* path) {
  return path != nullptr && std::strncmp(path, "/dev/bus/usb/", 13) == 0;
}

}  // namespace

// libusb's opens of a device node and its ioctls, timed on their way to
// umockdev's preload library (the next definition after this program's).
// Only the UI thread's opens of usbfs nodes and its usbdevfs requests ('U')
// are timed.
extern "C" int open(const char* path, int flags, ...) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  va_list arguments;
  va_start(arguments, flags);
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = has_mode ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (!IsUsbfsNode(path)) return next(path, flags, mode);
  return TimedUsbfsCall([&] { return next(path, flags, mode); }, /*is_open=*/true);
}

// open() as the fortified headers compile it when no mode is passed.
extern "C" int __open_2(const char* path, int flags) {
  static const auto next =
      reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "__open_2"));
  if (!IsUsbfsNode(path)) return next(path, flags);
  return TimedUsbfsCall([&] { return next(path, flags); }, /*is_open=*/true);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  static const auto next =
      reinterpret_cast<int (*)(int, unsigned long, ...)>(dlsym(RTLD_NEXT, "ioctl"));
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (_IOC_TYPE(request) != 'U') return next(fd, request, argument);
  return TimedUsbfsCall([&] { return next(fd, request, argument); }, /*is_open=*/false);
}

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  benchmark::Initialize(&argc, argv);
  QApplication app(argc, argv);
  // Diagnostic boxes would stop the loop; none is expected.
  platform::SetMessageBoxSink([](const UnicodeString&, const UnicodeString&, uint32_t) {
    return platform::IDOK;
  });
  pthread_getcpuclockid(pthread_self(), &g_ui_cpu_clock);
  g_ui_thread = pthread_self();
  g_ui_syscalls.Open(SyscallCounter::TracepointId(), pid_t(syscall(SYS_gettid)));
  if (!g_ui_syscalls.available())
    std::fprintf(stderr, "kv_linux_bench: system calls not counted (no raw_syscalls "
                         "tracepoint or no permission for perf_event_open)\n");
  int status = 0;
  {
    Program program;
    if (!program.active()) {
      std::fprintf(stderr, "kv_linux_bench: run under umockdev-wrapper\n");
      status = 1;
    } else {
      g_program = &program;
      benchmark::RunSpecifiedBenchmarks();
      g_program = nullptr;
    }
  }
  benchmark::Shutdown();
  platform::SetMessageBoxSink({});
  return status;
}
