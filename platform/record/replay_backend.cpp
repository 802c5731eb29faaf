/*
 * Answers the program's device calls from a recorded session instead of from devices. A call goes
 * to Take, which first posts the device changes recorded before it, then compares it with the
 * entry at the cursor and moves the virtual clock on. The face, file and interface objects turn
 * that entry into results, buffer contents and last errors. The first difference is kept in
 * mismatch_, and Take answers null from then on. One mutex guards the cursor, the time, the
 * registrations and the mismatch; entries are not changed during the replay, so pointers to them
 * outlive the lock.
 */
#include "platform/record/replay_backend.h"

#include <algorithm>
#include <cstring>

#include "platform/last_error.h"
#include "platform/message_queue.h"
#include "platform/overlapped.h"
#include "platform/record/session_calls.h"
#include "platform/strings.h"

namespace platform::record {

namespace {

using nlohmann::json;

// Where the replayed clock's tick starts: well away from a wrap, as on the
// simulated bus.
constexpr uint32_t kStartTick = 1000000;

const char* const kStoppedText = "The replay stopped at a difference from the recording.";

// True for a recorded success; a recorded failure sets its last error.
bool Replied(const Entry* entry) {
  // A null entry comes from Take, which has already set the last error.
  if (entry == nullptr) return false;
  if (!entry->ok) {
    SetLastError(entry->error, entry->text);
    return false;
  }
  return true;
}

// Copies the recorded reply into the caller's buffer, never more than
// `length` bytes; the count the call reports, never more than `length`.
uint32_t Deliver(const Entry& entry, void* buffer, uint32_t length) {
  // With 18 recorded bytes and a length of 8, 8 bytes are copied and a recorded count of 18 is
  // reported as 8. Without a recorded count the number copied is reported, which is 0 when the
  // buffer is null.
  uint32_t copied = 0;
  if (entry.reply && buffer != nullptr) {
    copied = static_cast<uint32_t>(std::min<std::size_t>(entry.reply->size(), length));
    if (copied > 0) std::memcpy(buffer, entry.reply->data(), copied);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(entry.count.value_or(copied), length));
}

// The reverse of OverlappedResult: it turns the recorded outcome of a result call back into the
// status the finished read carries. An error other than the two named here becomes
// STATUS_UNSUCCESSFUL.
uint32_t StatusOf(const Entry& result) {
  if (result.ok) return STATUS_SUCCESS;
  if (result.error == ERROR_OPERATION_ABORTED) return STATUS_CANCELLED;
  if (result.error == ERROR_DEVICE_NOT_CONNECTED) return STATUS_DEVICE_NOT_CONNECTED;
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

std::string ReplayBackend::Mismatch::Message() const {
  return "replay: call " + std::to_string(number) + " differs from the recording\n" +
         "  recorded: " + recorded + "\n" + "  asked:    " + asked;
}

// ---- the clock ----------------------------------------------------------

class ReplayBackend::VirtualClock : public platform::Clock {
 public:
  explicit VirtualClock(ReplayBackend& backend) : backend_(backend) {}
  uint32_t GetTickCount() override {
    // After 250 ms of replayed time the tick reads 1000250.
    return static_cast<uint32_t>(kStartTick + backend_.ElapsedMs());
  }
  // Only the UI thread moves time; another thread's sleep passes none.
  void Sleep(uint32_t milliseconds) override {
    // Advance also posts the device changes that have come due, so a loop that sleeps and then
    // pumps messages receives them at their recorded time.
    if (backend_.OnOwnerThread()) backend_.Advance(milliseconds);
    else std::this_thread::yield();
  }

 private:
  ReplayBackend& backend_;
};

// ---- the faces ------------------------------------------------------------

class ReplayBackend::Faces : public DeviceListing,
                             public DeviceNotifications,
                             public LegacyDriver {
 public:
  explicit Faces(ReplayBackend& backend) : b_(backend) {}

  bool ListInterfaces(const Guid& interface_class, std::vector<UnicodeString>* paths) override {
    const Entry* entry = b_.Take("list", ask::List(interface_class));
    if (!Replied(entry)) return false;
    // Paths are appended to what the vector already holds; a success recorded without paths adds
    // nothing.
    if (entry->paths) {
      for (const std::string& path : *entry->paths) paths->push_back(Widen(path));
    }
    return true;
  }

  // Lookups in the system's records. A recording made before they were
  // recorded has none: the replay then knows nothing, as a system that
  // records nothing.
  DeviceFacts Describe(const UnicodeString& path) override {
    DeviceFacts facts;
    const Entry* entry = b_.TakeLookup("describe", ask::Describe(path));
    if (entry == nullptr || !entry->facts) return facts;
    const auto text = [&](const char* key) {
      // A key that was not recorded reads as an empty string.
      const auto it = entry->facts->find(key);
      return it == entry->facts->end() ? std::string() : it->second;
    };
    facts.port = text("port");
    facts.serial = text("serial");
    return facts;
  }

  std::vector<UnreachableDevice> ListUnreachable(const std::vector<Guid>& /*searched*/) override {
    std::vector<UnreachableDevice> devices;
    const Entry* entry = b_.TakeLookup("unreachable", ask::Unreachable());
    if (entry == nullptr || !entry->devices) return devices;
    for (const Entry::Texts& texts : *entry->devices) {
      const auto text = [&](const char* key) {
        const auto it = texts.find(key);
        return it == texts.end() ? std::string() : it->second;
      };
      UnreachableDevice device;
      // A device whose recorded cause is not recognized is left out of the list.
      if (!ask::CauseOfName(text("cause"), &device.cause)) continue;
      device.port = text("port");
      device.driver = text("driver");
      devices.push_back(std::move(device));
    }
    return devices;
  }

  NotificationHandle Register(MessageTarget* target, const Guid& interface_class) override {
    const Entry* entry = b_.Take("register", ask::Register(interface_class));
    if (!Replied(entry)) return nullptr;
    // This id links the registration to later entries: a recorded notification names it in its
    // `registration` field. The entry's own number serves when no handle was recorded.
    const uint64_t id = entry->handle.value_or(entry->number);
    b_.AddRegistration(id, target);
    // The handle is the id dressed as a pointer. It points at nothing and must only be handed back
    // to Unregister, which turns it into the id again.
    return reinterpret_cast<NotificationHandle>(static_cast<uintptr_t>(id));
  }

  bool Unregister(NotificationHandle handle) override {
    const uint64_t id = reinterpret_cast<uintptr_t>(handle);
    const Entry* entry = b_.Take("unregister", ask::Unregister(id));
    // Removed only after Take, which first posts the changes recorded before this call; the target
    // must still be registered to get those.
    b_.RemoveRegistration(id);
    return Replied(entry);
  }

  std::unique_ptr<LegacyDriverFile> Open(const UnicodeString& path) override;
  std::unique_ptr<UsbDeviceFile> OpenGeneric(const UnicodeString& path);
  GenericUsb& generic() { return generic_; }

  ReplayBackend& b_;

 private:
  // GenericUsb and LegacyDriver both declare Open with the same parameter but different return
  // types, so one class cannot override both. This member takes the generic one and forwards it to
  // OpenGeneric.
  class GenericFace : public GenericUsb {
   public:
    explicit GenericFace(Faces& faces) : faces_(faces) {}
    std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) override {
      return faces_.OpenGeneric(path);
    }

   private:
    Faces& faces_;
  };
  GenericFace generic_{*this};
};

namespace {

class ReplayLegacyFile : public LegacyDriverFile {
 public:
  // `id` is the handle recorded for the open call; it goes into each question, so a call on the
  // wrong file shows up as a difference.
  ReplayLegacyFile(ReplayBackend& backend, uint64_t id) : b_(backend), id_(id) {}

  bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* returned) override {
    const Entry* entry =
        b_.Take("ioctl", ask::Ioctl(id_, code, in, in_length, out, out_length));
    if (!Replied(entry)) return false;
    // When the call sends `out`, that buffer holds the program's own data and must not be
    // overwritten. Deliver then gets null and returns only the recorded count, or 0 if there is
    // none.
    const bool sends = ask::IoctlSendsOutput(code, in, in_length);
    const uint32_t count = Deliver(*entry, sends ? nullptr : out, out_length);
    if (returned) *returned = count;
    return true;
  }

  bool Close() override { return Replied(b_.Take("legacy_close", ask::OnFile(id_))); }

 private:
  ReplayBackend& b_;
  const uint64_t id_;
};

class ReplayInterface : public WinUsbInterface {
 public:
  ReplayInterface(ReplayBackend& backend, uint64_t id) : b_(backend), id_(id) {}
  // Freeing is a recorded call too, so the point at which the program destroys this object has to
  // match the recording. The backend must outlive it.
  ~ReplayInterface() override { b_.Take("free", ask::OnInterface(id_)); }

  bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id, uint8_t* buffer,
                     uint32_t length, uint32_t* transferred) override {
    return Filled(b_.Take("descriptor", ask::Descriptor(id_, type, index, language_id, length)),
                  buffer, length, transferred);
  }

