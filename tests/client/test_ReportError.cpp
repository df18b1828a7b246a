// Which text, caption, icon and buttons each code shows, how inserts are formatted, and how a failed
// connection is told to the user.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <cstring>

#include "ClientTestSupport.h"
#include "ReportError.h"
#include "StringTable.h"
#include "QelError_linux.h"

using clienttest::RecordingPresenter;

namespace {

// Expected texts come from the same string table that DescribeCode reads, so the tests compare ids
// rather than copies of the strings.
QString Text(int id) { return LoadString(id); }

// One expected row: the code given to DescribeCode, the ids of its text and caption, and the icon
// and buttons of its box.
struct CodeCase {
    uint32_t code;
    int textId;  // the text shown, before inserts
    int captionId;
    BoxIcon icon;
    BoxButtons buttons;
};

}  // namespace

TEST(ReportError, EachCodeShowsItsTextCaptionIconAndButtons)
{
    clienttest::App();
    // Most rows pair code and text id by offset, e.g. 0xA000000B with 2011 (2000 + 0x0B) and
    // 0xA00C0015 with 4117 (4096 + 0x15); the commented rows, whose id has no usable text, show
    // 2000 instead.
    const CodeCase cases[] = {
        {0xA0000000u, 2000, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA0000002u, 2002, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA0000007u, 2007, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA0000009u, 2009, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA000000Bu, 2011, 1003, BoxIcon::Warning, BoxButtons::YesNo},
        {0xA000000Eu, 2014, 1002, BoxIcon::Information, BoxButtons::Ok},
        {0xA000000Fu, 2015, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA0000011u, 2017, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA0000005u, 2000, 1000, BoxIcon::Error, BoxButtons::Ok},  // no text of its own
        {0xA00C0000u, 2000, 1000, BoxIcon::Error, BoxButtons::Ok},  // single blank
        {0xA00C0004u, 2000, 1000, BoxIcon::Error, BoxButtons::Ok},  // no string at all
        {0xA00C0014u, 2000, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA00C0010u, 4112, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA00C0015u, 4117, 1003, BoxIcon::Warning, BoxButtons::YesNo},
        {0xA00C0016u, 4118, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA00C0020u, 4128, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA00C00E1u, 4321, 1000, BoxIcon::Error, BoxButtons::Ok},
        {0xA00C0100u, 4352, 1000, BoxIcon::Error, BoxButtons::Ok},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(QString::number(c.code, 16).toStdString());
        MessageBoxRequest r = DescribeCode(c.code);
        EXPECT_EQ(r.text, Text(c.textId));
        EXPECT_EQ(r.caption, Text(c.captionId));
        EXPECT_EQ(r.icon, c.icon);
        EXPECT_EQ(r.buttons, c.buttons);
    }
}

TEST(ReportError, TextsAreTheShippedOnes)
{
    EXPECT_EQ(Text(2002), QString::fromUtf8("コマンドラインの引数が不正です。"));
    EXPECT_EQ(Text(1000), QString::fromUtf8("エラー"));
    EXPECT_EQ(Text(4129), QString::fromUtf8("認証エラー\n\nログインIDまたは、パスワードが間違っています。\n\nあと%2!d!回連続で"
                                            "間違えると、このクライアントPCから指定のtovra-boxへの接続をロックしますので、ご注意ください。"));
    // The full-width stop in 2011 is the product's own typo-level detail and stays.
    EXPECT_TRUE(Text(2011).contains(QString::fromUtf8("存在します｡\n上書きしますか？")));
    EXPECT_EQ(Text(1036), QString::fromUtf8("接続中です。"));
    EXPECT_EQ(Text(57344), QString::fromUtf8("tovra-access"));
    // These ids hold a single blank and 4100 holds nothing; DescribeCode shows 2000 for both
    // kinds, as the rows for 0xA00C0000 and 0xA00C0004 show.
    for (int id : {4096, 4097, 4098, 4099, 4101, 4102, 4119, 4137, 4144, 4229, 4320, 4322, 4349, 4350, 4351})
        EXPECT_EQ(Text(id), QString::fromUtf8(" ")) << id;
    EXPECT_FALSE(HasString(4100));
}

TEST(ReportError, InsertsFollowMessageTableSyntax)
{
    // Each row is a text, its inserts (a default MessageInsert fills a position no marker reads)
    // and the result.
    struct Case {
        const char* text;
        std::vector<MessageInsert> inserts;
        const char* expected;
    };
    // %n takes insert n counting from 1, so in a%2!d!b with {empty, 8} %2 is 8 and !d! formats it
    // as a number: a8b; %% gives one %, while %0, a lone % and a number past the inserts stay as
    // written, !02d! pads 7 to 07 and a string under !d! becomes 0.
    const Case cases[] = {
        {"a%2!d!b", {MessageInsert(), 8}, "a8b"},
        {"%2 and %3!d!", {MessageInsert(), QStringLiteral("198.18.0.0/24"), 5}, "198.18.0.0/24 and 5"},
        {"%1!d!h %2!d!m %3", {1, 3, QStringLiteral("02:59")}, "1h 3m 02:59"},
        {"100%% sure", {}, "100% sure"},
        {"%4 stays", {1}, "%4 stays"},
        {"%2!d! missing", {MessageInsert()}, "%2!d! missing"},
        {"trailing %", {}, "trailing %"},
        {"%0 is no insert", {1}, "%0 is no insert"},
        {"%2!02d!", {MessageInsert(), 7}, "07"},
        {"%2!d!", {MessageInsert(), QStringLiteral("x")}, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatMessageText(QString::fromUtf8(c.text), c.inserts), QString::fromUtf8(c.expected));
    }
}

