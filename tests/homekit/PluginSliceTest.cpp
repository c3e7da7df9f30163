// Version texts, the controller client's log routing and the log rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "homekit/HomeKitADK.h"
#include "homekit/HomeKitPlugin.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "utils/Fnv1a.h"
#include "utils/Log.h"
#include "utils/ZkRoot.h"
#include "wscommunicator/WsLog.h"

namespace {

using zk::homekit::CHomeKitPlugin;
using zk::homekitadk::CHomeKitADK;

std::vector<std::string> LogLines() { return hk::test::ReadLogLines(); }

std::string Archive() { return zk::utils::GetZkRoot() + "/log/hkPluginArchive.log"; }

// True for folders as well as files.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Versions, Texts) {
    EXPECT_EQ(CHomeKitADK::GetVersionInfo(false), "5.2.8");
    const std::string full = CHomeKitADK::GetVersionInfo(true);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        full, m,
        std::regex(
            R"(^5\.2\.8 \((.+), (\d{1,5}); HAP: Version: .+, Compiler Version: .+; BuildNumber: .+\)$)")))
        << full;
    EXPECT_EQ(m[1].str(), CHomeKitADK::GetBuildTimestamp());
    // The number is the timestamp's hash modulo 100000, hence the one to five digits in the
    // pattern.
    EXPECT_EQ(std::stoul(m[2].str()), zk::utils::Fnv1a64(CHomeKitADK::GetBuildTimestamp()) % 100000);
    // "Mmm dd yyyy hh:mm:ss", where a one-digit day is padded with a blank.
    EXPECT_TRUE(std::regex_match(CHomeKitADK::GetBuildTimestamp(),
                                 std::regex(R"(^[A-Z][a-z]{2} [ 1-3]\d \d{4} \d{2}:\d{2}:\d{2}$)")))
        << CHomeKitADK::GetBuildTimestamp();

    CHomeKitPlugin plugin;
    EXPECT_EQ(plugin.GetVersionString(), "1.0.0");
    EXPECT_EQ(plugin.GetFullVersionString(false), "1.0.0");
    const std::string withBuild = plugin.GetFullVersionString(true);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(withBuild.rfind("1.0.0 (", 0), 0u) << withBuild;
    EXPECT_NE(withBuild.find(") ADK: " + full + ") CI"), std::string::npos) << withBuild;
}

// The plugin's lifetime bounds the routing: its constructor connects the client's shared log to
// the plugin log, and its destructor disconnects it.
TEST(LogRouter, ClientLinesReachThePluginLogUntilTheRouterGoes) {
    hk::test::ClearLogFile();
    auto* client = zk::wscommunicator::CLog::Instance();
    const std::string longText(600, 'x');
    {
        CHomeKitPlugin plugin;
        client->w("WS", longText);
        client->e("WS", "connection refused");
        // Read while the plugin lives, because its destructor adds a line that would make the
        // count 3.
        auto lines = LogLines();
        ASSERT_EQ(lines.size(), 2u);
        // Four-field warning: index, time, tag padded to 12, the text cut to 512 + "...".
        EXPECT_NE(lines[0].find(" WS           " + std::string(512, 'x') + "..."), std::string::npos)
            << lines[0];
        EXPECT_EQ(lines[0].find(std::string(513, 'x')), std::string::npos);
        // Error line: tag padded to 22.
        EXPECT_NE(lines[1].find(" WS                     connection refused"), std::string::npos) << lines[1];
    }
    EXPECT_EQ(client->GetRemoteLogger(), nullptr);
    // Removes the destructor's line, so an empty file proves that the two calls below wrote
    // nothing.
    hk::test::ClearLogFile();
    client->w("WS", "after the router went");
    client->e("WS", "after the router went");
    EXPECT_EQ(hk::test::ReadLogFile(), "");
}

TEST(LogRouter, DestructorLine) {
    hk::test::ClearLogFile();
    { CHomeKitPlugin plugin; }
    auto lines = LogLines();
    // Exactly one line also means that constructing the plugin logs nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" HkPlgn        - Desctructor"), std::string::npos) << lines[0];
}

// Each test starts with an empty log and no archive. `plugin` is built before SetUp and destroyed
// after the test body, so its destructor line can't disturb the checks.
class LogRotation : public ::testing::Test {
protected:
    void SetUp() override {
        hk::test::ClearLogFile();
        // Takes a file or an empty folder. A test that leaves a filled folder here has to clear it
        // itself.
        std::remove(Archive().c_str());
    }
    // A log of `size` bytes whose content shows where it came from.
    static std::string Content(size_t size, char fill) {
        // `size` must be at least 1. The marks at both ends make a copy cut at either side differ.
        std::string s(size, fill);
        s[0] = '<';
        s[size - 1] = '>';
        return s;
    }
    static void WriteLog(const std::string& content) {
        ASSERT_TRUE(hk::test::WriteWholeFile(zk::utils::GetLogFilePath(), content));
    }
    static bool FirstLineIsTheNewLogLine() {
        auto lines = LogLines();
        return !lines.empty() && lines[0].find("VERSION") != std::string::npos &&
               lines[0].find("Starting new logfile, plugin-version 1.0.0 (") != std::string::npos;
    }
    CHomeKitPlugin plugin;
};

