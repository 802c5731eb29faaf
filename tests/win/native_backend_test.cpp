// The Windows backend's own code (SetupAPI listing, device files, the
// legacy driver's requests, WinUSB transfers and reads, notifications) over
// the emulated system calls, on a simulated bus and its virtual clock: what
// only the Windows backend does, and every way a device or the system can
// keep it waiting. A wait the backend does not bound shows as a test that
// never ends (CTest's time-out); the virtual time a bounded one took is
// asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/event.h"
#include "platform/last_error.h"
#include "platform/message_queue.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_clock.h"
#include "platform/win/emulated/emulated_win_backend.h"
#include "platform/win/win_legacy_driver_file.h"
#include "sim/device_protocol.h"
#include "platform/win/windows_api.h"

namespace platform {
namespace {

using win::emulated::EmulatedWindows;
using win::emulated::EmulatedWinBackend;
using Unanswered = EmulatedWindows::Unanswered;
namespace p = sim::protocol;

// A control request every device of the family answers: the device
// descriptor.
constexpr UsbSetupPacket kDeviceDescriptorRequest{0x80, 6, 0x0100, 0, 18};

class RecordingTarget : public MessageTarget {
 public:
  void Dispatch(TMessage& message) override {
    events.push_back(message.WParam);
    names.push_back(message.LParam != nullptr ? message.LParam->name : UnicodeString());
  }
  std::vector<uintptr_t> events;
  std::vector<UnicodeString> names;
};

class NativeBackendTest : public ::testing::Test {
 public:
  NativeBackendTest() : bus(clock), backend(bus), installed(backend) {}
  ~NativeBackendTest() override { MessageQueue::Instance().Forget(&target); }

  sim::FirmwareModel& Plug(sim::InterfaceClass interface_class = sim::InterfaceClass::kWinUsb,
                           const std::string& name = "a") {
    sim::DeviceConfig config;
    config.name = name;
    config.interface_class = interface_class;
    sim::FirmwareModel& model = bus.Add(config);
    bus.Plug(name);
    return model;
  }
  UnicodeString PathOf(const std::string& name = "a") { return bus.PathOf(name); }
  EmulatedWindows& windows() { return backend.windows(); }

  std::unique_ptr<WinUsbInterface> OpenGeneric(std::unique_ptr<UsbDeviceFile>* file,
                                               const std::string& name = "a") {
    *file = backend.Usb().Open(PathOf(name));
    if (!*file) return nullptr;
    return (*file)->Initialize();
  }

  sim::SimClock clock;
  sim::SimBus bus;
  EmulatedWinBackend backend;
  InstalledBackend installed;
  RecordingTarget target;
};

// The listing reads each interface's path through the detail record, whose
// size field the system checks before anything else.
TEST_F(NativeBackendTest, ListsTheDevicesOfEachClassThroughTheSetupApi) {
  Plug(sim::InterfaceClass::kWinUsb, "a");
  Plug(sim::InterfaceClass::kLegacy, "b");
  Plug(sim::InterfaceClass::kWinUsb, "c");
  std::vector<UnicodeString> generic, legacy;
  ASSERT_TRUE(backend.Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &generic))
      << LastErrorText();
  ASSERT_TRUE(backend.Listing().ListInterfaces(sim::LegacyInterfaceClassGuid(), &legacy))
      << LastErrorText();
  EXPECT_EQ(generic, (std::vector<UnicodeString>{PathOf("a"), PathOf("c")}));
  EXPECT_EQ(legacy, std::vector<UnicodeString>{PathOf("b")});
  bus.Unplug("a");
  generic.clear();
  ASSERT_TRUE(backend.Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &generic));
  EXPECT_EQ(generic, std::vector<UnicodeString>{PathOf("c")});
}

