// The command-line fake controller as a subprocess: it prints its port,
// serves the sample fixture and takes commands on stdin.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/WsFakeControllerGlue.h"
#include "wscommunicator/BinaryMessages.h"
#include "wscommunicator/QbWebsocket.h"

// POSIX leaves it to the program to declare this variable. Spawn passes it on so that the child
// runs with the test's own environment.
extern char** environ;

using hk::test::WaitUntil;
using namespace std::chrono_literals;

namespace {
const std::string kTool = std::string(HK_BINARY_DIR) + "/tools/fakecontroller/fakecontroller";

// Plain handles without a destructor: each test closes both streams itself and collects the child
// with WaitExit, or a zombie process stays behind.
struct xChild {
    pid_t pid = -1;
    FILE* in = nullptr;   // its stdin
    FILE* out = nullptr;  // its stdout
};

// Starts args[0] with its stdin and stdout tied to two pipes and returns the parent's ends as
// streams. On false the child must not be used.
bool Spawn(const std::vector<std::string>& args, xChild& child) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    // The child must not keep the parent's ends. If it held the write end of its own stdin, it
    // would never see the end of input when the test closes c.in.
    posix_spawn_file_actions_addclose(&fa, toChild[1]);
    posix_spawn_file_actions_addclose(&fa, fromChild[0]);
    // posix_spawn wants a null-terminated array of non-const pointers. They point into args, which
    // outlives the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&child.pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. While it still held the write end of the output pipe,
    // reading child.out would block after the child's exit instead of reporting the end of file.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) return false;
    child.in = fdopen(toChild[1], "w");
    child.out = fdopen(fromChild[0], "r");
    return child.in && child.out;
}

// Returns one line without its newline. Both a blank line and the end of the stream give an empty
// string, so a caller that has to tell them apart checks feof. A line over 4095 characters comes
// back in pieces.
std::string ReadLine(FILE* f) {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, f)) return std::string();
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Polls for up to 500 times 10 ms, about five seconds. Gives the exit status, -1 if a signal ended
// the child, or -2 if it had to be killed, so a hanging child fails the test instead of blocking
// it.
int WaitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        // With WNOHANG, waitpid returns 0 while the child is running and its pid once it has
        // ended.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    // Collects the killed child so that no zombie is left.
    waitpid(pid, &status, 0);
    return -2;
}
}  // namespace

TEST(FakeControllerTool, HelpDocumentsTheCommandLine) {
    xChild c;
    ASSERT_TRUE(Spawn({kTool, "--help"}, c));
    // Blank lines are part of the help text, so the loop stops only when a line is empty and the
    // stream has ended. Reading to the end before WaitExit also keeps the child from blocking on a
    // full pipe.
    std::string all, line;
    while (!(line = ReadLine(c.out)).empty() || !std::feof(c.out)) all += line + "\n";
    EXPECT_EQ(WaitExit(c.pid), 0);
    for (const char* flag : {"--structure", "--values", "--port", "--user", "--token", "--version",
                             "--refuse-login", "--unavailable", "--frame-size", "quit"})
        EXPECT_NE(all.find(flag), std::string::npos) << flag;
    fclose(c.in);
    fclose(c.out);
}

