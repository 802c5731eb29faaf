// How the window takes what is not a click of the mouse: a termination
// signal (closed like the user's close, never in the middle of an update),
// the refusal to close (a notice that leaves the update running), and the
// keyboard (Tab leaves the text boxes, the update button has the focus,
// Enter, Space and Alt+N press it).
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gmock/gmock.h>

#include <signal.h>

#include "app/qt/event_loop_bridge.h"
#include "app/qt/real_time_simulation.h"
#include "app/qt/updater_form.h"
#include "app_fixture.h"
#include "platform/message_queue.h"

using ::testing::Contains;
using ::testing::IsEmpty;

namespace {

using namespace text;

const char* const kRefusal =
    "Das Update läuft noch. Bitte warten, bis es beendet ist, und das Gerät nicht trennen.";

// ---- termination signals -------------------------------------------------------------

struct SignalCase {
  const char* name;
  int signal;
  // Sent while the update waits for the restarted device, or while idle.
  bool during_update;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class TerminationSignalTest : public ::testing::TestWithParam<SignalCase> {};

// Real time: the device leaves 50 ms after the restart request and returns
// 400 ms later; the signal comes 150 ms after the click, in the wait.
TEST_P(TerminationSignalTest, ClosesLikeTheUserButNeverDuringTheUpdate) {
  const SignalCase& c = GetParam();
  RealTimeSimulation simulation;
  simulation.bus.Add(AppTest::Device("a", R"({"leave_ms": 50, "return_ms": 400})"));
  simulation.bus.Plug("a");
  EventLoopBridge bridge(/*dispatch_from_loop=*/true);
  bridge.WatchBackend(simulation.backend);
  TForm1 form;
  Form1 = &form;
  int closes_asked = 0;
  bridge.CloseOnTerminationSignals([&] {
    ++closes_asked;
    return CloseAndQuit(form);
  });
  form.show();

  bool update_ran_to_its_end = false;
  bool running_when_signalled = false;
  QTimer::singleShot(0, [&] {
    if (c.during_update) {
      QTimer::singleShot(150, [&] {
        running_when_signalled = form.IsUpdateRunning();
        raise(c.signal);
      });
      form.Button_UpdateFW->click();
      update_ran_to_its_end = form.LogLines().contains(QString::fromStdString(kNextDevice));
    } else {
      raise(c.signal);
    }
  });
  bool timed_out = false;
  QTimer::singleShot(10000, [&] {
    timed_out = true;
    QCoreApplication::quit();
  });
  bridge.Exec();
  Form1 = nullptr;

  EXPECT_FALSE(timed_out);
  EXPECT_FALSE(form.isVisible());
  if (c.during_update) {
    EXPECT_TRUE(running_when_signalled);
    EXPECT_TRUE(update_ran_to_its_end);
    // Refused inside the wait, asked again once the update had ended.
    EXPECT_EQ(closes_asked, 2);
    ASSERT_NE(form.CloseRefusedNotice(), nullptr);
    EXPECT_EQ(form.CloseRefusedNotice()->text().toStdString(), kRefusal);
    const sim::FirmwareModel* model = simulation.bus.Find("a");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->state().running_version.ToString(), "2.2.512");
  } else {
    EXPECT_EQ(closes_asked, 1);
    EXPECT_EQ(form.CloseRefusedNotice(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminationSignalTest,
    ::testing::Values(SignalCase{"TermDuringUpdate", SIGTERM, true},
                      SignalCase{"HangUpDuringUpdate", SIGHUP, true},
                      SignalCase{"InterruptDuringUpdate", SIGINT, true},
                      SignalCase{"QuitDuringUpdate", SIGQUIT, true},
                      SignalCase{"TermWhileIdle", SIGTERM, false},
                      SignalCase{"HangUpWhileIdle", SIGHUP, false}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// `nohup kvr7-update`: a hang-up the program was started with ignored stays
// ignored, and the bridge gives back what it found.
TEST(TerminationSignalIgnoredTest, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  sigaction(SIGHUP, &ignore, &before);
  int closes_asked = 0;
  {
    EventLoopBridge bridge(/*dispatch_from_loop=*/true);
    bridge.CloseOnTerminationSignals([&] { return ++closes_asked > 0; });
    raise(SIGHUP);
    QCoreApplication::processEvents();
  }
  struct sigaction after {};
  sigaction(SIGHUP, &before, &after);
  EXPECT_EQ(closes_asked, 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// ---- the refusal to close ------------------------------------------------------------

class WindowInputTest : public AppTest {
 protected:
  void StartShown(const std::string& keys = "{}") {
    Plug("a", keys);
    Start();
    form_->show();
    QCoreApplication::processEvents();
  }
};

// The refusal runs no loop of its own: no modal box (the fixture records
// every platform box, which in the window is a modal one and holds the
// update's waits), a notice beside the window instead, and the update goes
// on to its end while it is open.
TEST_F(WindowInputTest, CloseRefusalIsANoticeThatLeavesTheUpdateRunning) {
  StartShown();
  int refused = 0;
  bool notice_open_while_running = false;
  platform::MessageQueue::Instance().SetPumpHook([&] {
    if (!form_->IsUpdateRunning()) return;
    if (!form_->close()) ++refused;
    QMessageBox* notice = form_->CloseRefusedNotice();
    if (notice != nullptr && notice->isVisible()) notice_open_while_running = true;
  });
  form_->Button_UpdateFW->click();
  platform::MessageQueue::Instance().SetPumpHook({});

  EXPECT_GT(refused, 0);
  EXPECT_THAT(boxes_, IsEmpty());
  EXPECT_TRUE(notice_open_while_running);
  ASSERT_NE(form_->CloseRefusedNotice(), nullptr);
  EXPECT_EQ(form_->CloseRefusedNotice()->windowModality(), Qt::NonModal);
  EXPECT_EQ(form_->CloseRefusedNotice()->text().toStdString(), kRefusal);
  EXPECT_THAT(CoreLog(), Contains(kNextDevice));

  // Once the update has ended the window closes, and the notice with it.
  EXPECT_TRUE(form_->close());
  EXPECT_FALSE(form_->CloseRefusedNotice()->isVisible());
}

// ---- the keyboard ---------------------------------------------------------------------

TEST_F(WindowInputTest, TabLeavesTheTextBoxesWhichStayEditable) {
  StartShown();
  for (QPlainTextEdit* box : {form_->Memo1, form_->Memo2}) {
    SCOPED_TRACE(box->objectName().toStdString());
    const QString before = box->toPlainText();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab);
    EXPECT_EQ(box->toPlainText(), before);
    EXPECT_FALSE(box->isReadOnly());
  }
  // The log takes what the user types, as before.
  form_->Memo1->moveCursor(QTextCursor::End);
  QTest::keyClicks(form_->Memo1, "x");
  EXPECT_TRUE(form_->Memo1->toPlainText().endsWith("x"));
}

TEST_F(WindowInputTest, TheEnabledUpdateButtonHasTheFocusAndNoTextBoxEverHas) {
  StartShown();
  EXPECT_EQ(form_->focusWidget(), form_->Button_UpdateFW);
  EXPECT_TRUE(form_->Button_UpdateFW->isDefault());
  form_->Button_UpdateFW->click();
  ASSERT_THAT(CoreLog(), Contains(kNextDevice));
  // Updated, the button is disabled; the focus went to no caret.
  ASSERT_FALSE(ButtonEnabled());
  EXPECT_NE(form_->focusWidget(), form_->Memo1);
  EXPECT_NE(form_->focusWidget(), form_->Memo2);
}

TEST_F(WindowInputTest, WithoutADeviceTheFocusIsInNoTextBox) {
  Start();
  form_->show();
  QCoreApplication::processEvents();
  ASSERT_FALSE(ButtonEnabled());
  EXPECT_NE(form_->focusWidget(), form_->Memo1);
  EXPECT_NE(form_->focusWidget(), form_->Memo2);
}

struct KeyCase {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  // Sent to the button, or to the window (a mnemonic).
  bool to_window;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class UpdateKeyTest : public WindowInputTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(UpdateKeyTest, PressesTheUpdateButton) {
  const KeyCase& c = GetParam();
  StartShown();
  QApplication::setActiveWindow(form_.get());
  QWidget* target = c.to_window ? static_cast<QWidget*>(form_.get()) : form_->Button_UpdateFW;
  QTest::keyClick(target, c.key, c.modifiers);
  // Space presses on its release, Enter at once; an animated click ends
  // after a short time.
  QTest::qWait(200);
  EXPECT_THAT(CoreLog(), Contains(kNextDevice));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, UpdateKeyTest,
    ::testing::Values(KeyCase{"Return", Qt::Key_Return, Qt::NoModifier, false},
                      KeyCase{"Enter", Qt::Key_Enter, Qt::KeypadModifier, false},
                      KeyCase{"Space", Qt::Key_Space, Qt::NoModifier, false},
                      KeyCase{"AltN", Qt::Key_N, Qt::AltModifier, true}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// ---- the screen --------------------------------------------------------------------------

// A screen smaller than the window (a large scale factor on a small one):
// the window opens inside the work area, with its update button on it.
TEST_F(WindowInputTest, OpensWithinTheScreensWorkArea) {
  Plug("a");
  Start();
  const QRect available = form_->screen()->availableGeometry();
  form_->setMinimumSize(available.size() + QSize(200, 200));
  form_->resize(available.size() + QSize(200, 200));
  form_->move(available.topLeft() + QPoint(300, 300));
  form_->FitIntoScreen();
  form_->show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(available.contains(form_->geometry())) << "window at " << form_->x() << ","
                                                     << form_->y() << " " << form_->width()
                                                     << "x" << form_->height();
  const QRect button(form_->Button_UpdateFW->mapTo(form_.get(), QPoint(0, 0)) + form_->pos(),
                     form_->Button_UpdateFW->size());
  EXPECT_TRUE(available.contains(button));
}

}  // namespace
