// The chunked bulk transfer shared by both pipe streams: commands of at most
// `transfer_size` bytes, given up when no full chunk went through for
// `timeout_ms` milliseconds of the platform tick count. Internal to usb/.
#pragma once

#include <cstdint>
#include <functional>

namespace kvpipe {

// One bulk command on `length` bytes at `offset`; stores the bytes moved.
using ChunkCommand = std::function<int(uint32_t offset, uint32_t length, uint32_t* moved)>;

// Runs chunks until `length` bytes moved, a command fails (its code), or the
// inactivity deadline passes (-133). At least one command is sent. `*total`
// receives the bytes moved in every case.
int ChunkedTransfer(uint32_t length, uint32_t transfer_size, uint32_t timeout_ms,
                    const ChunkCommand& command, uint32_t* total);

}  // namespace kvpipe