TEST_F(LogRotation, Boundaries) {
    // 1048576 bytes is 1024 * 1024. A log of exactly that size stays, and one byte more rotates
    // it.
    const std::string atLimit = Content(1048576, 'a');
    WriteLog(atLimit);
    plugin.CheckLogFileSize();
    EXPECT_EQ(hk::test::ReadLogFile(), atLimit);
    EXPECT_FALSE(Exists(Archive()));

    // The rotation has to replace an existing archive, neither keeping it nor appending to it.
    ASSERT_TRUE(hk::test::WriteWholeFile(Archive(), "an older archive"));
    const std::string over = Content(1048577, 'b');
    WriteLog(over);
    plugin.CheckLogFileSize();
    EXPECT_EQ(hk::test::ReadWholeFile(Archive()), over);
    EXPECT_TRUE(FirstLineIsTheNewLogLine());
    EXPECT_EQ(LogLines().size(), 1u);

    // A missing log is left alone.
    std::remove(zk::utils::GetLogFilePath().c_str());
    // With no log there is nothing to rotate: no new log is started and the archive keeps its
    // content.
    plugin.CheckLogFileSize();
    EXPECT_FALSE(Exists(zk::utils::GetLogFilePath()));
    EXPECT_EQ(hk::test::ReadWholeFile(Archive()), over);
}

TEST_F(LogRotation, ArchiveThatCannotBeReplaced) {
    // A folder of files in the archive's place is removed by the replacing rename.
    ASSERT_EQ(mkdir(Archive().c_str(), 0755), 0);
    ASSERT_TRUE(hk::test::WriteWholeFile(Archive() + "/f", "x"));
    WriteLog(Content(1048577, 'c'));
    plugin.CheckLogFileSize();
    // Reading the whole size back also shows that a file now stands where the folder was.
    EXPECT_EQ(hk::test::ReadWholeFile(Archive()).size(), 1048577u);
    EXPECT_TRUE(FirstLineIsTheNewLogLine());

    // A folder holding a folder stays, the rename fails: the log is deleted instead.
    std::remove(Archive().c_str());
    ASSERT_EQ(mkdir(Archive().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((Archive() + "/sub").c_str(), 0755), 0);
    WriteLog(Content(1048577, 'd'));
    plugin.CheckLogFileSize();
    EXPECT_TRUE(FirstLineIsTheNewLogLine());
    // Far below the old size, so the large log is really gone and the new line wasn't just put in
    // front of it.
    EXPECT_LT(hk::test::ReadLogFile().size(), 4096u);
    EXPECT_TRUE(Exists(Archive() + "/sub"));
    // The inner folder goes first, since rmdir takes only empty ones. Left in place, they would
    // survive the next SetUp.
    rmdir((Archive() + "/sub").c_str());
    rmdir(Archive().c_str());
}

// Of eight checks started together only one may rotate. A second rotation would move the fresh,
// short log over the archive and lose the full one.
TEST_F(LogRotation, ConcurrentChecksKeepTheArchive) {
    for (int round = 0; round < 20; ++round) {
        // Rounds 0 to 19 fill with 'A' to 'T', so the archive of an earlier round can't pass for
        // this one.
        const std::string over = Content(1048577, static_cast<char>('A' + round));
        WriteLog(over);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // The threads spin until `go` is set, so that their checks overlap instead of running
            // one by one as they start.
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                plugin.CheckLogFileSize();
            });
        }
        go.store(true);
        for (auto& t : threads) t.join();
        // Asserted after the joins: returning early with threads still joinable would end the
        // process.
        ASSERT_EQ(hk::test::ReadWholeFile(Archive()), over) << "round " << round;
        ASSERT_TRUE(FirstLineIsTheNewLogLine()) << "round " << round;
    }
}

// The counter may start above zero because other tests log too. From 5, say, the loop writes 1996
// lines to reach 2001.
TEST_F(LogRotation, RunsAfterEvery2001stLine) {
    // The newline ends the filler, so the counted lines start on a line of their own.
    WriteLog(Content(1048577, 'e') + "\n");
    // Lines are counted process-wide: the check comes with the last line
    // written here, so no line of this thread can come before its own.
    for (uint64_t i = zk::homekit::CLog::LinesSinceSizeCheck(); i < 2001; ++i)
        zk::homekit::CLog::Instance()->w("T", "line", "");
    // The check runs on its own thread, so the archive appears some time after the last line is
    // written.
    ASSERT_TRUE(hk::test::WaitUntil([&] { return Exists(Archive()); }, std::chrono::seconds(20)));
    // The detached check may still be writing its line: wait for it.
    EXPECT_TRUE(hk::test::WaitUntil([&] { return FirstLineIsTheNewLogLine(); }, std::chrono::seconds(20)));
    // Only the start is compared, because the lines logged by the loop follow the filler into the
    // archive.
    EXPECT_EQ(hk::test::ReadWholeFile(Archive()).rfind(Content(1048577, 'e'), 0), 0u);
}

}  // namespace
