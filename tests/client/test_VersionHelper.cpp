// The version data made at build time, read back from a program file.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <fstream>

#include "ClientCodes.h"
#include "TestSupport.h"
#include "VersionHelper.h"

namespace {

uint32_t LoadFails(const std::string& path)
{
    CVersionHelper helper;
    try {
        helper.Load(QString::fromStdString(path));
    } catch (const HResultError& e) {
        return e.code;
    }
    return 0;
}

}  // namespace

TEST(VersionHelper, ReadsTheProgramsOwnData)
{
    CVersionHelper helper;
    helper.Load(QStringLiteral("/proc/self/exe"));
    EXPECT_EQ(helper.Translation(), 0x041104B0u);
    EXPECT_EQ(helper.GetString(QStringLiteral("InternalName")), QStringLiteral("tovra-duvuva"));
    EXPECT_EQ(helper.GetString(QStringLiteral("ProductName")), QStringLiteral("tovra-access"));
    EXPECT_FALSE(helper.GetString(QStringLiteral("ProductVersion")).isEmpty());
    try {
        helper.GetString(QStringLiteral("NoSuchValue"));
        ADD_FAILURE() << "a missing value must throw";
    } catch (const HResultError& e) {
        EXPECT_TRUE(CodeFailed(e.code));
    }
}

TEST(VersionHelper, FilesWithoutUsableDataThrow)
{
    testsupport::TempDir dir("client-version");
    std::string text = dir.Write("text", "not a program");
    std::string empty = dir.Write("empty", "");
    // A program whose section is there but whose translation entry is not 4 bytes long.
    std::string program = testsupport::ReadBytes("/proc/self/exe");
    std::string magic = "IVVT";  // spelled backwards so this test's own text is not found instead
    std::reverse(magic.begin(), magic.end());
    size_t at = program.find(magic + std::string("\x04\x00\x00\x00", 4));
    ASSERT_NE(at, std::string::npos);
    program[at + 4] = 2;
    std::string badTranslation = dir.Write("bad-translation", program);

    for (const std::string& path : {text, empty, badTranslation, std::string("/bin/true"), dir.path().string()})
        EXPECT_TRUE(CodeFailed(LoadFails(path))) << path;
    EXPECT_EQ(LoadFails(dir.File("missing")), HResultFromErrno(ENOENT));
}
