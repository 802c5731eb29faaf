// The update procedures end to end on the simulated device, under both
// driver kinds, on virtual time: the exact log lines, the device-side trace,
// the reconnection, and every failure with its code and texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/image_info.h"
#include "tests/update/update_fixture.h"
#include "update/firmware_image.h"
#include "usb/kv_results.h"

namespace kvtest {
namespace {

using sim::InterfaceClass;
using Lines = std::vector<std::string>;
using ConfigEdit = std::function<void(sim::DeviceConfig&)>;

// kProgram and kSwap are both 16 (0x0010 in the trace), so the request byte tells them apart: 0xDF
// with 0x0010 reads a state or record, 0xE1 with 0x0010 is a step of the transfer.
constexpr uint8_t kQuery = 0xDF, kMode = 0xD5, kStop = 0xD1, kUpdate = 0xE1, kControl = 0xE2;
constexpr uint16_t kProgram = 16, kStatus = 255, kSwap = 16, kTimer = 2, kIdentity = 1;
// Under kQuery with kProgram, index 0 reads the program state (8 bytes) and index 4 the check
// record (29 bytes). A fault set without an index would hit both.
constexpr uint16_t kStateIndex = 0, kCheckIndex = 4;
// Header, init, finish and start share request 0xE1 and value 0x0010 and differ in the index
// alone, so faults for these steps have to name it.
constexpr uint16_t kHeaderIndex = 0, kInitIndex = 1, kFinishIndex = 2, kStartIndex = 3;

// Adds a fault that the device carries only once it is back on the bus.
ConfigEdit AfterReturn(sim::RequestFault fault) {
  // The fault is captured by value in both lambdas, because they run long after this call has
  // returned. It stays out of the first configuration, so the initial open and the requests before
  // the restart succeed. Setting returns_as replaces an earlier one, so two such edits cannot be
  // combined.
  return [fault](sim::DeviceConfig& config) {
    config.returns_as = [fault](sim::DeviceConfig& back) { back.faults.push_back(fault); };
  };
}
ConfigEdit WithFault(sim::RequestFault fault) {
  // The fault is present from the first plug, so it is also active while PlugAndOpen opens the
  // device and expects code 0. A fault that breaks the open itself, such as one on kIdentity,
  // therefore goes through AfterReturn.
  return [fault](sim::DeviceConfig& config) { config.faults.push_back(fault); };
}

// Keeps the bulk lines in bus order. Comparing the result for equality exposes an extra, missing
// or reordered write, which TraceContainsInOrder would let pass.
std::vector<std::string> BulkLines(const std::vector<std::string>& trace) {
  std::vector<std::string> bulk;
  for (const std::string& line : trace) {
    // rfind with start position 0 can match at the beginning only, so this is a prefix test. The
    // "a" is the device name that Device() sets.
    if (line.rfind("@ a bulk ", 0) == 0) bulk.push_back(line);
  }
  return bulk;
}

// The bulk writes of the placeholder's 64,912-byte body: chunks of 8192.
std::vector<std::string> ExpectedBodyChunks() {
  // 7 x 8192 = 57,344 bytes, which leaves 64,912 - 57,344 = 7,568 for the last write.
  std::vector<std::string> chunks(7, "@ a bulk 0x02 8192 -> 8192");
  chunks.push_back("@ a bulk 0x02 7568 -> 7568");
  return chunks;
}

// One row of a failure table: the edit made before the device is plugged, the code the procedure
// must return, and the complete log. The lines are compared for equality, so an additional or
// missing line fails the row too.
struct FailureCase {
  const char* what;
  ConfigEdit setup;
  int expected;
  Lines lines;
};

// Runs every test once per driver kind and owns the bench the test works on. Tests that loop over
// cases call NewBench for each case that needs an untouched device.
class UpdateProcedureTest : public ::testing::TestWithParam<InterfaceClass> {
 protected:
  UpdateBench& NewBench() {
    // The old bench has to be gone before the next one is built. Both work on the static state of
    // KVUSB and on the status callbacks, and a destructor running later would undo the new bench's
    // registration. References from an earlier NewBench call dangle from here on.
    bench_.reset();
    return bench_.emplace();
  }
  // The edit runs after Device() has filled in its values, so it can override them. An empty
  // function means no edit; calling it unchecked would throw.
  sim::DeviceConfig Config(const ConfigEdit& setup = nullptr) const {
    sim::DeviceConfig config = Device(GetParam());
    if (setup) setup(config);
    return config;
  }
  // Runs one procedure per case, each on a fresh bus, and checks its code
  // and its log lines.
  void RunFailureTable(const std::vector<FailureCase>& cases, bool loader) {
    // The checks are EXPECTs, so a failing row does not stop the rows after it; the scoped trace
    // puts the row's name into the failure message.
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(c.what);
      UpdateBench& bench = NewBench();
      // PlugAndOpen empties the trace and the log lines after opening, so what is compared below
      // comes from the procedure alone.
      bench.PlugAndOpen(Config(c.setup));
      const int result =
          loader ? bench.device->UpdateFirmwareLoader(kvr7_firmware_image, kvr7_firmware_image_size)
                 : bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size);
      EXPECT_EQ(result, c.expected);
      EXPECT_EQ(bench.log.lines, c.lines);
    }
  }

