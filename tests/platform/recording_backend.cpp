/*
 * Wraps each service of an inner backend so that a call is forwarded first and then written down
 * as one text line with its outcome. Faces covers the services themselves; opening a device
 * through it yields a wrapper around the inner file or interface, and that wrapper records in the
 * same way. All wrappers append to the one list in RecordingBackend through a plain reference, so
 * the backend has to outlive every file and interface opened through it.
 */
#include "tests/platform/recording_backend.h"

#include <cstdio>

#include "platform/last_error.h"
#include "platform/strings.h"

namespace platformtest {

namespace {

// The digit count is a minimum: Hex(0x81, 2) gives "0x81" and Hex(0, 4) gives "0x0000", while a
// larger value simply gets longer. Sixteen characters hold the prefix, eight digits of a 32-bit
// value and the terminator.
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

// Owns the inner file but only borrows the backend.
class RecordingLegacyFile : public platform::LegacyDriverFile {
 public:
  RecordingLegacyFile(RecordingBackend& owner, std::unique_ptr<platform::LegacyDriverFile> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* returned) override {
    // The inner call must come first because its outcome is part of the line. Nothing that sets
    // the last error may be put between it and Record, which reads the code for a failed call.
    const bool ok = inner_->DeviceIoControl(code, in, in_length, out, out_length, returned);
    owner_.Record("ioctl " + Hex(code, 6) + " in=" + std::to_string(in_length) +
                      " out=" + std::to_string(out_length),
                  ok);
    return ok;
  }
  bool Close() override {
    // Only an explicit Close adds a line; destroying the wrapper releases the inner file without
    // one.
    const bool ok = inner_->Close();
    owner_.Record("legacy close", ok);
    return ok;
  }

 private:
  RecordingBackend& owner_;
  std::unique_ptr<platform::LegacyDriverFile> inner_;
};

// Buffers and output pointers go straight to the inner interface. The lines show requested
// lengths, not the data or the count transferred.
class RecordingInterface : public platform::WinUsbInterface {
 public:
  RecordingInterface(RecordingBackend& owner, std::unique_ptr<platform::WinUsbInterface> inner)
      : owner_(owner), inner_(std::move(inner)) {}

  bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id, uint8_t* buffer,
                     uint32_t length, uint32_t* transferred) override {
    const bool ok = inner_->GetDescriptor(type, index, language_id, buffer, length, transferred);
    owner_.Record("descriptor type=" + std::to_string(type) + " index=" + std::to_string(index) +
                      " length=" + std::to_string(length),
                  ok);
    return ok;
  }
  bool ControlTransfer(const platform::UsbSetupPacket& setup, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred) override {
    const bool ok = inner_->ControlTransfer(setup, buffer, length, transferred);
    // The length shown is the one in the setup packet, not the buffer length passed beside it.
    owner_.Record("control " + Hex(setup.RequestType, 2) + " " + Hex(setup.Request, 2) +
                      " value=" + Hex(setup.Value, 4) + " index=" + Hex(setup.Index, 4) +
                      " length=" + std::to_string(setup.Length),
                  ok);
    return ok;
  }
  bool SetCurrentAlternateSetting(uint8_t setting) override {
    const bool ok = inner_->SetCurrentAlternateSetting(setting);
    owner_.Record("set setting " + std::to_string(setting), ok);
    return ok;
  }
  bool GetCurrentAlternateSetting(uint8_t* setting) override {
    const bool ok = inner_->GetCurrentAlternateSetting(setting);
    owner_.Record("get setting", ok);
    return ok;
  }
  bool QueryInterfaceSettings(uint8_t alternate_setting,
                              platform::UsbInterfaceDescriptor* descriptor) override {
    const bool ok = inner_->QueryInterfaceSettings(alternate_setting, descriptor);
    owner_.Record("query setting " + std::to_string(alternate_setting), ok);
    return ok;
  }
  bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index,
                 platform::PipeInformation* info) override {
    const bool ok = inner_->QueryPipe(alternate_setting, pipe_index, info);
    owner_.Record("query pipe " + std::to_string(alternate_setting) + " " +
                      std::to_string(pipe_index),
                  ok);
    return ok;
  }
  bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                platform::Overlapped* overlapped) override {
    const bool ok = inner_->ReadPipe(pipe_id, buffer, length, transferred, overlapped);
    std::string line = "read " + Hex(pipe_id, 2) + " length=" + std::to_string(length);
    if (overlapped != nullptr) line += " overlapped";
    // An overlapped read that has started also returns false, with ERROR_IO_PENDING as its last
    // error. It is recorded with the default ok = true, so the line ends in " -> pending" and gets
    // no failure suffix.
    if (!ok && platform::GetLastError() == platform::ERROR_IO_PENDING) {
      owner_.Record(line + " -> pending");
    } else {
      owner_.Record(line, ok);
    }
    return ok;
  }
  bool WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                 uint32_t* transferred) override {
    const bool ok = inner_->WritePipe(pipe_id, buffer, length, transferred);
    owner_.Record("write " + Hex(pipe_id, 2) + " length=" + std::to_string(length), ok);
    return ok;
  }
  bool AbortPipe(uint8_t pipe_id) override {
    const bool ok = inner_->AbortPipe(pipe_id);
    owner_.Record("abort " + Hex(pipe_id, 2), ok);
    return ok;
  }
  bool ResetPipe(uint8_t pipe_id) override {
    const bool ok = inner_->ResetPipe(pipe_id);
    owner_.Record("reset " + Hex(pipe_id, 2), ok);
    return ok;
  }
  bool FlushPipe(uint8_t pipe_id) override {
    const bool ok = inner_->FlushPipe(pipe_id);
    owner_.Record("flush " + Hex(pipe_id, 2), ok);
    return ok;
  }
  bool GetOverlappedResult(platform::Overlapped* overlapped, uint32_t* transferred,
                           bool wait) override {
    // With wait set this may block. No lock is held meanwhile, so other threads can go on
    // recording, and their lines then come before this one.
    const bool ok = inner_->GetOverlappedResult(overlapped, transferred, wait);
    owner_.Record(wait ? "result wait" : "result", ok);
    return ok;
  }

 private:
  RecordingBackend& owner_;
  std::unique_ptr<platform::WinUsbInterface> inner_;
};

