// Drops, for the calling thread only, the capabilities that let root ignore
// file permissions, and restores them on destruction. The tests run as root;
// without these capabilities a device node's mode counts, as it does for a
// user the udev rules have not given access. libusb opens the node on the
// calling thread, so the other threads of the process are not involved.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class ThreadWithoutFileCapabilities {
 public:
  ThreadWithoutFileCapabilities() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;  // the calling thread
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                              (1u << CAP_FOWNER));
    ok_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~ThreadWithoutFileCapabilities() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }
  ThreadWithoutFileCapabilities(const ThreadWithoutFileCapabilities&) = delete;
  ThreadWithoutFileCapabilities& operator=(const ThreadWithoutFileCapabilities&) = delete;

  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};
