#include "platform/win/win_legacy_driver_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/generic_usb.h"
#include "platform/last_error.h"
#include "platform/win/bounded_io.h"
#include "platform/win/system_calls.h"
#include "platform/win/win_errors.h"

namespace platform {

namespace {

// The driver's request that sets its own transfer time-out (a signed 32-bit
// millisecond value).
constexpr uint32_t kSetTimeoutCode = 0x22209C;
// Beyond its own time-out, what the driver may take to answer.
constexpr uint32_t kAnswerMarginMs = 1000;

}  // namespace

WinLegacyDriverFile::WinLegacyDriverFile(std::unique_ptr<WinFileHandle> file)
    : file_(std::move(file)) {}

uint32_t WinLegacyDriverFile::AnswerTimeoutMs() const {
  return std::max(generic_usb::kControlTimeoutMs, driver_timeout_ms_) + kAnswerMarginMs;
}

bool WinLegacyDriverFile::DeviceIoControl(uint32_t code, const void* in,
                                          uint32_t in_length, void* out,
                                          uint32_t out_length,
                                          uint32_t* returned) {
  if (file_->get() == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The request's data lives in the I/O's own buffer: in, then out. The
  // driver's requests move data through the output buffer in either
  // direction (a bulk write's bytes go out of it, a vendor request's reply
  // comes back in it), so it is copied in as it is, and after the request
  // only what the driver changed is written back: a caller's read-only
  // output buffer (the bytes of a bulk write) is never written.
  auto io = std::make_unique<win::OverlappedIo>();
  io->buffer.assign(static_cast<std::size_t>(in_length) + out_length, 0);
  if (in_length > 0 && in != nullptr) std::memcpy(io->buffer.data(), in, in_length);
  if (out_length > 0 && out != nullptr)
    std::memcpy(io->buffer.data() + in_length, out, out_length);
  uint8_t* const io_in = in != nullptr ? io->buffer.data() : nullptr;
  uint8_t* const io_out = out != nullptr ? io->buffer.data() + in_length : nullptr;
  HANDLE file = file_->get();
  win::BoundedIo steps;
  steps.start = [&](win::OverlappedIo& running) {
    return win::sys::DeviceIoControl(file, code, io_in, in_length, io_out, out_length,
                                     nullptr, &running.overlapped);
  };
  steps.result = [&](win::OverlappedIo& ended, DWORD* moved) {
    return win::sys::GetOverlappedResult(file, &ended.overlapped, moved, FALSE);
  };
  const win::IoOutcome outcome = win::RunBoundedIo(*file_, io, AnswerTimeoutMs(), steps);
  // A request the bound ended is a time-out, whatever the cancellation
  // made of it.
  const DWORD error = outcome.timed_out && outcome.error == ERROR_OPERATION_ABORTED
                          ? static_cast<DWORD>(ERROR_SEM_TIMEOUT)
                          : outcome.error;
  if (error != ERROR_SUCCESS) {
    char what[64];
    std::snprintf(what, sizeof(what), "The I/O control request 0x%08X",
                  static_cast<unsigned>(code));
    win_errors::Set(error, std::string(what) + " on " + file_->description());
    return false;
  }
  const uint32_t count = std::min<uint32_t>(outcome.moved, out_length);
  const uint8_t* const returned_bytes = io->buffer.data() + in_length;
  if (count > 0 && out != nullptr && std::memcmp(out, returned_bytes, count) != 0)
    std::memcpy(out, returned_bytes, count);
  if (code == kSetTimeoutCode && in != nullptr && in_length >= sizeof(int32_t)) {
    int32_t value = 0;
    std::memcpy(&value, in, sizeof(value));
    driver_timeout_ms_ = value > 0 ? static_cast<uint32_t>(value) : 0;
  }
  if (returned != nullptr) *returned = count;
  return true;
}

bool WinLegacyDriverFile::Close() { return file_->Close(); }

}  // namespace platform
