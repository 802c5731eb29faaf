// The progress channel of the update procedures: the steps in order, the
// body's bytes chunk by chunk, the waits' countdown, the closing kFinished,
// and silence without a receiver. On the simulated device, virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/update/update_fixture.h"
#include "update/firmware_image.h"
#include "update/update_progress.h"
#include "usb/kv_results.h"

namespace kvtest {
namespace {

using sim::InterfaceClass;
using Steps = std::vector<UpdateStep>;

// The receiver: every report, in order.
class ProgressLog {
 public:
  void Record(const UpdateProgress& progress) { reports.push_back(progress); }

  // The steps with repeats of the same step folded into one.
  Steps StepSequence() const {
    Steps steps;
    for (const UpdateProgress& p : reports) {
      if (steps.empty() || steps.back() != p.step) steps.push_back(p.step);
    }
    return steps;
  }
  std::vector<UpdateProgress> Of(UpdateStep step) const {
    std::vector<UpdateProgress> found;
    for (const UpdateProgress& p : reports) {
      if (p.step == step) found.push_back(p);
    }
    return found;
  }
  // The time-left values of each uninterrupted run of `step`, one list per wait.
  std::vector<std::vector<uint32_t>> Countdowns(UpdateStep step) const {
    std::vector<std::vector<uint32_t>> waits;
    bool in_run = false;
    for (const UpdateProgress& p : reports) {
      if (p.step != step) {
        in_run = false;
        continue;
      }
      if (!in_run) waits.emplace_back();
      in_run = true;
      waits.back().push_back(p.remaining_ms);
    }
    return waits;
  }

  std::vector<UpdateProgress> reports;
};

constexpr uint64_t kBodyBytes = 64976 - 64;

class UpdateProgressTest : public ::testing::TestWithParam<InterfaceClass> {
 protected:
  UpdateProgressTest() { SetProgressCallback(Bind(&progress, &ProgressLog::Record)); }
  ~UpdateProgressTest() override { SetProgressCallback(ProgressCallback()); }

  UpdateBench& NewBench(sim::DeviceConfig config) {
    bench_.reset();
    UpdateBench& bench = bench_.emplace();
    bench.PlugAndOpen(config);
    progress.reports.clear();
    return bench;
  }
  sim::DeviceConfig Config() const { return Device(GetParam()); }

  ProgressLog progress;

 private:
  std::optional<UpdateBench> bench_;
};

INSTANTIATE_TEST_SUITE_P(DriverKinds, UpdateProgressTest,
                         ::testing::Values(InterfaceClass::kLegacy, InterfaceClass::kWinUsb),
                         [](const auto& info) { return KindName(info.param); });

TEST_P(UpdateProgressTest, ProceduresReportTheirStepsInOrderAndFinishWithTheResult) {
  const Steps reconnection = {UpdateStep::kWaitingRemoval, UpdateStep::kWaitingReturn,
                              UpdateStep::kReadingState};
  const Steps transfer = {UpdateStep::kSendingHeader, UpdateStep::kSendingBody,
                          UpdateStep::kVerifying, UpdateStep::kActivating};
  Steps swap = {UpdateStep::kPreparing};
  swap.insert(swap.end(), transfer.begin(), transfer.end());
  swap.insert(swap.end(), reconnection.begin(), reconnection.end());
  swap.push_back(UpdateStep::kFinished);
  Steps loader = {UpdateStep::kPreparing};
  loader.insert(loader.end(), reconnection.begin(), reconnection.end());  // into the loader
  loader.insert(loader.end(), transfer.begin(), transfer.end());
  loader.insert(loader.end(), reconnection.begin(), reconnection.end());
  loader.push_back(UpdateStep::kFinished);

  for (const bool use_loader : {false, true}) {
    SCOPED_TRACE(use_loader ? "loader" : "swap");
    UpdateBench& bench = NewBench(Config());
    const int result =
        use_loader ? bench.device->UpdateFirmwareLoader(kvr7_firmware_image, kvr7_firmware_image_size)
                   : bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(progress.StepSequence(), use_loader ? loader : swap);
    ASSERT_EQ(progress.Of(UpdateStep::kFinished).size(), 1u);
    EXPECT_EQ(progress.reports.back().result, 0);
    // The log keeps exactly the procedure's own lines.
    EXPECT_EQ(bench.log.lines, (std::vector<std::string>{PrepareLine() + "OK", TransferLine() + "OK.",
                                                         ActivateLine() + "OK"}));
  }
}

TEST_P(UpdateProgressTest, EveryEndReportsFinishedWithItsCode) {
  const struct {
    const char* what;
    bool null_image;
    void (*setup)(sim::DeviceConfig&);
    int expected;
  } cases[] = {
      {"no image", true, nullptr, kvresult::kBadArgument},
      {"program state failing",
       false,
       [](sim::DeviceConfig& c) { c.faults.push_back(FailFault(0xDF, 16, 0)); },
       kvresult::kDriverFailed},
      {"bulk pipe stalling", false, [](sim::DeviceConfig& c) { c.bulk_stall_after = 16384; },
       kvresult::kBulkTimeout},
      {"device never leaves", false, [](sim::DeviceConfig& c) { c.never_leaves = true; },
       kvresult::kNoReconnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::DeviceConfig config = Config();
    if (c.setup != nullptr) c.setup(config);
    UpdateBench& bench = NewBench(config);
    const int result = bench.device->UpdateFirmwareSwap(
        c.null_image ? nullptr : kvr7_firmware_image, kvr7_firmware_image_size);
    EXPECT_EQ(result, c.expected);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.Of(UpdateStep::kFinished).size(), 1u);
    EXPECT_EQ(progress.reports.back().step, UpdateStep::kFinished);
    EXPECT_EQ(progress.reports.back().result, c.expected);
  }
}

TEST_P(UpdateProgressTest, BodyProgressRisesChunkByChunkToTheBodyLength) {
  // Whole 8 KiB chunks, and a pipe that takes half of each chunk, so the
  // stream sends the rest again: both rise strictly from 0 to the length.
  for (const uint32_t accept : {0u, 4096u}) {
    SCOPED_TRACE(accept);
    sim::DeviceConfig config = Config();
    if (accept != 0) config.bulk_accept = accept;
    UpdateBench& bench = NewBench(config);
    ASSERT_EQ(bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size), 0);
    const std::vector<UpdateProgress> body = progress.Of(UpdateStep::kSendingBody);
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.front().done_bytes, 0u);
    EXPECT_EQ(body.back().done_bytes, kBodyBytes);
    for (std::size_t i = 0; i < body.size(); ++i) {
      EXPECT_EQ(body[i].total_bytes, kBodyBytes);
      if (i > 0) {
        EXPECT_GT(body[i].done_bytes, body[i - 1].done_bytes);
      }
    }
    // One report before the first chunk and one per bulk write that moved data.
    EXPECT_EQ(body.size(), accept == 0 ? 1u + 8u : 1u + 16u);
  }
}

