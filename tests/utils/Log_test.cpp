/*
 * Writes lines through the CLog instance and reads the log file back to check their layout, their
 * length limit, the file's permissions and the periodic size check. The fixture empties the file
 * before a test, so line counts refer to that test alone. Several tests disturb the file or its
 * folder between two calls, then log "back" to show that writing resumes. The size check test is
 * the exception to this fresh start: it continues from a line counter that earlier tests have
 * already moved.
 */
#include "utils/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "utils/ZkRoot.h"

namespace {

using zk::homekit::CLog;

std::vector<std::string> LogLines() { return hk::test::ReadLogLines(); }

// The line with its time stamp replaced by "<ts>", after checking the stamp's
// form "NN: YYYY-MM-DD HH:MM:SS:mmm".
std::string Stamped(const std::string& line) {
    // A 'd' matches one digit and the other characters match themselves. A line that does not fit
    // comes back marked "unmatched: ", so the caller's comparison fails and prints it.
    const std::string form = "dd: dddd-dd-dd dd:dd:dd:ddd";
    if (line.size() < form.size()) return "unmatched: " + line;
    for (size_t i = 0; i < form.size(); ++i) {
        bool ok = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
        if (!ok) return "unmatched: " + line;
    }
    // The first four characters, such as "01: ", stay, so the thread number can still be compared;
    // the rest of the 27 character stamp varies and is replaced.
    return line.substr(0, 4) + "<ts>" + line.substr(form.size());
}

// Fills up to the width but never shortens, so expected values must spell out a cut themselves.
std::string Pad(const std::string& s, size_t w) {
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { hk::test::ClearLogFile(); }
    // Must run on the thread that writes the lines, because the number is that of the calling
    // thread.
    std::string Idx() {
        char b[8];
        std::snprintf(b, sizeof b, "%02d", static_cast<int>(CLog::thId()));
        return b;
    }
};

TEST_F(LogTest, LineForms) {
    CLog* log = CLog::Instance();
    log->w("BOOT", "  -  ", "");
    log->w("HkPlgn", "SomeFunctionNameOf25Chars", "the text");
    log->w("VERYLONGTAGNAME", std::string(100, 'm'), "");
    log->e("FS", "");
    log->e("AnErrorTagLongerThan20", "broken");
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    const std::string p = Idx() + ": <ts> ";
    // With an empty third argument the middle column disappears and the second argument takes the
    // text column.
    EXPECT_EQ(Stamped(lines[0]), p + Pad("BOOT", 12) + " " + Pad("  -  ", 40));
    // The name is cut to 20 characters and then padded to 22, so at least two blanks follow it
    // besides the separator.
    EXPECT_EQ(Stamped(lines[1]),
              p + Pad("HkPlgn", 12) + " " + Pad("SomeFunctionNameOf25", 22) + " " + Pad("the text", 40));
    // The tag is cut to 10 and padded to 12, while 40 is only a minimum for the text: all 100
    // characters stay.
    EXPECT_EQ(Stamped(lines[2]), p + Pad("VERYLONGTA", 12) + " " + std::string(100, 'm'));
    // The two argument form has a wider tag column, cut at 20 and padded to 22, and fills the text
    // column even when the text is empty.
    EXPECT_EQ(Stamped(lines[3]), p + Pad("FS", 22) + " " + std::string(40, ' '));
    EXPECT_EQ(Stamped(lines[4]), p + Pad("AnErrorTagLongerThan", 22) + " " + Pad("broken", 40));
}

TEST_F(LogTest, CutsAt512Characters) {
    CLog* log = CLog::Instance();
    const std::string exact(512, 'x'), over(513, 'y');
    log->e("T", exact);
    log->e("T", over);
    log->w("T", over, "");
    log->w("T", "f", over);
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(exact), std::string::npos);
    // A text of exactly 512 characters fits and gets no dots; the cut begins with the 513th.
    EXPECT_EQ(lines[0].find(exact + "..."), std::string::npos);
    const std::string cut = std::string(512, 'y') + "...";
    // The limit holds for the text of e() and for both the second and the third argument of w().
    for (int i = 1; i < 4; ++i) {
        EXPECT_NE(lines[i].find(cut), std::string::npos) << i;
        EXPECT_EQ(lines[i].find(std::string(513, 'y')), std::string::npos) << i;
    }
    // The dots come on top of the limit: 512 + 3 = 515.
    EXPECT_EQ(CLog::LimitString(over, 512).size(), 515u);
}

