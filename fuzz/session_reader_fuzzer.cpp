// The session reader: any text as a session recording (a file a bug report
// brings). A text is either read or refused with one line saying what is
// wrong and where; a session read is written back line for line as the same
// entries, and replaying it against calls the program did not make ends in
// a difference, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "platform/record/replay_backend.h"
#include "platform/record/session_format.h"
#include "platform/types.h"

namespace {

bool OneLine(const std::string& text) {
  for (const char c : text) {
    if (c == '\n' || c == '\r') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace platform::record;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Session session;
  std::string error;
  if (!ParseSession(text, &session, &error)) {
    KVFUZZ_CHECK(!error.empty(), "a session refused without a reason");
    KVFUZZ_CHECK(OneLine(error), "a refusal of more than one line");
    return 0;
  }
  std::string written = HeaderLine(session.header) + "\n";
  for (const Entry& entry : session.entries) written += EntryLine(entry) + "\n";
  Session again;
  KVFUZZ_CHECK(ParseSession(written, &again, &error), "a session written back is refused");
  KVFUZZ_CHECK(again.entries.size() == session.entries.size(), "entries lost on writing back");

  // Whatever the recording holds, a program's calls meet it safely.
  ReplayBackend backend(std::move(session));
  std::vector<UnicodeString> paths;
  const platform::Guid any{};
  backend.Listing().ListInterfaces(any, &paths);
  if (auto file = backend.Usb().Open(u"/sys/devices/x")) {
    if (auto interface = file->Initialize()) {
      uint8_t buffer[64];
      uint32_t moved = 0;
      const platform::UsbSetupPacket setup{0xc0, 0xdf, 1, 0, sizeof buffer};
      interface->ControlTransfer(setup, buffer, sizeof buffer, &moved);
      KVFUZZ_CHECK(moved <= sizeof buffer, "a reply longer than the buffer");
    }
  }
  backend.Advance(100000);
  backend.Finish();
  return 0;
}
