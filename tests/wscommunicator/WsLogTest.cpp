/*
 * Checks how the shared logger lays out a console line and how it hands lines to a remote logger.
 * Each test logs inside a lambda while stdout is captured, then compares columns: thread number,
 * time stamp, tag, text. The logger is one instance for the whole process, so a test that installs
 * a remote logger has to remove it again, or later captures would stay empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/WsFakeControllerGlue.h"
#include "wscommunicator/WsLog.h"

using zk::wscommunicator::CLog;

namespace {
std::string Captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
// The part of a console line after the time stamp: "NN: <20> ".
std::string AfterStamp(const std::string& line) { return line.substr(4 + 21); }
}  // namespace

TEST(WsLog, WarningTagIsCutToTenInAFieldOfTwelve) {
    std::string line = Captured([] { CLog::Instance()->w("ABCDEFGHIJKLM", "text"); });
    // The ten kept letters are padded to twelve and a blank follows; "text" with 36 blanks fills a
    // field of 40.
    EXPECT_EQ(AfterStamp(line), "ABCDEFGHIJ  " + std::string(" text") + std::string(36, ' ') + " \n");
}

TEST(WsLog, ErrorTagIsPrintedWholeInAFieldOfTwentyTwo) {
    std::string line = Captured([] { CLog::Instance()->e("ABCDEFGHIJKLM", "text"); });
    // 13 letters and 9 blanks make 22, the 23rd character is the separator.
    EXPECT_EQ(AfterStamp(line).substr(0, 23), "ABCDEFGHIJKLM" + std::string(9, ' ') + " ");
}

TEST(WsLog, LongTextsArePrintedWholeAndFormatsAreData) {
    std::string fifty(50, 'x');
    std::string w = Captured([&] { CLog::Instance()->w("T", fifty); });
    std::string e = Captured([&] { CLog::Instance()->e("T", fifty); });
    EXPECT_NE(w.find(fifty + " \n"), std::string::npos);
    EXPECT_NE(e.find(fifty + " \n"), std::string::npos);
    // Used as a format, this text would make printf read arguments that were never passed.
    std::string f = Captured([] { CLog::Instance()->e("T", "%s%n"); });
    EXPECT_NE(f.find("%s%n"), std::string::npos);
}

TEST(WsLog, LineStartsWithThreadNumberAndTimeStamp) {
    std::string line = Captured([] { CLog::Instance()->w("T", "x"); });
    // Fatal, because the lines below index up to character 24.
    ASSERT_GE(line.size(), 25u);
    EXPECT_EQ(line.substr(2, 2), ": ");
    EXPECT_EQ(line[8], '-');              // YYYY-MM-DD
    EXPECT_EQ(line[17], ':');             // HH:MM:SS
    EXPECT_EQ(line.substr(23, 2), "  ");  // 19 characters in a field of 20, then a blank
}

TEST(WsLog, RemoteLoggerTakesCopiesAndNothingIsPrinted) {
    hk::test::CCapturingLogger logger;
    CLog::Instance()->SetRemoteLogger(&logger);
    std::string out = Captured([] {
        CLog::Instance()->w("TAG", "warn");
        CLog::Instance()->e("TAG", "err");
    });
    // Taken out before the assertions: a failing ASSERT leaves the test at once, and the logger
    // would keep a pointer to a dead local.
    CLog::Instance()->SetRemoteLogger(nullptr);
    EXPECT_EQ(out, "");
    auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].error);
    EXPECT_EQ(lines[0].text, "warn");
    EXPECT_TRUE(lines[1].error);
    EXPECT_EQ(lines[1].tag, "TAG");
}

TEST(WsLog, ThreadNumberIsStablePerThread) {
    uint64_t a = CLog::Instance()->thId();
    EXPECT_EQ(CLog::Instance()->thId(), a);
    uint64_t b = a;
    std::thread([&] { b = CLog::Instance()->thId(); }).join();
    EXPECT_NE(a, b);
}