// A device of the family the family's drivers do not serve is in no class's
// listing; the USB enumerator's records name it with the driver service
// the system keeps (none, or another's). A composite device's parent
// (usbccgp) and another vendor's device are left out.
TEST_F(NativeBackendTest, NamesTheFamilysDevicesNoClassListsFromTheSetupRecords) {
  Plug(sim::InterfaceClass::kWinUsb, "bound");
  const auto add = [&](const std::string& name, const std::string& driver, uint16_t vendor) {
    sim::DeviceConfig config;
    config.name = name;
    config.port = "Port_#000" + std::to_string(bus.Names().size() + 1) + ".Hub_#0001";
    config.bound = false;
    config.foreign_driver = driver;
    config.id_vendor = vendor;
    bus.Add(config);
    bus.Plug(name);
  };
  add("none", "", sim::kFamilyVendorId);
  add("serial", "usbser", sim::kFamilyVendorId);
  add("composite", "usbccgp", sim::kFamilyVendorId);
  add("other-vendor", "", 0x1234);

  std::vector<UnicodeString> listed;
  ASSERT_TRUE(backend.Listing().ListInterfaces(sim::WinUsbInterfaceClassGuid(), &listed));
  EXPECT_EQ(listed, std::vector<UnicodeString>{PathOf("bound")});

  using Cause = DeviceListing::UnreachableDevice::Cause;
  const auto unreachable = backend.Listing().ListUnreachable(
      {sim::LegacyInterfaceClassGuid(), sim::WinUsbInterfaceClassGuid()});
  ASSERT_EQ(unreachable.size(), 2u);
  EXPECT_EQ(unreachable[0].cause, Cause::kNoDriver);
  EXPECT_EQ(unreachable[0].port, "Port_#0002.Hub_#0001");
  EXPECT_EQ(unreachable[1].cause, Cause::kOtherDriver);
  EXPECT_EQ(unreachable[1].driver, "usbser");
  EXPECT_EQ(unreachable[1].port, "Port_#0003.Hub_#0001");

  // A build that does not know the family's vendor ID names none.
  SetupApiDeviceListing unknown_vendor;
  EXPECT_TRUE(unknown_vendor.ListUnreachable({sim::WinUsbInterfaceClassGuid()}).empty());
}

