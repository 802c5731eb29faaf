/*
 * Forwards the program's device calls to an inner backend and writes what was asked, how long it
 * took and what came back. Recorded calls share Faces::Record, which builds the entry, runs the
 * inner call, adds the outcome and hands the entry to SessionRecorder::Write to be numbered under
 * a lock. Opened objects are returned inside wrappers that carry the number from their entry, so
 * later calls can name them. The wrappers refer back to Faces, which the recorder owns, so the
 * recorder must outlive them. Device changes come by another way, through an observer on the
 * message queue.
 */
#include "platform/record/session_recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/last_error.h"
#include "platform/message_queue.h"
#include "platform/record/session_calls.h"
#include "platform/strings.h"

namespace platform::record {

namespace {

using nlohmann::json;

// Goes through char8_t because a path built from plain char is read in the system's code page on
// Windows, which would garble a UTF-8 name.
std::filesystem::path Utf8Path(const std::string& path) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

// The entry of a call asked at `tick`, before its outcome is known.
Entry Call(const char* name, json ask, uint64_t tick) {
  Entry entry;
  entry.kind = Entry::Kind::kCall;
  entry.call = name;
  entry.ask = std::move(ask);
  entry.tick = tick;
  return entry;
}

// Fills in the outcome of a call that returned `ok`: a failure's last
// error (code and text, read without changing it).
void Outcome(Entry* entry, bool ok) {
  entry->ok = ok;
  if (!ok) {
    entry->error = GetLastError();
    entry->text = LastErrorText();
  }
}

// A null `data` gives an empty vector whatever `count` says. Otherwise `count` bytes are read, so
// the caller must first cap it to the size of the buffer.
std::vector<uint8_t> Copy(const void* data, uint32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return bytes ? std::vector<uint8_t>(bytes, bytes + count) : std::vector<uint8_t>();
}

}  // namespace

// ---- the faces: each call forwarded, then written with its outcome -------

class SessionRecorder::Faces : public DeviceListing,
                               public DeviceNotifications,
                               public LegacyDriver {
 public:
  explicit Faces(SessionRecorder& recorder) : r_(recorder) {}

  // Runs `call` (which returns the call's success) and writes the entry
  // with its outcome, its duration and what `fill` adds from the reply.
  template <typename Run, typename Fill>
  bool Record(const char* name, json ask, Run&& run, Fill&& fill) {
    // The arguments in `ask` were gathered before this body runs, so they show the buffers as the
    // program passed them, not as the call left them. No lock is held during `run`, so a blocking
    // read does not hold up calls recorded on other threads.
    Entry entry = Call(name, std::move(ask), r_.Tick());
    const bool ok = run();
    // Taken right after the call, so the work of building and writing the entry is not counted.
    // Asked at 110 and back at 111 gives 1.
    entry.ms = r_.Tick() - entry.tick;
    Outcome(&entry, ok);
    // Reply buffers are looked at only after a success; a failed call is described by its error
    // alone.
    if (ok) fill(entry);
    // Writing reads the last error and never sets it: the caller sees the
    // inner backend's.
    r_.Write(std::move(entry));
    return ok;
  }
  // For calls whose only answer is success or failure.
  template <typename Run>
  bool Record(const char* name, json ask, Run&& run) {
    return Record(name, std::move(ask), std::forward<Run>(run), [](Entry&) {});
  }

  bool ListInterfaces(const Guid& interface_class, std::vector<UnicodeString>* paths) override {
    // The vector may already hold paths from an earlier call. With 2 in it before and 5 after,
    // only indexes 2 to 4 are written as this call's listing.
    const std::size_t before = paths->size();
    return Record(
        "list", ask::List(interface_class),
        [&] { return r_.inner().Listing().ListInterfaces(interface_class, paths); },
        [&](Entry& entry) {
          std::vector<std::string> listed;
          for (std::size_t i = before; i < paths->size(); ++i) listed.push_back(Narrow((*paths)[i]));
          entry.paths = std::move(listed);
        });
  }

  // Lookups in the system's records: recorded so that a replay shows the
  // same port and serial number, and the same unreachable devices.
  DeviceFacts Describe(const UnicodeString& path) override {
    // The lookup has no failure result, so the lambda reports true and the entry is written as ok,
    // even when the facts are empty texts.
    DeviceFacts facts;
    Record(
        "describe", ask::Describe(path),
        [&] {
          facts = r_.inner().Listing().Describe(path);
          return true;
        },
        [&](Entry& entry) { entry.facts = Entry::Texts{{"port", facts.port}, {"serial", facts.serial}}; });
    return facts;
  }

  // `searched` is passed on to the inner backend but is not part of the ask, so the entry does not
  // tell which classes were searched.
  std::vector<UnreachableDevice> ListUnreachable(const std::vector<Guid>& searched) override {
    std::vector<UnreachableDevice> devices;
    Record(
        "unreachable", ask::Unreachable(),
        [&] {
          devices = r_.inner().Listing().ListUnreachable(searched);
          return true;
        },
        [&](Entry& entry) {
          std::vector<Entry::Texts> list;
          for (const UnreachableDevice& device : devices) {
            list.push_back({{"cause", ask::CauseName(device.cause)},
                            {"port", device.port},
                            {"driver", device.driver}});
          }
          entry.devices = std::move(list);
        });
    return devices;
  }

  // A pass changes what is read, not what is asked: not recorded.
  void BeginPass() override { r_.inner().Listing().BeginPass(); }
  void EndPass() override { r_.inner().Listing().EndPass(); }

  NotificationHandle Register(MessageTarget* target, const Guid& interface_class) override {
    NotificationHandle handle = nullptr;
    Record(
        "register", ask::Register(interface_class),
        [&] {
          handle = r_.inner().Notifications().Register(target, interface_class);
          return handle != nullptr;
        },
        [&](Entry& entry) {
          // NewHandle takes and releases the recorder's own mutex before the one here is taken;
          // the two are not held together, which rules out a deadlock between them.
          const uint64_t id = r_.NewHandle();
          entry.handle = id;
          std::lock_guard<std::mutex> lock(mutex_);
          registrations_.push_back({id, handle, target, interface_class});
        });
    return handle;
  }

  bool Unregister(NotificationHandle handle) override {
    // Stays 0 for a handle that was not registered through this object; real numbers start at 1.
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Registration& registration : registrations_) {
        // No break: if the inner backend hands out the same handle value again after an
        // Unregister, the last match, which is the newest registration, gives the number. Entries
        // are not removed from the list on Unregister.
        if (registration.handle == handle) id = registration.id;
      }
    }
    return Record("unregister", ask::Unregister(id),
                  [&] { return r_.inner().Notifications().Unregister(handle); });
  }

  // The registration a dispatched device change belongs to: the latest of
  // its target for its class; 0 when the program did not register it here.
  uint64_t RegistrationOf(const MessageTarget* target, const Guid& interface_class) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searched from the back so that the newest wins: a target registered for one class as 3 and
    // later as 7 is answered with 7.
    for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) {
      if (it->target == target && it->interface_class == interface_class) return it->id;
    }
    return 0;
  }

  std::unique_ptr<LegacyDriverFile> Open(const UnicodeString& path) override;
  std::unique_ptr<UsbDeviceFile> OpenGeneric(const UnicodeString& path);

  class LegacyFace;
  class UsbFace;
  class UsbFileRecorder;
  class InterfaceRecorder;
  class LegacyFileRecorder;

  GenericUsb& generic() { return generic_; }

  // The way back to the recorder, for its clock, handle numbers, file and inner backend. The
  // recorder owns this object, so the reference stays valid for the object's whole life.
  SessionRecorder& r_;

 private:
  // Ties the number written in the session to what identifies the registration at run time.
  // `target` is only compared here, not dereferenced, so a target that is gone does no harm to the
  // search.
  struct Registration {
    uint64_t id;
    NotificationHandle handle;
    const MessageTarget* target;
    Guid interface_class;
  };
  // A separate object because GenericUsb::Open and LegacyDriver::Open take the same parameter and
  // differ only in their return type, so one class cannot override both.
  class GenericFace : public GenericUsb {
   public:
    explicit GenericFace(Faces& faces) : faces_(faces) {}
    std::unique_ptr<UsbDeviceFile> Open(const UnicodeString& path) override {
      return faces_.OpenGeneric(path);
    }

   private:
    Faces& faces_;
  };

  // Guards `registrations_`, which is searched both by the program's calls and by the dispatch
  // observer.
  std::mutex mutex_;
  std::vector<Registration> registrations_;
  // Given a Faces that is still being constructed, which works because GenericFace only stores the
  // reference.
  GenericFace generic_{*this};
};

