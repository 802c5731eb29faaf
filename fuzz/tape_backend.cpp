/*
 * Stands in for the USB platform layer by turning device calls into replies that can be read from
 * a tape or recorded onto one. A call passes Exchange the most bytes it can use and a lambda that
 * makes the same call on a peer backend and packs the outcome into a Reply. The caller's buffer,
 * count and last error are then filled from that Reply alone. Opening a path yields a file, and
 * initializing a generic file yields an interface; these wrappers own their peer counterparts and
 * share the backend by reference, so the backend must outlive them.
 */
#include "fuzz/tape_backend.h"

#include <algorithm>
#include <cstring>

#include "platform/last_error.h"
#include "usb/kv_driver_interface.h"

namespace kvfuzz {

namespace {

using Reply = TapeBackend::Reply;

// Bit 0 of a reply's status byte. The bits above it hold an index into kErrors, so a zero byte
// means failure with the first error.
constexpr uint8_t kStatusOk = 1;
constexpr uint8_t kDirectionInBit = 0x80;

// Linear search for the index that stands for an error code in the status byte. A code absent from
// kErrors becomes index 0, so it reads back as kErrors[0] and not as itself.
uint8_t ErrorIndex(uint32_t error) {
  for (std::size_t i = 0; i < kErrorCount; ++i) {
    if (kErrors[i] == error) return static_cast<uint8_t>(i);
  }
  return 0;
}

// The peer's outcome of a call that moved `count` bytes at `bytes`.
Reply PeerReply(bool ok, const uint8_t* bytes, uint32_t count) {
  Reply reply;
  reply.ok = ok;
  if (!ok) {
    // The peer's error is picked up here, so nothing that could change the last error may run
    // between the peer call and this function. A failed reply carries no bytes, whatever count was
    // reported.
    reply.error = platform::GetLastError();
  } else if (bytes != nullptr) {
    // The length of this run is the only record of the count: with a null buffer a nonzero count
    // is dropped and later reads as 0.
    reply.bytes.assign(bytes, bytes + count);
  }
  return reply;
}

Reply PeerStatus(bool ok) { return PeerReply(ok, nullptr, 0); }

// Refuses a call before Exchange is reached, so a foreign thread neither moves the tape position
// nor shifts the replies meant for the owner thread.
bool NotOnOwnerThread() {
  platform::SetLastError(platform::ERROR_GEN_FAILURE);
  return false;
}

// Copies a reply into the caller's buffer, never more than `limit` bytes;
// the count copied.
uint32_t Deliver(const Reply& reply, uint8_t* buffer, uint32_t limit) {
  // A 10-byte reply into a 4-byte buffer copies and reports 4; a 2-byte reply reports 2 and leaves
  // the rest of the buffer as it was.
  const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(reply.bytes.size(), limit));
  if (buffer != nullptr && n > 0) std::memcpy(buffer, reply.bytes.data(), n);
  return buffer != nullptr ? n : 0;
}

// A count of bytes the device took (calls that send data).
uint32_t Taken(const Reply& reply, uint32_t limit) {
  // Nothing is copied, because the caller's buffer is the source of the data; the reply's length
  // alone says how much was accepted.
  return static_cast<uint32_t>(std::min<std::size_t>(reply.bytes.size(), limit));
}

}  // namespace

// ---- the legacy driver file -------------------------------------------------

class TapeBackend::LegacyFile : public platform::LegacyDriverFile {
 public:
  LegacyFile(TapeBackend& backend, std::unique_ptr<platform::LegacyDriverFile> peer)
      : backend_(backend), peer_(std::move(peer)) {}

