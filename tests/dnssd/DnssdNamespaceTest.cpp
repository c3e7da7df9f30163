// The bridge as a phone on the same link sees it: two network namespaces
// joined by a veth pair, each with a private /run, its own system bus and
// avahi-daemon restricted to the veth interface (tests/dnssd/netns.sh). The
// plugin runs on side a through tools/demo.sh; side b browses "_hap._tcp".
// Needs root and namespaces; elsewhere it says why and is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/PluginProcess.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const std::string kNetns = std::string(HK_SOURCE_DIR) + "/tests/dnssd/netns.sh";

// What is left of 15 s from `since`.
std::chrono::milliseconds Left(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(seconds(15) - (Clock::now() - since));
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

int Shell(const std::string& command, std::string* out = nullptr) {
    std::string ignored;
    return hk::test::RunShell(command + " 2>&1", out ? *out : ignored);
}

class DnssdOnALink : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (Shell("bash " + Quote(kNetns) + " check", &why) != 0) {
            GTEST_SKIP() << "the DNS-SD test needs root and network namespaces: " << why;
        }
        // Daemons that leave their parents come back to this process, which
        // reaps them at the end (the container's first process may not).
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        Shell("bash " + Quote(kNetns) + " sweep");
        state = dir / "ns";
        std::string out;
        const std::string name = "hkdnssd-" + std::to_string(getpid());
        ASSERT_EQ(Shell("bash " + Quote(kNetns) + " up " + name + " " + Quote(state), &out), 0) << out;
        up = true;
        ASSERT_EQ(Shell(Side("avahi-start", "b"), &out), 0) << out;
    }
    void TearDown() override {
        for (Demo& demo : demos) StopDemo(demo);
        if (up) {
            std::string out;
            EXPECT_EQ(Shell("bash " + Quote(kNetns) + " down " + Quote(state), &out), 0) << out;
        }
        EXPECT_TRUE(hk::test::WaitUntil([] {
            pid_t reaped;
            while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {}
            return reaped < 0 && errno == ECHILD;
        }));
    }

    // A netns.sh command on one side of this test's pair.
    std::string Side(const std::string& verb, const std::string& side) {
        return "bash " + Quote(kNetns) + " " + verb + " " + Quote(state) + " " + side;
    }

    struct Demo {
        pid_t pid = -1;
        int input = -1;
        std::string out;
        std::string root;
    };

    // tools/demo.sh --serve on side a with its own root under `name`; it
    // serves until its input closes.
    Demo& StartDemo(const std::string& name = "root") {
        demos.emplace_back();
        Demo& d = demos.back();
        d.out = dir / (name + ".out");
        d.root = dir / name;
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) return d;
        d.pid = fork();
        if (d.pid == 0) {
            setpgid(0, 0);
            dup2(input[0], 0);
            int out = open(d.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const std::string demo = std::string(HK_SOURCE_DIR) + "/tools/demo.sh";
            execl("/bin/bash", "bash", kNetns.c_str(), "run", state.c_str(), "a", "/bin/bash", demo.c_str(),
                  HK_BINARY_DIR, "--root", d.root.c_str(), "--serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        d.input = input[1];
        return d;
    }
    // Closing its input ends the demo as Enter does; the plugin exits.
    int StopDemo(Demo& d) {
        if (d.pid <= 0) return -1;
        if (d.input >= 0) close(d.input);
        d.input = -1;
        int status = -1;
        bool ended =
            hk::test::WaitUntil([&] { return waitpid(d.pid, &status, WNOHANG) == d.pid; }, seconds(60));
        if (!ended) {
            kill(-d.pid, SIGKILL);
            waitpid(d.pid, &status, 0);
        }
        d.pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Output(const Demo& d) { return hk::test::ReadWholeFile(d.out); }
    // Waits for the demo's DNS-SD line; its HAP port, 0 when none came.
    int AwaitDemo(const Demo& d, std::chrono::seconds limit = seconds(120)) {
        int port = 0;
        hk::test::WaitUntil(
            [&] {
                const std::string out = Output(d);
                std::smatch m;
                if (out.find("DNS-SD:") == std::string::npos ||
                    !std::regex_search(out, m, std::regex(R"(HAP port:      (\d+)\n)"))) {
                    return false;
                }
                port = std::stoi(m[1]);
                return true;
            },
            limit);
        return port;
    }

    // The status line that side b gets for a request to the address and port
    // (a link-local address through side b's end of the link), or why not.
    std::string StatusOverTheLink(const std::string& address, int port) {
        std::string target = address;
        if (address.rfind("fe80:", 0) == 0) {
            std::string veth = hk::test::ReadWholeFile(state + "/veth");
            veth.erase(veth.find_last_not_of("\n") + 1);
            target += "%" + veth + "b";
        }
        std::string out;
        Shell(Side("run", "b") + " timeout -k 2 10 bash -c " +
                  Quote("exec 3<>/dev/tcp/" + target + "/" + std::to_string(port) +
                        " && printf \"GET /accessories HTTP/1.1\\r\\n\\r\\n\" >&3 && head -c 12 <&3"),
              &out);
        return out;
    }

    // The ports of the resolved "_hap._tcp" services that side b sees.
    std::vector<int> BrowsedPorts() {
        std::string out;
        // A browse that a daemon restart leaves waiting must not hold the test.
        Shell(Side("run", "b") + " timeout -k 2 10 avahi-browse -rpt _hap._tcp", &out);
        lastBrowse = out;
        std::vector<int> ports;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("=;", 0) != 0) continue;
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string f; std::getline(parts, f, ';');) fields.push_back(f);
            if (fields.size() > 9 && fields[4] == "_hap._tcp") {
                ports.push_back(std::stoi(fields[8]));
                lastTxt = fields[9];
                (fields[2] == "IPv6" ? lastIPv6 : lastIPv4) = fields[7];
            }
        }
        return ports;
    }
    bool Announced(int port) {
        for (int p : BrowsedPorts()) {
            if (p == port) return true;
        }
        return false;
    }

    hk::test::TempDir dir;
    std::string state;
    bool up = false;
    std::deque<Demo> demos;
    std::string lastBrowse;
    std::string lastTxt;   // the TXT record of the last service seen
    std::string lastIPv6;  // the addresses the last services were resolved to
    std::string lastIPv4;
};

