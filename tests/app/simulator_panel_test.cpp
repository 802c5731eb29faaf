// Where kvr7-sim opens its simulator panel: beside the updater's window,
// never over it while the screen has room.
#include <gmock/gmock.h>

#include <algorithm>

#include "app/qt/simulator_panel.h"

namespace {

enum class Where { kBeside, kNarrowed, kBelow, kOverlapping };

struct ArrangeCase {
  const char* name;
  QRect available;
  Where where;
};

// Frames as a window manager draws them: the updater's window with its
// status strip, the panel at its usual size, the narrowest the panel can be.
const QSize kWindow(680, 451);
const QSize kPanel(396, 420);
constexpr int kPanelMinWidth = 300;
// The window's bottom band with the update button and the status strip.
constexpr int kKeepClear = 80;

TEST(SimulatorPanelTest, PanelNeverCoversTheWindowWhileTheScreenHasRoom) {
  const ArrangeCase cases[] = {
      {"full HD", QRect(0, 0, 1920, 1050), Where::kBeside},
      {"second screen", QRect(1920, 30, 1280, 994), Where::kBeside},
      {"1024 wide", QRect(0, 0, 1024, 768), Where::kNarrowed},
      {"portrait", QRect(0, 0, 800, 1280), Where::kBelow},
      {"tiny", QRect(0, 0, 800, 600), Where::kOverlapping},
      // 1280x800 at a scale factor of 2 (QT_SCALE_FACTOR=2, 144 DPI): the
      // window itself is larger than the work area.
      {"scale 2", QRect(0, 12, 640, 388), Where::kOverlapping},
  };
  for (const ArrangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SimulatorPanel::Arrangement placed =
        SimulatorPanel::Arrange(kWindow, kPanel, kPanelMinWidth, c.available, kKeepClear);
    EXPECT_EQ(placed.window.size(), kWindow.boundedTo(c.available.size()));
    EXPECT_TRUE(c.available.contains(placed.window));
    EXPECT_TRUE(c.available.contains(placed.panel));
    EXPECT_GE(placed.panel.width(), std::min(kPanelMinWidth, c.available.width()));
    if (c.where != Where::kOverlapping) {
      EXPECT_EQ(placed.panel.height(), kPanel.height());
    }
    EXPECT_EQ(placed.window.intersects(placed.panel), c.where == Where::kOverlapping);
    // Never over the update button's row and the status strip.
    const QRect band(placed.window.left(), placed.window.bottom() + 1 - kKeepClear,
                     placed.window.width(), kKeepClear);
    EXPECT_FALSE(placed.panel.intersects(band));
    switch (c.where) {
      case Where::kBeside:
        EXPECT_EQ(placed.panel.size(), kPanel);
        EXPECT_GT(placed.panel.left(), placed.window.right());
        EXPECT_EQ(placed.panel.top(), placed.window.top());
        break;
      case Where::kNarrowed:
        EXPECT_LT(placed.panel.width(), kPanel.width());
        EXPECT_GT(placed.panel.left(), placed.window.right());
        break;
      case Where::kBelow:
        EXPECT_EQ(placed.panel.size(), kPanel);
        EXPECT_GT(placed.panel.top(), placed.window.bottom());
        break;
      case Where::kOverlapping: break;
    }
  }
}

TEST(SimulatorPanelTest, PairIsCentredOnTheScreen) {
  const SimulatorPanel::Arrangement placed =
      SimulatorPanel::Arrange(kWindow, kPanel, kPanelMinWidth, QRect(0, 0, 1920, 1050));
  EXPECT_EQ(placed.window.left() - 0, 1920 - 1 - placed.panel.right());
  EXPECT_EQ(placed.window.top(), (1050 - kWindow.height()) / 2);
}

}  // namespace