TEST_F(LogTest, NewLogFileIsNotReadableByOthers) {
    ::unlink(zk::utils::GetLogFilePath().c_str());
    // With an empty umask the mode found below is the one the logger asked for, not one the
    // process happened to narrow. The umask belongs to the whole process, so it is put back
    // straight after the write.
    mode_t old = ::umask(0);
    CLog::Instance()->w("T", "first line", "");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(zk::utils::GetLogFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogTest, MissingLogFolderNeverFailsTheCaller) {
    const std::string logDir = zk::utils::GetZkRoot() + "/log";
    const std::string aside = zk::utils::GetZkRoot() + "/log.aside";
    ASSERT_EQ(::rename(logDir.c_str(), aside.c_str()), 0);
    ASSERT_TRUE(hk::test::WriteWholeFile(logDir, "not a folder"));  // ENOTDIR, even as root
    CLog::Instance()->w("T", "lost", "");
    CLog::Instance()->e("T", "lost too");
    ::unlink(logDir.c_str());
    ASSERT_EQ(::rename(aside.c_str(), logDir.c_str()), 0);
    CLog::Instance()->e("T", "back");
    auto lines = LogLines();
    // One line means that the two written while the folder was missing were dropped, not held back
    // for later.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("back"), std::string::npos);
}

// Whatever was planted at the log's name instead of our own file is left as
// it is: the line is dropped, one line goes to standard error, and logging
// resumes once the file is ours again.
TEST_F(LogTest, RefusesAnythingButItsOwnFile) {
    const std::string log = zk::utils::GetLogFilePath();
    // Beside the log, so that a hard link to it can be made.
    const std::string target = zk::utils::GetZkRoot() + "/log/target";
    // One thing to put at the log's name. The plant function returns false if the setup itself
    // failed, which ends the test instead of passing for a refusal.
    struct Case {
        const char* name;
        std::function<bool()> plant;
        bool needsRoot;
    };
    // Opening a FIFO for writing normally blocks until a reader comes, so the last case also shows
    // that the logger returns at all.
    const Case cases[] = {
        {"symbolic link", [&] { return symlink(target.c_str(), log.c_str()) == 0; }, false},
        {"hard link", [&] { return link(target.c_str(), log.c_str()) == 0; }, false},
        {"another user's file",
         [&] { return hk::test::WriteWholeFile(log, "theirs\n") && chown(log.c_str(), 65534, 65534) == 0; },
         true},
        {"FIFO", [&] { return mkfifo(log.c_str(), 0600) == 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another user needs root, so this case is left out for an ordinary user.
        if (c.needsRoot && geteuid() != 0) continue;
        ASSERT_TRUE(hk::test::WriteWholeFile(target, "keep me\n"));
        // 0604 is neither 0640 nor 0600, so a mode change made through either link would show.
        ASSERT_EQ(chmod(target.c_str(), 0604), 0);
        ::unlink(log.c_str());
        ASSERT_TRUE(c.plant());
        struct stat before {};
        // lstat describes the link itself; stat would follow it and miss that the link had been
        // replaced.
        ASSERT_EQ(lstat(log.c_str(), &before), 0);
        testing::internal::CaptureStderr();
        CLog::Instance()->e("T", "must not arrive");
        CLog::Instance()->w("T", "nor this", "");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(hk::test::ReadWholeFile(target), "keep me\n");
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        struct stat after {};
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        // Two lines were dropped but only one message is expected. The next round expects its
        // message again, after the successful "back" line in between.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("running without a log file"), std::string::npos) << err;
        ::unlink(log.c_str());
        CLog::Instance()->e("T", "back");
        auto lines = LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("back"), std::string::npos);
    }
    ::unlink(target.c_str());
}

TEST_F(LogTest, WideModeIsNarrowed) {
    const std::string log = zk::utils::GetLogFilePath();
    // Creates the file, so that there is something whose mode can be changed.
    CLog::Instance()->e("T", "first");
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    CLog::Instance()->e("T", "narrowed");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // 0600 is already narrower than 0640 and must stay: the logger takes rights away but does not
    // give them back.
    ASSERT_EQ(chmod(log.c_str(), 0600), 0);
    CLog::Instance()->e("T", "kept");
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(LogLines().size(), 3u);
}

TEST_F(LogTest, SizeCheckAfterEvery2001stLine) {
    std::atomic<int> checks{0};
    CLog::SetSizeCheckHook([&] { checks++; });
    // Returns the count, not just success, so that a failed comparison shows how many checks ran.
    auto waitFor = [&](int n) {
        hk::test::WaitUntil([&] { return checks.load() >= n; });
        return checks.load();
    };
    // Starts at the count left by earlier lines: if 150 have been written, 1850 follow, and the
    // next line is the 2001st.
    for (uint64_t i = CLog::LinesSinceSizeCheck(); i < 2000; ++i) CLog::Instance()->e("T", "fill");
    // Gives a check that started too early time to show itself before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(checks.load(), 0);
    CLog::Instance()->e("T", "2001st");
    ASSERT_EQ(waitFor(1), 1);
    // The counter began again at the check, so another 2000 lines pass without one and the line
    // after them starts the second.
    for (int i = 0; i < 2000; ++i) CLog::Instance()->e("T", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(checks.load(), 1);
    CLog::Instance()->e("T", "2001st");
    EXPECT_EQ(waitFor(2), 2);
    // The hook refers to a local variable, so it must not stay installed once the test has ended.
    CLog::SetSizeCheckHook(nullptr);
}

}  // namespace