TEST(ReportError, InsertsReachTheTexts)
{
    // The numbers passed after the code end up in that code's text, as the 8 and the 5 the checks
    // look for.
    EXPECT_TRUE(DescribeCode(0xA000000Cu, 8).text.contains(QString::fromUtf8("8時間以上")));
    MessageBoxRequest r = DescribeCode(0xA00C0025u, 0, 5);
    EXPECT_TRUE(r.text.contains(QString::fromUtf8("5回連続して間違った")));
    // No % left means every insert marker in the text was replaced.
    EXPECT_FALSE(r.text.contains(QLatin1Char('%')));
}

TEST(ReportError, SuccessShowsNothingAndFailureShowsOnce)
{
    clienttest::App();
    RecordingPresenter presenter;
    // Codes 0 and 1 return IDOK without presenting anything, which the empty boxes list confirms
    // below.
    EXPECT_EQ(ReportError(nullptr, nullptr, 0), IDOK);
    EXPECT_EQ(ReportError(nullptr, nullptr, 0x00000001u), IDOK);
    EXPECT_TRUE(presenter.boxes.empty());

    // The presenter answers the next box with IDNO, and ReportError returns that answer as its
    // own.
    presenter.answers = {IDNO};
    EXPECT_EQ(ReportError(nullptr, nullptr, 0xA000000Bu), IDNO);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].owner, nullptr);  // no main window yet: no owner
}

TEST(ReportError, SystemCodesShowAnErrorBoxWithoutText)
{
    // This code gets the error caption and icon but an empty text, unlike client codes, which fall
    // back to 2000.
    MessageBoxRequest r = DescribeCode(0x80070002u);
    EXPECT_EQ(r.caption, Text(1000));
    EXPECT_EQ(r.icon, BoxIcon::Error);
    EXPECT_TRUE(r.text.isEmpty());
    EXPECT_TRUE(DescribeCode(0xA0050001u).text.isEmpty());  // another customer facility
}

TEST(ReportError, AHiddenMainWindowIsShownBeforeTheBox)
{
    clienttest::App();
    RecordingPresenter presenter;
    // A hidden main window named as the client's frame: the box must take it as its owner, and it
    // must be visible when the box is presented, which ownerVisible records.
    QMainWindow frame;
    frame.setObjectName(QStringLiteral("CMainFrame"));
    frame.hide();
    ReportError(nullptr, nullptr, 0xA0000009u);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].owner, &frame);
    EXPECT_TRUE(presenter.ownerVisible[0]);
}

TEST(ReportError, ConnectFailuresMapToTheirCodes)
{
    struct Case {
        int engineCode;
        const char* extra;
        uint32_t code;
        QVariant arg1;
        QVariant arg2;
    };
    // Engine code 3 maps to 0, meaning nothing to report; 2 maps to 0xA00C0020 and 16 to 18 share
    // 0xA00C0100; 33, 37, 85 and 81 map to 0xA00C0000 plus the engine code (33 = 0x21). An extra
    // of 2/5 splits into arg1 2 and arg2 5, an empty or unparsable one gives 0 and 0, and for 85
    // and 81 the extra is kept as a string.
    const Case cases[] = {
        {3, "", 0, {}, {}},
        {2, "", 0xA00C0020u, {}, {}},
        {16, "", 0xA00C0100u, {}, {}},
        {17, "", 0xA00C0100u, {}, {}},
        {18, "", 0xA00C0100u, {}, {}},
        {33, "2/5", 0xA00C0021u, 2, 5},
        {37, "0/5", 0xA00C0025u, 0, 5},
        {33, "", 0xA00C0021u, 0, 0},
        {33, "junk", 0xA00C0021u, 0, 0},
        {85, "198.18.5.0/24", 0xA00C0055u, QStringLiteral("198.18.5.0/24"), {}},
        {81, "", 0xA00C0051u, QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engineCode);
        QelError e{};
        e.code = c.engineCode;
        // strncpy stops one byte short, so the zeroed last byte of e.extra stays the terminator.
        std::strncpy(e.extra, c.extra, sizeof e.extra - 1);
        ConnectFailure f = MapConnectFailure(e);
        EXPECT_EQ(f.code, c.code);
        if (c.arg1.isValid()) {
            EXPECT_EQ(f.arg1.toString(), c.arg1.toString());
        }
        if (c.arg2.isValid()) {
            EXPECT_EQ(f.arg2.toString(), c.arg2.toString());
        }
    }
    // Inserts reach the texts: 4129 with tries left, 4181 with the network.
    QelError e{};
    e.code = 33;
    std::strcpy(e.extra, "2/5");
    ConnectFailure f = MapConnectFailure(e);
    // The 2 taken from 2/5 fills the %2!d! of text 4129, which is the text for 0xA00C0021.
    EXPECT_TRUE(DescribeCode(f.code, f.arg1, f.arg2).text.contains(QString::fromUtf8("あと2回連続")));
}
