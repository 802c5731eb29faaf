// kvr7-sim at rest: the window over the real-time simulated bus with one
// device plugged and checked, and the simulator panel, as the program sets
// them up; nothing scheduled on the bus. Reports the wake-ups per idle
// second (the bridge's pumps, the loop's and the threads' wake-ups).
#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "app/qt/event_loop_bridge.h"
#include "app/qt/simulator_panel.h"
#include "app/qt/updater_form.h"
#include "bench/loop_wakeups.h"
#include "platform/backend.h"
#include "platform/sim/simulated_bus.h"
#include "sim/device_config.h"

namespace {

constexpr int kStretchMs = 1000;

// `focused`: the window is the active one, its focus where it puts it (a
// focused text box's caret would blink and wake the program). `device`: a
// device is plugged and checked (the button enabled, which takes the
// focus); without one the button is disabled and the focus stays on the
// form.
void MeasureIdle(benchmark::State& state, bool focused, bool device = true) {
  std::unique_ptr<platform::Backend> backend = platform::CreateBackend();
  platform::InstalledBackend installed(*backend);
  sim::SimBus& bus = *sim::SimulatedBus(*backend);
  sim::DeviceConfig first;
  first.name = "a";
  bus.Add(first);
  if (device) bus.Plug(first.name);
  {
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    bridge.WatchBackend(*backend);
    SimulatorPanel panel(bus);
    panel.AddDeviceName(first.name);
    TForm1 form;
    Form1 = &form;
    form.show();
    panel.show();
    if (focused) QApplication::setActiveWindow(&form);
    if (form.HasDevice() != device) state.SkipWithError("the first check found another bus");
    kvbench::MeasureIdleStretch(state, bridge, kStretchMs);
    Form1 = nullptr;
  }
}
void IdleSimulator(benchmark::State& state) { MeasureIdle(state, false); }
void IdleSimulatorFocused(benchmark::State& state) { MeasureIdle(state, true); }
void IdleSimulatorFocusedNoDevice(benchmark::State& state) { MeasureIdle(state, true, false); }
BENCHMARK(IdleSimulator)->Name("Idle/kvr7-sim")->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(IdleSimulatorFocused)->Name("Idle/kvr7-sim/focused")->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdleSimulatorFocusedNoDevice)->Name("Idle/kvr7-sim/focused/no-device")->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