TEST_F(NativeBackendTest, RegistrationsAreMadeAndEndedWithTheSystem) {
  NotificationHandle generic =
      backend.Notifications().Register(&target, sim::WinUsbInterfaceClassGuid());
  NotificationHandle legacy =
      backend.Notifications().Register(&target, sim::LegacyInterfaceClassGuid());
  ASSERT_NE(generic, nullptr) << LastErrorText();
  ASSERT_NE(legacy, nullptr) << LastErrorText();
  EXPECT_EQ(windows().counts().class_registrations, 2);

  Plug();
  bus.Unplug("a");
  MessageQueue::Instance().DispatchPending();
  EXPECT_EQ(target.events,
            (std::vector<uintptr_t>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
  EXPECT_EQ(target.names, (std::vector<UnicodeString>{PathOf(), PathOf()}));

  EXPECT_TRUE(backend.Notifications().Unregister(generic)) << LastErrorText();
  EXPECT_EQ(windows().counts().class_registrations, 1);
  EXPECT_EQ(windows().counts().unregistrations, 1);
  EXPECT_FALSE(backend.Notifications().Unregister(generic));  // not twice
}

// The production backend's end on the emulated calls: every registration
// it made is ended with the system.
TEST(NativeBackendEnd, EndsEveryRegistrationWithTheSystem) {
  sim::SimClock clock;
  sim::SimBus bus(clock);
  EmulatedWindows windows(bus);
  RecordingTarget target;
  {
    WinBackend backend;
    ASSERT_NE(backend.Notifications().Register(&target, sim::WinUsbInterfaceClassGuid()),
              nullptr);
    ASSERT_NE(backend.Notifications().Register(&target, sim::LegacyInterfaceClassGuid()),
              nullptr);
    EXPECT_EQ(windows.counts().class_registrations, 2);
  }
  EXPECT_EQ(windows.counts().class_registrations, 0);
  EXPECT_EQ(windows.counts().unregistrations, 2);
  MessageQueue::Instance().Forget(&target);
}

// Reads of a stream: each completes its record from the thread that
// provides the data, or ends with the reason the system gives.
TEST_F(NativeBackendTest, OverlappedReadsCompleteFailOrAreCancelled) {
  struct Case {
    const char* what;
    void (*end)(NativeBackendTest&, const std::string& name, sim::FirmwareModel&,
                WinUsbInterface&);
    bool ok;
    uint32_t error;
  } cases[] = {
      {"data from another thread",
       [](NativeBackendTest&, const std::string&, sim::FirmwareModel& model,
          WinUsbInterface&) {
         std::thread producer([&model] { model.ProduceIn(512); });
         producer.join();
       },
       true, 0},
      {"pipe aborted",
       [](NativeBackendTest&, const std::string&, sim::FirmwareModel&,
          WinUsbInterface& usb) {
         EXPECT_TRUE(usb.AbortPipe(p::kBulkInEndpoint)) << LastErrorText();
       },
       false, ERROR_OPERATION_ABORTED},
      {"device pulled",
       [](NativeBackendTest& test, const std::string& name, sim::FirmwareModel&,
          WinUsbInterface&) { test.bus.Unplug(name); },
       false, ERROR_DEVICE_NOT_CONNECTED},
  };
  char next_name = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name(1, next_name++);
    sim::FirmwareModel& model = Plug(sim::InterfaceClass::kWinUsb, name);
    std::unique_ptr<UsbDeviceFile> file;
    std::unique_ptr<WinUsbInterface> usb = OpenGeneric(&file, name);
    ASSERT_NE(usb, nullptr) << LastErrorText();
    std::vector<uint8_t> buffer(512);
    Event done;
    Overlapped record;
    record.hEvent = &done;
    EXPECT_FALSE(usb->ReadPipe(p::kBulkInEndpoint, buffer.data(), 512, nullptr, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << LastErrorText();
    uint32_t moved = 0;
    EXPECT_FALSE(usb->GetOverlappedResult(&record, &moved, false));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    c.end(*this, name, model, *usb);
    ASSERT_TRUE(done.Wait(10000));
    EXPECT_EQ(usb->GetOverlappedResult(&record, &moved, true), c.ok) << LastErrorText();
    if (c.ok) {
      EXPECT_EQ(moved, 512u);
      EXPECT_EQ(buffer[1], 1);  // byte i of the stream is i mod 251
    } else {
      EXPECT_EQ(GetLastError(), c.error) << LastErrorText();
    }
    usb.reset();
    file.reset();
    EXPECT_EQ(windows().counts().pending, 0);
  }
}

// A bulk OUT transfer the device does not take: each chunk waits one
// second of no progress, is cancelled and has ended before its record goes;
// the transfer returns what it moved. The ways the wait or the cancel can
// themselves fail are bounded too.
TEST_F(NativeBackendTest, ABulkTransferWithoutProgressEndsAfterOneSecond) {
  struct Case {
    const char* what;
    void (*arrange)(EmulatedWindows&);
    bool ok;
    bool left_running;
  } cases[] = {
      {"cancelled", [](EmulatedWindows&) {}, true, false},
      {"the wait failed", [](EmulatedWindows& w) { w.FailWaits(1); }, false, false},
      {"the cancel failed: the pipe is aborted",
       [](EmulatedWindows& w) { w.FailCancels(1); }, true, false},
      {"neither cancel nor abort ends it",
       [](EmulatedWindows& w) {
         w.FailCancels(1);
         w.FailAborts(1);
         w.SetIgnoresCancel("a", true);
       },
       false, true},
  };
  Plug();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<UsbDeviceFile> file;
    std::unique_ptr<WinUsbInterface> usb = OpenGeneric(&file);
    ASSERT_NE(usb, nullptr) << LastErrorText();
    windows().SetUnanswered("a", Unanswered::kBulk);
    c.arrange(windows());
    std::vector<uint8_t> body(8192, 0x5A);
    uint32_t moved = 99;
    const uint64_t start = clock.ElapsedMs();
    EXPECT_EQ(usb->WritePipe(p::kBulkOutEndpoint, body.data(), 8192, &moved), c.ok)
        << LastErrorText();
    if (c.ok) {
      EXPECT_EQ(moved, 0u);
    }
    const uint64_t took = clock.ElapsedMs() - start;
    EXPECT_LE(took, 1000u + 1000u);  // the second, then at most the cancel's grace
    if (!c.left_running) {
      EXPECT_GE(took, c.ok ? 1000u : 0u);
      EXPECT_EQ(windows().counts().pending, 0) << "the chunk was freed while in flight";
    } else {
      EXPECT_EQ(windows().counts().pending, 1) << "kept until the file is closed";
    }
    windows().SetUnanswered("a", Unanswered::kNothing);
    windows().SetIgnoresCancel("a", false);
    usb.reset();
    file.reset();  // closing the file ends what was left running
    EXPECT_EQ(windows().counts().pending, 0);
    EXPECT_EQ(windows().counts().open_files, 0);
  }
}

// A control request the device never answers ends by the control pipe's
// 5-second policy, on the bus's clock, and fails with the system's time-out.
TEST_F(NativeBackendTest, AnUnansweredControlRequestEndsByThePipePolicy) {
  Plug();
  std::unique_ptr<UsbDeviceFile> file;
  std::unique_ptr<WinUsbInterface> usb = OpenGeneric(&file);
  ASSERT_NE(usb, nullptr) << LastErrorText();
  uint8_t reply[18] = {};
  uint32_t moved = 0;
  ASSERT_TRUE(usb->ControlTransfer(kDeviceDescriptorRequest, reply, 18, &moved))
      << LastErrorText();
  EXPECT_EQ(moved, 18u);
  EXPECT_EQ(reply[1], 1);  // a device descriptor

  windows().SetUnanswered("a", Unanswered::kControl);
  const uint64_t start = clock.ElapsedMs();
  EXPECT_FALSE(usb->ControlTransfer(kDeviceDescriptorRequest, reply, 18, &moved));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << LastErrorText();
  EXPECT_GE(clock.ElapsedMs() - start, 5000u);
  EXPECT_LT(clock.ElapsedMs() - start, 6000u);
  EXPECT_EQ(windows().counts().pending, 0);
}

// The legacy driver's file is opened for overlapped I/O: a driver that does
// not answer has its request cancelled after the bound, and the program
// goes on; the request's buffers are never written afterwards.
TEST_F(NativeBackendTest, AnUnansweredLegacyRequestIsCancelledAfterItsBound) {
  Plug(sim::InterfaceClass::kLegacy);
  std::unique_ptr<LegacyDriverFile> file = backend.Legacy().Open(PathOf());
  ASSERT_NE(file, nullptr) << LastErrorText();
  uint8_t descriptor[18] = {};
  uint32_t returned = 0;
  constexpr uint32_t kGetDeviceDescriptor = 0x222004;
  ASSERT_TRUE(file->DeviceIoControl(kGetDeviceDescriptor, nullptr, 0, descriptor, 18,
                                    &returned))
      << LastErrorText();
  EXPECT_EQ(returned, 18u);

  windows().SetUnanswered("a", Unanswered::kLegacy);
  const uint64_t start = clock.ElapsedMs();
  std::memset(descriptor, 0xEE, sizeof descriptor);
  EXPECT_FALSE(file->DeviceIoControl(kGetDeviceDescriptor, nullptr, 0, descriptor, 18,
                                     &returned));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << LastErrorText();
  const auto* native = dynamic_cast<WinLegacyDriverFile*>(file.get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(clock.ElapsedMs() - start, native->AnswerTimeoutMs());
  EXPECT_EQ(windows().counts().pending, 0);
  EXPECT_EQ(descriptor[0], 0xEE);
  EXPECT_TRUE(file->Close()) << LastErrorText();
}

// Ending an interface while a read is in flight: the abort ends it, or the
// read's own cancellation when the abort fails, or freeing the handle when
// the driver ignores that too; each way the end returns, with the caller's
// record complete (cancelled).
TEST_F(NativeBackendTest, TheInterfacesEndIsBoundedWhateverTheSystemDoes) {
  struct Case {
    const char* what;
    void (*arrange)(EmulatedWindows&);
  } cases[] = {
      {"aborted", [](EmulatedWindows&) {}},
      {"abort failed, cancelled",
       [](EmulatedWindows& w) { w.FailAborts(1); }},
      {"abort failed, cancel ignored: the free ends it",
       [](EmulatedWindows& w) {
         w.FailAborts(1);
         w.SetIgnoresCancel("a", true);
       }},
  };
  Plug();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<UsbDeviceFile> file;
    std::unique_ptr<WinUsbInterface> usb = OpenGeneric(&file);
    ASSERT_NE(usb, nullptr) << LastErrorText();
    std::vector<uint8_t> buffer(512);
    Event done;
    Overlapped record;
    record.hEvent = &done;
    EXPECT_FALSE(usb->ReadPipe(p::kBulkInEndpoint, buffer.data(), 512, nullptr, &record));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    c.arrange(windows());
    usb.reset();
    EXPECT_TRUE(done.IsSet());
    uint32_t moved = 0;
    EXPECT_FALSE(OverlappedResult(record, record.Internal.load(), &moved));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    windows().SetIgnoresCancel("a", false);
    file.reset();
  }
  EXPECT_EQ(windows().counts().usb_handles, 0);
}

// Every open device file is watched: Device Manager disabling the device (or
// updating its driver) makes the program let go of it at once and release
// the device; a removal another program refused makes it check again; a
// pending removal of the device lets go of the file without a second
// removal for the program.
TEST_F(NativeBackendTest, TheSystemsRequestsToLetGoOfADeviceAreFollowed) {
  ASSERT_NE(backend.Notifications().Register(&target, sim::WinUsbInterfaceClassGuid()),
            nullptr);
  Plug();
  MessageQueue::Instance().DispatchPending();
  target.events.clear();
  struct Case {
    const char* what;
    void (*system)(EmulatedWindows&);
    std::vector<uintptr_t> program_sees;
  } cases[] = {
      {"query, then removal",
       [](EmulatedWindows& w) {
         int open_after = -1;
         EXPECT_TRUE(w.QueryRemove("a", &open_after));
         EXPECT_EQ(open_after, 0) << "the file still held the device";
         w.bus().Plug("a");
       },
       {DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL}},
      {"query refused by another program",
       [](EmulatedWindows& w) {
         w.SendHandleEvent("a", DBT_DEVICEQUERYREMOVE);
         EXPECT_EQ(w.counts().open_files, 0);
         w.SendHandleEvent("a", DBT_DEVICEQUERYREMOVEFAILED);
       },
       {DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL}},
      {"removal pending",
       [](EmulatedWindows& w) {
         w.SendHandleEvent("a", DBT_DEVICEREMOVEPENDING);
         EXPECT_EQ(w.counts().open_files, 0);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<UsbDeviceFile> file;
    std::unique_ptr<WinUsbInterface> usb = OpenGeneric(&file);
    ASSERT_NE(usb, nullptr) << LastErrorText();
    EXPECT_EQ(windows().counts().handle_registrations, 1);
    c.system(windows());
    MessageQueue::Instance().DispatchPending();
    EXPECT_EQ(target.events, c.program_sees);
    target.events.clear();
    // What the program still holds fails, and goes quietly.
    uint8_t reply[18];
    uint32_t moved = 0;
    EXPECT_FALSE(usb->ControlTransfer(kDeviceDescriptorRequest, reply, 18, &moved));
    usb.reset();
    file.reset();
    EXPECT_EQ(windows().counts().handle_registrations, 0);
    EXPECT_EQ(windows().counts().usb_handles, 0);
  }
  // The legacy driver's files are watched the same way.
  Plug(sim::InterfaceClass::kLegacy, "b");
  std::unique_ptr<LegacyDriverFile> legacy = backend.Legacy().Open(PathOf("b"));
  ASSERT_NE(legacy, nullptr) << LastErrorText();
  int open_after = -1;
  EXPECT_TRUE(windows().QueryRemove("b", &open_after));
  EXPECT_EQ(open_after, 0);
  legacy.reset();
}

}  // namespace
}  // namespace platform
