#include "utils/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/TestRoot.h"
#include "utils/ZkRoot.h"
#include "support/WaitUntil.h"

namespace {

using zk::homekit::CLog;

std::vector<std::string> LogLines() { return hk::test::ReadLogLines(); }

// The line with its time stamp replaced by "<ts>", after checking the stamp's
// form "NN: YYYY-MM-DD HH:MM:SS:mmm".
std::string Stamped(const std::string& line) {
    const std::string form = "dd: dddd-dd-dd dd:dd:dd:ddd";
    if (line.size() < form.size()) return "unmatched: " + line;
    for (size_t i = 0; i < form.size(); ++i) {
        bool ok = form[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == form[i];
        if (!ok) return "unmatched: " + line;
    }
    return line.substr(0, 4) + "<ts>" + line.substr(form.size());
}

std::string Pad(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { hk::test::ClearLogFile(); }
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
    EXPECT_EQ(Stamped(lines[0]), p + Pad("BOOT", 12) + " " + Pad("  -  ", 40));
    EXPECT_EQ(Stamped(lines[1]), p + Pad("HkPlgn", 12) + " " + Pad("SomeFunctionNameOf25", 22) + " " +
                                     Pad("the text", 40));
    EXPECT_EQ(Stamped(lines[2]), p + Pad("VERYLONGTA", 12) + " " + std::string(100, 'm'));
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
    EXPECT_EQ(lines[0].find(exact + "..."), std::string::npos);
    const std::string cut = std::string(512, 'y') + "...";
    for (int i = 1; i < 4; ++i) {
        EXPECT_NE(lines[i].find(cut), std::string::npos) << i;
        EXPECT_EQ(lines[i].find(std::string(513, 'y')), std::string::npos) << i;
    }
    EXPECT_EQ(CLog::LimitString(over, 512).size(), 515u);
}

TEST_F(LogTest, NewLogFileIsNotReadableByOthers) {
    ::unlink(zk::utils::GetLogFilePath().c_str());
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
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("back"), std::string::npos);
}

TEST_F(LogTest, SizeCheckAfterEvery2001stLine) {
    std::atomic<int> checks{0};
    CLog::SetSizeCheckHook([&] { checks++; });
    auto waitFor = [&](int n) {
        hk::test::WaitUntil([&] { return checks.load() >= n; });
        return checks.load();
    };
    for (uint64_t i = CLog::LinesSinceSizeCheck(); i < 2000; ++i) CLog::Instance()->e("T", "fill");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(checks.load(), 0);
    CLog::Instance()->e("T", "2001st");
    ASSERT_EQ(waitFor(1), 1);
    for (int i = 0; i < 2000; ++i) CLog::Instance()->e("T", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(checks.load(), 1);
    CLog::Instance()->e("T", "2001st");
    EXPECT_EQ(waitFor(2), 2);
    CLog::SetSizeCheckHook(nullptr);
}

}  // namespace
