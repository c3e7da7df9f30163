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
        StopDemo();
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

    // tools/demo.sh --serve on side a; it serves until its input closes.
    void StartDemo() {
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        demoOut = dir / "demo.out";
        demoPid = fork();
        ASSERT_GE(demoPid, 0);
        if (demoPid == 0) {
            setpgid(0, 0);
            dup2(input[0], 0);
            int out = open(demoOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const std::string demo = std::string(HK_SOURCE_DIR) + "/tools/demo.sh";
            const std::string root = dir / "root";
            execl("/bin/bash", "bash", kNetns.c_str(), "run", state.c_str(), "a", "/bin/bash", demo.c_str(),
                  HK_BINARY_DIR, "--root", root.c_str(), "--serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        demoInput = input[1];
    }
    // Closing its input ends the demo as Enter does; the plugin exits.
    int StopDemo() {
        if (demoPid <= 0) return -1;
        if (demoInput >= 0) close(demoInput);
        demoInput = -1;
        int status = -1;
        bool ended =
            hk::test::WaitUntil([&] { return waitpid(demoPid, &status, WNOHANG) == demoPid; }, seconds(60));
        if (!ended) {
            kill(-demoPid, SIGKILL);
            waitpid(demoPid, &status, 0);
        }
        demoPid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string DemoOutput() { return hk::test::ReadWholeFile(demoOut); }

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
    pid_t demoPid = -1;
    int demoInput = -1;
    std::string demoOut;
    std::string lastBrowse;
    std::string lastTxt;  // the TXT record of the last service seen
};

// (a) started before its avahi-daemon, (b) the daemon restarted, (c) stopped.
TEST_F(DnssdOnALink, FoundAfterTheDaemonStartsAndRestartsGoneAfterTheStop) {
    StartDemo();
    int port = 0;
    ASSERT_TRUE(hk::test::WaitUntil(
        [&] {
            const std::string out = DemoOutput();
            std::smatch m;
            if (out.find("DNS-SD:") == std::string::npos ||
                !std::regex_search(out, m, std::regex(R"(HAP port:      (\d+)\n)"))) {
                return false;
            }
            port = std::stoi(m[1]);
            return true;
        },
        seconds(120)))
        << DemoOutput();
    EXPECT_NE(DemoOutput().find("DNS-SD:        not advertised: registration failed"), std::string::npos)
        << DemoOutput();

    // (a) The daemon comes after the plugin.
    auto started = Clock::now();
    std::string out;
    ASSERT_EQ(Shell(Side("avahi-start", "a"), &out), 0) << out;
    EXPECT_TRUE(hk::test::WaitUntil([&] { return Announced(port); }, Left(started))) << lastBrowse;
    for (const char* item : {"\"sf=1\"", "\"pv=1.1\"", "\"ci=2\"", "\"c#="}) {
        EXPECT_NE(lastTxt.find(item), std::string::npos) << item << " in " << lastTxt;
    }

    // (b) The daemon restarts: gone (its goodbye), then back.
    ASSERT_EQ(Shell(Side("avahi-stop", "a"), &out), 0) << out;
    ASSERT_TRUE(hk::test::WaitUntil([&] { return BrowsedPorts().empty(); }, seconds(15))) << lastBrowse;
    started = Clock::now();
    ASSERT_EQ(Shell(Side("avahi-start", "a"), &out), 0) << out;
    EXPECT_TRUE(hk::test::WaitUntil([&] { return Announced(port); }, Left(started))) << lastBrowse;

    // (c) The plugin stops: withdrawn.
    EXPECT_EQ(StopDemo(), 0) << DemoOutput();
    EXPECT_TRUE(hk::test::WaitUntil([&] { return BrowsedPorts().empty(); }, seconds(15))) << lastBrowse;
    const std::string log = hk::test::ReadWholeFile(dir / "root/log/hkPlugin.log");
    EXPECT_NE(log.find("DNS-SD registered as "), std::string::npos) << log;
}

}  // namespace
