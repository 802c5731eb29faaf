// The history file kvr7-update keeps (one JSON record per line) as the
// history command reads it back: any bytes as the file, shown as text and
// as --json. A line that is no record is skipped and counted; every line of
// the --json output is one JSON object, and the text output one line per
// record and log entry, without control characters other than tabs.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/cli/command_line.h"
#include "app/cli/command_runner.h"
#include "fuzz/check.h"

namespace {

std::string g_path;

void CheckJsonLines(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto record = nlohmann::ordered_json::parse(line, nullptr, false);
    KVFUZZ_CHECK(record.is_object(), "a --json line that is not one JSON object");
  }
}

void CheckTextLines(const std::string& out) {
  for (const char c : out) {
    const auto byte = static_cast<unsigned char>(c);
    KVFUZZ_CHECK(byte >= 0x20 || c == '\n' || c == '\t', "a control character in the history text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  char path[] = "/tmp/kvr7-history-fuzz-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("history_file: mkstemp");
    std::exit(1);
  }
  close(fd);
  g_path = path;
  std::atexit([] { std::remove(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  {
    std::ofstream file(g_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const bool json : {false, true}) {
    std::ostringstream out, err;
    std::istringstream in;
    CommandEnvironment environment;
    environment.out = &out;
    environment.err = &err;
    environment.in = &in;
    environment.history_file = g_path;
    CommandRequest request;
    request.command = CommandRequest::Command::kHistory;
    request.json = json;
    const int status = RunCommand(request, environment);
    KVFUZZ_CHECK(status == exit_status::kSuccess, "the history command failed on a readable file");
    if (json) {
      CheckJsonLines(out.str());
    } else {
      CheckTextLines(out.str());
    }
  }
  return 0;
}