 private:
  // Empty until NewBench is called, because constructing a bench already registers the window and
  // switches the device map on.
  std::optional<UpdateBench> bench_;
};

// The generator's names become part of the test names, so they must be unique and made of letters,
// digits or underscores. A driver kind added to the list needs a name in KindName as well.
INSTANTIATE_TEST_SUITE_P(DriverKinds, UpdateProcedureTest,
                         ::testing::Values(InterfaceClass::kLegacy, InterfaceClass::kWinUsb),
                         [](const auto& info) { return KindName(info.param); });

// ---- swap update -------------------------------------------------------------

TEST_P(UpdateProcedureTest, SwapUpdateTransfersTheImageAndReopensOnTheNewFirmware) {
  UpdateBench& bench = NewBench();
  sim::FirmwareModel& model = bench.PlugAndOpen(Config());
  KVR7FWUpdateDevice* device = bench.device.get();
  // Held as a separate string because the update closes and reopens the object; the comparison
  // below needs the path from before.
  const UnicodeString path = device->device_path;
  // Taken after the plug and open, so their virtual time does not count towards the limits at the
  // end.
  const uint64_t start = bench.VirtualMs();

  EXPECT_EQ(device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size), 0);

  EXPECT_EQ(bench.log.lines, (Lines{PrepareLine() + "OK", TransferLine() + "OK.", ActivateLine() + "OK"}));
  // Three lines took six callbacks: one opens each line and one appends its result. The 7 is the
  // tag the bench registered. PlugAndOpen does not clear the tags, so the count of six also shows
  // that opening the device reported nothing.
  EXPECT_EQ(bench.log.tags, std::vector<int32_t>(6, 7));
  const std::vector<std::string> trace = bench.env.bus.TakeTrace();
  // Other lines may lie between these, so two bulk writes stand here for all eight and the exact
  // sequence is checked separately below. The timer's index counts steps of 10 ms: 0x00c8 is 200,
  // hence 2000 ms.
  EXPECT_TRUE(TraceContainsInOrder(trace, {
      "@ a in  0xdf 0x0010 0x0000 64 -> 8",  // program state
      "@ a out 0xd5 0x000d 0x0000 0 -> ok",
      "@ a out 0xd1 0x0000 0x0000 0 -> ok",
      "@ a in  0xe1 0x0010 0x0001 64 -> 3",  // swap init
      "@ a out 0xe1 0x0010 0x0000 65 -> ok",  // header and first body byte
      "@ a in  0xe1 0x00ff 0x0000 4 -> 4",   // ready
      "@ a bulk 0x02 8192 -> 8192",
      "@ a bulk 0x02 7568 -> 7568",
      "@ a in  0xe1 0x00ff 0x0000 4 -> 4",   // finished
      "@ a in  0xdf 0x0010 0x0004 64 -> 29",  // check record
      "@ a out 0xe2 0x0002 0x00c8 0 -> ok",   // timer, 2000 ms
      "@ a in  0xe1 0x0010 0x0002 64 -> 3",  // swap finish
      "@ a in  0xe1 0x0010 0x0003 64 -> 3",  // start
      "@ a leave",
      "@ a return",
      "@ a in  0xdf 0x0010 0x0000 64 -> 8",
  }));
  EXPECT_EQ(BulkLines(trace), ExpectedBodyChunks());

  // The same object, reopened on the same path, reports the new firmware.
  EXPECT_TRUE(device->IsDriverOpen());
  EXPECT_EQ(device->device_path, path);
  // The registry must lead to this very object after the reopen. A missing path makes at() throw,
  // which also fails the test.
  EXPECT_EQ(KVUSB::device_map.at(path), device);
  EXPECT_EQ(device->GetFWVersion(), "2.2.512");
  EXPECT_EQ(device->GetFWDate(), "05.09.2024");
  EXPECT_FALSE(device->reconnection_pending);
  // The bench set the threshold to 5 before opening, so this checks the value that the procedure
  // leaves behind.
  EXPECT_EQ(device->threshold, KVR7FWUpdateDevice::kUpdateThreshold);
  // Read from the simulated device itself, while GetFWVersion above is what the host object
  // reports; the two must agree on 2.2.512.
  EXPECT_EQ(model.state().running_version, (sim::Version{2, 2, 512}));
  // The waits ran on virtual time: the device's leave and return, no time-out.
  EXPECT_GE(bench.VirtualMs() - start, 300u + 1500u);
  EXPECT_LT(bench.VirtualMs() - start, 15000u);
}

