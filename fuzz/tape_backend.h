// A platform backend whose device answers every driver call from a tape:
// the legacy driver file (open, I/O control, close) and the generic USB
// interface (open, initialise, descriptors, control transfers, settings,
// pipes). Listing and notification registration are not driven from here:
// they list nothing and register nothing.
//
// Each call takes one reply from the tape:
//
//   [status u8][run: u16 length, bytes]
//
// status bit 0 set: the call succeeds; clear: it fails with the platform
// error kErrors[(status >> 1) % kErrorCount]. The bytes are what the device
// returned (an IN data stage, a descriptor, a settings record, a pipe record)
// or, for calls that send data, as many bytes as the device took. A device
// never returns more than was asked: replies are cut to the caller's length.
// An exhausted tape fails every call.
//
// Recording: with a peer backend (the simulated bus) every call is carried
// out by the peer and its outcome is written to a recording tape, so a seed is
// what a simulated device really answered.
//
// Calls from a thread other than the one that created the backend (a pipe
// buffer's reader) never touch the tape: they fail without effect.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz/tape.h"
#include "platform/backend.h"
#include "platform/clock.h"

namespace kvfuzz {

class TapeBackend : public platform::Backend,
                    platform::DeviceListing,
                    platform::DeviceNotifications,
                    platform::LegacyDriver {
 public:
  struct Reply {
    bool ok = false;
    uint32_t error = 0;
    std::vector<uint8_t> bytes;
  };

  // `peer` (may be null) carries the calls out while `tape` records. `clock`
  // (not owned) is the clock the system runs on with this backend.
  TapeBackend(Tape& tape, platform::Clock& clock, platform::Backend* peer = nullptr);
  ~TapeBackend() override;

  platform::DeviceListing& Listing() override { return *this; }
  platform::DeviceNotifications& Notifications() override { return *this; }
  platform::LegacyDriver& Legacy() override { return *this; }
  platform::GenericUsb& Usb() override { return generic_; }
  platform::Clock* Clock() override { return &clock_; }

  bool ListInterfaces(const platform::Guid& interface_class,
                      std::vector<UnicodeString>* paths) override;
  platform::NotificationHandle Register(platform::MessageTarget* target,
                                        const platform::Guid& interface_class) override;
  bool Unregister(platform::NotificationHandle handle) override;
  std::unique_ptr<platform::LegacyDriverFile> Open(const UnicodeString& path) override;
  std::unique_ptr<platform::UsbDeviceFile> OpenGeneric(const UnicodeString& path);

  // The next reply: from the tape, or from `call` (the peer) recorded to it.
  // `max` bounds the bytes kept.
  template <typename PeerCall>
  Reply Exchange(std::size_t max, PeerCall&& call);
  // Sets the last error of a failed reply.
  static bool Fail(const Reply& reply);
  bool OnOwnerThread() const { return std::this_thread::get_id() == owner_; }
  platform::Backend* peer() const { return peer_; }

 private:
  class LegacyFile;
  class UsbFile;
  class Interface;
  class GenericFace : public platform::GenericUsb {
   public:
    explicit GenericFace(TapeBackend& backend) : backend_(backend) {}
    std::unique_ptr<platform::UsbDeviceFile> Open(const UnicodeString& path) override {
      return backend_.OpenGeneric(path);
    }

   private:
    TapeBackend& backend_;
  };

  Reply ReadReply(std::size_t max);
  void RecordReply(const Reply& reply);

  Tape& tape_;
  platform::Clock& clock_;
  platform::Backend* peer_;
  std::thread::id owner_;
  GenericFace generic_{*this};
};

// Errors a failed reply can carry, by index.
inline constexpr uint32_t kErrors[] = {
    31 /*ERROR_GEN_FAILURE*/,    1167 /*ERROR_DEVICE_NOT_CONNECTED*/, 5 /*ERROR_ACCESS_DENIED*/,
    170 /*ERROR_BUSY*/,          121 /*ERROR_SEM_TIMEOUT*/,           87 /*ERROR_INVALID_PARAMETER*/,
    50 /*ERROR_NOT_SUPPORTED*/,  2 /*ERROR_FILE_NOT_FOUND*/,          995 /*ERROR_OPERATION_ABORTED*/,
};
inline constexpr std::size_t kErrorCount = sizeof(kErrors) / sizeof(kErrors[0]);

template <typename PeerCall>
TapeBackend::Reply TapeBackend::Exchange(std::size_t max, PeerCall&& call) {
  if (!tape_.recording()) return ReadReply(max);
  Reply reply = call();
  RecordReply(reply);
  if (reply.bytes.size() > max) reply.bytes.resize(max);
  return reply;
}

}  // namespace kvfuzz
