// The continuation confirmation: its countdown text, its time-out, and what cannot close it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ClientTestSupport.h"
#include "ConnContinuationConfirmDlg.h"
#include "DialogLayout.h"
#include "FakeClientEngine.h"
#include "StringTable.h"

using namespace clienttest;

// singleShot(0) runs the body inside DoModal's event loop. Each 1000 ms step of the fake clock is
// one tick, so 180 ticks count 3分0秒 down to 0分1秒 and the 181st ends it with 32000. Text is only
// collected while the dialog is visible, so at least 180 entries are expected.
TEST(ContinuationDialog, CountsDownOnceASecondAndEndsWith32000)
{
    App();
    FakeClock clock;
    CConnContinuationConfirmDlg dlg(2, nullptr);
    std::vector<QString> texts;
    int result = 0;
    QTimer::singleShot(0, [&] {
        EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("接続継続確認"));
        EXPECT_EQ(FindControlAs<QPushButton>(&dlg, 1)->text(), QString::fromUtf8("接続継続"));
        texts.push_back(dlg.text());
        for (int i = 0; i < 181; ++i) {
            clock.Advance(1000);
            if (dlg.isVisible()) texts.push_back(dlg.text());
        }
    });
    result = dlg.DoModal();
    EXPECT_EQ(result, 32000);
    ASSERT_GE(texts.size(), 180u);
    EXPECT_TRUE(texts.front().contains(QString::fromUtf8("残り時間：3分0秒"))) << texts.front().toStdString();
    EXPECT_TRUE(texts.front().startsWith(QString::fromUtf8("リモートアクセスの接続開始または前回の確認から2時間")));
    EXPECT_TRUE(texts[1].contains(QString::fromUtf8("残り時間：2分59秒")));
    EXPECT_TRUE(texts.back().contains(QString::fromUtf8("残り時間：0分1秒")));
}

// A single jump of 181000 ms followed by one OnTimer still ends the dialog, so the remaining time
// comes from the clock and not from a count of ticks.
TEST(ContinuationDialog, ALateTickStillEndsIt)
{
    App();
    FakeClock clock;
    CConnContinuationConfirmDlg dlg(1, nullptr);
    QTimer::singleShot(0, [&] {
        clock.tick += 181000;  // the last tick comes late
        dlg.OnTimer();
    });
    EXPECT_EQ(dlg.DoModal(), 32000);
}

// Escape, Alt+F4 and close() leave the dialog open; only the button with id 1 ends it, with IDOK.
TEST(ContinuationDialog, TheButtonContinuesAndEscOrCloseDoNothing)
{
    App();
    FakeClock clock;
    QMainWindow owner;
    owner.hide();
    CConnContinuationConfirmDlg dlg(1, &owner);
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(owner.isVisible());  // a hidden owner is shown first
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QTest::keyClick(&dlg, Qt::Key_F4, Qt::AltModifier);
        dlg.close();
        EXPECT_TRUE(dlg.isVisible());
        QTest::mouseClick(FindControlAs<QPushButton>(&dlg, 1), Qt::LeftButton);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST(ContinuationDialog, EndedFromOutside)
{
    App();
    FakeClock clock;
    CConnContinuationConfirmDlg dlg(1, nullptr);
    // A code passed to EndDialog from outside comes back from DoModal unchanged.
    QTimer::singleShot(0, [&] { dlg.EndDialog(IDCANCEL); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}
