// What each recorded call asks, built the same way by the recorder and by
// the replay, so that a replayed request matches its recording exactly when
// the program passed the same parameters and data. Objects a call made
// (files, interfaces, registrations, overlapped reads) are named by the
// handle number the recording gave them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/device_listing.h"
#include "platform/generic_usb.h"
#include "platform/types.h"

namespace platform::record::ask {

nlohmann::json List(const Guid& interface_class);
// describe: the system's facts of the device behind a listed path.
nlohmann::json Describe(const UnicodeString& path);
// unreachable: the family's devices no class lists (asks nothing).
nlohmann::json Unreachable();
// An unreachable device's cause as the recording names it, and back
// (false for a name that is none).
const char* CauseName(DeviceListing::UnreachableDevice::Cause cause);
bool CauseOfName(const std::string& name, DeviceListing::UnreachableDevice::Cause* cause);
nlohmann::json Register(const Guid& interface_class);
nlohmann::json Unregister(uint64_t registration);
// legacy_open, usb_open.
nlohmann::json Open(const UnicodeString& path);
// legacy_close, usb_close, initialize, free, get_setting: the object alone.
nlohmann::json OnFile(uint64_t file);
nlohmann::json OnInterface(uint64_t interface);
// `out` is part of the ask where the call carries it to the device
// (IoctlSendsOutput).
nlohmann::json Ioctl(uint64_t file, uint32_t code, const void* in, uint32_t in_length,
                     const void* out, uint32_t out_length);

// Whether a legacy driver call hands its output buffer to the device
// instead of receiving data in it: the legacy driver's bulk write always,
// its vendor-or-class request when the request's direction (the first byte
// of the input, 1 for device to host) is not IN. The driver then only reads
// the buffer: a replay must not write it (it may be the program's constant
// image), and the data belongs to what was asked.
bool IoctlSendsOutput(uint32_t code, const void* in, uint32_t in_length);
nlohmann::json Descriptor(uint64_t interface, uint8_t type, uint8_t index, uint16_t language,
                          uint32_t length);
// The data written is part of an OUT request's ask (direction from bit 7 of
// the request type).
nlohmann::json Control(uint64_t interface, const UsbSetupPacket& setup, const uint8_t* buffer,
                       uint32_t length);
// set_setting, query_settings.
nlohmann::json Setting(uint64_t interface, uint8_t setting);
nlohmann::json QueryPipe(uint64_t interface, uint8_t setting, uint8_t pipe_index);
// `overlapped_read`: the number of an overlapped read on the interface
// (1, 2, ... in the order they were started); 0 for a synchronous read.
nlohmann::json ReadPipe(uint64_t interface, uint8_t pipe, uint32_t length,
                        uint64_t overlapped_read);
nlohmann::json WritePipe(uint64_t interface, uint8_t pipe, const uint8_t* buffer,
                         uint32_t length);
// abort_pipe, reset_pipe, flush_pipe.
nlohmann::json Pipe(uint64_t interface, uint8_t pipe);
nlohmann::json OverlappedResult(uint64_t interface, uint64_t read, bool wait);

// The 5 bytes a pipe query's reply keeps: type, id, packet size (little
// endian), interval.
void PipeToBytes(const PipeInformation& info, uint8_t bytes[5]);
PipeInformation PipeFromBytes(const uint8_t bytes[5]);

}  // namespace platform::record::ask
