// The device_change harness: device-change messages with any event code and
// any broadcast record (record type, class GUID, interface name of any
// UTF-16 text, with or without a terminating zero and bytes after it),
// delivered to KVUSB::OnDeviceChange directly or through the message queue,
// with the registry on, device objects registered under their paths (some
// marked for reconnection), and callbacks that destroy the object they are
// told about, as the window does. The interface-class texts the Linux
// backend reads from udev go through the GUID parser, and every name through
// the path and text conversions.
//
// Input:
//   [callbacks u8: % 4 none, paths, objects, arrival path + removal object;
//    bit 2 the removal object callback destroys the object, bit 3 the arrival
//    object callback does, bit 4 the removal path callback destroys the
//    object registered under the path]
//   [device count u8 (mod kMaxDevices + 1), per device: flags u8 (bit 0 name
//    as UTF-16 pairs, else UTF-8; bit 1 an update device; bit 2 marked for
//    reconnection), run: name]
//   then operations, until an operation 0 or the end:
//   [op u8] op % kOpCount:
//     kEnd      stop
//     kDirect   [message] handed to KVUSB::OnDeviceChange
//     kQueued   [message] posted to the window's queue, then dispatched
//     kMark     [device u8] marked for reconnection
//     kClass    [run: an interface-class text]
//   message: [event u8: % 4 arrival, removal, query-remove, raw u32]
//            [record u8: bit 0 present][type u8: bit 0 raw u32, else device
//            interface][class u8: % 4 legacy, WinUSB, alternative, raw run
//            of 16][name u8: bit 0 a device's name (device index = the rest,
//            then a u32 mask of letters to upper-case and a run appended
//            after a zero), else a run of UTF-16 pairs]
//
// Checked besides the sanitizers: callbacks receive lower-case paths and
// live objects only; the registry never holds a destroyed object; a message
// with a device-interface record is marked handled; GUID texts and paths
// convert consistently.
#pragma once

#include <cstdint>

#include "fuzz/tape.h"

namespace kvfuzz::device_change {

enum Op : uint8_t { kEnd, kDirect, kQueued, kMark, kClass, kOpCount };
constexpr int kMaxDevices = 4;
constexpr int kMaxOps = 48;

void Run(Tape& tape);

}  // namespace kvfuzz::device_change