// Together with the failing pair 5 and 6 in the failure table, these cases fix the rule: unequal
// values pass when the first is 0xFFFFFFFF or the second is 0. The last case concerns the
// completion poll instead: calls 2 to 4 of the status request answer busy, while call 1, the ready
// check before the body, is left alone.
TEST_P(UpdateProcedureTest, SwapUpdateAcceptsEveryCheckRecordThatIsNotADisagreement) {
  struct Case {
    const char* what;
    ConfigEdit setup;
  };
  const std::vector<Case> cases = {
      {"equal values", [](sim::DeviceConfig& c) { c.check_values = {{7, 7}}; }},
      {"first value unset", [](sim::DeviceConfig& c) { c.check_values = {{0xFFFFFFFFu, 3}}; }},
      {"second value zero", [](sim::DeviceConfig& c) { c.check_values = {{5, 0}}; }},
      {"status busy for a while, then finished",
       WithFault(Window(ReplyFault(kUpdate, kStatus, {1, 0, 0, 0}), 2, 3))},
  };
  for (const Case& c : cases) {
    UpdateBench& bench = NewBench();
    bench.PlugAndOpen(Config(c.setup));
    EXPECT_EQ(bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size), 0)
        << c.what;
    // Exactly three lines means one each for preparation, transfer and activation, with no detail
    // or replug line added.
    EXPECT_EQ(bench.log.lines.size(), 3u) << c.what;
  }
}

TEST_P(UpdateProcedureTest, ImageOf65BytesIsAcceptedWithABodyOfOneByte) {
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config());
  // 64 header bytes plus one body byte is the smallest length the procedure takes; 64 is refused
  // in the next test. The version differs from the built-in image's 2.2.512, so the last check
  // shows that this image was installed.
  const std::vector<uint8_t> image = sim::MakeImage({2, 2, 513}, "06.09.2024", 1);
  // An ASSERT, because the call below passes the literal length 65 and would read past the end of
  // a shorter vector.
  ASSERT_EQ(image.size(), 65u);
  EXPECT_EQ(bench.device->UpdateFirmwareSwap(image.data(), 65), 0);
  const std::vector<std::string> trace = bench.env.bus.TakeTrace();
  EXPECT_TRUE(TraceContainsInOrder(trace, {"@ a out 0xe1 0x0010 0x0000 65 -> ok"}));
  // The single body byte crosses the bus twice: as byte 65 of the header request and again as the
  // whole bulk body.
  EXPECT_EQ(BulkLines(trace), Lines{"@ a bulk 0x02 1 -> 1"});
  EXPECT_EQ(bench.device->GetFWVersion(), "2.2.513");
}

// One call that must be refused. The length is signed so that a negative one can be passed, and
// null_image replaces the buffer with a null pointer while the length stays plausible.
struct ArgumentCase {
  const char* what;
  bool loader;
  bool null_image;
  int32_t length;
  int expected;
  Lines lines;
};

TEST_P(UpdateProcedureTest, RefusesMissingShortAndOverlongImagesBeforeAnyRequest) {
  // The zeros do not matter, since each call is refused before a byte is sent. The two limits are
  // exclusive and differ: 0x80000 is already too long for the swap update, 0x40000 for the loader
  // update. Bad arguments log nothing, while an overlong image logs one line.
  std::vector<uint8_t> big(KVR7FWUpdateDevice::kSwapImageLimit, 0);
  const std::vector<ArgumentCase> cases = {
      {"swap without image", false, true, 64976, kvresult::kBadArgument, {}},
      {"swap with 64 bytes", false, false, 64, kvresult::kBadArgument, {}},
      {"swap with a negative length", false, false, -1, kvresult::kBadArgument, {}},
      {"swap with 512 KiB", false, false, 0x80000, kvresult::kImageTooLong, {kTooLong}},
      {"loader without image", true, true, 64976, kvresult::kBadArgument, {}},
      {"loader with 64 bytes", true, false, 64, kvresult::kBadArgument, {}},
      {"loader with 256 KiB", true, false, 0x40000, kvresult::kImageTooLong, {kTooLong}},
  };
  // One bench serves all rows, because a refused call sends no request and so leaves the device as
  // it was. Only the log has to be cleared between rows.
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config());
  for (const ArgumentCase& c : cases) {
    bench.log.lines.clear();
    const uint8_t* image = c.null_image ? nullptr : big.data();
    const int result = c.loader ? bench.device->UpdateFirmwareLoader(image, c.length)
                                : bench.device->UpdateFirmwareSwap(image, c.length);
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_EQ(bench.log.lines, c.lines) << c.what;
    // The trace was emptied after the open, so an empty one means that not a single request went
    // out.
    EXPECT_TRUE(bench.env.bus.TakeTrace().empty()) << c.what;
  }
}


