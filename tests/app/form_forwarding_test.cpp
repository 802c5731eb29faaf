// The Qt window as a front end of the core: it shows what the core reports
// (log, button, header, release note, board name) and hands the clicks, the
// user's edits of the log and the platform's messages to the core.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gmock/gmock.h>

#include "app_fixture.h"
#include "usb/kvusb.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using namespace text;

const std::vector<std::string> kSuitableCheck = {kOneDevice, kConnected, Version("2.1.400"),
                                                 kSuitable};

class FormForwardingTest : public AppTest {};

TEST_F(FormForwardingTest, TheBoxesShowTheCoresTextsAndTheButtonItsState) {
  Plug("a");
  Start();
  EXPECT_EQ(CoreLog(), kSuitableCheck);
  EXPECT_EQ(ShownLog(), kSuitableCheck);
  EXPECT_TRUE(ButtonEnabled());
  EXPECT_EQ(form_->Memo1->toolTip().toStdString(), "Rev06");
  EXPECT_EQ(form_->Label_Header->text().toStdString(),
            "Kalvoro R7/R7M:    Firmware Update auf Version 2.2.512 vom 05.09.2024");
  EXPECT_THAT(ReleaseNote(),
              ElementsAre("Diese Version enthält folgende Korrekturen und Erweiterungen:",
                          "  -  Verwenden des generischen WinUSB-Treibers.", "",
                          "Falls Sie einen älteren Kalvoro besitzen, können Sie mit "
                          "dieser Software die neuen Funktionen einspielen."));
  EXPECT_EQ(form_->Memo2->toPlainText().split('\n').size(), 4);
}

TEST_F(FormForwardingTest, TheUpdateButtonRunsTheCoresCommandAndTheBoxFollowsItsLines) {
  Plug("a");
  Start();
  form_->Button_UpdateFW->click();
  const std::vector<std::string> log = CoreLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), kNextDevice);
  // Step lines completed with their outcome are replaced in the box too.
  EXPECT_EQ(ShownLog(), log);
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_TRUE(form_->HasDevice());
  EXPECT_TRUE(form_->CanClose());
}

TEST_F(FormForwardingTest, TheHiddenCheckButtonRunsTheCoresCheck) {
  env_->backend.FailRegistrations(1, 5);  // no notification runs a check
  Start();
  EXPECT_THAT(ShownLog(), ElementsAre(kNoDevice));
  Plug("a");
  form_->Button_CheckDevice->click();
  EXPECT_EQ(ShownLog(), kSuitableCheck);
  EXPECT_TRUE(ButtonEnabled());
}

TEST_F(FormForwardingTest, WhatTheUserTypesIntoTheLogBecomesTheCoresLines) {
  Start();
  form_->Memo1->setPlainText("erste\nzweite");
  EXPECT_THAT(CoreLog(), ElementsAre("erste", "zweite"));
  form_->Memo1->clear();
  EXPECT_TRUE(CoreLog().empty());
  form_->StatusAppendToLine(0, u"Schritt\t ... \t");
  form_->StatusAppendToLine(0, u"OK");
  EXPECT_THAT(CoreLog(), ElementsAre("Schritt\t ... \tOK"));
  EXPECT_EQ(ShownLog(), CoreLog());
}

TEST_F(FormForwardingTest, NotificationsReachTheCoreThroughTheTopLevelLoop) {
  Plug("a");
  Start();
  // The core is the registered target and the callbacks' receiver.
  EXPECT_EQ(KVUSB::device_removed_object_callback.Object(), &form_->Core());
  env_->bus.Unplug("a");
  DeliverMessages();
  EXPECT_THAT(ShownLog(), ElementsAre(kNoDevice));
  EXPECT_EQ(form_->Memo1->toolTip().toStdString(), "");
  EXPECT_FALSE(ButtonEnabled());
  EXPECT_FALSE(form_->HasDevice());
}

}  // namespace