  bool DeviceIoControl(uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* returned) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    auto* out_bytes = static_cast<uint8_t*>(out);
    // The limit is the output size even when that buffer holds data to send, since the reply's
    // length doubles as the count of bytes taken.
    const Reply reply = backend_.Exchange(out_length, [&] {
      uint32_t count = 0;
      const bool ok = peer_->DeviceIoControl(code, in, in_length, out, out_length, &count);
      // A peer may report more than the buffer holds. Capping the count keeps PeerReply from
      // reading past the end of the buffer.
      return PeerReply(ok, out_bytes, std::min(count, out_length));
    });
    // On failure `returned` and the output buffer are not written from the reply.
    if (!reply.ok) return Fail(reply);
    // The driver writes the output buffer, except where it carries data to
    // the device: a bulk write, and the data stage of an OUT request.
    const bool sends = code == IOCTL_KVUSB_BULK_WRITE ||
                       (code == IOCTL_KVUSB_VENDOR_OR_CLASS_REQUEST &&
                        (in == nullptr || in_length < 1 ||
                         static_cast<const uint8_t*>(in)[0] != kRequestDirectionIn));
    // Choosing wrongly here would overwrite the data being sent with reply bytes. A vendor or
    // class request with no input, or with a first byte other than kRequestDirectionIn, counts as
    // sending.
    const uint32_t count = sends ? Taken(reply, out_length) : Deliver(reply, out_bytes, out_length);
    if (returned != nullptr) *returned = count;
    return true;
  }

  bool Close() override {
    const Reply reply = backend_.Exchange(0, [&] { return PeerStatus(peer_->Close()); });
    return reply.ok || Fail(reply);
  }

 private:
  TapeBackend& backend_;
  std::unique_ptr<platform::LegacyDriverFile> peer_;
};

// ---- the generic USB interface ----------------------------------------------

class TapeBackend::Interface : public platform::WinUsbInterface {
 public:
  Interface(TapeBackend& backend, std::unique_ptr<platform::WinUsbInterface> peer)
      : backend_(backend), peer_(std::move(peer)) {}

