// The records that carry a connect's or a disconnect's outcome to the client:
// what a fresh record holds, what a successful start takes over from the
// last-login exchange, and the whole error copied into failure records.
#include "QelConnMgrResult.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct StartResultDeleter {
    void operator()(QelConnMgrStartConnResult* r) const { QelConnMgrStartConnResult_Free(r); }
};
using StartResultPtr = std::unique_ptr<QelConnMgrStartConnResult, StartResultDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using StopResultPtr = std::unique_ptr<QelConnMgrStopConnResult, FreeDeleter>;

struct BindDeleter {
    void operator()(AaaBindResponse* p) const { AaaBindResponse_Free(p); }
};
using BindPtr = std::unique_ptr<AaaBindResponse, BindDeleter>;

template <class T>
bool AllZero(const T& value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (size_t i = 0; i < sizeof value; ++i)
        if (bytes[i]) return false;
    return true;
}

Ipaddr Net(const char* text)
{
    Ipaddr ip{};
    EXPECT_TRUE(Ipaddr_InitWithStr(&ip, text)) << text;
    return ip;
}

BindPtr Bind()
{
    BindPtr bind(AaaBindResponse_New());
    bind->isVirtualNetwork = 1;
    bind->boxAddress = Net("198.19.5.10/255.255.255.0");
    bind->virtualBoxAddress = Net("198.18.100.1/255.255.255.0");
    return bind;
}

// A last-login reply with every string set, as the last-login client leaves it.
struct FilledInfo {
    LastLogInfo info;
    FilledInfo()
    {
        LastLogInfo_Init(&info);
        info.lastLoginHostName = strdup("pc-of-yesterday");
        info.lastLoginTime.tm_year = 2024;
        info.lastLoginTime.tm_mon = 5;
        info.lastLoginTime.tm_mday = 7;
        info.lastLoginTime.tm_hour = 8;
        info.expiryDay.tm_year = 2030;
        info.expiryDay.tm_mday = 1;
        info.maxVpnConnectionTerm = 480;
        info.vpnConnectionConfirmInterval = 60;
        info.messageType = 2;
        info.title = strdup("maintenance");
        info.text = strdup("line one\r\nline two");
        info.url = strdup("https://198.18.0.9/info");
        info.updateInfo.boxId = strdup("box-from-reply");
        info.updateInfo.companyName = strdup("company");
        info.updateInfo.siteName = strdup("site");
        info.updateInfo.previousUser = strdup("user-from-reply");
        info.updateInfo.address[0] = strdup("198.18.0.1");
        info.updateInfo.address[1] = strdup("198.18.0.2");
        info.updateInfo.port[0] = 443;
        info.updateInfo.port[1] = 8443;
        info.updateInfo.udpPort[0] = 5000;
        info.updateInfo.udpPort[1] = 5001;
        info.sessionKey = strdup("session");
    }
    ~FilledInfo() { LastLogInfo_Free(&info); }
};

QelProfileBody Body(QelSecurityArchVer version, char* boxId)
{
    QelProfileBody body{};
    body.securityArchVer = version;
    body.boxId = boxId;
    return body;
}

TEST(QelConnMgrResultTest, FreshStartResult)
{
    StartResultPtr result(_QelConnMgrStartConnResult_New());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_STREQ(result->boxAddressText, "");
    EXPECT_STREQ(result->virtualBoxAddressText, "");
    EXPECT_EQ(result->lastLoginHostName, nullptr);
    EXPECT_TRUE(AllZero(result->lastLoginTime));
    EXPECT_TRUE(AllZero(result->expiryDate));
    EXPECT_EQ(result->messageType, 0);
    EXPECT_EQ(result->title, nullptr);
    EXPECT_EQ(result->text, nullptr);
    EXPECT_EQ(result->url, nullptr);
    EXPECT_EQ(result->collisionKind, 0);
    EXPECT_TRUE(AllZero(result->error));
    const QelProfileUpdateInfo& u = result->updateInfo;
    EXPECT_EQ(u.boxId, nullptr);
    EXPECT_EQ(u.companyName, nullptr);
    EXPECT_EQ(u.siteName, nullptr);
    EXPECT_EQ(u.previousUser, nullptr);
    EXPECT_EQ(u.address[0], nullptr);
    EXPECT_EQ(u.address[1], nullptr);
    EXPECT_EQ(u.port[0], -1);
    EXPECT_EQ(u.port[1], -1);
    EXPECT_EQ(u.udpPort[0], -1);
    EXPECT_EQ(u.udpPort[1], -1);
}

