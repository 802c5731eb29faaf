#include <windows.h>

#include "platform/thread.h"

namespace platform {

void Thread::RaisePriority() {
  // A hint: a failure leaves the thread at normal priority.
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

}  // namespace platform
