// The device family's vendor control requests: every request code, value,
// index and data length the updater sends, defined once. All go to the device
// (recipient device, vendor type). "In" requests are device-to-host
// (bmRequestType 0xC0), "Out" requests host-to-device (0x40). Lengths in bytes.
#pragma once

#include <cstdint>

namespace kvreq {

// bmRequestType bytes of the two directions.
constexpr uint8_t kRequestTypeIn = 0xC0;
constexpr uint8_t kRequestTypeOut = 0x40;

// ---- 0xDF (In): information queries --------------------------------------
constexpr uint8_t kQuery = 0xDF;
// Value 1, index 0: identity. Bytes 0-3 build (LE), 4 major, 5 minor,
// 6 board revision. The identity cache asks 6 bytes, the full read 7.
constexpr uint16_t kQueryIdentity = 1;
constexpr uint32_t kIdentityLengthCache = 6;
constexpr uint32_t kIdentityLength = 7;
// Value 3, index 0: firmware date text, 32 bytes asked.
constexpr uint16_t kQueryDate = 3;
constexpr uint32_t kDateLength = 32;
// Value 4, index 0: firmware version text, 64 bytes asked.
constexpr uint16_t kQueryVersionText = 4;
constexpr uint32_t kVersionTextLength = 64;
// Value 8, index 0: current USB frame number, 16-bit LE, 2 bytes asked.
constexpr uint16_t kQueryFrameNumber = 8;
constexpr uint32_t kFrameNumberLength = 2;
// Value 16: program state (index 0, at least 6 bytes back, bytes 4 and 5
// signed) and check record (index 4, exactly 29 bytes back, 32-bit values at
// bytes 8 and 12). 64 bytes asked.
constexpr uint16_t kQueryProgram = 16;
constexpr uint16_t kProgramStateIndex = 0;
constexpr uint16_t kCheckRecordIndex = 4;
constexpr uint32_t kProgramReplyLength = 64;
constexpr uint32_t kProgramStateMinLength = 6;
constexpr uint32_t kCheckRecordLength = 29;
constexpr uint32_t kCheckValueOffsetA = 8;
constexpr uint32_t kCheckValueOffsetB = 12;
// Value 17, index 0: 32-bit board revision value, 4 bytes.
constexpr uint16_t kQueryBoardRevision = 17;
constexpr uint32_t kBoardRevisionLength = 4;
// Value 18, index 7: 32-bit value, non-zero selects transfer mode 2.
constexpr uint16_t kQueryTransferMode = 18;
constexpr uint16_t kTransferModeIndex = 7;
constexpr uint32_t kTransferModeLength = 4;

// ---- 0xE1: update (In: status and swap control; Out: image header) -------
constexpr uint8_t kUpdate = 0xE1;
// In, value 255, index 0: status, 4 bytes. Low byte 2 = ready for data,
// 32 or more = done.
constexpr uint16_t kUpdateStatus = 255;
constexpr uint32_t kStatusLength = 4;
constexpr uint8_t kStatusReadyForData = 2;
constexpr uint8_t kStatusDone = 32;
// Value 16: In with index 1 (swap init), 2 (swap finish), 3 (start the new
// firmware), 64 bytes asked; Out with index 0 carries the image header.
constexpr uint16_t kUpdateSwap = 16;
constexpr uint16_t kSwapHeaderIndex = 0;
constexpr uint16_t kSwapInitIndex = 1;
constexpr uint16_t kSwapFinishIndex = 2;
constexpr uint16_t kSwapStartIndex = 3;
constexpr uint32_t kSwapReplyLength = 64;
constexpr uint32_t kSwapAckLength = 3;  // swap init / finish answer exactly 3 bytes
constexpr uint32_t kHeaderLengthSwap = 65;
constexpr uint32_t kHeaderLengthLoader = 64;

// ---- 0xD1 (Out): stop commands, index 0, no data --------------------------
constexpr uint8_t kStop = 0xD1;
constexpr uint16_t kStopAll = 11;  // firmware 2.0.328 and later
constexpr uint16_t kStopValue8 = 8;  // older firmware: 8, 6, 0 in this order
constexpr uint16_t kStopValue6 = 6;
constexpr uint16_t kStopValue0 = 0;

// ---- 0xD5 (Out): value 13, no data ----------------------------------------
constexpr uint8_t kMode = 0xD5;
constexpr uint16_t kModeValue = 13;
constexpr uint16_t kModeBeforeSwapIndex = 0;   // before swap init
constexpr uint16_t kModeAfterUpdateIndex = 1;  // after a successful update (2.0.327+)

// ---- 0xE0 (Out): no data --------------------------------------------------
constexpr uint8_t kConfig = 0xE0;
// Value 19, index 1: after the closing 0xD5 request.
constexpr uint16_t kConfigCloseValue = 19;
constexpr uint16_t kConfigCloseIndex = 1;
// Value 0x16, index 0x10: once at every open under the generic driver.
constexpr uint16_t kConfigWinUsbOpenValue = 0x16;
constexpr uint16_t kConfigWinUsbOpenIndex = 0x10;

// ---- 0xE2 (Out): timer and restarts, no data ------------------------------
constexpr uint8_t kControl = 0xE2;
// Value 2: arm the device timer; index = (milliseconds + 9) / 10, at most 65535.
constexpr uint16_t kControlTimer = 2;
constexpr uint32_t kTimerIndexMax = 65535;
// Value 3: restart; index 2 into the loader, index 3 into the new firmware.
constexpr uint16_t kControlRestart = 3;
constexpr uint16_t kRestartLoaderIndex = 2;
constexpr uint16_t kRestartFirmwareIndex = 3;

// ---- bulk data -------------------------------------------------------------
// The image body (everything after the first 64 bytes) goes out on pipe 1.
constexpr int32_t kImageBodyPipe = 1;
constexpr uint32_t kImageBodyOffset = 64;

}  // namespace kvreq
