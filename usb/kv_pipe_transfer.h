// What both pipe streams share: the pipe-control commands and the chunked
// bulk transfer (commands of at most `transfer_size` bytes, given up when no
// full chunk went through for `timeout_ms` milliseconds of the platform tick
// count). Internal to usb/.
#pragma once

#include <cstdint>
#include <functional>

class KVUSB;

namespace kvpipe {

// Sends one command whose only input is the pipe number and which carries no
// failure text (abort, reset, stop); clears `*streaming` when it succeeds.
// Returns the command's code.
int PipeControl(KVUSB& owner, uint32_t code, const int32_t& pipe, bool* streaming);

// One bulk command on `length` bytes at `offset`; stores the bytes moved.
using ChunkCommand = std::function<int(uint32_t offset, uint32_t length, uint32_t* moved)>;

// Checks that `owner`'s driver is open (-200) and that `transfer_size` is
// positive (-100; the loop could never move a byte otherwise), then runs
// chunks until `length` bytes moved, a command fails (its code), or the
// inactivity deadline passes (-133). At least one command is sent. After the
// checks, `*total` (when given) receives the bytes moved in every case.
int ChunkedTransfer(const KVUSB& owner, int32_t transfer_size, uint32_t length,
                    uint32_t timeout_ms, const ChunkCommand& command, uint32_t* total);

}  // namespace kvpipe