// The rows follow the order of the procedure, and each expected log shows how far it got: finished
// stages carry their OK, the failing one ends with kFailed.
TEST_P(UpdateProcedureTest, SwapUpdateFailures) {
  const std::string P = PrepareLine(), T = TransferLine(), A = ActivateLine();
  const Lines kPrepFailed = {P + kFailed, kNoAnswer};
  const Lines kTransferFailed = {P + "OK", T + kFailed};
  // A failure with a detail text opens a new line for it, and kFailed is appended there. The stage
  // line above therefore stays without a result. The same holds for the swap finish and swap init
  // lists below.
  const Lines kCheckFailed = {P + "OK", T, std::string("CRC test failed.") + kFailed};
  // Once activation has begun, a failure adds an empty line and the advice to replug; failures in
  // the earlier stages do not.
  const Lines kActivationFailed = {P + "OK", T + "OK.", A + kFailed, "", kReplug};
  const Lines kFinishFailed = {P + "OK", T + "OK.", A, std::string("Swap finish failed.") + kFailed,
                               "", kReplug};
  const Lines kInitFailed = {P, std::string("Swap init failed.") + kFailed, kNoAnswer};
  // Lengths just below and above the expected one (2 and 4 for init, 28 and 30 for the check
  // record) show that these replies must fit exactly. A 5-byte program state gives
  // kProgramStateTooShort at the start but kDriverFailed after the return. Window(..., 2) lets the
  // first status poll succeed, so that failure comes after the body instead of before it.
  const std::vector<FailureCase> cases = {
      {"program state failing", WithFault(FailFault(kQuery, kProgram, kStateIndex)),
       kvresult::kDriverFailed, {kNoAnswerAtStart}},
      {"program state of 5 bytes", WithFault(ShortFault(kQuery, kProgram, 5, kStateIndex)),
       kvresult::kProgramStateTooShort, {kNoAnswerAtStart}},
      {"preparation request failing", WithFault(FailFault(kMode, 13)), kvresult::kDriverFailed,
       kPrepFailed},
      {"stop request failing", WithFault(FailFault(kStop, 0)), kvresult::kDriverFailed, kPrepFailed},
      {"swap init failing", WithFault(FailFault(kUpdate, kSwap, kInitIndex)), kvresult::kDriverFailed,
       kInitFailed},
      {"swap init of 2 bytes", WithFault(ShortFault(kUpdate, kSwap, 2, kInitIndex)),
       kvresult::kDriverFailed, kInitFailed},
      {"swap init of 4 bytes", WithFault(ReplyFault(kUpdate, kSwap, {1, 0, 0, 0}, kInitIndex)),
       kvresult::kDriverFailed, kInitFailed},
      {"header request failing", WithFault(FailFault(kUpdate, kSwap, kHeaderIndex)),
       kvresult::kDriverFailed, kTransferFailed},
      {"status never ready", WithFault(ReplyFault(kUpdate, kStatus, {1, 0, 0, 0})),
       kvresult::kDeviceNotReady, kTransferFailed},
      {"status reply of 3 bytes", WithFault(ShortFault(kUpdate, kStatus, 3)),
       kvresult::kStatusTooShort, kTransferFailed},
      {"status request failing", WithFault(FailFault(kUpdate, kStatus)), kvresult::kDriverFailed,
       kTransferFailed},
      {"status stuck busy after the body",
       WithFault(Window(ReplyFault(kUpdate, kStatus, {1, 0, 0, 0}), 2)), kvresult::kDeviceNotReady,
       kTransferFailed},
      {"bulk pipe stalling", [](sim::DeviceConfig& c) { c.bulk_stall_after = 16384; },
       kvresult::kBulkTimeout, kTransferFailed},
      {"bulk pipe taking half of each chunk, then stalling",
       [](sim::DeviceConfig& c) {
         // Half of each 8192-byte chunk is taken per write. The limit of 20000 is no multiple of
         // 4096 (4 x 4096 = 16384, 5 x 4096 = 20480), so the stall falls inside the third chunk,
         // after two chunks were completed from partial writes.
         c.bulk_accept = 4096;
         c.bulk_stall_after = 20000;
       },
       kvresult::kBulkTimeout, kTransferFailed},
      {"check record failing", WithFault(FailFault(kQuery, kProgram, kCheckIndex)),
       kvresult::kDriverFailed, kCheckFailed},
      {"check record of 28 bytes", WithFault(ShortFault(kQuery, kProgram, 28, kCheckIndex)),
       kvresult::kDriverFailed, kCheckFailed},
      {"check record of 30 bytes",
       WithFault(ReplyFault(kQuery, kProgram, std::vector<uint8_t>(30, 0), kCheckIndex)),
       kvresult::kDriverFailed, kCheckFailed},
      {"check values 5 and 6", [](sim::DeviceConfig& c) { c.check_values = {{5, 6}}; },
       kvresult::kDriverFailed, kCheckFailed},
      {"timer request failing", WithFault(FailFault(kControl, kTimer)), kvresult::kDriverFailed,
       kActivationFailed},
      {"swap finish failing", WithFault(FailFault(kUpdate, kSwap, kFinishIndex)),
       kvresult::kDriverFailed, kFinishFailed},
      {"swap finish of 2 bytes", WithFault(ShortFault(kUpdate, kSwap, 2, kFinishIndex)),
       kvresult::kDriverFailed, kFinishFailed},
      {"start request failing", WithFault(FailFault(kUpdate, kSwap, kStartIndex)),
       kvresult::kDriverFailed, kActivationFailed},
      {"device never leaves", [](sim::DeviceConfig& c) { c.never_leaves = true; },
       kvresult::kNoReconnection, kActivationFailed},
      {"device never returns", [](sim::DeviceConfig& c) { c.never_returns = true; },
       kvresult::kNoReconnection, kActivationFailed},
      {"reopen failing", AfterReturn(FailFault(kQuery, kIdentity)), kvresult::kDriverFailed,
       kActivationFailed},
      {"program state failing after the return",
       AfterReturn(FailFault(kQuery, kProgram, kStateIndex)), kvresult::kDriverFailed,
       kActivationFailed},
      {"program state of 5 bytes after the return",
       AfterReturn(ShortFault(kQuery, kProgram, 5, kStateIndex)), kvresult::kDriverFailed,
       kActivationFailed},
  };
  RunFailureTable(cases, false);
}

