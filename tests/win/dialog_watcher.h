// Closes the next message box of this process with a given caption, as a
// user would with its OK button, and keeps what it showed. The watching runs
// on a thread of its own, so the test's thread can sit in the modal box.
#pragma once

#include <string>
#include <thread>

namespace wintest {

class DialogWatcher {
 public:
  // Starts watching for `timeout_ms` real milliseconds.
  DialogWatcher(std::u16string caption, unsigned timeout_ms);
  ~DialogWatcher();
  DialogWatcher(const DialogWatcher&) = delete;
  DialogWatcher& operator=(const DialogWatcher&) = delete;

  // Waits for the watcher to end. True when it found and closed a box;
  // `text` is then the text the box showed.
  bool Wait(std::u16string* text);

 private:
  void Watch();

  std::u16string caption_;
  unsigned timeout_ms_;
  bool found_ = false;
  std::u16string text_;
  std::thread thread_;
};

}  // namespace wintest
