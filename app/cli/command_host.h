// CommandHost: what the command line's device commands run on, made once a
// command needs devices and kept until it ends. Making it installs the
// backend (and its clock); its loop turn is the top-level message loop's
// wait of a program without a window.
//
// A host also pumps what ProcessMessages() needs inside the device check
// and the update's waits (the backend's notifications), so the core sees
// devices come and go there as it does in the window.
#pragma once

#include <cstdint>

#include "app/core/history_record.h"

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // The top-level wait: returns once device notifications may be waiting,
  // `timeout_ms` have passed or an interrupt arrived; what the backend
  // reported is then queued for the UI thread (never dispatched here).
  virtual void WaitForNotifications(uint32_t timeout_ms) = 0;

  // Ctrl+C (SIGINT), SIGQUIT, SIGTERM or SIGHUP arrived while the host existed. The commands
  // look at it only between their steps: nothing is stopped half-way.
  virtual bool Interrupted() const = 0;

  // Time of the JSON events and the history's records (virtual time on the
  // simulated bus).
  virtual TimePoint Now() const = 0;

  // Whether the times shown as local time are shown in UTC instead: a
  // clock that is not the machine's (the simulated bus's) has no zone.
  virtual bool TimesInUtc() const { return false; }
};

// A host that forwards to one that lives elsewhere (a test's, a scenario's),
// for CommandEnvironment::make_host.
class BorrowedCommandHost : public CommandHost {
 public:
  explicit BorrowedCommandHost(CommandHost& host) : host_(host) {}
  void WaitForNotifications(uint32_t timeout_ms) override {
    host_.WaitForNotifications(timeout_ms);
  }
  bool Interrupted() const override { return host_.Interrupted(); }
  TimePoint Now() const override { return host_.Now(); }
  bool TimesInUtc() const override { return host_.TimesInUtc(); }

 private:
  CommandHost& host_;
};
