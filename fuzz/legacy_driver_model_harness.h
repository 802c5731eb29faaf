// The legacy_driver_model harness: the simulated legacy driver's handling of
// any I/O control code with any buffers and lengths, on one simulated device
// whose bulk IN pipe delivers what the input lets it produce.
//
// Input:
//   [max packet size u16][flags u8: bit 0 no alternate setting 1, bit 1 the
//    device runs its loader]
//   then operations, until an operation 0 or the end:
//   [op u8] op % kOpCount:
//     kEnd      stop
//     kIoctl    [code, see fuzz/driver_codes.h][buffers, see CommandBuffers]
//     kProduce  [bytes u16] the device sends on its bulk IN pipe
//     kRestart  the device leaves the bus and comes back
//     kPowerOn  the device is plugged in by hand
//
// Checked besides the sanitizers (and the fuzzer's memory limit, which a
// model must respect whatever length a caller names): a call that succeeds
// reports no more bytes than the output buffer holds; a call that fails sets
// an error code.
#pragma once

#include <cstdint>

#include "fuzz/tape.h"

namespace kvfuzz::legacy_driver_model {

enum Op : uint8_t { kEnd, kIoctl, kProduce, kRestart, kPowerOn, kOpCount };
constexpr uint32_t kMaxOut = 0x40000;
constexpr int kMaxOps = 64;

void Run(Tape& tape);

}  // namespace kvfuzz::legacy_driver_model
