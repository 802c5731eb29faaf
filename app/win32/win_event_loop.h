// Carries the platform's UI-thread message queue on the thread's Windows
// message loop (the Win32 counterpart of the Qt window's EventLoopBridge).
//
// Platform messages (device-change notifications) are dispatched in two
// places only: by the top-level loop, Exec(), between two Windows messages,
// and by the system's own platform::ProcessMessages() calls. Windows
// messages are dispatched in more places (the pump hook of ProcessMessages,
// a message box's modal loop, the system's loop while a window is moved or
// sized); none of those dispatches platform messages, since that would run
// a device check or delete the device object in the middle of a procedure.
// A platform message posted meanwhile waits until the top-level loop has
// control again: the loop looks at the queue before each wait for Windows
// messages, and a post made while it waits (from another thread, or from a
// window procedure run inside the wait) wakes it with a message to a
// message-only window of the loop's, which every modal loop dispatches.
//
// Exceptions never cross the system's window procedures: every entry from a
// window procedure or a timer into the system's code goes through Guard(),
// which keeps the exception and posts WM_QUIT; Exec() then rethrows it to
// the program entry's guard.
//
// The installed backend's notifications reach the queue through its
// event-loop hook, wired by WatchBackend(): a thread timer at its pump
// interval, which fires wherever Windows messages are dispatched (so the
// system's own waits see devices come and go). A Windows backend has no
// descriptor to watch: its notification window is one of the thread's
// windows and receives device changes wherever the loop turns.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace platform {
class Backend;
}  // namespace platform

class WinEventLoop {
 public:
  // Installs the pump hook and, when `dispatch_from_loop` is true (the
  // window programs), the wake-up for posts from other threads. A caller
  // that drives the platform queue itself passes false. One per thread,
  // on the UI thread.
  explicit WinEventLoop(bool dispatch_from_loop);
  // Removes the hook, the wake-up and the backend's timer.
  ~WinEventLoop();
  WinEventLoop(const WinEventLoop&) = delete;
  WinEventLoop& operator=(const WinEventLoop&) = delete;

  // Calls `backend`'s PumpNotifications() every PumpIntervalMs(), under
  // Guard(). `backend` must outlive the loop. A descriptor to watch
  // (NotificationFd()) has no place in a Windows loop and is not watched.
  void WatchBackend(platform::Backend& backend);

  // Runs the top-level loop until WM_QUIT; returns its exit code. Rethrows
  // an exception that a guarded handler kept, also one kept before the loop
  // started (during the main window's construction).
  int Exec();

  // Top-level turns for tests and for a program that bounds its run: like
  // Exec(), but returns once `done()` holds or `timeout_ms` real
  // milliseconds have passed (true when `done()` held). WM_QUIT ends it too
  // and stays posted for the caller's loop.
  bool RunUntil(const std::function<bool()>& done, uint32_t timeout_ms);

  // Runs `work`, which a window procedure or a timer called. An exception
  // is kept for Exec()/TakeException() and WM_QUIT is posted.
  static void Guard(const std::function<void()>& work);
  // The kept exception, if any, handed over once.
  static std::exception_ptr TakeException();
  static bool HasException();

  // The top-level loop's own turn: dispatches the pending platform messages
  // under Guard().
  static void DispatchTopLevel();

  // Dispatches the Windows messages waiting for the thread's windows
  // without blocking (the pump hook of ProcessMessages). A WM_QUIT found
  // there is posted again for the top-level loop.
  void PumpWindowsMessages();

 private:
  // One turn of the top-level loop; false when WM_QUIT ended it.
  bool TopLevelTurn(bool wait, int* exit_code);
  void Wake();

  bool dispatch_from_loop_;
  // The wake-up's target (an HWND); only with `dispatch_from_loop_`.
  void* wake_window_ = nullptr;
};