  bool ControlTransfer(const UsbSetupPacket& setup, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred) override {
    const Entry* entry = b_.Take("control", ask::Control(id_, setup, buffer, length));
    // Only an IN transfer writes to the buffer. For an OUT transfer the buffer is the program's
    // data, so just the count is returned, capped at `length`.
    if ((setup.RequestType & generic_usb::kDirectionIn) != 0) {
      return Filled(entry, buffer, length, transferred);
    }
    if (!Replied(entry)) return false;
    if (transferred) *transferred = Deliver(*entry, nullptr, length);
    return true;
  }

  bool SetCurrentAlternateSetting(uint8_t setting) override {
    return Replied(b_.Take("set_setting", ask::Setting(id_, setting)));
  }

  bool GetCurrentAlternateSetting(uint8_t* setting) override {
    const Entry* entry = b_.Take("get_setting", ask::OnInterface(id_));
    if (!Replied(entry)) return false;
    *setting = static_cast<uint8_t>(entry->count.value_or(0));
    return true;
  }

  bool QueryInterfaceSettings(uint8_t alternate_setting,
                              UsbInterfaceDescriptor* descriptor) override {
    const Entry* entry = b_.Take("query_settings", ask::Setting(id_, alternate_setting));
    if (!Replied(entry)) return false;
    *descriptor = UsbInterfaceDescriptor{};
    // A reply shorter than the descriptor leaves the rest as it was initialized just above.
    Deliver(*entry, descriptor, sizeof *descriptor);
    return true;
  }

  bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index, PipeInformation* info) override {
    const Entry* entry = b_.Take("query_pipe", ask::QueryPipe(id_, alternate_setting, pipe_index));
    if (!Replied(entry)) return false;
    // Zeroed first, so the bytes a short reply does not cover are decoded as zeros.
    uint8_t bytes[5] = {};
    Deliver(*entry, bytes, sizeof bytes);
    *info = ask::PipeFromBytes(bytes);
    return true;
  }

  bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                Overlapped* overlapped) override {
    // Overlapped reads are numbered from 1 on each interface, and 0 marks a read without a record.
    // The number goes into the question because a record's address differs from run to run. A
    // record used again gets a new number, which replaces its old one in the map.
    uint64_t read = 0;
    if (overlapped) {
      std::lock_guard<std::mutex> lock(mutex_);
      read = ++reads_started_;
      reads_[overlapped] = read;
    }
    const Entry* entry = b_.Take("read_pipe", ask::ReadPipe(id_, pipe_id, length, read));
    // The caller is still told that the read is pending, through Filled, although its record is
    // already complete by then.
    if (overlapped && entry && !entry->ok && entry->error == ERROR_IO_PENDING) {
      Complete(overlapped, read, buffer, length);
    }
    return Filled(entry, buffer, length, transferred);
  }

  bool WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                 uint32_t* transferred) override {
    const Entry* entry = b_.Take("write_pipe", ask::WritePipe(id_, pipe_id, buffer, length));
    if (!Replied(entry)) return false;
    if (transferred) *transferred = Deliver(*entry, nullptr, length);
    return true;
  }

  bool AbortPipe(uint8_t pipe_id) override {
    return Replied(b_.Take("abort_pipe", ask::Pipe(id_, pipe_id)));
  }
  bool ResetPipe(uint8_t pipe_id) override {
    return Replied(b_.Take("reset_pipe", ask::Pipe(id_, pipe_id)));
  }
  bool FlushPipe(uint8_t pipe_id) override {
    return Replied(b_.Take("flush_pipe", ask::Pipe(id_, pipe_id)));
  }

  bool GetOverlappedResult(Overlapped* overlapped, uint32_t* transferred, bool wait) override {
    uint64_t read = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A record that started no read on this interface is asked about as read 0.
      const auto it = reads_.find(overlapped);
      if (it != reads_.end()) read = it->second;
    }
    const Entry* entry = b_.Take("overlapped_result", ask::OverlappedResult(id_, read, wait));
    if (!Replied(entry)) return false;
    // The data has been in the buffer since ReadPipe, so only the count is handed over here.
    if (transferred) *transferred = static_cast<uint32_t>(entry->count.value_or(0));
    return true;
  }

 private:
  // A successful call that filled `buffer` with the recorded bytes.
  static bool Filled(const Entry* entry, uint8_t* buffer, uint32_t length,
                     uint32_t* transferred) {
    if (!Replied(entry)) return false;
    const uint32_t count = Deliver(*entry, buffer, length);
    if (transferred) *transferred = count;
    return true;
  }

  // An overlapped read ends at once, as its result was recorded: the data
  // is in the buffer and the record complete before the program asks.
  void Complete(Overlapped* overlapped, uint64_t read, uint8_t* buffer, uint32_t length) {
    // Looks ahead without moving the cursor: for read 3 on interface 7 it finds the next result
    // call with those two numbers, whatever lies between. The entry itself is consumed later, when
    // the program makes that call.
    const Entry* result = b_.Peek([&](const Entry& entry) {
      return entry.kind == Entry::Kind::kCall && entry.call == "overlapped_result" &&
             entry.ask.value("interface", uint64_t{0}) == id_ &&
             entry.ask.value("read", uint64_t{0}) == read;
    });
    // The recording never asks for this read's result, so there is no outcome to copy. Ending it
    // as cancelled keeps a wait on the record from blocking.
    if (result == nullptr) {
      CompleteOverlapped(overlapped, 0, STATUS_CANCELLED);
      return;
    }
    const uint32_t count = result->ok ? Deliver(*result, buffer, length) : 0;
    CompleteOverlapped(overlapped, count, StatusOf(*result));
  }

  ReplayBackend& b_;
  const uint64_t id_;
  std::mutex mutex_;
  std::map<const Overlapped*, uint64_t> reads_;
  uint64_t reads_started_ = 0;
};

class ReplayUsbFile : public UsbDeviceFile {
 public:
  ReplayUsbFile(ReplayBackend& backend, uint64_t id) : b_(backend), id_(id) {}
  // Closing is matched against the recording like other calls, so the file must be destroyed at
  // the recorded point and before the backend.
  ~ReplayUsbFile() override { b_.Take("usb_close", ask::OnFile(id_)); }

  std::unique_ptr<WinUsbInterface> Initialize() override {
    const Entry* entry = b_.Take("initialize", ask::OnFile(id_));
    if (!Replied(entry)) return nullptr;
    // The interface gets an id of its own, separate from the file's, and its calls are compared
    // under that id.
    return std::make_unique<ReplayInterface>(b_, entry->handle.value_or(entry->number));
  }

 private:
  ReplayBackend& b_;
  const uint64_t id_;
};

}  // namespace

std::unique_ptr<LegacyDriverFile> ReplayBackend::Faces::Open(const UnicodeString& path) {
  const Entry* entry = b_.Take("legacy_open", ask::Open(path));
  if (!Replied(entry)) return nullptr;
  return std::make_unique<ReplayLegacyFile>(b_, entry->handle.value_or(entry->number));
}

std::unique_ptr<UsbDeviceFile> ReplayBackend::Faces::OpenGeneric(const UnicodeString& path) {
  const Entry* entry = b_.Take("usb_open", ask::Open(path));
  if (!Replied(entry)) return nullptr;
  return std::make_unique<ReplayUsbFile>(b_, entry->handle.value_or(entry->number));
}

// ---- the backend ------------------------------------------------------------

