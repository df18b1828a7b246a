// The decisions of the status machine, without widgets.
#include <gtest/gtest.h>

#include <climits>

#include "AppStatus.h"
#include "ClientTestSupport.h"
#include "StringTable.h"

// Each row gives an old status, a new status and the expected text id, set-up-wizard flag and
// startup-decision flag. The old status matters as well as the new one: 3→1 and 0x12→1 both expect
// 1042, 2→1 expects 0, and only 0x10→1 expects the wizard flag. The last row, 1→7, expects id 0
// and both flags false.
TEST(AppStatus, StatusBarTextForEachChange)
{
    struct Case {
        int oldStatus, newStatus, textId;
        bool wizard, decision;
    };
    const Case cases[] = {
        {0x10, 1, 1044, true, false}, {0, 1, 0, false, true},   {3, 1, 1042, false, false},
        {0x12, 1, 1042, false, false}, {2, 1, 0, false, false}, {0, 0x10, 1032, false, false},
        {1, 0x11, 1033, false, false}, {3, 3, 1036, false, false}, {0x11, 3, 1035, false, false},
        {3, 0x12, 1034, false, false}, {0x11, 2, 1043, false, false}, {3, 2, 1042, false, false},
        {0x12, 2, 1042, false, false}, {0x10, 2, 0, false, false}, {1, 7, 0, false, false},
    };
    for (const Case& c : cases) {
        // Inside the loop a failing EXPECT would not show which row failed, so each one is
        // labelled "old->new".
        SCOPED_TRACE(testing::Message() << c.oldStatus << "->" << c.newStatus);
        StatusBarChoice choice = ChooseStatusBarText(c.oldStatus, c.newStatus);
        EXPECT_EQ(choice.textId, c.textId);
        EXPECT_EQ(choice.postSetupWizard, c.wizard);
        EXPECT_EQ(choice.startupDecision, c.decision);
    }
}

// The inputs are the enable flag, the status, whether a destination is selected and whether both
// texts are filled. With enable set and status 1, the edits follow the selection (row 3) and
// Connect needs the texts too (row 2). Status 3 locks the list and edits but keeps Connect. With
// enable cleared, only status 0x11 keeps the second button.
TEST(AppStatus, FormEnableRules)
{
    struct Case {
        bool enable;
        int status;
        bool selection, filled;
        bool list, edits, connect, second;
    };
    const Case cases[] = {
        {true, 1, true, true, true, true, true, true},
        {true, 1, true, false, true, true, false, true},
        {true, 1, false, false, true, false, false, true},
        {true, 3, true, true, false, false, true, true},
        {false, 0x11, true, true, false, false, false, true},  // cancel a connect
        {false, 0x12, true, true, false, false, false, false},
        {false, 0x10, true, true, false, false, false, false},
        {true, 2, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FormEnableState s = FormEnableRules(c.enable, c.status, c.selection, c.filled);
        EXPECT_EQ(s.destinations, c.list);
        EXPECT_EQ(s.edits, c.edits);
        EXPECT_EQ(s.connect, c.connect);
        EXPECT_EQ(s.second, c.second);
    }
}

// Every case adds 999 ms to whole seconds, so the text must truncate rather than round: 59999 ms
// reads "59秒間". Once hours show, seconds are dropped (3661 s gives 1時間1分) and a zero minute is
// omitted. Hours never roll into days: 3 days plus 120 s gives 72時間2分.
TEST(AppStatus, ElapsedTimeTexts)
{
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {3661, "1時間1分"}, {3600, "1時間"}, {59, "59秒間"}, {61, "1分間"}, {0, "0秒間"},
        {86400 * 3 + 120, "72時間2分"},
    };
    for (const Case& c : cases) EXPECT_EQ(ElapsedTimeText(c.seconds * 1000 + 999), QString::fromUtf8(c.text)) << c.seconds;
    EXPECT_EQ(ElapsedTimeText(-5), QString::fromUtf8("0秒間"));
}