TEST_P(UpdateProcedureTest, CompletionPollGivesUpAfterTwoSecondsOfVirtualTime) {
  UpdateBench& bench = NewBench();
  // Status call 1 is answered normally and lets the body through; from call 2 on, without end, the
  // device reports busy.
  bench.PlugAndOpen(Config(WithFault(Window(ReplyFault(kUpdate, kStatus, {1, 0, 0, 0}), 2))));
  const uint64_t start = bench.VirtualMs();
  EXPECT_EQ(bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size),
            kvresult::kDeviceNotReady);
  // Back-to-back polls, 1 ms each, until the 2-second deadline has passed.
  const uint64_t spent = bench.VirtualMs() - start;
  EXPECT_GE(spent, 2000u);
  // The time covers the whole procedure up to the failure, so the 100 ms of slack also have to
  // hold the preparation and the eight bulk writes.
  EXPECT_LT(spent, 2100u);
}

TEST_P(UpdateProcedureTest, DeviceThatNeverLeavesIsGivenUpAfter15Seconds) {
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config([](sim::DeviceConfig& c) { c.never_leaves = true; }));
  const uint64_t start = bench.VirtualMs();
  EXPECT_EQ(bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size),
            kvresult::kNoReconnection);
  const uint64_t spent = bench.VirtualMs() - start;
  EXPECT_GE(spent, 15000u);
  // The upper limit also proves that the wait for the return is not started after the removal wait
  // has failed; it would add another 15 seconds.
  EXPECT_LT(spent, 15500u);
  // The object is closed before the wait and stays closed on this failure, so the caller gets back
  // a device that it has to open again.
  EXPECT_FALSE(bench.device->IsDriverOpen());
}

// ---- loader update -----------------------------------------------------------

TEST_P(UpdateProcedureTest, LoaderUpdateFromTheApplicationRestartsIntoTheLoaderFirst) {
  // Under the generic driver the reopened object needs interface 0 setting
  // 0 selected before the body's bulk write; without it the write fails.
  UpdateBench& bench = NewBench();
  sim::FirmwareModel& model = bench.PlugAndOpen(Config());
  KVR7FWUpdateDevice* device = bench.device.get();

  EXPECT_EQ(device->UpdateFirmwareLoader(kvr7_firmware_image, kvr7_firmware_image_size), 0);

  // The restart into the loader belongs to the preparation stage and has no line of its own, so
  // the log equals that of a swap update.
  EXPECT_EQ(bench.log.lines, (Lines{PrepareLine() + "OK", TransferLine() + "OK.", ActivateLine() + "OK"}));
  const std::vector<std::string> trace = bench.env.bus.TakeTrace();
  // The program state is read three times: at the start, in the loader and in the new firmware.
  // The header takes 64 bytes here, without the extra body byte of the swap update.
  EXPECT_TRUE(TraceContainsInOrder(trace, {
      "@ a in  0xdf 0x0010 0x0000 64 -> 8",
      "@ a out 0xe2 0x0002 0x0003 0 -> ok",  // timer, 30 ms
      "@ a out 0xe2 0x0003 0x0002 0 -> ok",  // restart into the loader
      "@ a leave",
      "@ a return",
      "@ a in  0xdf 0x0010 0x0000 64 -> 8",
      "@ a out 0xe1 0x0010 0x0000 64 -> ok",  // header, 64 bytes
      "@ a in  0xe1 0x00ff 0x0000 4 -> 4",
      "@ a bulk 0x02 8192 -> 8192",
      "@ a bulk 0x02 7568 -> 7568",
      "@ a in  0xe1 0x00ff 0x0000 4 -> 4",
      "@ a out 0xe2 0x0002 0x0003 0 -> ok",
      "@ a out 0xe2 0x0003 0x0003 0 -> ok",  // restart into the new firmware
      "@ a leave",
      "@ a return",
      "@ a in  0xdf 0x0010 0x0000 64 -> 8",
  }));
  EXPECT_EQ(BulkLines(trace), ExpectedBodyChunks());
  // Only the generic driver's reopened object selects the interface setting
  // between the loader's return and the header; the legacy driver keeps its
  // pipes and gets no extra command.
  const auto returned = std::find(trace.begin(), trace.end(), "@ a return");
  // Searching from the return keeps the range valid. If either line is missing, both searches end
  // at trace.end() or later than the return, and the count still runs over a proper range.
  const auto header = std::find(returned, trace.end(), "@ a out 0xe1 0x0010 0x0000 64 -> ok");
  const auto selections = std::count_if(returned, header, [](const std::string& line) {
    return line.rfind("@ a out 0x0b ", 0) == 0;  // standard SET_INTERFACE
  });
  EXPECT_EQ(selections, GetParam() == InterfaceClass::kWinUsb ? 1 : 0);
  EXPECT_TRUE(device->IsDriverOpen());
  EXPECT_EQ(device->GetFWVersion(), "2.2.512");
  EXPECT_EQ(model.state().program_state, sim::ProgramState::kApplication);
  EXPECT_EQ(device->threshold, KVR7FWUpdateDevice::kUpdateThreshold);
}