// An opened legacy file under the number of its "legacy_open" entry. An explicit Close is written;
// destroying the object adds no entry of its own.
class SessionRecorder::Faces::LegacyFileRecorder : public LegacyDriverFile {
 public:
  LegacyFileRecorder(Faces& faces, std::unique_ptr<LegacyDriverFile> inner, uint64_t id)
      : faces_(faces), inner_(std::move(inner)), id_(id) {}

  bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* returned) override {
    return faces_.Record(
        "ioctl", ask::Ioctl(id_, code, in, in_length, out, out_length),
        [&] { return inner_->DeviceIoControl(code, in, in_length, out, out_length, returned); },
        [&](Entry& entry) {
          // Without a `returned` pointer the size of the answer is unknown, so the count is 0 and
          // no output bytes are copied.
          const uint32_t count = returned ? *returned : 0;
          entry.count = count;
          // For codes where `out` carries data to the device, only the count is kept: the buffer
          // already went into the ask. Otherwise the copy is capped by both sizes, so 18 returned
          // into a 64-byte buffer gives 18 bytes.
          if (!ask::IoctlSendsOutput(code, in, in_length)) {
            entry.reply = Copy(out, std::min(count, out_length));
          }
        });
  }

  bool Close() override {
    return faces_.Record("legacy_close", ask::OnFile(id_), [&] { return inner_->Close(); });
  }

 private:
  Faces& faces_;
  std::unique_ptr<LegacyDriverFile> inner_;
  const uint64_t id_;
};

