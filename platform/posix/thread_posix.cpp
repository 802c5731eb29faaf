#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread.h"

namespace platform {

void Thread::RaisePriority() {
  // One nice step above normal, for the calling thread only (Linux applies
  // setpriority to a thread id). Unprivileged processes may not lower their
  // nice value; the hint is then ignored.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -1);
}

}  // namespace platform