TEST_P(UpdateProcedureTest, LoaderUpdateOfADeviceInItsLoaderGoesStraightToTheHeader) {
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config([](sim::DeviceConfig& c) { c.program_state = sim::ProgramState::kLoader; }));
  EXPECT_EQ(bench.device->UpdateFirmwareLoader(kvr7_firmware_image, kvr7_firmware_image_size), 0);
  const std::vector<std::string> trace = bench.env.bus.TakeTrace();
  EXPECT_TRUE(TraceContainsInOrder(trace, {"@ a in  0xdf 0x0010 0x0000 64 -> 8",
                                           "@ a out 0xe1 0x0010 0x0000 64 -> ok"}));
  // Only the restart into the loader must be absent. The restart into the new firmware has index
  // 0x0003 and still takes place.
  for (const std::string& line : trace) EXPECT_NE(line, "@ a out 0xe2 0x0003 0x0002 0 -> ok");
  EXPECT_EQ(bench.device->GetFWVersion(), "2.2.512");
}

TEST_P(UpdateProcedureTest, LoaderUpdateFailures) {
  const std::string P = PrepareLine(), T = TransferLine(), A = ActivateLine();
  // The log separates two kinds of failed preparation: "antwortet nicht" when a request fails,
  // "reagiert nicht" when the device does not leave, does not return, or comes back still running
  // the application.
  const Lines kNoAnswerLines = {P + kFailed, kNoAnswer};
  const Lines kNoReactionLines = {P + kFailed, kNoReaction};
  const Lines kTransferFailed = {P + "OK", T + kFailed};
  const Lines kActivationFailed = {P + "OK", T + "OK.", A + kFailed, "", kReplug};
  // Starting in the loader skips the first restart, so a fault reaches the later stages. The same
  // timer fault fails the preparation without this edit and the activation with it.
  const ConfigEdit in_loader = [](sim::DeviceConfig& c) { c.program_state = sim::ProgramState::kLoader; };
  auto in_loader_and = [in_loader](ConfigEdit more) {
    // Both edits are captured by value, because the returned function outlives this call. The
    // loader state is set first, so the second edit could still override it.
    return [in_loader, more](sim::DeviceConfig& c) {
      in_loader(c);
      more(c);
    };
  };
  const std::vector<FailureCase> cases = {
      {"program state failing", WithFault(FailFault(kQuery, kProgram, kStateIndex)),
       kvresult::kDriverFailed, {kNoAnswerAtStart}},
      {"program state of 5 bytes", WithFault(ShortFault(kQuery, kProgram, 5, kStateIndex)),
       kvresult::kProgramStateTooShort, {kNoAnswerAtStart}},
      {"timer before the loader restart failing", WithFault(FailFault(kControl, kTimer)),
       kvresult::kDriverFailed, kNoAnswerLines},
      {"device never leaves for its loader", [](sim::DeviceConfig& c) { c.never_leaves = true; },
       kvresult::kNoReconnection, kNoReactionLines},
      {"device never returns from the restart", [](sim::DeviceConfig& c) { c.never_returns = true; },
       kvresult::kNoReconnection, kNoReactionLines},
      {"application keeps running after the restart",
       [](sim::DeviceConfig& c) {
         // The device does leave and return, so both waits succeed; what fails is the state it
         // reports afterwards.
         c.returns_as = [](sim::DeviceConfig& back) {
           back.program_state = sim::ProgramState::kApplication;
         };
       },
       kvresult::kStatusTooShort, kNoReactionLines},
      {"reopen in the loader failing", AfterReturn(FailFault(kQuery, kIdentity)),
       kvresult::kDriverFailed, kNoAnswerLines},
      {"program state in the loader failing",
       AfterReturn(FailFault(kQuery, kProgram, kStateIndex)), kvresult::kDriverFailed,
       kNoAnswerLines},
      {"program state in the loader of 5 bytes",
       AfterReturn(ShortFault(kQuery, kProgram, 5, kStateIndex)), kvresult::kDriverFailed,
       kNoAnswerLines},
      {"header request failing", in_loader_and(WithFault(FailFault(kUpdate, kSwap, kHeaderIndex))),
       kvresult::kDriverFailed, kTransferFailed},
      {"status never ready", in_loader_and(WithFault(ReplyFault(kUpdate, kStatus, {0, 0, 0, 0}))),
       kvresult::kDeviceNotReady, kTransferFailed},
      {"bulk pipe stalling", in_loader_and([](sim::DeviceConfig& c) { c.bulk_stall_after = 8192; }),
       kvresult::kBulkTimeout, kTransferFailed},
      {"timer before the start failing", in_loader_and(WithFault(FailFault(kControl, kTimer))),
       kvresult::kDriverFailed, kActivationFailed},
      {"device never leaves for the new firmware",
       in_loader_and([](sim::DeviceConfig& c) { c.never_leaves = true; }),
       kvresult::kNoReconnection, kActivationFailed},
      {"new firmware not running",
       in_loader_and([](sim::DeviceConfig& c) {
         // The counterpart for the last restart: the device comes back, but in its loader, so the
         // activation fails although the reopen worked.
         c.returns_as = [](sim::DeviceConfig& back) {
           back.program_state = sim::ProgramState::kLoader;
         };
       }),
       kvresult::kDeviceNotReady, kActivationFailed},
      {"program state after the start failing",
       in_loader_and(AfterReturn(FailFault(kQuery, kProgram, kStateIndex))),
       kvresult::kDriverFailed, kActivationFailed},
  };
  RunFailureTable(cases, true);
}

