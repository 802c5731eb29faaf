// The set of platform services one backend provides, complete on its own:
// discovery, notifications, both driver faces, the clocks the system runs on
// and the hook by which the UI thread's event loop learns of notifications.
// A program entry (or a test) installs exactly one; the system code reaches
// it through Current() and never names a backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/device_listing.h"
#include "platform/device_notifications.h"
#include "platform/generic_usb.h"
#include "platform/legacy_driver.h"

namespace platform {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual DeviceListing& Listing() = 0;
  virtual DeviceNotifications& Notifications() = 0;
  virtual LegacyDriver& Legacy() = 0;
  virtual GenericUsb& Usb() = 0;

  // The clock the system runs on while this backend is installed (a
  // simulated bus brings its virtual or real-time clock); null for the
  // system's own clocks. Install() installs it with the backend. A wrapping
  // backend forwards its inner backend's.
  virtual platform::Clock* Clock() = 0;

  // The event-loop hook. Notifications that a backend cannot post into the
  // MessageQueue by itself wait until the UI thread calls
  // PumpNotifications(). The program's loop calls it when NotificationFd()
  // is readable, when the time PumpDueInMs() names has come, and from the
  // pump hook of ProcessMessages() (so the system's own waits see devices
  // come and go). Nothing else wakes the loop for the backend: with nothing
  // readable and nothing due it sleeps. A backend whose notifications are
  // posted from its own threads keeps the defaults: nothing to watch,
  // nothing due.
  //
  // A descriptor the loop watches for reading; -1 for none.
  virtual int NotificationFd() const { return -1; }
  // Real milliseconds until PumpNotifications() must run regardless of the
  // descriptor (0: now, rounded up so the time has come when it runs);
  // nullopt when nothing is due. UI thread only. The loop asks again after
  // each PumpNotifications() and each time before it waits, so the answer
  // may change only on the UI thread (by a pump, the system's own code or a
  // user action); a backend that learns of new work on another thread makes
  // its descriptor readable instead.
  virtual std::optional<uint32_t> PumpDueInMs() const { return std::nullopt; }
  // UI thread only; never blocks. Posts the notifications that are waiting.
  virtual void PumpNotifications() {}
};

// The installed backend. Aborts with a clear message when none is installed.
Backend& Current();
// Installs `backend` (not owned) and its clock; null uninstalls both.
void Install(Backend* backend);
bool IsInstalled();

// `backend` installed for this object's lifetime.
class InstalledBackend {
 public:
  explicit InstalledBackend(Backend& backend) { Install(&backend); }
  ~InstalledBackend() { Install(nullptr); }
  InstalledBackend(const InstalledBackend&) = delete;
  InstalledBackend& operator=(const InstalledBackend&) = delete;
};

// The backend a program runs on. Each backend library has a factory
// library that defines this; the build links exactly one into a program
// (kvplatform_devices for real devices, kvplatform_sim_factory for the
// simulated bus), so a program entry never names a backend.
std::unique_ptr<Backend> CreateBackend();

}  // namespace platform
