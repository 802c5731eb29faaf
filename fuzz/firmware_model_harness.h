// The firmware_model harness: the simulated device's handling of any control
// request and any sequence of bulk transfers, with the request faults a
// scenario file can give it.
//
// Input:
//   [mode u8: bit 0 twin]
//   [device: flags u8 (bit 0 loader, bit 1 no alternate setting 1, bit 2
//    check values, bit 3 bulk_accept, bit 4 bulk_stall_after),
//    major u8, minor u8, build u32, board revision u8, max packet size u16,
//    then per flag: check values u32 u32, bulk_accept u32, bulk_stall_after u32]
//   [fault count u8 (mod kMaxFaults + 1), per fault: request u8, match u8
//    (bit 0 value, bit 1 index), value u16, index u16, from_call u32
//    (0 counts as 1), calls u32, kind u8 (fail, reply_len, reply), reply_len
//    u32, run: reply bytes]
//   then operations, until an operation 0 or the end:
//   [op u8] op % kOpCount:
//     kEnd        stop
//     kControl    [bmRequestType u8][bRequest u8][wValue u16][wIndex u16]
//                 [wLength u16][flags u8: bit 0 no buffer when wLength is 0]
//                 [run: OUT data, cut or zero-filled to wLength]
//     kBulkOut    [endpoint u8][run: data]
//     kBulkIn     [endpoint u8][length u16][charge u8]
//     kProduce    [bytes u16] for the bulk IN pipe
//     kContinuous [on u8]
//     kRestart    the device leaves the bus and comes back
//     kPowerOn    the device is plugged in by hand
//
// Checked besides the sanitizers: an IN request returns at most wLength
// bytes and leaves the buffer beyond them untouched; an OUT request returns
// wLength or fails; a bulk transfer moves at most its length.
//
// Twin mode: a second device with the same configuration but no faults and
// no forced check values runs the same operations. A reply fault (reply_len,
// reply) changes only the answer, never whether the device carried the
// request out, so both devices must agree on every outcome except the
// length of an IN reply; fail faults become reply_len faults in this mode.
#pragma once

#include <cstdint>

#include "fuzz/tape.h"

namespace kvfuzz::firmware_model {

enum Op : uint8_t {
  kEnd, kControl, kBulkOut, kBulkIn, kProduce, kContinuous, kRestart, kPowerOn, kOpCount
};
enum Kind : uint8_t { kFail, kReplyLen, kReply, kKindCount };
constexpr uint8_t kTwinMode = 1;
constexpr uint8_t kDeviceLoader = 1, kDeviceNoIsoSetting = 2, kDeviceCheckValues = 4,
                  kDeviceBulkAccept = 8, kDeviceBulkStall = 16;
constexpr uint8_t kMatchValue = 1, kMatchIndex = 2;
constexpr uint8_t kMaxFaults = 8;
constexpr int kMaxOps = 96;

void Run(Tape& tape);

}  // namespace kvfuzz::firmware_model
