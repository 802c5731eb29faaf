// Reaches the window's device fields for states the device check never
// produces (a connected device with a board revision other than 6).
#pragma once

#include "app/updater_form.h"

class TForm1TestPeer {
 public:
  static void SetBoardRevision(TForm1& form, int32_t revision) {
    form.BoardRevision = revision;
  }
};
