// What is Qt's in the status area, the minimum size and closing: the strip
// below the form draws what the core reports (text, tool tip, the
// transfer's bar), the window cannot be shrunk until its parts overlap or
// are cut. (Closing: window_input_test.cpp.)
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <gmock/gmock.h>

#include "app/core/status_model.h"
#include "app_fixture.h"
#include "platform/message_queue.h"
#include "platform/strings.h"
#include "update/update_progress.h"

using ::testing::HasSubstr;
using ::testing::SizeIs;

namespace {

using namespace text;

class StatusAreaTest : public AppTest {
 protected:
  void StartShown(const std::string& keys = "{}") {
    Plug("a", keys);
    Start();
    form_->show();
    QCoreApplication::processEvents();
  }
  std::string StatusText() const { return form_->Label_Status->text().toStdString(); }
  std::string StatusTip() const { return form_->Panel_Status->toolTip().toStdString(); }
};

TEST_F(StatusAreaTest, StripBelowTheFormFollowsTheWindowsWidth) {
  StartShown();
  const QRect strip = form_->Panel_Status->geometry();
  EXPECT_GE(strip.top(), form_->Button_UpdateFW->geometry().bottom() + 1);
  EXPECT_LE(strip.bottom(), form_->height() - 1);
  EXPECT_EQ(strip.left(), form_->Memo1->geometry().left());
  EXPECT_EQ(strip.right(), form_->Memo1->geometry().right());
  EXPECT_EQ(StatusText(),
            "Bereit: Firmware 2.1.400 → 2.2.512. Zum Starten „Neue Firmware laden“ klicken.");

  form_->resize(900, form_->height() + 50);
  EXPECT_EQ(form_->Panel_Status->geometry().right(), form_->Memo1->geometry().right());
  EXPECT_GE(form_->Panel_Status->geometry().top(), form_->Button_UpdateFW->geometry().bottom() + 1);
  EXPECT_EQ(form_->Panel_Status->geometry().bottom(), strip.bottom() + 50);
}

TEST_F(StatusAreaTest, BarOnlyWhileTheBodyGoesOutThenTheCountdown) {
  StartShown();
  EXPECT_TRUE(form_->ProgressBar_Transfer->isHidden());

  UpdateProgress body;
  body.step = UpdateStep::kSendingBody;
  body.done_bytes = 32456;
  body.total_bytes = 64912;
  ReportProgress(body);
  EXPECT_FALSE(form_->ProgressBar_Transfer->isHidden());
  EXPECT_EQ(form_->ProgressBar_Transfer->value(), 50);
  EXPECT_EQ(StatusText(), "Firmware wird übertragen … 50 %");
  EXPECT_THAT(StatusTip(), HasSubstr("nicht trennen"));

  UpdateProgress wait;
  wait.step = UpdateStep::kWaitingReturn;
  wait.remaining_ms = 11500;
  ReportProgress(wait);
  EXPECT_TRUE(form_->ProgressBar_Transfer->isHidden());
  EXPECT_EQ(StatusText(), "Warten auf das neu gestartete Gerät … noch 12 s");
}

TEST_F(StatusAreaTest, FailureReasonInTheStripDiagnosticsInItsToolTip) {
  StartShown(R"({"check_values": [5, 6]})");
  const QColor normal = form_->Label_Status->palette().color(QPalette::WindowText);
  form_->Button_UpdateFW->click();
  EXPECT_EQ(StatusText(),
            "Update fehlgeschlagen: Das Gerät hat nicht wie erwartet geantwortet. Gerät trennen "
            "und neu anschließen.");
  EXPECT_THAT(StatusTip(), HasSubstr("Fehlercode -106"));
  EXPECT_NE(form_->Label_Status->palette().color(QPalette::WindowText), normal);
}

// The longest lines the status gives (the permission hint, a busy device,
// the longest reasons) are whole at the narrowest window.
TEST_F(StatusAreaTest, LongestReasonsFitTheStripAtTheMinimumWidth) {
  StartShown();
  form_->resize(1, 1);
  QCoreApplication::processEvents();
  StatusModel model;
  const auto failure = [](int result, uint32_t error_code) {
    RecordedFailure recorded;
    recorded.result = result;
    recorded.error_code = error_code;
    return recorded;
  };
  const UnicodeString longest[] = {
      model.TypeUnknown(failure(-120, 5)).text,    // access denied
      model.UpdateFailed(failure(-106, 5)).text,   // access denied
      model.OpenFailed(failure(-120, 170)).text,   // in use
      model.UpdateFailed(failure(-131, 0)).text,   // not ready
      model.SearchFailed(failure(-200, 0)).text,   // no listing
      model.Ready(u"255.255.4294967295", u"2.2.512").text,
  };
  QLabel* label = form_->Label_Status;
  for (const UnicodeString& text : longest) {
    label->setText(QString::fromStdU16String(text));
    EXPECT_LE(label->heightForWidth(label->width()), label->height())
        << platform::Narrow(text) << " in " << label->width() << " x " << label->height();
  }
}

// ---- the minimum size ------------------------------------------------------------

TEST_F(StatusAreaTest, AtTheMinimumSizeNothingOverlapsAndNothingIsCut) {
  StartShown();
  const QSize minimum = form_->minimumSize();
  EXPECT_EQ(minimum, form_->MinimumClientSize());
  // The design size is allowed.
  EXPECT_LE(minimum.width(), 664);
  EXPECT_EQ(minimum.height(), 373 + TForm1::kStatusAreaHeight);

  form_->resize(1, 1);
  QCoreApplication::processEvents();
  ASSERT_EQ(form_->size(), minimum);

  const QWidget* const parts[] = {form_->Label_Header, form_->Memo2, form_->Memo1,
                                  form_->Button_UpdateFW, form_->Panel_Status};
  for (const QWidget* part : parts) {
    EXPECT_TRUE(form_->rect().contains(part->geometry())) << part->objectName().toStdString();
    for (const QWidget* other : parts) {
      if (other == part) continue;
      EXPECT_FALSE(part->geometry().intersects(other->geometry()))
          << part->objectName().toStdString() << " overlaps " << other->objectName().toStdString();
    }
  }
  // The header on one line, the release note without scrolling, the log at
  // its height.
  const QLabel* header = form_->Label_Header;
  EXPECT_LE(QFontMetrics(header->font()).horizontalAdvance(header->text()),
            header->contentsRect().width());
  EXPECT_EQ(form_->Memo2->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(form_->Memo1->height(), 199);
  EXPECT_EQ(form_->Button_UpdateFW->width(), 253);
}

// Where the header is not the widest part (a narrower face), the release
// note decides the width, and still fits its box without scrolling.
TEST_F(StatusAreaTest, ReleaseNoteFitsAtTheWidthItNeeds) {
  StartShown();
  const int with_header = form_->MinimumClientSize().width();
  form_->Label_Header->setText("R7");
  const QSize minimum = form_->MinimumClientSize();
  ASSERT_LT(minimum.width(), with_header);
  form_->setMinimumSize(minimum);
  form_->resize(1, 1);
  QCoreApplication::processEvents();
  ASSERT_EQ(form_->size(), minimum);
  EXPECT_EQ(form_->Memo2->verticalScrollBar()->maximum(), 0);
}

}  // namespace
