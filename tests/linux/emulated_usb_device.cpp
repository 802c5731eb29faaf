/*
 * Answers usbdevfs ioctls in place of a kernel driver, turning them into calls on the firmware
 * model. umockdev's signal leads to Handle, which takes the mutex and picks a handler by request
 * number. A submitted URB either finishes during the submit or waits in pending_, and a discarded
 * one may first pass through discarding_. Finished URBs queue in done_, where a reap collects them
 * one at a time. Tests use the public methods to pull the device, delay cancellations and read the
 * counters under the same mutex.
 */
#include "tests/linux/emulated_usb_device.h"

#include <umockdev.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRequestSetInterface = 0x0B;
constexpr uint8_t kRequestTypeStandardInterfaceOut = 0x01;
constexpr uint32_t kSetupPacketBytes = 8;

// Decodes the 8 setup bytes that lead a control URB's buffer. The 16-bit fields are little-endian,
// so bytes 0x34 0x12 give 0x1234.
platform::UsbSetupPacket SetupFrom(const uint8_t* bytes) {
  platform::UsbSetupPacket setup{};
  setup.RequestType = bytes[0];
  setup.Request = bytes[1];
  setup.Value = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  setup.Index = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  setup.Length = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
  return setup;
}

usbdevfs_urb* UrbOf(UMockdevIoctlData* data) {
  return reinterpret_cast<usbdevfs_urb*>(data->data);
}

}  // namespace

// The handler's signal, connected to the device it answers for.
struct EmulatedUsbDeviceSignals {
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<EmulatedUsbDevice*>(self)->Handle(client);
    return TRUE;
  }
};

EmulatedUsbDevice::EmulatedUsbDevice(sim::FirmwareModel& model, std::string devnode)
    : model_(model), devnode_(std::move(devnode)), handler_(umockdev_ioctl_base_new()) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedUsbDeviceSignals::OnIoctl), this);
}

EmulatedUsbDevice::~EmulatedUsbDevice() {
  // Comes first so that the signal no longer calls into this object while its lists are released.
  // An URB sits in just one of the three lists, so its references are dropped once.
  g_signal_handlers_disconnect_by_data(handler_, this);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Urb& u : pending_) Release(u);
  for (Urb& u : done_) Release(u);
  for (Discarding& d : discarding_) Release(d.urb);
  g_object_unref(handler_);
}

void EmulatedUsbDevice::Complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

void EmulatedUsbDevice::Handle(UMockdevIoctlClient* client) {
  // Runs before the lock is taken, so an observer may call the locking accessors; std::mutex is
  // not recursive, and calling them under the lock would deadlock.
  if (ioctl_observer_) ioctl_observer_();
  std::lock_guard<std::mutex> lock(mutex_);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      // With this capability libusb need not cut a bulk transfer into small URBs.
      const uint32_t value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof(value));
      g_object_unref(caps);
      Complete(client, 0, 0);
      return;
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (disconnected_) return Complete(client, -1, ENODEV);
      // Counts successful claims in total; a release does not lower it.
      ++claims_;
      return Complete(client, 0, 0);
    // These three are acknowledged without telling the model.
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      return Complete(client, disconnected_ ? -1 : 0, disconnected_ ? ENODEV : 0);
    case USBDEVFS_SETINTERFACE: return SetInterface(client, arg);
    case USBDEVFS_SUBMITURB: return Submit(client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: return Reap(client, arg);
    case USBDEVFS_DISCARDURB: return Discard(client, arg);
    default: return Complete(client, -1, ENOTTY);
  }
}

void EmulatedUsbDevice::SetInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (disconnected_) return Complete(client, -1, ENODEV);
  UMockdevIoctlData* data =
      umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
  usbdevfs_setinterface selection{};
  std::memcpy(&selection, data->data, sizeof(selection));
  g_object_unref(data);
  // Rebuilt as the control request a host would put on the bus, so the model sees the change
  // through Control. Setting 1 of interface 0 becomes Value 1, Index 0.
  const platform::UsbSetupPacket setup{kRequestTypeStandardInterfaceOut, kRequestSetInterface,
                                       static_cast<uint16_t>(selection.altsetting),
                                       static_cast<uint16_t>(selection.interface), 0};
  const int result = model_.Control(setup, nullptr, 0);
  Complete(client, result < 0 ? -1 : 0, result < 0 ? EINVAL : 0);
}

void EmulatedUsbDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (disconnected_) return Complete(client, -1, ENODEV);
  Urb urb;
  urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  usbdevfs_urb* u = UrbOf(urb.urb);
  // umockdev cannot resolve an empty buffer: a zero-length transfer has none.
  if (u->buffer_length > 0)
    urb.buffer = umockdev_ioctl_data_resolve(urb.urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                             static_cast<gsize>(u->buffer_length), nullptr);
  // Cleared first because an URB that stays pending has no result yet.
  u->status = 0;
  u->actual_length = 0;
  if (u->type == USBDEVFS_URB_TYPE_ISO) {
    Release(urb);
    return Complete(client, -1, EINVAL);
  }
  // From here the URB's references belong to pending_ or, through FinishLocked, to done_. The
  // ioctl itself succeeds even if the transfer failed; that shows in the URB's status when it is
  // reaped.
  if (!CarryOut(urb)) pending_.push_back(urb);
  // A cable pulled by the URB just carried out fails everything in flight.
  if (disconnected_) DisconnectLocked();
  Complete(client, 0, 0);
}

bool EmulatedUsbDevice::CarryOut(Urb& urb) {
  usbdevfs_urb* u = UrbOf(urb.urb);
  // Gives the model a non-null pointer when a zero-length URB has no buffer.
  static uint8_t no_data[1];
  uint8_t* bytes = urb.buffer ? urb.buffer->data : no_data;
  const uint32_t length = static_cast<uint32_t>(std::max(u->buffer_length, 0));
  if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
    if (length < kSetupPacketBytes) {
      FinishLocked(urb, -EINVAL, 0);
      return true;
    }
    const platform::UsbSetupPacket setup = SetupFrom(bytes);
    // Bounded by both the setup's Length and the room behind the setup bytes: Length 64 in a
    // 26-byte buffer leaves 18.
    const uint32_t data_length = std::min<uint32_t>(setup.Length, length - kSetupPacketBytes);
    const int result = model_.Control(setup, bytes + kSetupPacketBytes, data_length);
    // A refused request ends as a stall, -EPIPE. On success an IN request reports what the model
    // returned, an OUT request its whole data stage.
    if (result < 0) FinishLocked(urb, -EPIPE, 0);
    else FinishLocked(urb, 0, (setup.RequestType & kDirectionIn) ? result : static_cast<int>(data_length));
    return true;
  }
  if ((u->endpoint & kDirectionIn) != 0) return false;  // IN: filled when data come
  // The URB that reaches the mark is failed without being offered to the model or counted. With a
  // mark of 1000 and 512 bytes taken, another 512 would make 1024, so it fails with -ENODEV.
  if (disconnect_after_ && bulk_out_bytes_ + length >= *disconnect_after_) {
    disconnected_ = true;
    FinishLocked(urb, -ENODEV, 0);
    return true;
  }
  const int taken = model_.BulkOut(u->endpoint, bytes, length);
  if (taken < 0) {
    FinishLocked(urb, -EPIPE, 0);
    return true;
  }
  // A zero-length write also returns 0 but is complete, hence the length check. A partial take is
  // no NAK either: 3616 of 8192 bytes finishes with status 0 and actual_length 3616.
  if (taken == 0 && length > 0) return false;  // NAK: stays pending
  bulk_out_bytes_ += static_cast<uint64_t>(taken);
  FinishLocked(urb, 0, taken);
  return true;
}

void EmulatedUsbDevice::ServicePendingLocked() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    usbdevfs_urb* u = UrbOf(it->urb);
    // OUT URBs here were NAKed and are not offered again; a discard or a disconnect ends them.
    if ((u->endpoint & kDirectionIn) == 0) {
      ++it;
      continue;
    }
    // A zero-length IN URB needs no data, so it completes without asking the model.
    if (it->buffer == nullptr) {
      FinishLocked(*it, 0, 0);
      it = pending_.erase(it);
      continue;
    }
    const int got = model_.BulkIn(u->endpoint, it->buffer->data,
                                  static_cast<uint32_t>(std::max(u->buffer_length, 0)));
    if (got == 0) break;  // nothing streamed yet: later URBs wait too
    FinishLocked(*it, got < 0 ? -EPIPE : 0, std::max(got, 0));
    it = pending_.erase(it);
  }
}

