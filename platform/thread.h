// Worker thread with a cooperative terminate flag, the counterpart of the
// class library's TThread (create suspended, Start, Terminate, WaitFor).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class Thread {
 public:
  // Always created suspended; Start() runs Execute() on a new thread.
  explicit Thread(bool create_suspended);
  // Contract: a derived class must make sure Execute() has ended before its
  // own members go away (call Terminate() and WaitFor() in its destructor).
  // The base destructor joins as a last resort.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs Execute() on a new thread. False, with the last error set, when
  // the system cannot create the thread: nothing runs then, and WaitFor(),
  // Join() and the destructor return at once (Start() may be tried again).
  // True at once for a thread already started.
  bool Start();
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Waits up to `timeout_ms` real milliseconds for Execute() to return.
  // True when it has returned (the thread is then joined).
  bool WaitFor(uint32_t timeout_ms);
  // Waits without limit for Execute() to return and joins.
  void Join();
  bool Finished() const;

 protected:
  virtual void Execute() = 0;
  // Raises the calling thread one step above normal priority where the
  // system allows it; a hint, silently ignored otherwise.
  static void RaisePriority();

 private:
  void Run();

  std::atomic<bool> terminated_{false};
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

// Test seam: while a hook is installed, every Start() calls it first and
// fails as if the system could not create the thread when it returns false.
// An empty hook restores normal starts. Process-wide; install it only while
// no other test starts threads.
void SetThreadStartHookForTesting(std::function<bool()> hook);

}  // namespace platform
