#include <gtest/gtest.h>
#include <picojson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ConfigSaveChild.h"
#include "homekit/ConfigHandler.h"
#include "support/TestRoot.h"
#include "support/WaitUntil.h"
#include "utils/FSHandler.h"
#include "utils/PluginUtils.h"

extern char** environ;

namespace {

using zk::homekit::CConfigHandler;
using zk::utils::FSHandler;

constexpr const char* kNoFile = "Loading stored configuration failed: file doesn't exist";
constexpr const char* kNotObject = "Load Stored Configuration failed: not a valid JSON Array";
constexpr const char* kRefused = "Loading stored configuration failed: could not be parsed";
constexpr const char* kUnreadable = "Loading stored configuration failed";
constexpr const char* kStoreFailed = "Storing configuration failed";
constexpr uint64_t kHashOfEmpty = 0x08f44b07b5901a25ull;
constexpr uint64_t kHashOfVersion = 0xc2aa51cfd1f8262dull;  // {"pluginVersion":"1.0.0"}

// Every test has a storage folder of its own (plugin id = test name) and
// starts with empty, unloaded tables and an empty log.
class ConfigHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        id = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 60);
        ASSERT_TRUE(FSHandler::SetPluginId(id));
        CConfigHandler::ResetForTests();
        hk::test::ClearLogFile();
    }

    static std::string Path(const std::string& name) { return FSHandler::GetPath(name); }
    static std::string File(const std::string& name) { return hk::test::ReadWholeFile(Path(name)); }
    static bool Exists(const std::string& name) { return FSHandler::Check(name); }
    static void PutFile(const std::string& name, const std::string& text) {
        ASSERT_TRUE(FSHandler::Write(name, text.data(), text.size(), false));
    }
    static std::string Value(const std::string& key) {
        std::string out = "<junk>";
        return CConfigHandler::Get(key, out) ? out : "<none:" + out + ">";
    }

    // The texts of the store's error lines ("HkCfg"), in order. The tag field
    // is 22 characters wide; the text is padded to 40.
    static std::vector<std::string> CfgLines() {
        std::vector<std::string> texts;
        for (const auto& line : hk::test::ReadLogLines()) {
            size_t at = line.find(" HkCfg ");
            if (at == std::string::npos) continue;
            std::string text = line.substr(at + 1 + 22 + 1);
            text.erase(text.find_last_not_of(' ') + 1);
            texts.push_back(text);
        }
        return texts;
    }

    std::string id;
};

using Lines = std::vector<std::string>;

// One complete serialisation: an object of strings whose compact form is the
// text byte for byte.
bool ParseComplete(const std::string& text, picojson::object& out) {
    picojson::value v;
    if (!zk::utils::ParseJson(text, v) || !v.is<picojson::object>() || v.serialize() != text) return false;
    for (const auto& [key, value] : v.get<picojson::object>())
        if (!value.is<std::string>()) return false;
    out = v.get<picojson::object>();
    return true;
}

TEST_F(ConfigHandlerTest, ConfigHandlerWritesEachGroupToItsFileCompactSortedAndEscaped) {
    EXPECT_TRUE(CConfigHandler::Set("pluginVersion", "1.0.0", true));
    EXPECT_EQ(CfgLines(), (Lines{kNoFile, kNoFile}));
    EXPECT_EQ(File("pluginStore.json"), R"({"pluginVersion":"1.0.0"})");
    EXPECT_EQ(File("pluginStoreOther.json"), "{}");
    EXPECT_EQ(CConfigHandler::GetConfigurationNumberHash(), kHashOfVersion);

    // "user" reaches only the other file and leaves the hash alone.
    EXPECT_TRUE(CConfigHandler::Set("user", "a/b", true));
    EXPECT_EQ(File("pluginStore.json"), R"({"pluginVersion":"1.0.0"})");
    EXPECT_EQ(File("pluginStoreOther.json"), R"({"user":"a\/b"})");
    std::string forHash;
    CConfigHandler::GetConfigForHash(forHash);
    EXPECT_EQ(forHash, R"({"pluginVersion":"1.0.0"})");
    EXPECT_EQ(CConfigHandler::GetConfigurationNumberHash(), kHashOfVersion);

    // Members in ascending byte order (upper case, lower case, then UTF-8);
    // numbers as decimal texts; quotes and control characters escaped.
    EXPECT_TRUE(CConfigHandler::Set("\xc3\xa4hnlich", "\xc3\xbc", false));
    EXPECT_TRUE(CConfigHandler::Set("Zeta", "q\"\\\n", false));
    EXPECT_TRUE(CConfigHandler::Set("httpPort", 8080, false));
    EXPECT_TRUE(CConfigHandler::Set("qbTempUnit", -1, true));
    EXPECT_EQ(File("pluginStoreOther.json"),
              "{\"Zeta\":\"q\\\"\\\\\\n\",\"httpPort\":\"8080\",\"qbTempUnit\":\"-1\",\"user\":\"a\\/b\","
              "\"\xc3\xa4hnlich\":\"\xc3\xbc\"}");

    // Everything reads back as it was set, also from the files.
    for (bool fromFiles : {false, true}) {
        if (fromFiles) CConfigHandler::ResetForTests();
        EXPECT_EQ(Value("user"), "a/b");
        EXPECT_EQ(Value("Zeta"), "q\"\\\n");
        EXPECT_EQ(Value("qbTempUnit"), "-1");
        EXPECT_EQ(Value("\xc3\xa4hnlich"), "\xc3\xbc");
        EXPECT_EQ(Value("pluginVersion"), "1.0.0");
        EXPECT_EQ(Value("never-set"), "<none:>");
    }

    // The same value keeps the hash; another serial moves it.
    ASSERT_TRUE(CConfigHandler::Set("serial", "504F94A00001", true));
    const uint64_t withSerial = CConfigHandler::GetConfigurationNumberHash();
    EXPECT_NE(withSerial, kHashOfVersion);
    ASSERT_TRUE(CConfigHandler::Set("serial", "504F94A00001", true));
    EXPECT_EQ(CConfigHandler::GetConfigurationNumberHash(), withSerial);
    ASSERT_TRUE(CConfigHandler::Set("serial", "504F94A00002", true));
    EXPECT_NE(CConfigHandler::GetConfigurationNumberHash(), withSerial);

    EXPECT_TRUE(CConfigHandler::Clear());
    EXPECT_EQ(File("pluginStore.json"), "{}");
    EXPECT_EQ(File("pluginStoreOther.json"), "{}");
    EXPECT_EQ(CConfigHandler::GetConfigurationNumberHash(), kHashOfEmpty);
    EXPECT_EQ(Value("user"), "<none:>");
}