// An initialized interface under the number of its "initialize" entry. Its calls may come from
// several threads, such as a reader waiting on a pipe, so its table of overlapped reads has its
// own mutex.
class SessionRecorder::Faces::InterfaceRecorder : public WinUsbInterface {
 public:
  InterfaceRecorder(Faces& faces, std::unique_ptr<WinUsbInterface> inner, uint64_t id)
      : faces_(faces), inner_(std::move(inner)), id_(id) {}

  // The inner interface is released inside the recorded call. Left to the member's own
  // destruction, it would go only after the "free" entry was written, and the duration would miss
  // it.
  ~InterfaceRecorder() override {
    faces_.Record("free", ask::OnInterface(id_), [&] {
      inner_.reset();
      return true;
    });
  }

  bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id, uint8_t* buffer,
                     uint32_t length, uint32_t* transferred) override {
    return faces_.Record(
        "descriptor", ask::Descriptor(id_, type, index, language_id, length),
        [&] {
          return inner_->GetDescriptor(type, index, language_id, buffer, length, transferred);
        },
        [&](Entry& entry) { Moved(entry, buffer, length, transferred); });
  }

  bool ControlTransfer(const UsbSetupPacket& setup, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred) override {
    // The direction bit decides which side the buffer belongs to. An IN transfer filled it, so its
    // bytes become the reply; for an OUT transfer they were the program's and went into the ask,
    // leaving only the count as news.
    const bool in = (setup.RequestType & generic_usb::kDirectionIn) != 0;
    return faces_.Record(
        "control", ask::Control(id_, setup, buffer, length),
        [&] { return inner_->ControlTransfer(setup, buffer, length, transferred); },
        [&](Entry& entry) {
          if (in) {
            Moved(entry, buffer, length, transferred);
          } else if (transferred) {
            entry.count = *transferred;
          }
        });
  }

  bool SetCurrentAlternateSetting(uint8_t setting) override {
    return faces_.Record("set_setting", ask::Setting(id_, setting),
                         [&] { return inner_->SetCurrentAlternateSetting(setting); });
  }

  bool GetCurrentAlternateSetting(uint8_t* setting) override {
    // The setting number travels in `count`: alternate setting 1 is written as a count of 1.
    return faces_.Record(
        "get_setting", ask::OnInterface(id_),
        [&] { return inner_->GetCurrentAlternateSetting(setting); },
        [&](Entry& entry) { entry.count = *setting; });
  }

  bool QueryInterfaceSettings(uint8_t alternate_setting,
                              UsbInterfaceDescriptor* descriptor) override {
    // The reply is the descriptor struct's raw bytes, so its layout in memory is part of what the
    // session file holds.
    return faces_.Record(
        "query_settings", ask::Setting(id_, alternate_setting),
        [&] { return inner_->QueryInterfaceSettings(alternate_setting, descriptor); },
        [&](Entry& entry) { entry.reply = Copy(descriptor, sizeof *descriptor); });
  }

  bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index, PipeInformation* info) override {
    return faces_.Record(
        "query_pipe", ask::QueryPipe(id_, alternate_setting, pipe_index),
        [&] { return inner_->QueryPipe(alternate_setting, pipe_index, info); },
        [&](Entry& entry) {
          // PipeToBytes lays the fields out in five bytes, so the reply does not depend on the
          // struct's size or padding.
          uint8_t bytes[5];
          ask::PipeToBytes(*info, bytes);
          entry.reply = Copy(bytes, sizeof bytes);
        });
  }

  bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                Overlapped* overlapped) override {
    // 0 marks a synchronous read; overlapped ones are numbered from 1 within this interface.
    uint64_t read = 0;
    if (overlapped) {
      std::lock_guard<std::mutex> lock(mutex_);
      read = ++reads_started_;
      // Stored before the read starts, so a thread that asks for the result at once already finds
      // it. Reusing an Overlapped replaces its earlier read. The buffer is kept because
      // GetOverlappedResult is not given it.
      reads_[overlapped] = {read, buffer, length};
    }
    // A started overlapped read "fails" with ERROR_IO_PENDING; it is
    // recorded as it came back, numbered as its result names it.
    const bool ok = faces_.Record(
        "read_pipe", ask::ReadPipe(id_, pipe_id, length, read),
        [&] { return inner_->ReadPipe(pipe_id, buffer, length, transferred, overlapped); },
        [&](Entry& entry) { Moved(entry, buffer, length, transferred); });
    return ok;
  }

  bool WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                 uint32_t* transferred) override {
    return faces_.Record(
        "write_pipe", ask::WritePipe(id_, pipe_id, buffer, length),
        [&] { return inner_->WritePipe(pipe_id, buffer, length, transferred); },
        [&](Entry& entry) {
          if (transferred) entry.count = *transferred;
        });
  }

  bool AbortPipe(uint8_t pipe_id) override {
    return faces_.Record("abort_pipe", ask::Pipe(id_, pipe_id),
                         [&] { return inner_->AbortPipe(pipe_id); });
  }
  bool ResetPipe(uint8_t pipe_id) override {
    return faces_.Record("reset_pipe", ask::Pipe(id_, pipe_id),
                         [&] { return inner_->ResetPipe(pipe_id); });
  }
  bool FlushPipe(uint8_t pipe_id) override {
    return faces_.Record("flush_pipe", ask::Pipe(id_, pipe_id),
                         [&] { return inner_->FlushPipe(pipe_id); });
  }

  bool GetOverlappedResult(Overlapped* overlapped, uint32_t* transferred, bool wait) override {
    // Zeroed, so an Overlapped not seen by ReadPipe is written as read 0 with a count but no
    // bytes.
    PendingRead read{};
    {
      // The read is copied out and the lock dropped before the inner call, which may wait;
      // ReadPipe on another thread must not be held up by it. The table entry stays, so polling
      // with `wait` false and asking again still names the same read.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = reads_.find(overlapped);
      if (it != reads_.end()) read = it->second;
    }
    return faces_.Record(
        "overlapped_result", ask::OverlappedResult(id_, read.id, wait),
        [&] { return inner_->GetOverlappedResult(overlapped, transferred, wait); },
        [&](Entry& entry) { Moved(entry, read.buffer, read.length, transferred); });
  }

 private:
  struct PendingRead {
    uint64_t id;
    const uint8_t* buffer;
    uint32_t length;
  };

  // The count and the bytes of a call that filled `buffer`.
  static void Moved(Entry& entry, const uint8_t* buffer, uint32_t length,
                    const uint32_t* transferred) {
    // Without a count there is no telling how much of the buffer was filled, so neither count nor
    // reply is written.
    if (!transferred) return;
    entry.count = *transferred;
    // Capped to the buffer: 10 moved into 64 copies 10 bytes, while a reported 80 would still copy
    // only 64.
    entry.reply = Copy(buffer, std::min(*transferred, length));
  }

  Faces& faces_;
  std::unique_ptr<WinUsbInterface> inner_;
  const uint64_t id_;
  std::mutex mutex_;
  std::map<const Overlapped*, PendingRead> reads_;
  uint64_t reads_started_ = 0;
};

