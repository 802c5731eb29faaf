#include "app/qt/event_loop_bridge.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <optional>

#include "platform/backend.h"
#include "platform/message_queue.h"

namespace {

std::exception_ptr g_kept_exception;

// Level of QThread::loopLevel() at which the application's own loop runs; a
// modal box or another nested QEventLoop raises it.
constexpr int kTopLevelLoopLevel = 1;

// The termination signals, caught by one bridge at a time: the handler
// writes a byte to a pipe whose reading end the loop watches.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int g_signal_pipe[2] = {-1, -1};
struct sigaction g_previous_actions[std::size(kTerminationSignals)];

extern "C" void OnTerminationSignalCaught(int) {
  const int saved = errno;
  if (g_signal_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_signal_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

EventLoopBridge::EventLoopBridge(bool dispatch_from_loop)
    : dispatch_from_loop_(dispatch_from_loop) {
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  queue.SetPumpHook([this] { PumpQtEvents(); });
  if (!dispatch_from_loop_) return;
  queue.SetWakeup([this] { Wake(); });
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
            [this] { RearmIfDeferred(); });
  }
}

EventLoopBridge::~EventLoopBridge() {
  StopCatchingSignals();
  platform::MessageQueue& queue = platform::MessageQueue::Instance();
  queue.SetPumpHook({});
  if (dispatch_from_loop_) queue.SetWakeup({});
}

void EventLoopBridge::WatchBackend(platform::Backend& backend) {
  backend_ = &backend;
  if (backend.NotificationFd() >= 0) {
    backend_notifier_ =
        std::make_unique<QSocketNotifier>(backend.NotificationFd(), QSocketNotifier::Read);
    connect(backend_notifier_.get(), &QSocketNotifier::activated, this, [this] { PumpBackend(); });
  }
  backend_timer_ = std::make_unique<QTimer>();
  backend_timer_->setSingleShot(true);
  // A device due to return after 2 s returns then, not up to 5 % later.
  backend_timer_->setTimerType(Qt::PreciseTimer);
  connect(backend_timer_.get(), &QTimer::timeout, this, [this] {
    armed_at_ms_ = -1;
    PumpBackend();
  });
  // Whatever the UI thread did since the last wait (a user action, the
  // system's code) may have made a pump due sooner or later.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { ArmPumpTimer(); });
  }
  ArmPumpTimer();
}

void EventLoopBridge::PumpBackend() {
  ++backend_pumps_;
  Guard([this] { backend_->PumpNotifications(); });
  ArmPumpTimer();
}

// Sets the single-shot timer to the backend's next due pump, or stops it.
// Leaves an armed timer alone when the due time has not moved.
void EventLoopBridge::ArmPumpTimer() {
  if (backend_ == nullptr || !backend_timer_) return;
  const std::optional<uint32_t> due_in_ms = backend_->PumpDueInMs();
  if (!due_in_ms) {
    if (armed_at_ms_ >= 0) backend_timer_->stop();
    armed_at_ms_ = -1;
    return;
  }
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  const int64_t at_ms = now_ms + *due_in_ms;
  if (armed_at_ms_ == at_ms && backend_timer_->isActive()) return;
  armed_at_ms_ = at_ms;
  backend_timer_->start(static_cast<int>(*due_in_ms));
}

int EventLoopBridge::Exec() {
  if (std::exception_ptr kept = TakeException()) std::rethrow_exception(kept);
  // Messages posted before the loop started (during construction) get
  // their turn once it runs.
  if (dispatch_from_loop_) Wake();
  exec_running_ = true;
  const int result = QCoreApplication::exec();
  exec_running_ = false;
  if (std::exception_ptr kept = TakeException()) std::rethrow_exception(kept);
  return result;
}

void EventLoopBridge::Guard(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    if (!g_kept_exception) g_kept_exception = std::current_exception();
    QCoreApplication::exit(1);
  }
}

std::exception_ptr EventLoopBridge::TakeException() {
  std::exception_ptr kept = g_kept_exception;
  g_kept_exception = nullptr;
  return kept;
}

bool EventLoopBridge::HasException() { return g_kept_exception != nullptr; }

void EventLoopBridge::DispatchTopLevel() {
  Guard([] { platform::MessageQueue::Instance().DispatchPending(); });
}

// The pump hook of ProcessMessages: Qt's own events (painting, input, the
// simulator's timers). A queued dispatch that comes up in here sees
// pump_depth_ and stays away; ProcessMessages dispatches right afterwards.
void EventLoopBridge::PumpQtEvents() {
  ++pump_depth_;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  --pump_depth_;
}

// Any thread. Coalesces: one queued call at a time.
void EventLoopBridge::Wake() {
  if (wake_posted_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] { DispatchIfTopLevel(); },
                            Qt::QueuedConnection);
}

void EventLoopBridge::DispatchIfTopLevel() {
  wake_posted_.store(false);
  if (!AtTopLevel()) {
    deferred_ = true;
    return;
  }
  deferred_ = false;
  DispatchTopLevel();
}

// The loop is about to wait: if a dispatch was turned away while the system
// was busy, and messages are still waiting, schedule it again now that the
// top-level loop has control.
void EventLoopBridge::RearmIfDeferred() {
  if (!deferred_ || !AtTopLevel()) return;
  deferred_ = false;
  if (platform::MessageQueue::Instance().HasPending()) Wake();
}

bool EventLoopBridge::AtTopLevel() const {
  return exec_running_ && pump_depth_ == 0 &&
         QThread::currentThread()->loopLevel() == kTopLevelLoopLevel;
}

void EventLoopBridge::CloseOnTerminationSignals(std::function<bool()> close) {
  StopCatchingSignals();
  if (pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    return;
  }
  close_ = std::move(close);
  signal_notifier_ = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
  connect(signal_notifier_.get(), &QSocketNotifier::activated, this,
          [this] { OnTerminationSignal(); });
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { RetryClose(); });
  }
  struct sigaction action {};
  action.sa_handler = OnTerminationSignalCaught;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t k = 0; k < std::size(kTerminationSignals); ++k) {
    sigaction(kTerminationSignals[k], nullptr, &g_previous_actions[k]);
    if (g_previous_actions[k].sa_handler != SIG_IGN) {
      sigaction(kTerminationSignals[k], &action, nullptr);
    }
  }
}

void EventLoopBridge::StopCatchingSignals() {
  if (!signal_notifier_) return;
  for (size_t k = 0; k < std::size(kTerminationSignals); ++k) {
    sigaction(kTerminationSignals[k], &g_previous_actions[k], nullptr);
  }
  signal_notifier_.reset();
  for (int& fd : g_signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  close_ = {};
  close_pending_ = false;
}

// A signal came (at the top level or inside the system's waits): the same
// request as the user's close; refused, it stays pending.
void EventLoopBridge::OnTerminationSignal() {
  char bytes[16];
  while (read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
  }
  Guard([this] { close_pending_ = !close_(); });
}

// The loop is about to wait: a refused close is asked again once the
// top-level loop has control, which it has only after the update ended.
void EventLoopBridge::RetryClose() {
  if (!close_pending_ || !AtTopLevel()) return;
  Guard([this] { close_pending_ = !close_(); });
}