TEST_P(UpdateProcedureTest, ReopenedObjectCarriesASecondProcedure) {
  // Under the generic driver a reopened object has no pipe mapping until an
  // interface setting is selected, so every reopen after a restart selects
  // interface 0 setting 0 before anything else; without it the second
  // procedure's body write fails. The legacy driver keeps its pipes and
  // gets no extra command.
  for (const bool loader : {false, true}) {
    SCOPED_TRACE(loader ? "loader" : "swap");
    UpdateBench& bench = NewBench();
    bench.PlugAndOpen(Config());
    KVR7FWUpdateDevice* device = bench.device.get();
    // Captures by reference, so it must not outlive this pass of the loop. Both runs go through
    // the same object, which is the point of the test.
    auto run = [&] {
      return loader ? device->UpdateFirmwareLoader(kvr7_firmware_image, kvr7_firmware_image_size)
                    : device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size);
    };
    // An ASSERT, because a second run says nothing about the reopened object if the first one did
    // not finish.
    ASSERT_EQ(run(), 0);
    // Only the log is cleared. The trace keeps both runs, so the loop below examines the returns
    // of the first and the second procedure.
    bench.log.lines.clear();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(bench.log.lines,
              (Lines{PrepareLine() + "OK", TransferLine() + "OK.", ActivateLine() + "OK"}));

    // After each return: the reopen's requests, then (generic driver only)
    // the selection, then the program state.
    const std::vector<std::string> trace = bench.env.bus.TakeTrace();
    int returns = 0;
    for (auto at = std::find(trace.begin(), trace.end(), "@ a return"); at != trace.end();
         at = std::find(at + 1, trace.end(), "@ a return")) {
      ++returns;
      const auto state = std::find(at, trace.end(), "@ a in  0xdf 0x0010 0x0000 64 -> 8");
      const auto selections = std::count_if(at, state, [](const std::string& line) {
        return line.rfind("@ a out 0x0b 0x0000 0x0000 ", 0) == 0;  // SET_INTERFACE 0, 0
      });
      EXPECT_EQ(selections, GetParam() == InterfaceClass::kWinUsb ? 1 : 0) << "return " << returns;
    }
    // A swap update restarts the device once and a loader update twice, so two runs give 2 and 4.
    // The first loader run ends in the application, so the second has to enter the loader again.
    EXPECT_EQ(returns, loader ? 4 : 2);
  }
}

// ---- data phase on its own ---------------------------------------------------

TEST_P(UpdateProcedureTest, DataPhaseOnlyTakesAFinishedDeviceForAnEmptyBody) {
  struct Case {
    const char* what;
    uint8_t status;
    int32_t length;
    int expected;
  };
  const uint8_t body[1] = {0x5A};
  // With an empty body the first status byte decides: 0x20 and 0x7F count as finished, 0x80 and
  // 0x00 do not. With a body, a finished device is refused, because it must first report that it
  // is ready for data.
  for (const Case& c : {Case{"empty body, finished", 0x20, 0, 0}, Case{"empty body, 0x7F", 0x7F, 0, 0},
                        Case{"empty body, 0x80", 0x80, 0, kvresult::kDeviceNotReady},
                        Case{"empty body, idle", 0x00, 0, kvresult::kDeviceNotReady},
                        Case{"body, finished", 0x20, 1, kvresult::kDeviceNotReady}}) {
    UpdateBench& bench = NewBench();
    // The fault has no call window, so every poll gets the same answer and the refused cases run
    // into the time-out.
    bench.PlugAndOpen(Config(WithFault(ReplyFault(kUpdate, kStatus, {c.status, 0, 0, 0}))));
    EXPECT_EQ(bench.device->TransferImageData(body, c.length), c.expected) << c.what;
    EXPECT_TRUE(BulkLines(bench.env.bus.TakeTrace()).empty()) << c.what;
  }
}