  bool GetDescriptor(uint8_t type, uint8_t index, uint16_t language_id, uint8_t* buffer,
                     uint32_t length, uint32_t* transferred) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply = backend_.Exchange(length, [&] {
      uint32_t count = 0;
      const bool ok = peer_->GetDescriptor(type, index, language_id, buffer, length, &count);
      return PeerReply(ok, buffer, std::min(count, length));
    });
    if (!reply.ok) return Fail(reply);
    const uint32_t count = Deliver(reply, buffer, length);
    if (transferred != nullptr) *transferred = count;
    return true;
  }

  bool ControlTransfer(const platform::UsbSetupPacket& setup, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    // The smaller of the packet's length and the buffer's bounds the transfer: a packet asking for
    // 18 bytes with a 64-byte buffer exchanges at most 18, and one asking for 64 with an 18-byte
    // buffer also at most 18.
    const uint32_t asked = std::min<uint32_t>(setup.Length, length);
    const bool in = (setup.RequestType & kDirectionInBit) != 0;
    const Reply reply = backend_.Exchange(asked, [&] {
      uint32_t count = 0;
      const bool ok = peer_->ControlTransfer(setup, buffer, length, &count);
      return PeerReply(ok, buffer, std::min(count, asked));
    });
    if (!reply.ok) return Fail(reply);
    // The direction bit decides whether reply bytes land in the buffer. An OUT transfer leaves the
    // buffer alone and reports only the count.
    const uint32_t count = in ? Deliver(reply, buffer, asked) : Taken(reply, asked);
    if (transferred != nullptr) *transferred = count;
    return true;
  }

  bool SetCurrentAlternateSetting(uint8_t setting) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply =
        backend_.Exchange(0, [&] { return PeerStatus(peer_->SetCurrentAlternateSetting(setting)); });
    return reply.ok || Fail(reply);
  }

  bool GetCurrentAlternateSetting(uint8_t* setting) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply = backend_.Exchange(1, [&] {
      uint8_t value = 0;
      const bool ok = peer_->GetCurrentAlternateSetting(&value);
      return PeerReply(ok, &value, 1);
    });
    if (!reply.ok) return Fail(reply);
    // A successful reply may still have an empty run, which is taken as setting 0.
    if (setting != nullptr) *setting = reply.bytes.empty() ? 0 : reply.bytes[0];
    return true;
  }

  bool QueryInterfaceSettings(uint8_t alternate_setting,
                              platform::UsbInterfaceDescriptor* descriptor) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    // The structure travels as its raw bytes in memory. A reply shorter than the structure leaves
    // the remaining fields zero, because the descriptor is cleared before the copy.
    const Reply reply = backend_.Exchange(sizeof(platform::UsbInterfaceDescriptor), [&] {
      platform::UsbInterfaceDescriptor value{};
      const bool ok = peer_->QueryInterfaceSettings(alternate_setting, &value);
      return PeerReply(ok, reinterpret_cast<const uint8_t*>(&value), sizeof value);
    });
    if (!reply.ok) return Fail(reply);
    if (descriptor != nullptr) {
      *descriptor = {};
      Deliver(reply, reinterpret_cast<uint8_t*>(descriptor), sizeof *descriptor);
    }
    return true;
  }

  // A pipe record on the tape: type, endpoint address, packet size (LE),
  // interval.
  bool QueryPipe(uint8_t alternate_setting, uint8_t pipe_index,
                 platform::PipeInformation* info) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    // Five explicit bytes keep the record independent of the padding and field order of
    // PipeInformation. A packet size of 512 (0x0200) is stored as 0x00, 0x02 and rebuilt as 0x00 |
    // (0x02 << 8).
    const Reply reply = backend_.Exchange(5, [&] {
      platform::PipeInformation value{};
      const bool ok = peer_->QueryPipe(alternate_setting, pipe_index, &value);
      const uint8_t record[5] = {static_cast<uint8_t>(value.PipeType), value.PipeId,
                                 static_cast<uint8_t>(value.MaximumPacketSize),
                                 static_cast<uint8_t>(value.MaximumPacketSize >> 8),
                                 value.Interval};
      return PeerReply(ok, record, sizeof record);
    });
    if (!reply.ok) return Fail(reply);
    if (info != nullptr) {
      // Starts zeroed so that a short reply gives zeros for the missing fields: a 2-byte reply
      // sets type and endpoint, and leaves packet size and interval 0.
      uint8_t record[5] = {};
      Deliver(reply, record, sizeof record);
      // Any byte may come back as the type; the enumeration's range is a byte.
      info->PipeType = static_cast<platform::UsbPipeType>(record[0]);
      info->PipeId = record[1];
      info->MaximumPacketSize = static_cast<uint16_t>(record[2] | (record[3] << 8));
      info->Interval = record[4];
    }
    return true;
  }

  bool ReadPipe(uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                platform::Overlapped* overlapped) override {
    // Overlapped reads belong to streaming, which runs a reader thread; the
    // tape answers only what happens on the harness's thread.
    if (overlapped != nullptr || !backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply = backend_.Exchange(length, [&] {
      uint32_t count = 0;
      const bool ok = peer_->ReadPipe(pipe_id, buffer, length, &count, nullptr);
      return PeerReply(ok, buffer, std::min(count, length));
    });
    if (!reply.ok) return Fail(reply);
    const uint32_t count = Deliver(reply, buffer, length);
    if (transferred != nullptr) *transferred = count;
    return true;
  }

  bool WritePipe(uint8_t pipe_id, const uint8_t* buffer, uint32_t length,
                 uint32_t* transferred) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply = backend_.Exchange(length, [&] {
      uint32_t count = 0;
      const bool ok = peer_->WritePipe(pipe_id, buffer, length, &count);
      // The recorded bytes are the ones sent, kept so that their number gives the count; they are
      // never copied back into the caller's buffer.
      return PeerReply(ok, buffer, std::min(count, length));
    });
    if (!reply.ok) return Fail(reply);
    if (transferred != nullptr) *transferred = Taken(reply, length);
    return true;
  }

  bool AbortPipe(uint8_t pipe_id) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply = backend_.Exchange(0, [&] { return PeerStatus(peer_->AbortPipe(pipe_id)); });
    return reply.ok || Fail(reply);
  }

  bool ResetPipe(uint8_t pipe_id) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply = backend_.Exchange(0, [&] { return PeerStatus(peer_->ResetPipe(pipe_id)); });
    return reply.ok || Fail(reply);
  }

  bool FlushPipe(uint8_t pipe_id) override {
    if (!backend_.OnOwnerThread()) return NotOnOwnerThread();
    const Reply reply = backend_.Exchange(0, [&] { return PeerStatus(peer_->FlushPipe(pipe_id)); });
    return reply.ok || Fail(reply);
  }

  bool GetOverlappedResult(platform::Overlapped* /*overlapped*/, uint32_t* /*transferred*/,
                           bool /*wait*/) override {
    // No overlapped read is ever started (see ReadPipe).
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }

 private:
  TapeBackend& backend_;
  std::unique_ptr<platform::WinUsbInterface> peer_;
};

class TapeBackend::UsbFile : public platform::UsbDeviceFile {
 public:
  UsbFile(TapeBackend& backend, std::unique_ptr<platform::UsbDeviceFile> peer)
      : backend_(backend), peer_(std::move(peer)) {}

