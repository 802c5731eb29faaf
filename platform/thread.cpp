#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <chrono>
#include <string>
#include <system_error>

#include "platform/last_error.h"

namespace platform {

// A thread is always created suspended: starting it from the base
// constructor would run Execute() before the derived object exists. The flag
// is kept for the class library's signature; callers Start() explicitly.
Thread::Thread(bool /*create_suspended*/) {}

Thread::~Thread() {
  Terminate();
  Join();
}

bool Thread::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return true;
  try {
    thread_ = std::thread(&Thread::Run, this);
  } catch (const std::system_error& error) {
    // Not started: WaitFor and Join must not wait for a thread that never ran.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY,
                 std::string("The thread could not be created: ") + error.what());
    return false;
  }
  started_ = true;
  return true;
}

void Thread::Run() {
  Execute();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool Thread::WaitFor(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return true;
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [this] { return finished_; }))
    return false;
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void Thread::Join() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return;
  cv_.wait(lock, [this] { return finished_; });
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

bool Thread::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void Thread::RaisePriority() {
  // One nice step above normal. Unprivileged processes may not lower their
  // nice value; the hint is then ignored.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -1);
}

}  // namespace platform