// The first argument is scaled by 60000 and the second is subtracted in milliseconds: 480 and
// 600000 give 28800000 − 600000. The result is 64-bit, so INT_MAX minutes still gives a value
// above INT_MAX.
TEST(AppStatus, PolicyPeriodsSurviveZeroAndHugeValues)
{
    EXPECT_EQ(PolicyPeriodMs(60, 0), 3600000);
    EXPECT_EQ(PolicyPeriodMs(480, 600000), 480 * 60000 - 600000);
    EXPECT_EQ(PolicyPeriodMs(0, 0), 0);        // no confirmation asked
    EXPECT_EQ(PolicyPeriodMs(-5, 0), 0);
    // 5 × 60000 − 600000 would be −300000; a positive minimum of 60000 is returned instead.
    EXPECT_EQ(PolicyPeriodMs(5, 600000), 60000);  // never a zero or negative period
    const int64_t huge = PolicyPeriodMs(INT_MAX, 600000);
    EXPECT_GT(huge, int64_t(INT_MAX));
    // Multiplying INT64_MAX/2 by 60000 cannot fit in int64_t, so a positive result shows the
    // product is guarded.
    EXPECT_GT(PolicyPeriodMs(INT64_MAX / 2, 0), 0);  // no overflow
}

// The arguments are elapsed milliseconds, policy minutes, expiry and now. 481 minutes against a
// policy of 480 gives 0xA000000C and hours 8 (480/60). Exactly 480 minutes does not exceed the
// policy and gives 0xA0000009, as does a still-valid expiry. A past expiry gives 0xA0000008.
TEST(AppStatus, WhyTheConnectionEnded)
{
    const time_t now = 1765000000;  // 2025-12-06
    struct tm past {};
    past.tm_year = 2020 - 1900;
    past.tm_mon = 0;
    past.tm_mday = 1;
    // The two dates lie decades on either side of now, so the local time zone cannot change which
    // side of now they fall on.
    const time_t expired = LocalTmToTime(past);
    struct tm future = past;
    future.tm_year = 2099 - 1900;
    const time_t valid = LocalTmToTime(future);

    EXPECT_EQ(WhyConnectionEnded(481LL * 60000, 480, valid, now).code, 0xA000000Cu);
    EXPECT_EQ(WhyConnectionEnded(481LL * 60000, 480, valid, now).hours, 8);
    EXPECT_EQ(WhyConnectionEnded(480LL * 60000, 480, valid, now).code, 0xA0000009u);
    EXPECT_EQ(WhyConnectionEnded(60000, 480, expired, now).code, 0xA0000008u);
    EXPECT_EQ(WhyConnectionEnded(60000, 480, valid, now).code, 0xA0000009u);
    // A policy of 0 minutes is no maximum; an expiry date that did not convert is no expiry.
    EXPECT_EQ(WhyConnectionEnded(3600000, 0, valid, now).code, 0xA0000009u);
    // −1 is what LocalTmToTime returns for a date it cannot convert, as the next test shows.
    EXPECT_EQ(WhyConnectionEnded(60000, 480, static_cast<time_t>(-1), now).code, 0xA0000009u);
}

TEST(AppStatus, PreviousLoginTexts)
{
    struct tm none {};
    EXPECT_EQ(LocalTmToTime(none), static_cast<time_t>(-1));  // all zero means none
    // The date that does not convert yields string 1050, whatever the host name.
    EXPECT_EQ(PreviousLoginText(none, "pc1"), LoadString(1050));

    struct tm when {};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 9;
    when.tm_min = 7;
    // tm_mon is zero-based, so 2 prints as 3月. Hours and minutes print unpadded, as "9時7分".
    QString home = PreviousLoginText(when, "(home)");
    EXPECT_TRUE(home.contains(QString::fromUtf8("接続開始日時：2026年3月5日 9時7分"))) << home.toStdString();
    EXPECT_TRUE(home.contains(QString::fromUtf8("ホスト名：自宅用")));
    EXPECT_TRUE(PreviousLoginText(when, "(mobile)").contains(QString::fromUtf8("ホスト名：モバイル用")));
    // Only "(home)" and "(mobile)" are replaced by labels. Any other name is shown as it stands,
    // and a "%s" in it is not treated as a format.
    EXPECT_TRUE(PreviousLoginText(when, "desk-%s").contains(QString::fromUtf8("ホスト名：desk-%s")));
}