class RecordingUsbFile : public platform::UsbDeviceFile {
 public:
  RecordingUsbFile(RecordingBackend& owner, std::unique_ptr<platform::UsbDeviceFile> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  std::unique_ptr<platform::WinUsbInterface> Initialize() override {
    std::unique_ptr<platform::WinUsbInterface> opened = inner_->Initialize();
    owner_.Record("initialize", opened != nullptr);
    // A failed open is passed on as null instead of being wrapped, so the caller's null check
    // still works.
    if (!opened) return nullptr;
    return std::make_unique<RecordingInterface>(owner_, std::move(opened));
  }

 private:
  RecordingBackend& owner_;
  std::unique_ptr<platform::UsbDeviceFile> inner_;
};

}  // namespace

// The four services, each recording through the backend and forwarding to
// the inner backend's.
class RecordingBackend::Faces : public platform::DeviceListing,
                                public platform::DeviceNotifications {
 public:
  // Runs while the backend is still being constructed, so it may only store the reference. Calling
  // Record here would use the mutex and the list before they exist, as both are declared after
  // faces_.
  explicit Faces(RecordingBackend& owner) : owner_(owner), legacy(owner), usb(owner) {}

  bool ListInterfaces(const platform::Guid& interface_class,
                      std::vector<UnicodeString>* paths) override {
    const bool ok = owner_.inner().Listing().ListInterfaces(interface_class, paths);
    owner_.Record("list " + platform::GuidToString(interface_class), ok);
    return ok;
  }
  // Passes change no call's outcome: forwarded, not recorded.
  void BeginPass() override { owner_.inner().Listing().BeginPass(); }
  void EndPass() override { owner_.inner().Listing().EndPass(); }
  platform::NotificationHandle Register(platform::MessageTarget* target,
                                        const platform::Guid& interface_class) override {
    // The target is handed on unwrapped, so messages delivered to it later are not recorded here.
    platform::NotificationHandle handle =
        owner_.inner().Notifications().Register(target, interface_class);
    owner_.Record("register " + platform::GuidToString(interface_class), handle != nullptr);
    return handle;
  }
  bool Unregister(platform::NotificationHandle handle) override {
    const bool ok = owner_.inner().Notifications().Unregister(handle);
    owner_.Record("unregister", ok);
    return ok;
  }

  // A class of its own because both Open methods take the same parameter and differ only in return
  // type, so Faces could not override the two itself.
  class Legacy : public platform::LegacyDriver {
   public:
    explicit Legacy(RecordingBackend& owner) : owner_(owner) {}
    std::unique_ptr<platform::LegacyDriverFile> Open(const UnicodeString& path) override {
      std::unique_ptr<platform::LegacyDriverFile> file = owner_.inner().Legacy().Open(path);
      owner_.Record("legacy open " + platform::Narrow(path), file != nullptr);
      if (!file) return nullptr;
      return std::make_unique<RecordingLegacyFile>(owner_, std::move(file));
    }

   private:
    RecordingBackend& owner_;
  };

  class Usb : public platform::GenericUsb {
   public:
    explicit Usb(RecordingBackend& owner) : owner_(owner) {}
    std::unique_ptr<platform::UsbDeviceFile> Open(const UnicodeString& path) override {
      std::unique_ptr<platform::UsbDeviceFile> file = owner_.inner().Usb().Open(path);
      owner_.Record("usb open " + platform::Narrow(path), file != nullptr);
      if (!file) return nullptr;
      return std::make_unique<RecordingUsbFile>(owner_, std::move(file));
    }

   private:
    RecordingBackend& owner_;
  };

 private:
  RecordingBackend& owner_;

 public:
  Legacy legacy;
  Usb usb;
};

RecordingBackend::RecordingBackend(platform::Backend& inner)
    : ForwardingBackend(inner), faces_(std::make_unique<Faces>(*this)) {}

// Defined here, where Faces is complete; the unique_ptr to it could not be destroyed from the
// header, which only declares the class.
RecordingBackend::~RecordingBackend() = default;

platform::DeviceListing& RecordingBackend::Listing() { return *faces_; }
platform::DeviceNotifications& RecordingBackend::Notifications() { return *faces_; }
platform::LegacyDriver& RecordingBackend::Legacy() { return faces_->legacy; }
platform::GenericUsb& RecordingBackend::Usb() { return faces_->usb; }

// The line is added after the inner pump returns, so calls recorded while it runs appear before
// "pump".
void RecordingBackend::PumpNotifications() {
  ForwardingBackend::PumpNotifications();
  Record("pump");
}

// Returns a copy taken under the lock, so a test can go through it while other threads keep
// recording.
std::vector<std::string> RecordingBackend::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Must run on the thread that made the call, since the last error is kept per thread. The text is
// finished before the lock is taken, which keeps the lock short. For example, "legacy close"
// failing with code 5 becomes "legacy close -> failed 5".
void RecordingBackend::Record(const std::string& call, bool ok) {
  std::string line = call;
  if (!ok) line += " -> failed " + std::to_string(platform::GetLastError());
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(line));
}

}  // namespace platformtest
