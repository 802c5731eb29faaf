// Carries the platform's UI-thread message queue on Qt's event loop.
//
// Platform messages (device-change notifications) are dispatched in two
// places only: by the top-level loop, and by the system's own
// platform::ProcessMessages() calls. Qt's event loop runs nested inside the
// system's code (in the pump hook of ProcessMessages, in a modal box); a
// dispatch there would run a device check or delete the device object in the
// middle of a procedure, so the queued dispatch this bridge posts runs only
// when the top-level loop itself is waiting, and is re-armed otherwise.
//
// Exceptions never cross Qt's event loop: every entry from Qt into the
// system's code goes through Guard(), which keeps the exception and ends the
// top-level loop; Exec() then rethrows it to the program entry's guard.
//
// The installed backend's notifications reach the queue through its
// event-loop hook, wired by WatchBackend(): a socket notifier on its
// descriptor and a single-shot timer set to the time its next pump is due,
// both firing from the top-level loop and inside ProcessMessages() (whose
// pump hook runs Qt's events), so the system's own waits see devices come
// and go. The timer is set again after each pump and each time the loop is
// about to wait; with nothing readable and nothing due, the bridge wakes the
// loop for nothing.
//
// Termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) do not end the
// window program at once: CloseOnTerminationSignals() turns each into a
// close request handled on the loop, the way the commands defer them to
// between their steps. A logout or a closed terminal in the middle of an
// update would otherwise leave the device half written.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

class QCoreApplication;
class QSocketNotifier;
class QTimer;

namespace platform {
class Backend;
}  // namespace platform

class EventLoopBridge : public QObject {
 public:
  // Installs the pump hook and, when `dispatch_from_loop` is true (the
  // window programs), the wake-up that schedules top-level dispatches. A
  // caller that drives the queue itself passes false.
  explicit EventLoopBridge(bool dispatch_from_loop);
  // Removes the hook and the wake-up.
  ~EventLoopBridge() override;

  // Calls `backend`'s PumpNotifications() whenever its NotificationFd() is
  // readable and when the time its PumpDueInMs() names has come, as its hook
  // asks; under Guard(). `backend` must outlive the bridge.
  void WatchBackend(platform::Backend& backend);

  // How often the watched backend's hook woke the loop and pumped (the
  // descriptor or the due time), since WatchBackend(): the loop's own
  // wake-ups for the backend, which an idle program has none of.
  uint64_t BackendPumps() const { return backend_pumps_; }

  // Runs the application's loop as the top-level loop. Rethrows an
  // exception that a guarded handler kept, also one kept before the loop
  // started (during the main window's construction).
  int Exec();

  // Runs `work`, which Qt called (a slot, a queued call). An exception is
  // kept for Exec()/TakeException() and the top-level loop is asked to end.
  static void Guard(const std::function<void()>& work);
  // The kept exception, if any, handed over once.
  static std::exception_ptr TakeException();
  static bool HasException();

  // The top-level loop's own turn: dispatches the pending platform messages
  // under Guard(). Tests that drive the window call this between steps.
  static void DispatchTopLevel();

  // From now until the bridge goes, SIGINT, SIGTERM, SIGHUP and SIGQUIT
  // call `close` on the loop (under Guard(); also inside the system's
  // waits, whose pump runs Qt's events). `close` returns whether the
  // program is ending; while it refuses (an update runs and the window said
  // so), it is called again each time the top-level loop is about to wait,
  // until it agrees. A signal the program was started with ignored stays
  // ignored (`nohup`). One bridge at a time may catch them.
  void CloseOnTerminationSignals(std::function<bool()> close);

 private:
  void PumpQtEvents();
  void Wake();
  void DispatchIfTopLevel();
  void RearmIfDeferred();
  void PumpBackend();
  void ArmPumpTimer();
  bool AtTopLevel() const;
  void OnTerminationSignal();
  void RetryClose();
  void StopCatchingSignals();

  bool dispatch_from_loop_;
  bool exec_running_ = false;
  int pump_depth_ = 0;
  bool deferred_ = false;
  std::atomic<bool> wake_posted_{false};
  platform::Backend* backend_ = nullptr;
  std::unique_ptr<QSocketNotifier> backend_notifier_;
  std::unique_ptr<QTimer> backend_timer_;
  // When the armed timer fires, on the steady clock, in ms; -1: not armed.
  int64_t armed_at_ms_ = -1;
  uint64_t backend_pumps_ = 0;
  std::function<bool()> close_;
  std::unique_ptr<QSocketNotifier> signal_notifier_;
  bool close_pending_ = false;
};
