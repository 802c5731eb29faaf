// The command line on a POSIX system: its standard streams, whether they are
// terminals, Ctrl+C, and the device commands' host on the backend for real
// devices. Every POSIX call of the command line is in this file pair.
#pragma once

#include <functional>
#include <memory>

#include "app/cli/command_host.h"
#include "app/cli/command_line.h"

namespace platform {
class Backend;
}

// The host of a backend whose device notifications become readable on a
// descriptor: the top-level wait polls that descriptor (and the signal
// pipe) and then lets the backend post what arrived. While it exists the
// backend is installed, ProcessMessages() polls the backend too, SIGINT,
// SIGQUIT, SIGTERM and SIGHUP only set the interrupt flag and SIGPIPE is
// ignored (a reader of the output that goes away must not end an update
// half-way); everything is undone when it goes. One host at a time: the signal
// handling is the process's.
class PosixCommandHost : public CommandHost {
 public:
  // `notification_fd` may be -1 (no notifications: the wait only sleeps);
  // `poll_notifications` posts what the backend has, without blocking.
  PosixCommandHost(std::unique_ptr<platform::Backend> backend, int notification_fd,
                   std::function<void()> poll_notifications);
  ~PosixCommandHost() override;
  PosixCommandHost(const PosixCommandHost&) = delete;
  PosixCommandHost& operator=(const PosixCommandHost&) = delete;

  void WaitForNotifications(uint32_t timeout_ms) override;
  bool Interrupted() const override;
  TimePoint Now() const override { return std::chrono::system_clock::now(); }

 private:
  std::unique_ptr<platform::Backend> backend_;
  int notification_fd_;
  std::function<void()> poll_notifications_;
};

// The host on the backend the build links for real devices (on Linux:
// libudev, libusb), made when a command needs devices.
std::unique_ptr<CommandHost> CreateDeviceCommandHost();
// The same on `backend` (the one for real devices, perhaps wrapped).
std::unique_ptr<CommandHost> CreateDeviceCommandHost(std::unique_ptr<platform::Backend> backend);

// Standard input, output and error of the process, whether they are
// terminals, the Linux host and the history file in the user's state
// directory.
CommandEnvironment StandardCommandEnvironment();