TEST_F(ConfigHandlerTest, ConfigHandlerRelevantGroupIsExactlyTheFiveKeys) {
    for (const char* key :
         {"visibleAccessories.json", "qbName", "qbFirmwareVersion", "pluginVersion", "serial"})
        EXPECT_TRUE(CConfigHandler::IsConfigurationNumberRelevant(key)) << key;
    for (const char* key : {"user", "httpPort", "qbTempUnit", "accessories.json", "Serial", "serial ", ""})
        EXPECT_FALSE(CConfigHandler::IsConfigurationNumberRelevant(key)) << key;
}

TEST_F(ConfigHandlerTest, ConfigHandlerLoadsStringsAndRefusesOtherKinds) {
    struct Case {
        const char* name;
        const char* relevant;  // null: no file
        const char* other;
        Lines lines;
        std::vector<std::pair<std::string, std::string>> values;
        bool loaded;
    };
    const Case cases[] = {
        {"kinds",
         R"({"a":"x","b":5,"c":"y"})",
         nullptr,
         {"Failed to get string for key: b", kRefused, kNoFile},
         {{"a", "x"}, {"b", "<none:>"}, {"c", "y"}},
         false},
        {"object value kept compact",
         R"({"qbName":{"n" : "a/b"}})",
         "{}",
         {},
         {{"qbName", R"({"n":"a\/b"})"}},
         true},
        {"array", "[]", "{}", {kNotObject}, {}, true},
        {"text", R"("x")", "{}", {kNotObject}, {}, true},
        {"out of range number", R"({"a":1e400})", "{}", {kNotObject}, {{"a", "<none:>"}}, true},
        {"cut short", R"({"a":"x")", nullptr, {kNotObject, kNoFile}, {{"a", "<none:>"}}, false},
        {"empty file", "", R"({"u":"v"})", {kNotObject}, {{"u", "v"}}, true},
        {"other group wins",
         R"({"k":"relevant","serial":"S"})",
         R"({"k":"other"})",
         {},
         {{"k", "other"}, {"serial", "S"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FSHandler::Delete("pluginStore.json");
        FSHandler::Delete("pluginStoreOther.json");
        if (c.relevant) PutFile("pluginStore.json", c.relevant);
        if (c.other) PutFile("pluginStoreOther.json", c.other);
        CConfigHandler::ResetForTests();
        hk::test::ClearLogFile();

        EXPECT_EQ(CConfigHandler::Load(), c.loaded);
        EXPECT_EQ(CfgLines(), c.lines);
        for (const auto& [key, value] : c.values) EXPECT_EQ(Value(key), value) << key;

        // While nothing was taken completely, every Get loads again (and an
        // unsaved value is gone); otherwise nothing is read again.
        hk::test::ClearLogFile();
        EXPECT_TRUE(CConfigHandler::Set("unsaved", "u", false));
        EXPECT_EQ(Value("unsaved"), c.loaded ? "u" : "<none:>");
        EXPECT_EQ(CfgLines().size(), c.loaded ? 0u : 2 * c.lines.size());
    }
}

TEST_F(ConfigHandlerTest, ConfigHandlerUnreadableFileAndFailedSaveAreReported) {
    // A folder where the relevant file belongs can be neither read nor
    // replaced; the other file still loads.
    PutFile("pluginStoreOther.json", R"({"user":"old"})");
    ASSERT_TRUE(FSHandler::CreateDirectory("pluginStore.json/inside"));
    EXPECT_TRUE(CConfigHandler::Load());
    EXPECT_EQ(CfgLines(), (Lines{kUnreadable}));

    hk::test::ClearLogFile();
    EXPECT_FALSE(CConfigHandler::Set("user", "kept", true));
    EXPECT_EQ(CfgLines(), (Lines{kStoreFailed}));
    EXPECT_EQ(Value("user"), "kept") << "a failed save keeps the value in memory";
    EXPECT_EQ(File("pluginStoreOther.json"), R"({"user":"old"})")
        << "the other file follows only a written relevant file";
    EXPECT_FALSE(CConfigHandler::Save());
    EXPECT_FALSE(CConfigHandler::Clear());
}

// Two threads save different keys at the same time: the files end with each
// thread's last value, whatever order the writes took.
TEST_F(ConfigHandlerTest, ConfigHandlerConcurrentSavesKeepEveryLastValue) {
    constexpr int kSaves = 200;
    auto saver = [](const char* key) {
        for (int i = 1; i <= kSaves; ++i) ASSERT_TRUE(CConfigHandler::Set(key, i, true));
    };
    std::thread relevant(saver, "serial");
    std::thread other(saver, "user");
    relevant.join();
    other.join();

    picojson::object stored, storedOther;
    ASSERT_TRUE(ParseComplete(File("pluginStore.json"), stored));
    ASSERT_TRUE(ParseComplete(File("pluginStoreOther.json"), storedOther));
    EXPECT_EQ(stored["serial"].to_str(), std::to_string(kSaves));
    EXPECT_EQ(storedOther["user"].to_str(), std::to_string(kSaves));
    CConfigHandler::ResetForTests();
    EXPECT_TRUE(CConfigHandler::Load());
    EXPECT_EQ(Value("serial"), std::to_string(kSaves));
    EXPECT_EQ(Value("user"), std::to_string(kSaves));
}

// A separate process (ConfigSaveChild) saves in a loop and is killed at a
// random moment; both files must hold one complete, matching serialisation.
// A spawned child, not a fork: a fork of this threaded process could inherit
// a held lock.
TEST_F(ConfigHandlerTest, ConfigHandlerFilesStayCompleteWhenTheSaverIsKilled) {
    constexpr int kRounds = 20;
    std::random_device seedSource;
    const unsigned seed = seedSource();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(0, 5);

    // The round stored in "pluginStore.json", -1 while it is missing or not
    // one complete serialisation.
    auto storedRound = [&](picojson::object& stored) -> long {
        if (!Exists("pluginStore.json") || !ParseComplete(File("pluginStore.json"), stored)) return -1;
        return std::strtol(stored["serial"].to_str().c_str(), nullptr, 10);
    };

    long lastRound = 0, lastOtherRound = 0;
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        std::string exe = HK_CONFIG_SAVE_CHILD;
        std::vector<char*> argv{exe.data(), id.data(), nullptr};
        pid_t pid = -1;
        // The child inherits this process's HKPLUGIN_ROOT.
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);

        // Kill only once the child has saved in this round, so that the kill
        // lands in its loop.
        picojson::object stored;
        ASSERT_TRUE(hk::test::WaitUntil([&] { return storedRound(stored) > lastRound; },
                                        std::chrono::seconds(20), std::chrono::milliseconds(1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended by itself: " << status;

        const long round = storedRound(stored);
        ASSERT_GT(round, lastRound) << "pluginStore.json is not one complete serialisation of a later round";
        EXPECT_EQ(stored["visibleAccessories.json"].to_str(), hk::test::ConfigSavePayload(round));
        // The other file follows the relevant one: the same round, the one
        // before when the kill fell between the two writes, or, when it fell
        // into the child's first save, what the previous round left.
        long otherRound = 0;
        if (Exists("pluginStoreOther.json")) {
            picojson::object storedOther;
            ASSERT_TRUE(ParseComplete(File("pluginStoreOther.json"), storedOther));
            otherRound = std::strtol(storedOther["user"].to_str().c_str(), nullptr, 10);
        }
        EXPECT_TRUE(otherRound == round || otherRound == round - 1 || otherRound == lastOtherRound)
            << otherRound << " after " << round;
        lastOtherRound = otherRound;
        lastRound = round;
    }
    EXPECT_TRUE(CConfigHandler::Load());
    EXPECT_EQ(Value("serial"), std::to_string(lastRound));
}

}  // namespace