// (a) started before its avahi-daemon, (b) the daemon restarted, (c) stopped.
TEST_F(DnssdOnALink, FoundAfterTheDaemonStartsAndRestartsGoneAfterTheStop) {
    Demo& demo = StartDemo();
    const int port = AwaitDemo(demo);
    ASSERT_NE(port, 0) << Output(demo);
    EXPECT_NE(Output(demo).find("DNS-SD:        not advertised: registration failed"), std::string::npos)
        << Output(demo);

    // (a) The daemon comes after the plugin.
    auto started = Clock::now();
    std::string out;
    ASSERT_EQ(Shell(Side("avahi-start", "a"), &out), 0) << out;
    EXPECT_TRUE(hk::test::WaitUntil([&] { return Announced(port); }, Left(started))) << lastBrowse;
    for (const char* item : {"\"sf=1\"", "\"pv=1.1\"", "\"ci=2\"", "\"c#="}) {
        EXPECT_NE(lastTxt.find(item), std::string::npos) << item << " in " << lastTxt;
    }
    // Every address the daemon announces serves, IPv6 as IPv4, on the one port.
    ASSERT_TRUE(hk::test::WaitUntil([&] {
        BrowsedPorts();
        return !lastIPv6.empty() && !lastIPv4.empty();
    })) << lastBrowse;
    EXPECT_EQ(StatusOverTheLink(lastIPv6, port).substr(0, 12), "HTTP/1.1 470")
        << lastIPv6 << " " << lastBrowse;
    EXPECT_EQ(StatusOverTheLink(lastIPv4, port).substr(0, 12), "HTTP/1.1 470") << lastIPv4;

    // (b) The daemon restarts: gone (its goodbye), then back.
    ASSERT_EQ(Shell(Side("avahi-stop", "a"), &out), 0) << out;
    ASSERT_TRUE(hk::test::WaitUntil([&] { return BrowsedPorts().empty(); }, seconds(15))) << lastBrowse;
    started = Clock::now();
    ASSERT_EQ(Shell(Side("avahi-start", "a"), &out), 0) << out;
    EXPECT_TRUE(hk::test::WaitUntil([&] { return Announced(port); }, Left(started))) << lastBrowse;

    // (c) The plugin stops: withdrawn.
    EXPECT_EQ(StopDemo(demo), 0) << Output(demo);
    EXPECT_TRUE(hk::test::WaitUntil([&] { return BrowsedPorts().empty(); }, seconds(15))) << lastBrowse;
    const std::string log = hk::test::ReadWholeFile(demo.root + "/log/hkPlugin.log");
    EXPECT_NE(log.find("DNS-SD registered as "), std::string::npos) << log;
}

// Two bridges of one name on one daemon: the second is announced as
// "<name> #2" at once, and the demo prints the name as registered.
TEST_F(DnssdOnALink, TwoBridgesOfOneNameOnOneDaemon) {
    std::string out;
    ASSERT_EQ(Shell(Side("avahi-start", "a"), &out), 0) << out;
    const std::regex advertised(R"re(\nDNS-SD:        advertised as "(.*)"\n)re");
    std::smatch m;
    Demo& first = StartDemo("first");
    const int firstPort = AwaitDemo(first);
    ASSERT_NE(firstPort, 0) << Output(first);
    const std::string firstOut = Output(first);
    ASSERT_TRUE(std::regex_search(firstOut, m, advertised)) << firstOut;
    const std::string name = m[1];
    EXPECT_EQ(name.find('#'), std::string::npos) << name;
    EXPECT_NE(name.back(), ' ') << '"' << name << '"';

    Demo& second = StartDemo("second");
    const auto started = Clock::now();
    const int secondPort = AwaitDemo(second);
    ASSERT_NE(secondPort, 0) << Output(second);
    const std::string secondOut = Output(second);
    ASSERT_TRUE(std::regex_search(secondOut, m, advertised)) << secondOut;
    EXPECT_EQ(m[1], name + " #2");
    EXPECT_TRUE(
        hk::test::WaitUntil([&] { return Announced(firstPort) && Announced(secondPort); }, Left(started)))
        << lastBrowse;
    EXPECT_EQ(StopDemo(second), 0) << Output(second);
    EXPECT_EQ(StopDemo(first), 0) << Output(first);
}

}  // namespace
