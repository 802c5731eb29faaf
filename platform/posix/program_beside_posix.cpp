/*
 * Finds the running program's directory through /proc/self/exe and replaces the process with
 * another program from there.
 */
#include "platform/program_beside.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {

void ExecProgramBeside(const char* name, char** argv, std::string* error) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) {
    *error = std::string("cannot find the program's own directory: ") + std::strerror(errno);
    return;
  }
  std::string path(self, static_cast<size_t>(length));
  // Keeps the last slash: for "/opt/app/tool" it is at index 8, so nine characters, "/opt/app/",
  // remain.
  path.resize(path.rfind('/') + 1);
  path += name;
  argv[0] = path.data();
  execv(path.c_str(), argv);
  *error = "cannot start " + path + ": " + std::strerror(errno);
}

}  // namespace platform
