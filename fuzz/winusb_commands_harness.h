// The winusb_commands harness: KVWinUSB::SendUSBCommand with any code, any
// input and output buffers and lengths, on a simulated device bound to the
// generic driver (its bulk IN pipe always has data, so no read waits).
//
// Input:
//   [max packet size u16][flags u8: bit 0 no alternate setting 1]
//   then operations, until an operation 0 or the end:
//   [op u8] op % kOpCount:
//     kEnd      stop
//     kCommand  [code, see fuzz/driver_codes.h][buffers, see CommandBuffers]
//     kReopen   close the connection and open it again
//     kUnplug   the device leaves the bus
//     kPlug     it comes back
//     kIdle     [ms u16] of virtual time pass
//
// Checked besides the sanitizers: every result is 0 or -1; a command that
// succeeds reports no more bytes than the output buffer holds and writes no
// output byte beyond the count it reports; a failed command writes none.
#pragma once

#include <cstdint>

#include "fuzz/tape.h"

namespace kvfuzz::winusb_commands {

enum Op : uint8_t { kEnd, kCommand, kReopen, kUnplug, kPlug, kIdle, kOpCount };
// Largest output buffer: above 64 KiB, so lengths that do not fit a control
// transfer's 16-bit length are tried too.
constexpr uint32_t kMaxOut = 0x11000;
constexpr int kMaxOps = 64;

void Run(Tape& tape);

}  // namespace kvfuzz::winusb_commands
