// The server's listening socket: both families on one port, IPv4 alone where
// the host has no IPv6, and an address given as the interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hap/api/HAPPlatform.h"
#include "hap/platform/HAPPlatformTCPStreamManagerInternal.h"
#include "tests/hap/LoopbackPeer.h"
#include "tests/hap/ServerTestBed.h"

namespace {

using hk::test::HasIPv6Loopback;

// Whether a connection to address:port is accepted.
bool Connects(const char* address, uint16_t port) {
    int fd = hk::test::ConnectTo(address, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int BoundFamily(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? a.ss_family : -1;
}

// The fault a case injects: this step of this family fails with this error.
struct Fault {
    int family;
    const char* step;
    int error;
};
Fault g_fault{};

int Inject(int family, const char* step) {
    return family == g_fault.family && g_fault.step && std::strcmp(step, g_fault.step) == 0 ? g_fault.error
                                                                                            : 0;
}

class TCPListener : public ::testing::Test {
protected:
    void TearDown() override {
        HAPPlatformTCPStreamManagerSetFaultForTests(nullptr);
        g_fault = {};
        if (fd >= 0) HAPPlatformTCPStreamManagerCloseListener(&manager, fd);
    }
    int Open(const char* interfaceName, uint16_t port = 0) {
        HAPPlatformTCPStreamManagerOptions options{interfaceName, port, 64};
        HAPPlatformTCPStreamManagerCreate(&manager, &options);
        fd = HAPPlatformTCPStreamManagerOpenListener(&manager, &failure);
        return fd;
    }
    HAPPlatformTCPStreamManager manager{};
    std::string failure;
    int fd = -1;
};

// Every address: one IPv6 socket that takes IPv4 too, whatever the system's
// default for new IPv6 sockets is.
TEST_F(TCPListener, OneSocketServesBothFamilies) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "this host has no IPv6";
    ASSERT_GE(Open(nullptr), 0) << failure;
    ASSERT_EQ(BoundFamily(fd), AF_INET6);
    int v6only = -1;
    socklen_t length = sizeof v6only;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    EXPECT_EQ(v6only, 0);
    const uint16_t port = HAPPlatformTCPStreamManagerGetListenerPort(&manager);
    EXPECT_TRUE(Connects("127.0.0.1", port));
    EXPECT_TRUE(Connects("::1", port));
}

// Where the host has no IPv6 (no such family, or no address to bind), every
// IPv4 address; any other failure is the listener's failure.
TEST_F(TCPListener, IPv4AloneWhereTheHostHasNoIPv6) {
    HAPPlatformTCPStreamManagerSetFaultForTests(Inject);
    const struct {
        Fault fault;
        int family;  // -1: no listener
    } cases[] = {
        {{AF_INET6, "socket", EAFNOSUPPORT}, AF_INET},
        {{AF_INET6, "bind", EADDRNOTAVAIL}, AF_INET},
        {{AF_INET6, "bind", EADDRINUSE}, -1},
        {{AF_INET6, "socket", EMFILE}, -1},
    };
    for (const auto& c : cases) {
        g_fault = c.fault;
        failure.clear();
        Open(nullptr);
        SCOPED_TRACE(std::string(c.fault.step) + " " + std::strerror(c.fault.error));
        if (c.family < 0) {
            EXPECT_LT(fd, 0);
            EXPECT_NE(failure.find(std::strerror(c.fault.error)), std::string::npos) << failure;
            EXPECT_EQ(HAPPlatformTCPStreamManagerGetListenerPort(&manager), 0);
            continue;
        }
        ASSERT_GE(fd, 0) << failure;
        EXPECT_EQ(BoundFamily(fd), c.family);
        EXPECT_TRUE(Connects("127.0.0.1", HAPPlatformTCPStreamManagerGetListenerPort(&manager)));
        HAPPlatformTCPStreamManagerCloseListener(&manager, fd);
        fd = -1;
    }
}

// The previous port is taken again on the socket of both families.
TEST_F(TCPListener, ThePreviousPortOnBothFamilies) {
    ASSERT_GE(Open(nullptr), 0) << failure;
    const uint16_t first = HAPPlatformTCPStreamManagerGetListenerPort(&manager);
    HAPPlatformTCPStreamManagerCloseListener(&manager, fd);
    fd = HAPPlatformTCPStreamManagerOpenListener(&manager, &failure);
    ASSERT_GE(fd, 0) << failure;
    EXPECT_EQ(HAPPlatformTCPStreamManagerGetListenerPort(&manager), first);
    EXPECT_TRUE(Connects("127.0.0.1", first));
}

// An address as the interface: that address alone, in its own family.
TEST_F(TCPListener, AnAddressOfEitherFamily) {
    ASSERT_GE(Open("127.0.0.1"), 0) << failure;
    EXPECT_EQ(BoundFamily(fd), AF_INET);
    EXPECT_TRUE(Connects("127.0.0.1", HAPPlatformTCPStreamManagerGetListenerPort(&manager)));
    HAPPlatformTCPStreamManagerCloseListener(&manager, fd);
    fd = -1;

    EXPECT_LT(Open("eth0"), 0);
    EXPECT_NE(failure.find("not an IP address: eth0"), std::string::npos) << failure;

    if (!HasIPv6Loopback()) GTEST_SKIP() << "this host has no ::1";
    ASSERT_GE(Open("::1"), 0) << failure;
    EXPECT_EQ(BoundFamily(fd), AF_INET6);
    const uint16_t port = HAPPlatformTCPStreamManagerGetListenerPort(&manager);
    EXPECT_TRUE(Connects("::1", port));
    EXPECT_FALSE(Connects("127.0.0.1", port));
}

}  // namespace