// The message and the update information move; freeing both sides afterwards
// frees every string once (the sanitizer build checks it).
TEST(QelConnMgrResultTest, TrueResultMovesTheLastLoginInformation)
{
    FilledInfo filled;
    LastLogInfo& info = filled.info;
    char boxId[] = "BOX-0001";
    QelProfileBody body = Body(QEL_SECURITY_ARCH_2, boxId);
    BindPtr bind = Bind();

    StartResultPtr result(
        QelConnMgrStartConnResult_NewWithTrueResult(&body, bind.get(), &info, "alice", QEL_CONN_COLLISION_LAN));
    ASSERT_TRUE(result) << QelGetLastError()->message;
    EXPECT_TRUE(result->success);
    EXPECT_STREQ(result->boxAddressText, "198.19.5.10/255.255.255.0");
    EXPECT_STREQ(result->virtualBoxAddressText, "198.18.100.1/255.255.255.0");
    EXPECT_EQ(result->collisionKind, 1);
    EXPECT_TRUE(AllZero(result->error));

    // Copied: the host name (the information keeps its own), times and minutes.
    ASSERT_NE(result->lastLoginHostName, nullptr);
    EXPECT_STREQ(result->lastLoginHostName, "pc-of-yesterday");
    EXPECT_NE(result->lastLoginHostName, info.lastLoginHostName);
    EXPECT_EQ(result->lastLoginTime.tm_year, 2024);
    EXPECT_EQ(result->lastLoginTime.tm_mon, 5);
    EXPECT_EQ(result->lastLoginTime.tm_mday, 7);
    EXPECT_EQ(result->lastLoginTime.tm_hour, 8);
    EXPECT_EQ(result->expiryDate.tm_year, 2030);
    EXPECT_EQ(result->maxVpnConnectionTerm, 480);
    EXPECT_EQ(result->vpnConnectionConfirmInterval, 60);

    // Moved: the message and the update information; the source holds none of it.
    EXPECT_EQ(result->messageType, 2);
    EXPECT_STREQ(result->title, "maintenance");
    EXPECT_STREQ(result->text, "line one\r\nline two");
    EXPECT_STREQ(result->url, "https://198.18.0.9/info");
    EXPECT_EQ(info.messageType, 0);
    EXPECT_EQ(info.title, nullptr);
    EXPECT_EQ(info.text, nullptr);
    EXPECT_EQ(info.url, nullptr);
    const QelProfileUpdateInfo& u = result->updateInfo;
    EXPECT_STREQ(u.companyName, "company");
    EXPECT_STREQ(u.siteName, "site");
    EXPECT_STREQ(u.address[0], "198.18.0.1");
    EXPECT_STREQ(u.address[1], "198.18.0.2");
    EXPECT_EQ(u.port[0], 443);
    EXPECT_EQ(u.port[1], 8443);
    EXPECT_EQ(u.udpPort[0], 5000);
    EXPECT_EQ(u.udpPort[1], 5001);
    EXPECT_EQ(info.updateInfo.companyName, nullptr);
    EXPECT_EQ(info.updateInfo.address[0], nullptr);
    EXPECT_EQ(info.updateInfo.port[0], -1);
    // The definition's box ID and this login's user replace the reply's.
    EXPECT_STREQ(u.boxId, "BOX-0001");
    EXPECT_NE(u.boxId, boxId);
    EXPECT_STREQ(u.previousUser, "alice");
    EXPECT_EQ(info.updateInfo.boxId, nullptr);
    EXPECT_EQ(info.updateInfo.previousUser, nullptr);
    // What the result does not carry stays with the information.
    EXPECT_STREQ(info.sessionKey, "session");
    EXPECT_STREQ(info.lastLoginHostName, "pc-of-yesterday");
}