class SessionRecorder::Faces::UsbFileRecorder : public UsbDeviceFile {
 public:
  UsbFileRecorder(Faces& faces, std::unique_ptr<UsbDeviceFile> inner, uint64_t id)
      : faces_(faces), inner_(std::move(inner)), id_(id) {}

  // As with an interface, the inner file is closed within the recorded call, so the entry follows
  // the real close and includes its duration.
  ~UsbFileRecorder() override {
    faces_.Record("usb_close", ask::OnFile(id_), [&] {
      inner_.reset();
      return true;
    });
  }

  std::unique_ptr<WinUsbInterface> Initialize() override {
    std::unique_ptr<WinUsbInterface> made;
    uint64_t id = 0;
    faces_.Record(
        "initialize", ask::OnFile(id_),
        [&] {
          made = inner_->Initialize();
          return made != nullptr;
        },
        [&](Entry& entry) {
          // Runs only on success, so a failed call uses up no number. It also runs when the file
          // is no longer being written, so wrappers still get distinct numbers.
          id = faces_.r_.NewHandle();
          entry.handle = id;
        });
    // The null is passed on as it came, and `id` is still 0 here, so no wrapper is made with that
    // number.
    if (!made) return nullptr;
    return std::make_unique<InterfaceRecorder>(faces_, std::move(made), id);
  }

