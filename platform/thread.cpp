#include "platform/thread.h"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "platform/last_error.h"

namespace platform {

namespace {

std::mutex g_hook_mutex;
std::function<bool()> g_start_hook;

// Creates the system thread, or throws as std::thread does when the system
// has no resources for another one.
std::thread CreateSystemThread(Thread* owner, void (Thread::*run)()) {
  std::function<bool()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_start_hook;
  }
  if (hook && !hook())
    throw std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(run, owner);
}

}  // namespace

void SetThreadStartHookForTesting(std::function<bool()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_start_hook = std::move(hook);
}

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
  // Marked started only once the thread exists: a start that failed must
  // leave nothing for Join() or WaitFor() to wait on.
  try {
    thread_ = CreateSystemThread(this, &Thread::Run);
  } catch (const std::exception& e) {  // std::system_error, std::bad_alloc
    SetLastError(ERROR_NOT_ENOUGH_MEMORY,
                 std::string("A worker thread could not be started: ") +
                     e.what() + ".");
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

}  // namespace platform
