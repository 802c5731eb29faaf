// Result codes of the USB layer and the update engine. 0 is success; callers
// test for a negative value. Nothing throws across these layers.
#pragma once

namespace kvresult {
constexpr int kOk = 0;
constexpr int kBadArgument = -100;         // short path, missing buffer or image, stream read without buffer
constexpr int kShortBulkWrite = -102;      // the bulk stream wrote fewer bytes than the image body
constexpr int kWrongState = -105;          // stream state forbids the call; no update procedure
constexpr int kDriverFailed = -106;        // driver open, command or close failed; registration failed
constexpr int kProgramStateTooShort = -107;
constexpr int kNoReconnection = -108;      // device did not leave or come back in time
constexpr int kImageTooLong = -110;
constexpr int kOpenDriverFailed = -120;    // base open: driver
constexpr int kTransferModeTooShort = -121;
constexpr int kOpenIdentityFailed = -123;  // base open: firmware identity
constexpr int kDriverTooOld = -124;
constexpr int kStatusTooShort = -130;
constexpr int kDeviceNotReady = -131;
constexpr int kOpenDescriptorFailed = -132;  // base open: device descriptor
constexpr int kBulkTimeout = -133;         // bulk transfer stalled beyond its inactivity time-out
constexpr int kNotOpen = -200;             // driver not open; interface class set not available
}  // namespace kvresult
