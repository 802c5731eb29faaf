// A backend that plays a recorded session back (session_format.h): the
// listing, the device changes and every reply come from the recording, and
// each call the program makes must be the recorded one, with the same
// parameters and data, in the same order. Time is virtual and follows the
// recording: each replayed call moves the clock to where the recorded call
// ended, sleeping moves it on, and a device change is given to the program
// once the clock has reached its tick, so a 15-second wait replays at once.
//
// It is complete on its own and never reaches a device: it wraps no other
// backend.
//
// The first call that differs is a mismatch: it fails (ERROR_GEN_FAILURE)
// and so does every call after it; the handler, if set, learns of it at
// once (the replay front end ends the program there).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/backend.h"
#include "platform/record/session_format.h"

namespace platform::record {

class ReplayBackend : public Backend {
 public:
  struct Mismatch {
    uint64_t number = 0;   // the recorded entry's number ("n")
    std::string recorded;  // "control {...}", or what the recording has there
    std::string asked;     // what the program asked, or that it asked nothing more
    // Three lines: which call, what was recorded, what was asked.
    std::string Message() const;
  };

  // The constructing thread owns the clock (it plays the UI thread).
  explicit ReplayBackend(Session session);
  ~ReplayBackend() override;
  ReplayBackend(const ReplayBackend&) = delete;
  ReplayBackend& operator=(const ReplayBackend&) = delete;

  DeviceListing& Listing() override;
  DeviceNotifications& Notifications() override;
  LegacyDriver& Legacy() override;
  GenericUsb& Usb() override;
  platform::Clock* Clock() override;

  const Header& header() const { return session_.header; }
  const std::vector<Entry>& entries() const { return session_.entries; }

  // Moves virtual time on by `ms`, giving the program the device changes
  // that fall due.
  void Advance(uint64_t ms);
  uint64_t ElapsedMs() const;
  // The tick the recording ended at (its end line, else its last entry).
  uint64_t EndTick() const;
  // Every recorded entry has been played.
  bool Finished() const;

  // Whether the next recorded entry is the front end's step `step` whose
  // tick has come; if so it is consumed.
  bool TakeStep(const std::string& step);

  // The first difference so far.
  std::optional<Mismatch> mismatch() const;
  // At the end of the run: the first difference, including a recorded call
  // the program never made.
  std::optional<Mismatch> Finish();
  // Called (outside the backend's lock) at the first difference.
  void SetMismatchHandler(std::function<void(const Mismatch&)> handler);

  // For the faces: the recorded entry of the call the program makes now,
  // consumed; null (last error set) when it differs or a difference came
  // before.
  const Entry* Take(const std::string& call, const nlohmann::json& ask);
  // A lookup in the system's records (no device request): consumed like
  // Take when the next recorded call is this one; null, with nothing
  // consumed and no difference, when the recording has none there.
  const Entry* TakeLookup(const std::string& call, const nlohmann::json& ask);
  // The recorded entry after the cursor that satisfies `match`, not
  // consumed; null when none.
  const Entry* Peek(const std::function<bool(const Entry&)>& match) const;
  // Registrations made by the replay, by the handle the recording gave them.
  void AddRegistration(uint64_t id, MessageTarget* target);
  void RemoveRegistration(uint64_t id);
  bool OnOwnerThread() const { return std::this_thread::get_id() == owner_; }

 private:
  class Faces;
  class VirtualClock;
  void PostDueLocked();
  void SkipInputsLocked(bool post_all);
  void Differ(Mismatch mismatch, std::unique_lock<std::mutex>& lock);

  Session session_;
  std::unique_ptr<Faces> faces_;
  std::unique_ptr<VirtualClock> clock_;
  std::thread::id owner_;

  mutable std::mutex mutex_;
  std::size_t cursor_ = 0;
  uint64_t elapsed_ms_ = 0;
  std::optional<Mismatch> mismatch_;
  std::function<void(const Mismatch&)> handler_;
  std::map<uint64_t, MessageTarget*> registrations_;
};

}  // namespace platform::record
