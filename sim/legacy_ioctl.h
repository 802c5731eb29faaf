// The legacy kernel driver's I/O control codes and records, as the driver
// model carries them out: device type 0x22, any access, function and method.
#pragma once

#include <cstdint>

namespace sim::legacy {

constexpr uint32_t CtlCode(uint32_t function, uint32_t method) {
  return (0x22u << 16) | (function << 2) | method;
}
constexpr uint32_t kBuffered = 0, kInDirect = 1, kOutDirect = 2, kNeither = 3;

constexpr uint32_t kGetDeviceDescriptor = CtlCode(0x801, kBuffered);      // 0x222004
constexpr uint32_t kGetConfigurationDescriptor = CtlCode(0x802, kBuffered);  // 0x222008
constexpr uint32_t kPowerCycle = CtlCode(0x80A, kInDirect);               // 0x222029
constexpr uint32_t kReset = CtlCode(0x80C, kInDirect);                    // 0x222031
constexpr uint32_t kResetPipe = CtlCode(0x80D, kInDirect);                // 0x222035
constexpr uint32_t kAbortPipe = CtlCode(0x80F, kInDirect);                // 0x22203D
constexpr uint32_t kSetInterface = CtlCode(0x810, kBuffered);             // 0x222040
constexpr uint32_t kBulkRead = CtlCode(0x813, kOutDirect);                // 0x22204E
constexpr uint32_t kBulkWrite = CtlCode(0x814, kInDirect);                // 0x222051
constexpr uint32_t kGetFrameNumber = CtlCode(0x815, kBuffered);           // 0x222054
constexpr uint32_t kVendorRequest = CtlCode(0x816, kInDirect);            // 0x222059
constexpr uint32_t kVersion = CtlCode(0x81D, kBuffered);                  // 0x222074
constexpr uint32_t kStartStream = CtlCode(0x821, kBuffered);              // 0x222084
constexpr uint32_t kStopStream = CtlCode(0x822, kBuffered);               // 0x222088
constexpr uint32_t kStreamRead = CtlCode(0x823, kOutDirect);              // 0x22208E
constexpr uint32_t kStreamOverflow = CtlCode(0x824, kBuffered);           // 0x222090
constexpr uint32_t kStreamDataCount = CtlCode(0x825, kBuffered);          // 0x222094
constexpr uint32_t kStreamStopPending = CtlCode(0x826, kBuffered);        // 0x222098
constexpr uint32_t kSetTimeout = CtlCode(0x827, kBuffered);               // 0x22209C
constexpr uint32_t kSuspend = CtlCode(0x82B, kNeither);                   // 0x2220AF
constexpr uint32_t kResume = CtlCode(0x82C, kNeither);                    // 0x2220B3

// _VENDOR_OR_CLASS_REQUEST_CONTROL (10 bytes).
constexpr uint32_t kVendorRecordSize = 10;
constexpr uint32_t kVendorOffsetDirection = 0;
constexpr uint32_t kVendorOffsetType = 1;
constexpr uint32_t kVendorOffsetRecipient = 2;
constexpr uint32_t kVendorOffsetRequest = 4;
constexpr uint32_t kVendorOffsetValue = 6;
constexpr uint32_t kVendorOffsetIndex = 8;

// _DRIVER_VERSION (332 bytes).
constexpr uint32_t kVersionRecordSize = 332;
constexpr uint32_t kVersionOffsetBuild = 4;
constexpr uint32_t kVersionOffsetName = 8;
constexpr uint32_t kVersionNameSize = 256;
constexpr uint32_t kVersionOffsetDate = 264;
constexpr uint32_t kVersionDateSize = 64;
constexpr uint32_t kVersionOffsetMajor = 328;
constexpr uint32_t kVersionOffsetMinor = 330;

// _SET_INTERFACE_CONTROL (2 bytes) and _STREAM_START_CONTROL (16 bytes).
constexpr uint32_t kSetInterfaceRecordSize = 2;
constexpr uint32_t kStreamStartRecordSize = 16;

}  // namespace sim::legacy