void EmulatedUsbDevice::Release(Urb& urb) {
  if (urb.buffer != nullptr) g_object_unref(urb.buffer);
  g_object_unref(urb.urb);
}

// Takes the URB by value, so callers may erase their list entry afterwards. The references move to
// done_ with the copy; no count changes.
void EmulatedUsbDevice::FinishLocked(Urb urb, int status, int actual_length) {
  usbdevfs_urb* u = UrbOf(urb.urb);
  u->status = status;
  u->actual_length = actual_length;
  done_.push_back(urb);
}

void EmulatedUsbDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  ++reaps_;
  // Due cancellations queue before newly filled reads. After a disconnect the model is no longer
  // asked for data.
  FinishDueDiscardsLocked(false);
  if (!disconnected_) ServicePendingLocked();
  // Never blocks, even for REAPURB. Results queued before a disconnect are still handed out;
  // ENODEV appears only once done_ is empty.
  if (done_.empty()) return Complete(client, -1, disconnected_ ? ENODEV : EAGAIN);
  Urb urb = done_.front();
  done_.pop_front();
  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  // Hands back the URB the client submitted, by which libusb recognises its transfer. Our
  // references are dropped only after the reply is sent.
  umockdev_ioctl_data_set_ptr(pointer, 0, urb.urb);
  Complete(client, 0, 0);
  g_object_unref(pointer);
  Release(urb);
}

void EmulatedUsbDevice::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // The argument is the URB's address in the client, so it is compared with client_addr, not with
  // our copy's address. An URB that has already finished is no longer in pending_ and gets EINVAL.
  const gulong address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->urb->client_addr == address) {
      // Leaving pending_ at once keeps a reap from filling the URB during the delay; it still ends
      // with -ENOENT.
      if (discard_delay_ms_ > 0)
        discarding_.push_back({*it, std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(discard_delay_ms_)});
      else
        FinishLocked(*it, -ENOENT, 0);
      pending_.erase(it);
      // Counted when the discard is accepted, not when the delayed completion arrives.
      ++discarded_;
      return Complete(client, 0, 0);
    }
  }
  Complete(client, -1, EINVAL);
}

void EmulatedUsbDevice::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnected_ = true;
  DisconnectLocked();
}

void EmulatedUsbDevice::DisconnectLocked() {
  // Delayed cancellations finish now, whatever their due time, and keep -ENOENT; only URBs still
  // pending get -ENODEV.
  FinishDueDiscardsLocked(true);
  for (Urb& urb : pending_) FinishLocked(urb, -ENODEV, 0);
  pending_.clear();
}

void EmulatedUsbDevice::FinishDueDiscardsLocked(bool all) {
  const auto now = std::chrono::steady_clock::now();
  // Works from the front in discard order and stops at the first entry not yet due, unless `all`
  // is set.
  while (!discarding_.empty() && (all || discarding_.front().due <= now)) {
    FinishLocked(discarding_.front().urb, -ENOENT, 0);
    discarding_.pop_front();
  }
}

void EmulatedUsbDevice::SetDiscardDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to later discards; those already waiting keep their due time.
  discard_delay_ms_ = ms;
}

void EmulatedUsbDevice::DisconnectAfterBulkOut(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compared with the running total since construction, not with bytes sent after this call.
  disconnect_after_ = bytes;
}

bool EmulatedUsbDevice::disconnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnected_;
}

uint64_t EmulatedUsbDevice::bulk_out_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds only bytes the model accepted, so NAKed and failed URBs add nothing.
  return bulk_out_bytes_;
}

int EmulatedUsbDevice::claims() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claims_;
}

uint64_t EmulatedUsbDevice::discarded_urbs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discarded_;
}

uint64_t EmulatedUsbDevice::reaps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes reaps that found nothing to return.
  return reaps_;
}