TEST(QelConnMgrResultTest, TrueResultWithoutLastLoginInformation)
{
    char boxId[] = "BOX-0002";
    QelProfileBody body = Body(QEL_SECURITY_ARCH_2, boxId);
    BindPtr bind = Bind();
    bind->isVirtualNetwork = 0;
    bind->virtualBoxAddress = Ipaddr{};  // the bind named none
    StartResultPtr result(QelConnMgrStartConnResult_NewWithTrueResult(&body, bind.get(), nullptr, "bob", 0));
    ASSERT_TRUE(result) << QelGetLastError()->message;
    EXPECT_TRUE(result->success);
    EXPECT_STREQ(result->virtualBoxAddressText, "0.0.0.0/0.0.0.0");
    EXPECT_EQ(result->lastLoginHostName, nullptr);
    EXPECT_EQ(result->title, nullptr);
    EXPECT_STREQ(result->updateInfo.boxId, "BOX-0002");
    EXPECT_STREQ(result->updateInfo.previousUser, "bob");
    EXPECT_EQ(result->updateInfo.port[0], -1);
}

TEST(QelConnMgrResultTest, Ipv6NetworksGiveTheirOwnText)
{
    char boxId[] = "BOX-0003";
    QelProfileBody body = Body(QEL_SECURITY_ARCH_2, boxId);
    BindPtr bind = Bind();
    bind->boxAddress = Net("2001:db8::1/64");
    StartResultPtr result(QelConnMgrStartConnResult_NewWithTrueResult(&body, bind.get(), nullptr, "bob", 2));
    ASSERT_TRUE(result) << QelGetLastError()->message;
    EXPECT_STREQ(result->boxAddressText, "2001:db8::1/ffff:ffff:ffff:ffff::");
    EXPECT_EQ(result->collisionKind, 2);
}

// Any other architecture fails before anything is taken from the information.
TEST(QelConnMgrResultTest, OtherArchitectureVersionIsRefused)
{
    FilledInfo filled;
    char boxId[] = "BOX-0004";
    BindPtr bind = Bind();
    for (int version : {0, 2, -1}) {
        QelProfileBody body = Body(static_cast<QelSecurityArchVer>(version), boxId);
        EXPECT_EQ(QelConnMgrStartConnResult_NewWithTrueResult(&body, bind.get(), &filled.info, "carol", 0), nullptr);
        EXPECT_EQ(QelGetLastError()->code, 255);
        EXPECT_EQ(std::string(QelGetLastError()->message), "Unkown QelSecurityArchVer :" + std::to_string(version));
        EXPECT_STREQ(filled.info.title, "maintenance");
        EXPECT_STREQ(filled.info.updateInfo.companyName, "company");
    }
}

TEST(QelConnMgrResultTest, StopResults)
{
    StopResultPtr ok(_QelConnMgrStopConnResult_New());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success);
    EXPECT_TRUE(AllZero(ok->error));

    // The failure form keeps code, location, message and extra text as they were.
    QEL_SET_ERROR_INFO(QEL_ERR_LAN_CONFLICT, 0, "192.168.1.0/255.255.255.0", "previous message");
    const QelError recorded = *QelGetLastError();
    StopResultPtr failed(_QelConnMgrStopConnResult_New(&recorded));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(std::memcmp(&failed->error, &recorded, sizeof recorded), 0);
    EXPECT_EQ(failed->error.code, 85);
    EXPECT_STREQ(failed->error.extra, "192.168.1.0/255.255.255.0");
    EXPECT_STREQ(failed->error.message, "previous message");
    EXPECT_NE(failed->error.location[0], '\0');

    // The thread's own record can be handed in directly.
    StopResultPtr direct(_QelConnMgrStopConnResult_New(QelGetLastError()));
    ASSERT_TRUE(direct);
    EXPECT_EQ(std::memcmp(&direct->error, &recorded, sizeof recorded), 0);
}

}  // namespace
