// The window as the form description lays it out: controls, geometry,
// anchoring on resize, fonts, colours, captions and tab order.
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gmock/gmock.h>

#include <algorithm>
#include <iterator>

#include "app/qt/form_anchors.h"
#include "app_fixture.h"

namespace {

class FormLayoutTest : public AppTest {};

// The form's client area is 664 x 373; the window grows by the status area
// below it.
constexpr int kStatus = TForm1::kStatusAreaHeight;

// These places are the starting point for the resize test below. The status area adds to the
// window's height but does not shift any control.
TEST_F(FormLayoutTest, ControlsAtTheirDesignPlaces) {
  Start();
  EXPECT_EQ(form_->size(), QSize(664, 373 + kStatus));
  EXPECT_EQ(form_->Label_Header->geometry(), QRect(8, 8, 648, 21));
  EXPECT_EQ(form_->Memo2->geometry(), QRect(12, 35, 640, 99));
  EXPECT_EQ(form_->Memo1->geometry(), QRect(8, 140, 648, 199));
  EXPECT_EQ(form_->Button_CheckDevice->geometry(), QRect(8, 345, 105, 25));
  EXPECT_EQ(form_->Button_UpdateFW->geometry(), QRect(403, 345, 253, 25));
}

TEST_F(FormLayoutTest, ResizingWidensTextAndKeepsTheLogAtTheBottom) {
  Start();
  // Qt holds back the resize event of a hidden widget until it is shown, so the window is shown
  // before its size changes.
  form_->show();
  // The client grows by 200 x 100. The header and both text boxes widen by 200, the log and the
  // buttons move down by 100, and the update button also moves right, from 403 to 603.
  form_->resize(864, 473 + kStatus);
  EXPECT_EQ(form_->Label_Header->geometry(), QRect(8, 8, 848, 21));
  EXPECT_EQ(form_->Memo2->geometry(), QRect(12, 35, 840, 99));
  EXPECT_EQ(form_->Memo1->geometry(), QRect(8, 240, 848, 199));
  EXPECT_EQ(form_->Button_CheckDevice->geometry(), QRect(8, 445, 105, 25));
  EXPECT_EQ(form_->Button_UpdateFW->geometry(), QRect(603, 445, 253, 25));
}

TEST_F(FormLayoutTest, CaptionsAndStates) {
  Start();
  EXPECT_EQ(form_->windowTitle().toStdString(), "KVR7 Firmware Update");
  EXPECT_EQ(form_->Label_Header->text().toStdString(),
            "Kalvoro R7/R7M:    Firmware Update auf Version 2.2.512 vom 05.09.2024");
  EXPECT_TRUE(form_->Label_Header->wordWrap());
  // The alignment is a set of flags, so the mask tests the horizontal part and ignores the
  // vertical one.
  EXPECT_TRUE(form_->Label_Header->alignment() & Qt::AlignHCenter);
  // The ampersand marks the keyboard mnemonic; text() returns it although the button does not
  // display it.
  EXPECT_EQ(form_->Button_UpdateFW->text().toStdString(), "&Neue Firmware laden");
  EXPECT_EQ(form_->Button_CheckDevice->text().toStdString(), "Gerät untersuchen");
  // isHidden reports the control's own state. isVisible would also be false for a control whose
  // window is not shown.
  EXPECT_TRUE(form_->Button_CheckDevice->isHidden());
  EXPECT_FALSE(form_->Memo1->isReadOnly());
  EXPECT_FALSE(form_->Memo2->isReadOnly());
  EXPECT_EQ(form_->Memo2->frameShape(), QFrame::NoFrame);
}

TEST_F(FormLayoutTest, FontsAndColours) {
  Start();
  // pixelSize returns -1 for a font sized in points, so these checks also require sizes set in
  // pixels.
  EXPECT_EQ(form_->font().pixelSize(), 11);
  EXPECT_FALSE(form_->font().bold());
  EXPECT_EQ(form_->Label_Header->font().pixelSize(), 15);
  EXPECT_TRUE(form_->Label_Header->font().bold());
  EXPECT_EQ(form_->Button_UpdateFW->font().pixelSize(), 13);
  EXPECT_TRUE(form_->Button_UpdateFW->font().bold());
  EXPECT_EQ(form_->Memo1->font().pixelSize(), 11);
  // Tahoma is asked for first; a machine without it gets a sans-serif face.
  EXPECT_EQ(form_->font().family().toStdString(), "Tahoma");
  EXPECT_FALSE(QFontInfo(form_->font()).family().isEmpty());

  // Colours are compared with roles of the application's palette, not fixed values, so the test
  // holds under different desktop themes.
  const QPalette system = QApplication::palette();
  EXPECT_EQ(form_->palette().color(QPalette::Window), system.color(QPalette::Button));
  EXPECT_EQ(form_->Memo1->palette().color(QPalette::Base), system.color(QPalette::Button));
  EXPECT_EQ(form_->Memo2->palette().color(QPalette::Base), system.color(QPalette::Button));
  EXPECT_EQ(form_->Label_Header->palette().color(QPalette::Window),
            system.color(QPalette::HighlightedText));
  // Without this flag the label would not paint the background colour checked above.
  EXPECT_TRUE(form_->Label_Header->autoFillBackground());
}

TEST_F(FormLayoutTest, TabOrderLogCheckUpdateReleaseNote) {
  Start();
  // The focus chain also holds the text boxes' own children (viewport,
  // scroll bars); the four controls come in this order.
  const QWidget* const controls[] = {form_->Memo1, form_->Button_CheckDevice,
                                     form_->Button_UpdateFW, form_->Memo2};
  std::vector<const QWidget*> order;
  const QWidget* widget = form_->Memo1;
  // The focus chain is a ring. The body runs before the test because the walk starts on the log,
  // which is also where it would end.
  do {
    if (std::find(std::begin(controls), std::end(controls), widget) != std::end(controls)) {
      order.push_back(widget);
    }
    widget = widget->nextInFocusChain();
  } while (widget != form_->Memo1 && order.size() < 4);
  EXPECT_THAT(order, ::testing::ElementsAreArray(controls));
}

struct PlaceCase {
  unsigned anchors;
  QRect expected;  // for the client growing from 100x100 to 200x150
};

// The closing check shrinks the client from 100 to 50: anchored left and right, the width would be
// 30 - 50 = -20 and is held at 0.
TEST(FormAnchorsTest, EachAnchorCombination) {
  // The client grows by 100 x 50. Opposite anchors stretch the control: width 30 + 100 = 130,
  // height 40 + 50 = 90. Right or bottom alone moves it: x 10 + 100 = 110, y 20 + 50 = 70. With no
  // anchor it moves by half the growth, to 10 + 50 = 60 and 20 + 25 = 45.
  const QRect design(10, 20, 30, 40);  // right margin 60, bottom margin 40
  const PlaceCase cases[] = {
      {FormAnchors::kLeft | FormAnchors::kTop, QRect(10, 20, 30, 40)},
      {FormAnchors::kLeft | FormAnchors::kTop | FormAnchors::kRight, QRect(10, 20, 130, 40)},
      {FormAnchors::kLeft | FormAnchors::kRight | FormAnchors::kBottom, QRect(10, 70, 130, 40)},
      {FormAnchors::kRight | FormAnchors::kBottom, QRect(110, 70, 30, 40)},
      {FormAnchors::kLeft | FormAnchors::kTop | FormAnchors::kRight | FormAnchors::kBottom,
       QRect(10, 20, 130, 90)},
      {0, QRect(60, 45, 30, 40)},
  };
  for (const PlaceCase& c : cases) {
    EXPECT_EQ(FormAnchors::Place(design, c.anchors, QSize(100, 100), QSize(200, 150)),
              c.expected)
        << "anchors " << c.anchors;
  }
  // Shrinking below the margins never gives a negative size.
  EXPECT_EQ(FormAnchors::Place(design, FormAnchors::kLeft | FormAnchors::kRight,
                               QSize(100, 100), QSize(50, 100))
                .width(),
            0);
}

}  // namespace