// ---- reconnection waits --------------------------------------------------------

TEST_P(UpdateProcedureTest, WaitsSeeTheDeviceLeaveAndReturnWithoutCallingTheWindow) {
  UpdateBench& bench = NewBench();
  bench.PlugAndOpen(Config());
  int window_calls = 0;
  // Both callbacks write to a local variable through a reference, so they have to be removed
  // before the test returns. The bench's destructor clears them too, but runs after that variable
  // is gone.
  KVUSB::SetDeviceChangeCallbacks(
      DeviceArrivedCallback::FromFunction([&](const UnicodeString&, int) { ++window_calls; }),
      DeviceRemovedCallback::FromFunction([&](const UnicodeString&) { ++window_calls; }));
  KVR7FWUpdateDevice* device = bench.device.get();
  device->prepare_for_reconnection();
  device->CloseDevice();

  const uint64_t start = bench.VirtualMs();
  // 450 ms lies between two polling steps of 100 ms, so the removal is noticed a little late and
  // the limits below allow for that.
  bench.env.bus.UnplugAfter("a", 450);
  EXPECT_TRUE(device->WaitForRemoval());
  EXPECT_GE(bench.VirtualMs() - start, 450u);
  EXPECT_LE(bench.VirtualMs() - start, 600u);  // seen within one 100 ms step

  bench.env.bus.PlugAfter("a", 1000);
  // This returns 1 for success and 0 for a time-out, the opposite of the result codes, where 0 is
  // success.
  EXPECT_EQ(device->WaitForArrivalAndReopen(), 1);
  EXPECT_TRUE(device->IsDriverOpen());
  EXPECT_EQ(window_calls, 0);

  // Nothing happens on the bus: each wait gives up after 15 s.
  device->prepare_for_reconnection();
  const uint64_t idle = bench.VirtualMs();
  EXPECT_FALSE(device->WaitForRemoval());
  EXPECT_GE(bench.VirtualMs() - idle, 15000u);
  // Only the removal wait above is timed; for this one the test checks that it reports the
  // time-out.
  EXPECT_EQ(device->WaitForArrivalAndReopen(), 0);
  KVUSB::ClearDeviceChangeCallbacks();
}

TEST_P(UpdateProcedureTest, TickWrapDoesNotMoveTheDeadlines) {
  // Each case gives up at a deadline: the 2 s completion poll, the 15 s
  // removal wait, the 15 s return wait. One second into the procedure,
  // inside each of those waits, the 32-bit tick count wraps; the procedure
  // must end with the same code at the same virtual time as without it.
  // (The platform clock has no wall clock a deadline could read.)
  struct Case {
    const char* what;
    ConfigEdit setup;
    int expected;
  };
  const std::vector<Case> cases = {
      {"status stuck busy after the body",
       WithFault(Window(ReplyFault(kUpdate, kStatus, {1, 0, 0, 0}), 2)), kvresult::kDeviceNotReady},
      {"device never leaves", [](sim::DeviceConfig& c) { c.never_leaves = true; },
       kvresult::kNoReconnection},
      {"device never returns", [](sim::DeviceConfig& c) { c.never_returns = true; },
       kvresult::kNoReconnection},
  };
  for (const Case& c : cases) {
    // Filled by the pass without a wrap, which runs first; the pass with the wrap is then held to
    // exactly that time.
    std::optional<uint64_t> reference_ms;
    for (const bool tick_wraps : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (tick_wraps ? ", tick count wraps" : ", no wrap"));
      UpdateBench& bench = NewBench();
      bench.PlugAndOpen(Config(c.setup));
      const uint64_t start = bench.VirtualMs();
      // The start tick is chosen so that the count reaches zero 1000 ms from now, so the time
      // already elapsed has to be subtracted as well. With start = 50 it is 2^32 - 1050 =
      // 4294966246, and at 1050 ms of virtual time the sum is 2^32, which wraps to 0.
      if (tick_wraps) bench.env.clock.SetStartTick(static_cast<uint32_t>(0u - (start + 1000)));
      const int result =
          bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size);
      EXPECT_EQ(result, c.expected);
      const uint64_t spent = bench.VirtualMs() - start;
      if (!reference_ms) reference_ms = spent;
      // Exact equality is possible because virtual time does not depend on the speed of the
      // machine. The measurement uses the 64-bit elapsed time, which the wrap does not touch.
      EXPECT_EQ(spent, *reference_ms);
    }
  }
}

}  // namespace
}  // namespace kvtest
