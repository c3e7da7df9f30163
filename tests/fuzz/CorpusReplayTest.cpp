// Replays the fuzz corpora through the fuzz entry points.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// libFuzzer fixes this name, and a program can define it only once, so the other targets linked in
// here have names of their own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int HKFuzzHTTP(const uint8_t* data, size_t size);
extern "C" int HKFuzzFrames(const uint8_t* data, size_t size);
extern "C" int HKFuzzJSON(const uint8_t* data, size_t size);

namespace {
// Returns the number of files so that each test can demand a minimum; otherwise an empty folder
// would pass. A missing folder makes the iterator throw, which fails the test.
size_t Replay(const std::string& folder, int (*target)(const uint8_t*, size_t)) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(target(bytes.data(), bytes.size()), 0) << entry.path();
        files++;
    }
    return files;
}
}  // namespace

TEST(FuzzCorpus, Tlv8ReplaysCleanly) {
    EXPECT_GE(Replay(HK_FUZZ_CORPORA "/tlv8", LLVMFuzzerTestOneInput), 4u);
}
TEST(FuzzCorpus, HttpReplaysCleanly) { EXPECT_GE(Replay(HK_FUZZ_CORPORA "/http", HKFuzzHTTP), 4u); }
TEST(FuzzCorpus, FramesReplayCleanly) { EXPECT_GE(Replay(HK_FUZZ_CORPORA "/frames", HKFuzzFrames), 4u); }
TEST(FuzzCorpus, JsonReplaysCleanly) { EXPECT_GE(Replay(HK_FUZZ_CORPORA "/json", HKFuzzJSON), 3u); }
