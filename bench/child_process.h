// Starting a program as a whole process for the start-up benchmarks: its
// output thrown away or captured, extra environment variables, its rusage
// when it ends, and the shared objects the dynamic loader maps for it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kvbench {

// Starts `program` with `arguments`, the current environment and `extra`,
// standard output and error to /dev/null, or standard output to
// `output_fd` when it is not -1. Descriptors without FD_CLOEXEC stay open in
// the child. The child's id, or -1 when it could not start.
inline pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& extra, int output_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_fd != -1)
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The extra variables first: the first of two same names is the one a
  // program's getenv and the loader see.
  std::vector<char*> envp;
  for (const std::string& e : extra) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

// Runs `program` to its end; its rusage in `usage`, what it printed in
// `output` when given. False when it could not run.
inline bool Run(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& extra, rusage* usage,
                std::string* output = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  const pid_t child = StartChild(program, arguments, extra, pipe_fds[1]);
  if (output != nullptr) {
    close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t got; child != -1 && (got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
      output->append(buffer, size_t(got));
    close(pipe_fds[0]);
  }
  if (child == -1) return false;
  int status = 0;
  return wait4(child, &status, 0, usage) == child;
}

// The shared objects the loader maps for `program` (LD_TRACE_LOADED_OBJECTS,
// the vDSO left out); -1 when it could not run.
inline int Libraries(const std::string& program, const std::vector<std::string>& extra) {
  rusage usage{};
  std::string listed;
  std::vector<std::string> traced = extra;
  traced.push_back("LD_TRACE_LOADED_OBJECTS=1");
  if (!Run(program, {}, traced, &usage, &listed)) return -1;
  int count = 0;
  size_t at = 0;
  while ((at = listed.find('\n', at)) != std::string::npos) {
    ++at;
    ++count;
  }
  return listed.find("linux-vdso") != std::string::npos ? count - 1 : count;
}

}  // namespace kvbench
