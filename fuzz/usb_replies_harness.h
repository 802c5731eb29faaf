// The usb_replies harness: everything the USB layer and the update engine
// read from a device, driven through KVUSB and KVR7FWUpdateDevice against a
// device whose every answer comes from the tape (fuzz/tape_backend.h).
//
// One run, in this order: the product identification of a short-lived
// object; the update device's open (device descriptor, driver version,
// firmware identity, date and version texts, transfer mode by request or by
// the configuration-descriptor walk); the device check's requests (stop,
// interface 0 setting 0, version numbers with board revision, texts, board
// revision value, transfer mode, the device's frame number) and the texts as the window
// shows them; the counted vendor request; the pipe stream's queries and
// reads (legacy driver only); one update procedure (swap or loader: program
// state, status, swap replies, check record) with its reconnection waits;
// the driver's frame number; the close.
//
// Besides the device's replies, the tape holds the run's choices, read in
// this order: the driver kind (bit 0: generic driver), the counted request's
// value and length, the pipe stream's pipe and sizes, the procedure (0 none,
// 1 swap, 2 loader), and during the reconnection waits one byte per look at
// pending messages (bit 0: the device's removal is announced, bit 1: its
// arrival).
#pragma once

#include <cstdint>
#include <functional>

#include "fuzz/tape.h"
#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/types.h"

namespace kvfuzz::usb_replies {

struct Script {
  // What a recording run chooses.
  uint8_t driver_kind = 0;
  uint8_t procedure = 0;
  // Recording: the removal/arrival bits of what the peer's bus did since the
  // last look (called once per look at pending messages).
  std::function<uint8_t()> bus_changes;
};

// Runs the harness with `tape` (reading, or recording what `peer` answers)
// on `clock` (virtual: the procedures' waits pass without real waiting).
// `path` names the device for the peer; in a reading run any path will do.
// Returns the procedure's result, or kNoProcedure.
constexpr int kNoProcedure = 1;
int Run(Tape& tape, platform::Clock& clock, const UnicodeString& path,
        platform::Backend* peer = nullptr, const Script& script = {});

}  // namespace kvfuzz::usb_replies
