// The fake host's own checker and its command line.
#include <sys/wait.h>

#include <cstdio>

#include "HostLinkHarness.h"
#include "support/PluginProcess.h"

namespace hk::test {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

// Header and payload are kept apart because CheckFrame takes them as two arguments. `violation`
// says only whether the checker must complain, not with which text.
struct CheckCase {
    const char* name;
    std::string header;
    std::string payload;
    bool violation;
};

std::string Header(uint8_t type, uint32_t length) {
    // RawHeader zero-fills the bytes it does not set, so writing byte 2 is enough to choose the
    // frame type. Type 0 is used below for commands and type 1 for logs.
    std::string h = RawHeader(length);
    h[2] = static_cast<char>(type);
    return h;
}

// The NUL is appended as a counted one-character string. Adding the literal "\0" would add
// nothing, since a C string ends at its first NUL.
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

TEST(FakeHostChecker, Table) {
    const std::string ok = R"({"cmd":"setTI","msg":{"id":"a/b","value":1}})";
    // The length field is 0 in every header, even in the two correct cases, so it is the payload
    // string that decides the length checks: "length 0" is the case with an empty payload. "NUL
    // inside" passes an explicit count of 4, which keeps the x behind the inner NUL.
    const std::vector<CheckCase> cases = {
        {"correct command", Header(0, 0), Z(ok), false},
        {"correct log with any text", Header(1, 0), Z("not json {"), false},
        {"members out of order", Header(0, 0), Z(R"({"msg":{"id":"a"},"cmd":"x"})"), true},
        {"escaped slash", Header(0, 0), Z(R"({"cmd":"a\/b"})"), true},
        {"empty msg", Header(0, 0), Z(R"({"cmd":"x","msg":{}})"), true},
        {"msg not an object", Header(0, 0), Z(R"({"cmd":"x","msg":[1]})"), true},
        {"blank", Header(0, 0), Z(R"({"cmd": "x"})"), true},
        {"number form", Header(0, 0), Z(R"({"cmd":"x","msg":{"v":1.0}})"), true},
        {"no cmd", Header(0, 0), Z(R"({"msg":{"v":1}})"), true},
        {"NUL missing", Header(0, 0), ok, true},
        {"NUL inside", Header(0, 0), Z(std::string("{}\0x", 4)), true},
        {"reserved byte",
         [] {
             // RawHeader puts the magic in bytes 0 and 1 and the length in bytes 4 to 7. Byte 9
             // lies behind both and has to stay zero.
             std::string h = Header(0, 0);
             h[9] = 1;
             return h;
         }(),
         Z(ok), true},
        {"type 2", Header(2, 0), Z(ok), true},
        {"magic", RawHeader(0, true), Z(ok), true},
        {"length 0", Header(0, 0), "", true},
        {"too deep a number", Header(0, 0), Z(R"({"cmd":"x","msg":{"v":1e400}})"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = CFakeHost::CheckFrame(reinterpret_cast<const unsigned char*>(c.header.data()), c.payload);
        // Only the presence of a violation is compared, so the checker's wording can change
        // without touching the table.
        if (c.violation) {
            EXPECT_THAT(v, Not(IsEmpty()));
        } else {
            EXPECT_THAT(v, IsEmpty());
        }
    }
}

TEST_F(HostLinkTest, FakehostToolSendsInitAndPrintsTheReply) {
    StartLink();
    std::string cmd = std::string(HK_FAKEHOST_PATH) + " --socket " + path + " --init " + HK_SOURCE_DIR +
                      "/tools/fakehost/init.example.json --wait-ms 300 2>&1";
    // Standard error is merged into the output, so a failing run shows the tool's own message
    // through `<< out`.
    std::string out;
    EXPECT_EQ(RunShell(cmd, out), 0) << out;
    // Lines with "<" are frames the tool received and lines with ">" are frames it sent. The
    // greeting is a log frame, the init reply a command frame.
    EXPECT_NE(out.find("< log Quenbox has connected!\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find(R"(< msg {"cmd":"init","msg":{"versions":[{"ZkPlugin":"1.4.2"},{"plugin":"1.0.0"}]}})"),
        std::string::npos)
        << out;
    // Only the start of the sent init is compared, because the rest comes from the example file
    // and may grow.
    EXPECT_NE(out.find(R"(> {"cmd":"init","msg":{)"), std::string::npos) << out;
    // The id is empty until an init has been handled, so this shows that the link took in the
    // message and did not merely answer it.
    EXPECT_EQ(link->GetPluginId(), "1a2b3c4d-0001-0002-0003040506070809");
}

TEST_F(HostLinkTest, FakehostToolReadsCommandsFromStdin) {
    StartLink();
    // The fence waits for the answer to its keepalive, so every answer to
    // the lines before it is in the output.
    std::string cmd =
        std::string(
            "printf '%s\\n' '{\"cmd\":\"keepalive\"}' 'ws HELP a b' 'raw edfe0000 00000000 00000000' "
            "fence close | ") +
        HK_FAKEHOST_PATH + " --socket " + path + " --stdin --wait-ms 0 2>&1";
    // printf writes each argument on its own line, so the tool reads five commands: a JSON frame,
    // a web service request, raw bytes, fence and close. The raw bytes are a full 12-byte header
    // with length 0, which the link skips without an answer.
    std::string out;
    EXPECT_EQ(RunShell(cmd, out), 0) << out;
    // The first word after `ws` becomes the inner cmd and the rest of the line, "a b", becomes
    // post. The answer further down must carry the same id, 1.
    EXPECT_NE(out.find(R"(> {"cmd":"webservice","msg":{"cmd":"HELP","id":1,"post":"a b"}})"),
              std::string::npos)
        << out;
    // Both keepalives answered, the help request answered and acknowledged.
    const std::string answer = "< msg {\"cmd\":\"keepalive\"}\n";
    // One answer belongs to the keepalive line and one to the fence. The second search starts
    // behind the first hit, so one answer cannot be counted twice.
    size_t first = out.find(answer);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(answer, first + answer.size()), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            "< msg {\"cmd\":\"webservice\",\"msg\":{\"code\":200,\"id\":1,\"value\":\"Possible webservices: "
            "exit; help; strings; version; \"}}\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("< msg {\"cmd\":\"ack\"}\n"), std::string::npos) << out;
}

TEST(FakehostTool, UsageErrorsGiveStatusTwo) {
    // The cases are no arguments, an option without its value, two transports at once, an unknown
    // option and a socket that cannot be reached within 50 ms. The failed connection shares status
    // 2 with the usage errors.
    for (const char* args : {"", "--socket", "--socket a --tcp 1", "--bogus",
                             "--socket /nonexistent/x "
                             "--connect-timeout-ms 50"}) {
        SCOPED_TRACE(args);
        std::string cmd = std::string(HK_FAKEHOST_PATH) + " " + args + " >/dev/null 2>&1";
        // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
        // 512. A tool that cannot be started makes the shell exit with 127, so it does not pass as
        // a usage error.
        int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }
    int status = std::system((std::string(HK_FAKEHOST_PATH) + " --help >/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace hk::test
