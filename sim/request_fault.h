// One injected fault of the simulated device: it matches control requests
// by bRequest (and optionally wValue / wIndex) and changes how the device
// answers a window of the matching calls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct RequestFault {
  enum class Kind {
    kFail,      // the transfer stalls; the device does not carry the request out
    kReplyLen,  // the reply is cut to `reply_len` bytes
    kReply,     // the reply is replaced by `reply`
  };

  uint8_t request = 0;
  std::optional<uint16_t> value;  // absent = any wValue
  std::optional<uint16_t> index;  // absent = any wIndex
  uint32_t from_call = 1;         // first affected matching call, counted from 1
  uint32_t calls = 0;             // affected calls from `from_call` on; 0 = all
  Kind kind = Kind::kFail;
  uint32_t reply_len = 0;
  std::vector<uint8_t> reply;

  friend bool operator==(const RequestFault&, const RequestFault&) = default;

  bool Matches(uint8_t b_request, uint16_t w_value, uint16_t w_index) const {
    return b_request == request && (!value || *value == w_value) &&
           (!index || *index == w_index);
  }
  // `call` is the 1-based number of this matching call.
  bool Affects(uint64_t call) const {
    if (call < from_call) return false;
    return calls == 0 || call < static_cast<uint64_t>(from_call) + calls;
  }
};

}  // namespace sim
