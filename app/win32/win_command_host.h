// The command line on Windows: its standard streams, whether they are
// consoles, Ctrl+C and the console's close, and the device commands' host
// on the Windows backend. Every console call of the command line is in this
// file pair; the commands themselves are the same as on Linux.
#pragma once

#include <cstdint>
#include <memory>

#include "app/cli/command_host.h"
#include "app/cli/command_line.h"

class WinEventLoop;

namespace platform {
class Backend;
}

// The host of the Windows backend, whose device notifications arrive as
// messages to a window of this thread: the top-level wait waits for
// Windows messages (and for an interrupt or a post from another thread),
// dispatches them, and the notification window queues what the backend
// saw. While it exists the backend is installed, ProcessMessages() pumps
// the thread's Windows messages, and Ctrl+C, Ctrl+Break and the console's
// close (or the user's logoff, the system's shutdown) only set the
// interrupt flag: the command ends between its steps, never half-way
// through an update. A console that is closed gives the program the
// system's grace period (about five seconds) and no more. A Ctrl+C the
// program was started with disabled (a process group of its own) stays
// disabled. One host at a time: the control handler is the process's.
class WinCommandHost : public CommandHost {
 public:
  explicit WinCommandHost(std::unique_ptr<platform::Backend> backend);
  ~WinCommandHost() override;
  WinCommandHost(const WinCommandHost&) = delete;
  WinCommandHost& operator=(const WinCommandHost&) = delete;

  void WaitForNotifications(uint32_t timeout_ms) override;
  bool Interrupted() const override;
  TimePoint Now() const override { return std::chrono::system_clock::now(); }

 private:
  std::unique_ptr<platform::Backend> backend_;
  std::unique_ptr<WinEventLoop> loop_;
};

// The host on the Windows backend for real devices, made when a command
// needs devices.
std::unique_ptr<CommandHost> CreateDeviceCommandHost();

// While it exists, a console the output goes to shows UTF-8 and draws the
// progress line's control sequences; the console's own settings come back
// when it goes (the console is the user's, shared with the shell).
class CommandConsole {
 public:
  CommandConsole();
  ~CommandConsole();
  CommandConsole(const CommandConsole&) = delete;
  CommandConsole& operator=(const CommandConsole&) = delete;

  // Whether standard error is a console that draws the progress line.
  bool ErrorIsTerminal() const { return error_draws_sequences_; }

 private:
  unsigned output_code_page_ = 0;
  bool restore_error_mode_ = false;
  unsigned long error_mode_ = 0;
  bool error_draws_sequences_ = false;
};

// A window program (no console of its own) run with arguments from a
// console: its output goes to that console when it has no standard output
// or error of its own (they were not redirected). The shell does not wait
// for a window program, so its prompt may come before the output: the
// console twin is the program to type; this only keeps a call of the
// window program from printing nothing.
void UseParentConsoleForMissingStreams();

// Standard input, output and error of the process, whether they are
// consoles, the Windows host and the history file.
CommandEnvironment StandardCommandEnvironment(const CommandConsole& console);