ReplayBackend::ReplayBackend(Session session)
    : session_(std::move(session)),
      faces_(std::make_unique<Faces>(*this)),
      clock_(std::make_unique<VirtualClock>(*this)),
      owner_(std::this_thread::get_id()) {}

// Defined here because destroying the owned Faces and VirtualClock needs their complete types.
ReplayBackend::~ReplayBackend() = default;

// The listing, the notifications and the legacy driver are one object seen through three
// interfaces; the references are good as long as the backend lives.
DeviceListing& ReplayBackend::Listing() { return *faces_; }
DeviceNotifications& ReplayBackend::Notifications() { return *faces_; }
LegacyDriver& ReplayBackend::Legacy() { return *faces_; }
GenericUsb& ReplayBackend::Usb() { return faces_->generic(); }
platform::Clock* ReplayBackend::Clock() { return clock_.get(); }

void ReplayBackend::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  elapsed_ms_ += ms;
  // After a mismatch time still moves on, but no more device changes are posted.
  if (!mismatch_) PostDueLocked();
}

uint64_t ReplayBackend::ElapsedMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return elapsed_ms_;
}

uint64_t ReplayBackend::EndTick() const {
  return session_.entries.empty() ? 0 : session_.entries.back().tick;
}

bool ReplayBackend::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Steps and notifications still ahead of the cursor count as unfinished; only the end entry or
  // the end of the list does not.
  return cursor_ == session_.entries.size() ||
         session_.entries[cursor_].kind == Entry::Kind::kEnd;
}

std::optional<ReplayBackend::Mismatch> ReplayBackend::mismatch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatch_;
}

// Reports what the program left undone. An earlier mismatch is returned as it is; otherwise the
// first call not yet consumed becomes the mismatch, while leftover steps and notifications are
// ignored.
std::optional<ReplayBackend::Mismatch> ReplayBackend::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (mismatch_) return mismatch_;
  for (std::size_t i = cursor_; i < session_.entries.size(); ++i) {
    const Entry& entry = session_.entries[i];
    if (entry.kind != Entry::Kind::kCall) continue;
    Mismatch mismatch;
    mismatch.number = entry.number;
    mismatch.recorded = DescribeCall(entry.call, entry.ask);
    mismatch.asked = "nothing: the run ended before it";
    Differ(mismatch, lock);
    return mismatch;
  }
  return std::nullopt;
}

void ReplayBackend::SetMismatchHandler(std::function<void(const Mismatch&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

const Entry* ReplayBackend::Take(const std::string& call, const nlohmann::json& ask) {
  // A unique_lock, because Differ has to release it while the handler runs.
  std::unique_lock<std::mutex> lock(mutex_);
  if (mismatch_) {
    SetLastError(ERROR_GEN_FAILURE, kStoppedText);
    return nullptr;
  }
  // What the recording gave the program before this call, it gets now.
  SkipInputsLocked(/*post_all=*/true);
  const std::vector<Entry>& entries = session_.entries;
  // Steps and notifications have been passed by now, so the cursor is on a call, on the end entry
  // or past the last one. The latter two leave `entry` null.
  const Entry* entry = cursor_ < entries.size() && entries[cursor_].kind == Entry::Kind::kCall
                           ? &entries[cursor_]
                           : nullptr;
  if (entry == nullptr || entry->call != call || entry->ask != ask) {
    Mismatch mismatch;
    // Past the end the number continues from the last entry: after number 41 the extra call is
    // reported as 42, and in an empty recording as 1.
    mismatch.number = cursor_ < entries.size()    ? entries[cursor_].number
                      : entries.empty()             ? 1
                                                    : entries.back().number + 1;
    mismatch.recorded = entry ? DescribeCall(entry->call, entry->ask)
                              : std::string("nothing more: the recording ends here");
    mismatch.asked = DescribeCall(call, ask);
    Differ(mismatch, lock);
    SetLastError(ERROR_GEN_FAILURE, kStoppedText);
    return nullptr;
  }
  // The cursor must move first: PostDueLocked stops at a call, so it would find nothing while
  // still standing on this one.
  ++cursor_;
  // Time never runs backwards. An entry with tick 480 that took 40 ms moves a clock at 500 to 520,
  // but leaves one at 600 alone.
  elapsed_ms_ = std::max(elapsed_ms_, entry->tick + entry->ms);
  PostDueLocked();
  return entry;
}

const Entry* ReplayBackend::TakeLookup(const std::string& call, const nlohmann::json& ask) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mismatch_) return nullptr;
    const std::vector<Entry>& entries = session_.entries;
    // Searches with a copy of the cursor, so a lookup the recording does not have next passes no
    // entry, posts nothing and is not a mismatch.
    std::size_t next = cursor_;
    while (next < entries.size() && entries[next].kind != Entry::Kind::kCall &&
           entries[next].kind != Entry::Kind::kEnd) {
      ++next;
    }
    if (next >= entries.size() || entries[next].kind != Entry::Kind::kCall ||
        entries[next].call != call || entries[next].ask != ask) {
      return nullptr;
    }
  }
  // Take locks the same mutex, so the block above has to release it first. It then posts the
  // inputs that were only looked past here.
  return Take(call, ask);
}