 private:
  Faces& faces_;
  std::unique_ptr<UsbDeviceFile> inner_;
  const uint64_t id_;
};

std::unique_ptr<LegacyDriverFile> SessionRecorder::Faces::Open(const UnicodeString& path) {
  std::unique_ptr<LegacyDriverFile> file;
  uint64_t id = 0;
  Record(
      "legacy_open", ask::Open(path),
      [&] {
        file = r_.inner().Legacy().Open(path);
        return file != nullptr;
      },
      [&](Entry& entry) {
        id = r_.NewHandle();
        entry.handle = id;
      });
  if (!file) return nullptr;
  return std::make_unique<LegacyFileRecorder>(*this, std::move(file), id);
}

std::unique_ptr<UsbDeviceFile> SessionRecorder::Faces::OpenGeneric(const UnicodeString& path) {
  std::unique_ptr<UsbDeviceFile> file;
  uint64_t id = 0;
  Record(
      "usb_open", ask::Open(path),
      [&] {
        file = r_.inner().Usb().Open(path);
        return file != nullptr;
      },
      [&](Entry& entry) {
        id = r_.NewHandle();
        entry.handle = id;
      });
  if (!file) return nullptr;
  return std::make_unique<UsbFileRecorder>(*this, std::move(file), id);
}

// ---- the recorder -----------------------------------------------------------

SessionRecorder::SessionRecorder(Backend& inner, const std::string& path, const Header& header,
                                 std::ostream& warnings)
    : ForwardingBackend(inner),
      faces_(std::make_unique<Faces>(*this)),
      warnings_(warnings),
      path_(path),
      program_(header.program),
      clock_(inner.Clock() ? *inner.Clock() : CurrentClock()),
      start_tick_(clock_.GetTickCount()) {
  // An earlier recording at this path is emptied. Binary mode keeps each line feed a single byte
  // on Windows too.
  file_.open(Utf8Path(path), std::ios::binary | std::ios::trunc);
  if (!file_) {
    Fail(std::strerror(errno));
    // `writing_` is still false and no observer is set: calls are forwarded as usual and Write
    // drops their entries.
    return;
  }
  // Set before the header is written, because Fail must be able to clear it again if that write
  // goes wrong.
  writing_ = true;
  file_ << HeaderLine(header) << '\n';
  file_.flush();
  if (!file_) Fail("the header could not be written");
  // The observer captures `this`, so it must be taken off before the recorder is gone; the
  // destructor does that.
  MessageQueue::Instance().SetDispatchObserver(
      [this](const MessageTarget* target, const TMessage& message) {
        ObserveDispatch(target, message);
      });
}

std::unique_ptr<SessionRecorder> SessionRecorder::Owning(std::unique_ptr<Backend> inner,
                                                         const std::string& path,
                                                         const Header& header,
                                                         std::ostream& warnings) {
  // The recorder takes its reference first and the ownership after. Moving the pointer leaves the
  // backend where it is, so the reference stays good; the other order would dereference an emptied
  // pointer.
  auto recorder = std::make_unique<SessionRecorder>(*inner, path, header, warnings);
  recorder->owned_ = std::move(inner);
  return recorder;
}

