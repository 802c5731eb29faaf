// A backend that records a session: it wraps any backend (the simulated
// bus, the Linux or the Windows backend), hands every call to it unchanged
// and writes each call, its outcome and each device change the program is
// given to a session file (session_format.h). Recording never changes what
// the program sees: the inner backend's results, last errors, clock and
// event-loop hook pass through as they are.
//
// A file that cannot be opened or written costs one warning line and
// nothing else: the calls go on, unrecorded. Thread-safe: a pipe reader's
// calls are recorded in the order they end.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/forwarding_backend.h"
#include "platform/record/session_format.h"

namespace platform::record {

class SessionRecorder : public ForwardingBackend {
 public:
  // Records the calls made of `inner` (which must outlive the recorder) to
  // the file at `path` (UTF-8), from now on. `warnings` gets the one line
  // that says the session cannot be recorded, prefixed with the program's
  // name.
  SessionRecorder(Backend& inner, const std::string& path, const Header& header,
                  std::ostream& warnings);
  // The same, owning its inner backend.
  static std::unique_ptr<SessionRecorder> Owning(std::unique_ptr<Backend> inner,
                                                 const std::string& path, const Header& header,
                                                 std::ostream& warnings);
  // Writes the end of the session.
  ~SessionRecorder() override;
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  DeviceListing& Listing() override;
  DeviceNotifications& Notifications() override;
  LegacyDriver& Legacy() override;
  GenericUsb& Usb() override;

  // A front end's own action (a scenario step, the window's start, update
  // or close), in the scenario format's words.
  void RecordStep(const std::string& step, const std::string& device = {},
                  std::optional<uint64_t> ms = {}, std::optional<uint64_t> after_ms = {});

  // Whether the file is being written (false once it could not be).
  bool writing() const;

  // For the faces: the tick now, relative to the start; a new object's
  // number; one entry written (numbered here).
  uint64_t Tick();
  uint64_t NewHandle();
  void Write(Entry entry);

 private:
  class Faces;
  void Fail(const std::string& what);
  void ObserveDispatch(const MessageTarget* target, const TMessage& message);

  std::unique_ptr<Backend> owned_;
  std::unique_ptr<Faces> faces_;
  std::ostream& warnings_;
  const std::string path_;
  const std::string program_;
  platform::Clock& clock_;
  const uint32_t start_tick_;

  mutable std::mutex mutex_;
  std::ofstream file_;
  bool writing_ = false;
  uint64_t written_ = 0;
  uint64_t last_tick_ = 0;
  uint64_t handles_ = 0;
};

}  // namespace platform::record