TEST_P(UpdateProgressTest, StalledBodyStopsAtTheBytesThePipeTook) {
  sim::DeviceConfig config = Config();
  config.bulk_stall_after = 16384;
  UpdateBench& bench = NewBench(config);
  EXPECT_EQ(bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size),
            kvresult::kBulkTimeout);
  const std::vector<UpdateProgress> body = progress.Of(UpdateStep::kSendingBody);
  ASSERT_EQ(body.size(), 3u);  // 0, 8192, 16384; the stalled writes add nothing
  EXPECT_EQ(body.back().done_bytes, 16384u);
}

TEST_P(UpdateProgressTest, WaitsCountDownTheirTimeLeft) {
  // A device that comes back: both waits count down from 15 s and stop when
  // the device is seen. A device that never leaves: the removal wait counts
  // down every 100 ms poll until its last 100 ms.
  for (const bool never_leaves : {false, true}) {
    SCOPED_TRACE(never_leaves ? "never leaves" : "comes back");
    sim::DeviceConfig config = Config();
    config.never_leaves = never_leaves;
    UpdateBench& bench = NewBench(config);
    bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size);
    const auto removal = progress.Countdowns(UpdateStep::kWaitingRemoval);
    const auto back = progress.Countdowns(UpdateStep::kWaitingReturn);
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(back.size(), never_leaves ? 0u : 1u);
    for (const auto& wait : {removal, back}) {
      for (const std::vector<uint32_t>& countdown : wait) {
        ASSERT_GE(countdown.size(), 2u);
        EXPECT_EQ(countdown.front(), KVR7FWUpdateDevice::kReconnectWaitMs);
        for (std::size_t i = 1; i < countdown.size(); ++i) {
          EXPECT_LT(countdown[i], countdown[i - 1]);
          EXPECT_GT(countdown[i], 0u);
        }
      }
    }
    if (never_leaves) {
      EXPECT_EQ(removal[0].size(), 150u);  // 15000, 14900, ..., 100
      EXPECT_EQ(removal[0].back(), 100u);
    } else {
      // Leaves 300 ms after the start request, returns 1500 ms later.
      EXPECT_LE(removal[0].size(), 5u);
      EXPECT_LE(back[0].size(), 17u);
    }
    // No other step carries a time.
    for (const UpdateProgress& p : progress.reports) {
      if (p.step != UpdateStep::kWaitingRemoval && p.step != UpdateStep::kWaitingReturn) {
        EXPECT_EQ(p.remaining_ms, 0u);
      }
    }
  }
}

TEST_P(UpdateProgressTest, NothingIsReportedWithoutAReceiver) {
  UpdateBench& bench = NewBench(Config());
  SetProgressCallback(ProgressCallback());
  EXPECT_EQ(bench.device->UpdateFirmwareSwap(kvr7_firmware_image, kvr7_firmware_image_size), 0);
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(bench.log.lines.size(), 3u);
}

}  // namespace
}  // namespace kvtest