SessionRecorder::~SessionRecorder() {
  // Taken off before the end entry is written, so no dispatched device change can follow it in the
  // file.
  MessageQueue::Instance().SetDispatchObserver({});
  Entry end;
  end.kind = Entry::Kind::kEnd;
  end.tick = Tick();
  Write(std::move(end));
}

// Three of the four faces are one and the same object, and Usb() is a member of it, so references
// to them are good only as long as the recorder lives.
DeviceListing& SessionRecorder::Listing() { return *faces_; }
DeviceNotifications& SessionRecorder::Notifications() { return *faces_; }
LegacyDriver& SessionRecorder::Legacy() { return *faces_; }
GenericUsb& SessionRecorder::Usb() { return faces_->generic(); }

// Steps share the numbering and clock of the calls, so the file shows which calls came after which
// step.
void SessionRecorder::RecordStep(const std::string& step, const std::string& device,
                                 std::optional<uint64_t> ms, std::optional<uint64_t> after_ms) {
  Entry entry;
  entry.kind = Entry::Kind::kStep;
  entry.tick = Tick();
  entry.step = step;
  entry.device = device;
  entry.step_ms = ms;
  entry.after_ms = after_ms;
  Write(std::move(entry));
}

bool SessionRecorder::writing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writing_;
}

uint64_t SessionRecorder::Tick() {
  // The cast keeps the difference right when the 32-bit tick count wraps: a start of 0xFFFFFFF0
  // and a reading of 0x10 give 0x20, or 32 ms.
  return static_cast<uint32_t>(clock_.GetTickCount() - start_tick_);
}

// Registrations, files and interfaces draw from one counter, so a number stands for one object
// whatever its kind: a registration may get 1, the file opened next 2 and its interface 3.
uint64_t SessionRecorder::NewHandle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++handles_;
}

// Takes the mutex that NewHandle and writing() also take. It is not recursive, so neither may be
// called from here.
void SessionRecorder::Write(Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writing_) return;
  entry.number = ++written_;
  // Entries of two threads are written in the order they end; a tick read
  // before another thread's later entry must not make time go back.
  entry.tick = std::max(entry.tick, last_tick_);
  // Example: one thread asks at 100 and ends at 120, another asks at 105 and ends at 110. The
  // second is written first with 105; the first then gets 105 instead of 100, and keeps its
  // duration of 20.
  last_tick_ = entry.tick;
  file_ << EntryLine(entry) << '\n';
  // Flushed per entry, so a program that crashes leaves the calls it finished, and a write error
  // shows up at the entry that hit it.
  file_.flush();
  if (!file_) {
    // Clearing the flag makes later entries return early, which keeps the warning to one line.
    writing_ = false;
    warnings_ << program_ << ": the session recording " << path_
              << " could not be written on; the program goes on without it\n";
  }
}

// Takes no lock, since it is called from the constructor, before another thread can know the
// recorder.
void SessionRecorder::Fail(const std::string& what) {
  writing_ = false;
  warnings_ << program_ << ": cannot record the session to " << path_ << ": " << what
            << "; the program goes on without recording\n";
}

void SessionRecorder::ObserveDispatch(const MessageTarget* target, const TMessage& message) {
  // The null test must come before `devicetype` is read; a device change may carry no data. Other
  // kinds of device messages are left out.
  if (message.Msg != WM_DEVICECHANGE || message.LParam == nullptr ||
      message.LParam->devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    return;
  }
  if (message.WParam != DBT_DEVICEARRIVAL && message.WParam != DBT_DEVICEREMOVECOMPLETE) return;
  const uint64_t registration = faces_->RegistrationOf(target, message.LParam->classguid);
  // The program did not register this target and class through the recorder, so there is no number
  // to name and nothing is written.
  if (registration == 0) return;
  Entry entry;
  entry.kind = Entry::Kind::kNotification;
  entry.tick = Tick();
  // Only arrival and completed removal get past the checks above, so false here means a removal.
  entry.arrival = message.WParam == DBT_DEVICEARRIVAL;
  entry.registration = registration;
  entry.interface_class = GuidToString(message.LParam->classguid);
  entry.path = Narrow(message.LParam->name);
  Write(std::move(entry));
}

}  // namespace platform::record