  std::unique_ptr<platform::WinUsbInterface> Initialize() override {
    // Filled only if the lambda runs, and otherwise stays null. The new Interface accepts that,
    // since it touches its peer only inside the lambdas it gives to Exchange.
    std::unique_ptr<platform::WinUsbInterface> peer_interface;
    const Reply reply = backend_.Exchange(0, [&] {
      peer_interface = peer_->Initialize();
      return PeerStatus(peer_interface != nullptr);
    });
    if (!reply.ok) {
      Fail(reply);
      return nullptr;
    }
    return std::make_unique<Interface>(backend_, std::move(peer_interface));
  }

 private:
  TapeBackend& backend_;
  std::unique_ptr<platform::UsbDeviceFile> peer_;
};

// ---- the backend --------------------------------------------------------------

TapeBackend::TapeBackend(Tape& tape, platform::Clock& clock, platform::Backend* peer)
    : tape_(tape), clock_(clock), peer_(peer), owner_(std::this_thread::get_id()) {}

TapeBackend::~TapeBackend() = default;

// Succeeds without touching the tape or `paths`, so a caller finds no devices by listing and has
// to open a path directly.
bool TapeBackend::ListInterfaces(const platform::Guid& /*interface_class*/,
                                 std::vector<UnicodeString>* /*paths*/) {
  return true;
}

platform::NotificationHandle TapeBackend::Register(platform::MessageTarget* /*target*/,
                                                   const platform::Guid& /*interface_class*/) {
  platform::SetLastError(platform::ERROR_NOT_SUPPORTED);
  return nullptr;
}

// Register never hands out a handle, so there is none that could be valid here.
bool TapeBackend::Unregister(platform::NotificationHandle /*handle*/) {
  platform::SetLastError(platform::ERROR_INVALID_HANDLE);
  return false;
}

std::unique_ptr<platform::LegacyDriverFile> TapeBackend::Open(const UnicodeString& path) {
  std::unique_ptr<platform::LegacyDriverFile> peer_file;
  // The path goes to the peer but is not part of the reply, so a tape decides whether opening
  // succeeds regardless of the name.
  const Reply reply = Exchange(0, [&] {
    peer_file = peer_->Legacy().Open(path);
    return PeerStatus(peer_file != nullptr);
  });
  if (!reply.ok) {
    Fail(reply);
    return nullptr;
  }
  return std::make_unique<LegacyFile>(*this, std::move(peer_file));
}

std::unique_ptr<platform::UsbDeviceFile> TapeBackend::OpenGeneric(const UnicodeString& path) {
  std::unique_ptr<platform::UsbDeviceFile> peer_file;
  const Reply reply = Exchange(0, [&] {
    peer_file = peer_->Usb().Open(path);
    return PeerStatus(peer_file != nullptr);
  });
  if (!reply.ok) {
    Fail(reply);
    return nullptr;
  }
  return std::make_unique<UsbFile>(*this, std::move(peer_file));
}

bool TapeBackend::Fail(const Reply& reply) {
  // A failed call must leave a nonzero last error, so an error of 0 becomes ERROR_GEN_FAILURE. The
  // false result lets callers write `reply.ok || Fail(reply)`.
  platform::SetLastError(reply.error != 0 ? reply.error : platform::ERROR_GEN_FAILURE);
  return false;
}

// Decodes a status byte followed by a length-prefixed run. The bytes 01 02 00 AA BB are a success
// carrying AA BB; with `max` 1 only AA is kept, yet BB is still skipped so the next reply starts
// in the right place.
TapeBackend::Reply TapeBackend::ReadReply(std::size_t max) {
  Reply reply;
  const uint8_t status = tape_.U8();
  reply.ok = (status & kStatusOk) != 0;
  // The modulo keeps every status byte a valid index. The error is also filled in for a success,
  // where it has no effect.
  reply.error = kErrors[(status >> 1) % kErrorCount];
  // The run is read after a failure too, matching RecordReply, which writes one for every reply.
  reply.bytes = tape_.Run(max);
  return reply;
}

// Must mirror ReadReply byte for byte. An error at index 3 is written as status 6, which reads
// back as a clear bit 0 and 6 >> 1 = 3. A run longer than 0xFFFF bytes is cut to that length by
// the tape.
void TapeBackend::RecordReply(const Reply& reply) {
  tape_.U8(reply.ok ? kStatusOk : static_cast<uint8_t>(ErrorIndex(reply.error) << 1));
  tape_.Run(0xFFFF, reply.bytes);
}

}  // namespace kvfuzz