// Talks to the tool with the bare websocket, without a session, so the messages can be looked at
// one by one in the order they arrive.
TEST(FakeControllerTool, ServesTablesAndEndsOnQuit) {
    hk::test::CCapturingLogger logger;
    zk::wscommunicator::CLog::Instance()->SetRemoteLogger(&logger);
    xChild c;
    // The value table has more than 30 entries of 24 bytes (16 for the uuid, 8 for the value),
    // over 720 bytes in all, so it does not fit into one frame of 500.
    ASSERT_TRUE(Spawn({kTool, "--token", "secret-token", "--frame-size", "500"}, c));
    // Blocks until the tool has printed its address, so the port is known before the client
    // connects.
    std::string first = ReadLine(c.out);
    const std::string prefix = "listening 127.0.0.1:";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    unsigned port = unsigned(std::stoul(first.substr(prefix.size())));

    auto t = std::make_unique<zk::qbwebsocket::CQbWebsocket>(port);
    t->SetStopPause(20ms);
    t->Start();
    ASSERT_TRUE(WaitUntil([&] { return t->IsReady(); }));
    std::string login = "authwithtoken/secret-token/admin", tables = "jdev/sps/enablebinstatusupdate";
    t->AddToSendQueue(login);
    t->AddToSendQueue(tables);

    // Login answer (header + text), then the value table (header + payload).
    std::vector<std::string> got;
    // Each poll empties the receive queue into got, so messages that come in separately add up
    // across polls. The indices below rely on their order.
    ASSERT_TRUE(WaitUntil([&] {
        std::string m;
        while (t->GetFromReceiveQueue(m)) got.push_back(m);
        return got.size() >= 4;
    }));
    zk::wscommunicator::WsBinHdr h{};
    ASSERT_TRUE(zk::wscommunicator::ParseHeader(got[0], h));
    EXPECT_EQ(h.identifier, 0);
    EXPECT_NE(got[1].find("\"code\":\"200\""), std::string::npos);
    ASSERT_TRUE(zk::wscommunicator::ParseHeader(got[2], h));
    EXPECT_EQ(h.identifier, 2);
    // The length announced in the header equals the size of the received payload, which shows that
    // the split table was put together again completely.
    EXPECT_EQ(h.length, got[3].size());
    size_t entries = zk::wscommunicator::DecodeValueTable(h, got[3], [](const std::string&, double) {});
    EXPECT_GT(entries, 30u);

    // Its lines name the handshake and the commands, the token masked.
    std::string line, lines;
    // Reads up to the line about the table request, which is not added to lines. An empty line or
    // the end of the output also ends the loop, and the login line must have come before that.
    while ((line = ReadLine(c.out)).find("enablebinstatusupdate") == std::string::npos && !line.empty())
        lines += line + "\n";
    EXPECT_NE(lines.find("authwithtoken/***/admin"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("secret-token"), std::string::npos) << lines;

    // The stream to the child is buffered, so without the flush the command would stay in this
    // process and the wait would time out.
    std::fputs("drop\n", c.in);
    std::fflush(c.in);
    EXPECT_TRUE(WaitUntil([&] { return t->IsClosed(); }));
    std::fputs("quit\n", c.in);
    std::fflush(c.in);
    EXPECT_EQ(WaitExit(c.pid), 0);
    // Stops the websocket and waits for it to finish before it is destroyed at the end of the
    // test.
    t->Stop(false);
    ASSERT_TRUE(WaitUntil([&] { return t->IsFinished(); }));
    // The logger is a local object while CLog is shared by the whole process, so it has to be
    // detached before it goes out of scope.
    zk::wscommunicator::CLog::Instance()->SetRemoteLogger(nullptr);
    fclose(c.in);
    fclose(c.out);
}

TEST(FakeControllerTool, EndsOnSigtermWithStatusZeroEvenAfterStdinEnds) {
    xChild c;
    ASSERT_TRUE(Spawn({kTool}, c));
    // Waiting for the first line makes sure that the tool has finished starting before its stdin
    // is closed and the signal is sent.
    ASSERT_EQ(ReadLine(c.out).rfind("listening", 0), 0u);
    fclose(c.in);  // end of stdin does not end it
    std::this_thread::sleep_for(100ms);
    // Zero means that the child is still running; its pid here would mean that it ended with its
    // stdin.
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0);
    kill(c.pid, SIGTERM);
    // Status 0 shows that the tool handled the signal and exited by itself. If SIGTERM had simply
    // killed it, WaitExit would return -1.
    EXPECT_EQ(WaitExit(c.pid), 0);
    fclose(c.out);
}