bool ReplayBackend::TakeStep(const std::string& step) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mismatch_ || cursor_ >= session_.entries.size()) return false;
  const Entry& entry = session_.entries[cursor_];
  // The step must be next and its tick reached: one at tick 900 is refused while the clock is at
  // 850, and the caller can ask again later.
  if (entry.kind != Entry::Kind::kStep || entry.step != step || entry.tick > elapsed_ms_) {
    return false;
  }
  ++cursor_;
  PostDueLocked();
  return true;
}

const Entry* ReplayBackend::Peek(const std::function<bool(const Entry&)>& match) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = cursor_; i < session_.entries.size(); ++i) {
    // `match` runs under the lock, so it must not call back into the backend. The pointer returned
    // stays good after the lock is released.
    if (match(session_.entries[i])) return &session_.entries[i];
  }
  return nullptr;
}

void ReplayBackend::AddRegistration(uint64_t id, MessageTarget* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_[id] = target;
}

void ReplayBackend::RemoveRegistration(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  registrations_.erase(id);
}

void ReplayBackend::PostDueLocked() { SkipInputsLocked(/*post_all=*/false); }

// Plays the entries at the cursor that are not calls: steps pass (the front
// end replays them itself), device changes are posted to the registration's
// target, all of them or only those whose tick has come. Time alone does not
// pass a "close" step: a command host takes it as its interrupt
// (TakeStep); the next call passes it.
void ReplayBackend::SkipInputsLocked(bool post_all) {
  const std::vector<Entry>& entries = session_.entries;
  while (cursor_ < entries.size()) {
    const Entry& entry = entries[cursor_];
    if (entry.kind == Entry::Kind::kStep) {
      if (!post_all && entry.step == "close") return;
      ++cursor_;
      continue;
    }
    if (entry.kind != Entry::Kind::kNotification) return;
    // When only time has passed, a change at tick 1200 holds everything behind it back while the
    // clock is at 1000. Before a call it is posted anyway, and the clock jumps to 1200.
    if (!post_all && entry.tick > elapsed_ms_) return;
    ++cursor_;
    elapsed_ms_ = std::max(elapsed_ms_, entry.tick);
    const auto target = registrations_.find(entry.registration);
    // A change for a registration that has ended, or was never made, is passed without a message.
    if (target == registrations_.end()) continue;
    DevBroadcast record;
    record.devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    GuidFromString(entry.interface_class, &record.classguid);
    record.name = Widen(entry.path);
    TMessage message;
    message.Msg = WM_DEVICECHANGE;
    message.WParam = entry.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    message.LParam = &record;
    // Post copies the local record. It runs the queue's wake-up handler while mutex_ is held, so
    // that handler must only schedule work and not call this backend.
    MessageQueue::Instance().Post(target->second, message);
  }
}

void ReplayBackend::Differ(Mismatch mismatch, std::unique_lock<std::mutex>& lock) {
  // Stored before the lock is released, so a call from another thread during the handler already
  // sees the replay as stopped.
  mismatch_ = mismatch;
  std::function<void(const Mismatch&)> handler = handler_;
  // The handler runs unlocked on a copy, so it may ask for mismatch() or install another handler.
  lock.unlock();
  if (handler) handler(mismatch);
  lock.lock();
}

}  // namespace platform::record
