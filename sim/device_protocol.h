// The device's side of its USB protocol: request codes, values and indexes
// it answers, reply sizes and status bytes, endpoint layout. Defined once
// here for the device model, its driver models and their tests.
#pragma once

#include <cstdint>

namespace sim::protocol {

// bmRequestType values.
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kVendorOut = 0x40;

// Standard requests.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;

// Vendor requests.
constexpr uint8_t kQuery = 0xDF;       // In: identity, texts, states
constexpr uint8_t kStop = 0xD1;        // Out: stop commands
constexpr uint8_t kPrepare = 0xD5;     // Out
constexpr uint8_t kSession = 0xE0;     // Out: driver-open and closing requests
constexpr uint8_t kUpdate = 0xE1;      // In/Out: swap, header, status, start
constexpr uint8_t kControl = 0xE2;     // Out: timer, restarts

// 0xDF values (index 0 unless noted).
constexpr uint16_t kQueryIdentity = 1;       // 7 bytes: build LE, major, minor, board
constexpr uint16_t kQueryDate = 3;           // text
constexpr uint16_t kQueryVersionText = 4;    // text
constexpr uint16_t kQueryFrameNumber = 8;    // 2 bytes LE
constexpr uint16_t kQueryState = 16;         // index 0: program state; index 4: check record
constexpr uint16_t kStateIndexProgram = 0;
constexpr uint16_t kStateIndexCheck = 4;
constexpr uint16_t kQueryBoardRevision = 17; // 4 bytes LE
constexpr uint16_t kQueryTransferMode = 18;  // index 7, 4 bytes LE
constexpr uint16_t kTransferModeIndex = 7;

// 0xD1 stop values.
constexpr uint16_t kStopAll = 0;
constexpr uint16_t kStopStreamA = 6;
constexpr uint16_t kStopStreamB = 8;
constexpr uint16_t kStopCombined = 11;

// 0xD5 value 13: index 0 before a swap, index 1 closing after an update.
constexpr uint16_t kPrepareValue = 13;
// 0xE0: value 19 index 1 closing; value 0x16 index 0x10 sent at each generic-driver open.
constexpr uint16_t kSessionCloseValue = 19;
constexpr uint16_t kSessionCloseIndex = 1;
constexpr uint16_t kSessionOpenValue = 0x16;
constexpr uint16_t kSessionOpenIndex = 0x10;

// 0xE1.
constexpr uint16_t kUpdateStatusValue = 255;  // In, index 0, 4 bytes
constexpr uint16_t kUpdateSwapValue = 16;
constexpr uint16_t kSwapIndexHeader = 0;  // Out: image header (64 or 65 bytes)
constexpr uint16_t kSwapIndexInit = 1;    // In: 3 bytes
constexpr uint16_t kSwapIndexFinish = 2;  // In: 3 bytes
constexpr uint16_t kSwapIndexStart = 3;   // In: start the new firmware

// 0xE2.
constexpr uint16_t kControlTimer = 2;     // index = time in 10 ms units
constexpr uint16_t kControlRestart = 3;   // index 2: into the loader; 3: into the firmware
constexpr uint16_t kRestartIntoLoader = 2;
constexpr uint16_t kRestartIntoFirmware = 3;

// Reply sizes.
constexpr uint32_t kIdentitySize = 7;
constexpr uint32_t kProgramStateSize = 8;
constexpr uint32_t kCheckRecordSize = 29;
constexpr uint32_t kSwapReplySize = 3;
constexpr uint32_t kStatusSize = 4;
constexpr uint32_t kValueSize = 4;

// Program-state record bytes 4 and 5.
constexpr uint8_t kStateApplication = 2;  // byte 4 while the application runs
constexpr uint8_t kStateLoader = 0;
constexpr uint8_t kLoaderRevision = 1;    // byte 5 in the loader
constexpr uint8_t kApplicationRevision = 2;  // byte 5 in the application

// Device status byte.
constexpr uint8_t kStatusIdle = 0;
constexpr uint8_t kStatusBusy = 1;
constexpr uint8_t kStatusReady = 2;
constexpr uint8_t kStatusFinished = 0x80;

// Endpoints.
constexpr uint8_t kBulkInEndpoint = 0x81;
constexpr uint8_t kBulkOutEndpoint = 0x02;
constexpr uint8_t kIsoInEndpoint = 0x83;
constexpr uint16_t kIsoMaxPacketSize = 1023;
constexpr uint16_t kAltBulkMaxPacketSize = 64;

// Longest data stage of a control transfer (wLength is 16 bits).
constexpr uint32_t kMaxControlLength = 0xFFFF;

// Largest image the device stores (header and body).
constexpr uint32_t kMaxImageSize = 0x80000;

}  // namespace sim::protocol
