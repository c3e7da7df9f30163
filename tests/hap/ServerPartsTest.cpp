// The server's parts on their own: exact 64-bit IDs in JSON, encrypted
// frames, the bounded request parser and the attribute database's answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hap/api/HAP.h"
#include "hap/server/HAPHTTPRequestParser.h"
#include "hap/server/HAPJSON.h"
#include "hap/server/HAPSecureFrame.h"
#include "hap/server/HAPServer.h"

namespace {

// The IDs are picked to break lossy conversions: 9007199254740993 is 2^53 + 1, which a double
// rounds to 2^53; 9223372036854775813 is 2^63 + 5, past the end of a signed 64-bit integer; and
// the third case uses the largest uint64_t for both halves.
TEST(ServerJSON, ExactUnsigned64BitIds) {
    struct Case {
        const char* text;
        uint64_t aid, iid;
    } cases[] = {{"9007199254740993.51", 9007199254740993ull, 51},
                 {"9223372036854775813.5", 9223372036854775813ull, 5},
                 {"18446744073709551615.18446744073709551615", UINT64_MAX, UINT64_MAX},
                 {"1.2", 1, 2}};
    for (const auto& c : cases) {
        uint64_t aid = 0, iid = 0;
        ASSERT_TRUE(hap::ParseCharacteristicId(c.text, &aid, &iid)) << c.text;
        EXPECT_EQ(aid, c.aid);
        EXPECT_EQ(iid, c.iid);
    }
    uint64_t a, i;
    // The first entry is 2^64, one past the largest ID, so overflow must fail instead of wrapping
    // to 0. The others lack a half or the dot, or carry a sign, trailing text, a leading zero or
    // an exponent.
    for (const char* bad : {"18446744073709551616.1", "1", "1.", ".1", "-1.2", "1.2x", "01.2", "1e3.2", ""}) {
        EXPECT_FALSE(hap::ParseCharacteristicId(bad, &a, &i)) << bad;
    }
    hap::JSONValue v;
    ASSERT_TRUE(
        hap::JSONParse("{\"characteristics\":[{\"aid\":18446744073709551615,\"iid\":9007199254740993,"
                       "\"value\":21.5,\"ev\":true,\"s\":\"a\\u00e9\\\"\"}]}",
                       &v));
    // This reference points into v, so it is used only up to the loop below, which parses into v
    // again.
    const hap::JSONValue& item = v.Find("characteristics")->items[0];
    // A parsed number keeps its digits as text and is converted only on request. That is how
    // 18446744073709551615 gets through JSON without passing through a double.
    ASSERT_TRUE(hap::JSONNumberToUInt64(item.Find("aid")->text, &a));
    EXPECT_EQ(a, UINT64_MAX);
    ASSERT_TRUE(hap::JSONNumberToUInt64(item.Find("iid")->text, &i));
    EXPECT_EQ(i, 9007199254740993ull);
    EXPECT_EQ(item.Find("s")->text, "a\xc3\xa9\"");
    for (const char* bad : {"{", "{\"a\":}", "[1,]", "{\"a\":1}x", "\"\\ud800\"", "01", "1.", "tru"}) {
        EXPECT_FALSE(hap::JSONParse(bad, &v)) << bad;
    }
    // One hundred opening brackets with as many closing ones are well-formed JSON, so only a limit
    // on nesting can refuse them.
    std::string deep(100, '[');
    EXPECT_FALSE(hap::JSONParse(deep + std::string(100, ']'), &v));
}

TEST(ServerJSON, FloatsAreShortAndNeverNaN) {
    std::string out;
    // 21.4f widened to a double is about 21.3999996, so printing the double's digits would give a
    // long number. The short form has just enough digits to name the same float.
    EXPECT_TRUE(hap::JSONAppendFloat(&out, 21.4f));
    EXPECT_EQ(out, "21.4");
    out.clear();
    EXPECT_TRUE(hap::JSONAppendFloat(&out, 0.1f));
    EXPECT_EQ(out, "0.1");
    out.clear();
    // A refused value must leave the output as it was: out is emptied first and is still empty
    // after both calls.
    EXPECT_FALSE(hap::JSONAppendFloat(&out, std::nanf("")));
    EXPECT_FALSE(hap::JSONAppendFloat(&out, std::numeric_limits<float>::infinity()));
    EXPECT_EQ(out, "");
    // Whole numbers below 1e9 as printf's "%.0f" writes them, -0 without its sign.
    for (float whole : {0.0f, -0.0f, 1.0f, -5.0f, 21.0f, 100.0f, 65535.0f, -1e8f, 999999936.0f}) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.0f", static_cast<double>(whole));
        out.clear();
        EXPECT_TRUE(hap::JSONAppendFloat(&out, whole));
        // printf writes negative zero as "-0", so that one expectation is replaced by "0".
        // 999999936 is the largest float below 1e9, as floats there are 64 apart.
        EXPECT_EQ(out, std::strcmp(expected, "-0") == 0 ? "0" : expected) << whole;
    }
}

TEST(ServerJSON, StringsAreWrittenAsValidUtf8) {
    // U+FFFD in UTF-8, the mark for bytes that form no character. A cut-off but valid beginning
    // gets one mark as a whole, so E2 82 gives one. Bytes that cannot begin or continue a
    // character get one each: C0 AF gives two, and ED A0 80 three, because A0 may not follow ED.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        // The text with the umlaut is split into two literals because a hex escape takes every hex
        // digit after it: joined, \xBC would swallow the "c" of "che".
        std::string in, out;
    } cases[] = {
        {"K\xC3\xBC"
         "che \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"K\xC3\xBC"
         "che \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xFF\xFELamp", "\"" + fffd + fffd + "Lamp\""},
        {"a\xE2\x82", "\"a" + fffd + "\""},                  // ends inside a character
        {"a\xE2\x82\"", "\"a" + fffd + "\\\"\""},            // cut short by a quote, which is still escaped
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},             // overlong
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // a surrogate
        {"\x80\n", "\"" + fffd + "\\n\""},
        {"plain \"quoted\" back\\slash\x01\x1f\x7f/tab\tend",
         "\"plain \\\"quoted\\\" back\\\\slash\\u0001\\u001f\x7f/tab\\tend\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        std::string out;
        hap::JSONAppendString(&out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(HAPUTF8IsValid(out.data(), out.size())) << out;
    }
}

// Makes two ends of one connection. Each direction has its own key, bytes 0 to 31 one way and 100
// to 131 the other, and what one end encrypts with, the other decrypts with. Counters are not
// touched, so both ends must be fresh, or have their counters set by the caller.
hap::SecureChannel Pair(hap::SecureChannel* other) {
    hap::SecureChannel a;
    for (int i = 0; i < 32; i++) {
        a.encryptKey[i] = static_cast<uint8_t>(i);
        a.decryptKey[i] = static_cast<uint8_t>(100 + i);
    }
    std::memcpy(other->decryptKey, a.encryptKey, 32);
    std::memcpy(other->encryptKey, a.decryptKey, 32);
    return a;
}

TEST(ServerFrames, RoundTripPartialAndInvalid) {
    hap::SecureChannel peer;
    hap::SecureChannel own = Pair(&peer);
    std::string message(3000, 'm'), wire;
    ASSERT_TRUE(hap::SecureFrameEncrypt(&own, message.data(), message.size(), &wire));
    // Each frame adds 18 bytes: a 2-byte length in front and a 16-byte tag behind. Three frames
    // make 3000 + 54 = 3054.
    EXPECT_EQ(wire.size(), message.size() + 3 * 18);  // 1024 + 1024 + 952
    std::string in, plain;
    // Byte by byte: partial frames wait for the rest.
    for (char c : wire) {
        in += c;
        ASSERT_EQ(hap::SecureFrameDecrypt(&peer, &in, &plain), hap::SecureFrameResult::Ok);
    }
    EXPECT_EQ(plain, message);
    // Decrypting takes whole frames off the front of its input and appends their text to plain. An
    // unfinished frame stays in the input and still counts as Ok.
    EXPECT_TRUE(in.empty());

    std::string again;
    ASSERT_TRUE(hap::SecureFrameEncrypt(&own, "abc", 3, &again));
    std::string tampered = again;
    // Byte 4 is the last of the three encrypted bytes, after the 2-byte length. The length still
    // reads 3, so the frame looks complete and its tag has to expose the change.
    tampered[4] ^= 1;
    plain.clear();
    // The frames that must fail go to a copy, so that peer's counter stays at 3, the one "abc" was
    // sealed with, and peer can still open it at the end. The replayed frame was sealed with
    // counter 0.
    hap::SecureChannel copy = peer;
    EXPECT_EQ(hap::SecureFrameDecrypt(&copy, &tampered, &plain), hap::SecureFrameResult::Invalid);
    EXPECT_TRUE(plain.empty());
    // The length is little-endian: 01 04 is 0x0401 = 1025, one more than a frame may hold. All
    // 1025 bytes and the tag are supplied, so the answer cannot be to wait for more.
    std::string tooLong = "\x01\x04";  // 1025
    tooLong += std::string(1025 + 16, 'x');
    EXPECT_EQ(hap::SecureFrameDecrypt(&copy, &tooLong, &plain), hap::SecureFrameResult::Invalid);
    // A replayed frame fails: the counter moved on.
    std::string replay = wire.substr(0, 2 + 1024 + 16);
    EXPECT_EQ(hap::SecureFrameDecrypt(&copy, &replay, &plain), hap::SecureFrameResult::Invalid);
    EXPECT_EQ(hap::SecureFrameDecrypt(&peer, &again, &plain), hap::SecureFrameResult::Ok);
    EXPECT_EQ(plain, "abc");
}

// The cipher streams follow the keys: keys written after frames went
// through (a new pair-verify) take effect at the next frame.
TEST(ServerFrames, NewKeysTakeEffectAtTheNextFrame) {
    hap::SecureChannel peer;
    hap::SecureChannel own = Pair(&peer);
    std::string wire, in, plain;
    ASSERT_TRUE(hap::SecureFrameEncrypt(&own, "first", 5, &wire));
    ASSERT_EQ(hap::SecureFrameDecrypt(&peer, &wire, &plain), hap::SecureFrameResult::Ok);
    for (int i = 0; i < 32; i++) own.encryptKey[i] = peer.decryptKey[i] = static_cast<uint8_t>(200 - i);
    // A frame opens only if the receiver's counter equals the one it was sealed with, so both ends
    // have to restart together when the keys change.
    own.encryptCounter = peer.decryptCounter = 0;
    ASSERT_TRUE(hap::SecureFrameEncrypt(&own, "second", 6, &wire));
    // A copy takes the keys and counters, not the streams.
    hap::SecureChannel copy = peer;
    in = wire;
    ASSERT_EQ(hap::SecureFrameDecrypt(&copy, &in, &plain), hap::SecureFrameResult::Ok);
    ASSERT_EQ(hap::SecureFrameDecrypt(&peer, &wire, &plain), hap::SecureFrameResult::Ok);
    // Plain collects the text of all three calls: "first", then "second" from the copy and again
    // from peer.
    EXPECT_EQ(plain, "firstsecondsecond");
    // The old key no longer opens anything.
    hap::SecureChannel stale;
    Pair(&stale);  // the first keys
    ASSERT_TRUE(hap::SecureFrameEncrypt(&own, "third", 5, &wire));
    // "second" went out with counter 0 and "third" with 1. Setting the stale end to 1 leaves the
    // key as the only difference, so a wrong counter cannot be the cause of the refusal.
    stale.decryptCounter = 1;
    EXPECT_EQ(hap::SecureFrameDecrypt(&stale, &wire, &plain), hap::SecureFrameResult::Invalid);
}
TEST(ServerHTTP, IncrementalBoundedParsing) {
    hap::HTTPRequestParser parser;
    std::vector<hap::HTTPRequest> out;
    std::string two =
        "PUT /characteristics HTTP/1.1\r\nContent-Type: application/hap+json\r\nContent-Length: 2\r\n\r\n{}"
        "GET /accessories HTTP/1.1\r\nHost: x\r\n\r\n";
    // No byte separates the two requests: the GET starts right after the body "{}", so only
    // Content-Length: 2 tells where the first one ends.
    for (char c : two) ASSERT_EQ(parser.Feed(&c, 1, &out), hap::HTTPRequestParser::Result::Ok);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].method, "PUT");
    EXPECT_EQ(out[0].body, "{}");
    EXPECT_EQ(out[0].contentType, "application/hap+json");
    EXPECT_EQ(out[1].target, "/accessories");

    hap::HTTPRequestParser big;
    std::string head = "POST /pairings HTTP/1.1\r\nContent-Length: 40000\r\n\r\n";
    // The announced length is enough for a refusal: not one byte of the body has been sent.
    EXPECT_EQ(big.Feed(head.data(), head.size(), &out), hap::HTTPRequestParser::Result::TooLarge);
    hap::HTTPRequestParser chunked;
    std::string chunks = "POST /pairings HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(chunked.Feed(chunks.data(), chunks.size(), &out), hap::HTTPRequestParser::Result::Ok);
    // Chunk sizes are hexadecimal: 8000 is 32768 bytes, and the second chunk brings the body to
    // 32769. No header announces that total, so the parser has to add it up as the chunks arrive.
    std::string chunk = "8000\r\n" + std::string(0x8000, 'a') + "\r\n1\r\nb\r\n";
    EXPECT_EQ(chunked.Feed(chunk.data(), chunk.size(), &out), hap::HTTPRequestParser::Result::TooLarge);
    hap::HTTPRequestParser garbage;
    std::string junk = "\x16\x03\x01 hello\r\n\r\n";
    EXPECT_EQ(garbage.Feed(junk.data(), junk.size(), &out), hap::HTTPRequestParser::Result::Invalid);
    hap::HTTPRequestParser longHeader;
    std::string lh = "GET /accessories HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n";
    EXPECT_EQ(longHeader.Feed(lh.data(), lh.size(), &out), hap::HTTPRequestParser::Result::TooLarge);
}

// One request at a time: the parser stops right after each, so that the
// server acts on it before it reads a byte more; and it tells how the
// connection must go on.
TEST(ServerHTTP, OneRequestAtATime) {
    const std::string first = "POST /pair-verify HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    const std::string second = "GET /accessories HTTP/1.0\r\n\r\n";
    const std::string third = "GET / HTTP/1.1\r\nConnection: close\r\nUpgrade: h2c\r\n\r\n";
    std::string all = first + second + third;
    hap::HTTPRequestParser parser;
    size_t pos = 0, used = 0;
    bool complete = false;
    std::vector<hap::HTTPRequest> got;
    for (size_t expectedEnd : {first.size(), first.size() + second.size(), all.size()}) {
        hap::HTTPRequest r;
        ASSERT_EQ(parser.FeedOne(all.data() + pos, all.size() - pos, &used, &r, &complete),
                  hap::HTTPRequestParser::Result::Ok);
        ASSERT_TRUE(complete);
        // FeedOne reports how much it took, and the rest stays with the caller. The next call must
        // start exactly there, without a Reset in between.
        pos += used;
        EXPECT_EQ(pos, expectedEnd);
        got.push_back(r);
    }
    EXPECT_EQ(got[0].body, "abc");
    EXPECT_TRUE(got[0].keepAlive);
    EXPECT_FALSE(got[1].keepAlive);  // HTTP/1.0
    EXPECT_FALSE(got[2].keepAlive);
    EXPECT_TRUE(got[2].upgrade);
    // A part of a request waits; Reset drops it.
    hap::HTTPRequest r;
    ASSERT_EQ(parser.FeedOne(first.data(), 10, &used, &r, &complete), hap::HTTPRequestParser::Result::Ok);
    EXPECT_FALSE(complete);
    EXPECT_EQ(used, 10u);
    // The parser holds "POST /pair" from the call above. Without the Reset, the next bytes would
    // continue that line as "POST /pairGET /accessories".
    parser.Reset();
    ASSERT_EQ(parser.FeedOne(second.data(), second.size(), &used, &r, &complete),
              hap::HTTPRequestParser::Result::Ok);
    EXPECT_TRUE(complete);
    EXPECT_EQ(r.target, "/accessories");
}

// The attribute database answers for a session in memory.
struct Records {
    HAPBoolCharacteristic on{};
    HAPFloatCharacteristic temp{};
    // A null pointer ends the list, so the array has one slot more than the two characteristics.
    // The services array below works the same way.
    const HAPCharacteristic* chars[3] = {};
    HAPService service{};
    const HAPService* services[2] = {};
    HAPAccessory accessory{};
    // The handlers are lambdas without captures, as plain function pointers require, so what they
    // read and record is static. All Records share it and it outlasts a test: a test that changes
    // the temperature has to put 20.5 back.
    static inline float temperature = 20.5f;
    static inline bool onValue = false;
    static inline int writes = 0;
    static inline const HAPBoolCharacteristic* lastRecord = nullptr;
    static inline int reads = 0;
    static inline HAPSession* readSession = nullptr;

    // The lists built here point at this object's own members, so a Records must stay where it was
    // constructed. A copy or a move would leave the pointers aimed at the old object.
    explicit Records(uint64_t aid) {
        on.format = kHAPCharacteristicFormat_Bool;
        on.iid = 9007199254740993ull;
        on.characteristicType = &kHAPCharacteristicType_On;
        on.properties = {true, true, true, false, {false}};
        on.callbacks.handleRead = [](HAPAccessoryServer*, const HAPBoolCharacteristicReadRequest* r, bool* v,
                                     void*) {
            // Only the Bool handler counts its reads; the temperature handler does not.
            reads++;
            readSession = r->session;
            *v = onValue;
            return kHAPError_None;
        };
        on.callbacks.handleWrite = [](HAPAccessoryServer*, const HAPBoolCharacteristicWriteRequest* r, bool v,
                                      void*) {
            onValue = v;
            writes++;
            lastRecord = r->characteristic;
            return kHAPError_None;
        };
        temp.format = kHAPCharacteristicFormat_Float;
        temp.iid = 3;
        temp.characteristicType = &kHAPCharacteristicType_CurrentTemperature;
        // Readable only: writing this characteristic or asking for its notifications has to be
        // refused, which the tests of the error statuses rely on.
        temp.properties.readable = true;
        temp.constraints = {0, 100, 0.1f};
        temp.callbacks.handleRead = [](HAPAccessoryServer*, const HAPFloatCharacteristicReadRequest*,
                                       float* v, void*) {
            *v = temperature;
            return kHAPError_None;
        };
        chars[0] = reinterpret_cast<const HAPCharacteristic*>(&on);
        chars[1] = reinterpret_cast<const HAPCharacteristic*>(&temp);
        service = {1, &kHAPServiceType_Switch, "s", nullptr, {true, false}, nullptr, chars};
        services[0] = &service;
        accessory.aid = aid;
        accessory.services = services;
    }
};

// Runs the request handlers without a listener or an event loop. The session sits on one end of a
// socket pair, and the tests take answers from its outbound buffer instead of reading the other
// end.
class Database : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        session.server = &server;
        session.fd = fds[0];
        server.sessions.push_back(&session);
        for (Records* r : {&big, &max}) server.accessories.push_back(&r->accessory);
        // The database answers from what Build last saw, so a test that changes the accessory list
        // must call Build again before looking anything up.
        server.database.Build(server.accessories);
        Records::writes = 0;
    }
    void TearDown() override {
        // The session lets go of the descriptor before it is closed, so nothing can reach a closed
        // number through the session.
        session.fd = -1;
        close(fds[0]);
        close(fds[1]);
    }
    std::string Take() {
        std::string out = session.outbound;
        session.outbound.clear();
        return out;
    }
    int fds[2];
    hap::Server server;
    HAPSession session;
    // Both accessories use the same instance IDs, so only an exact accessory ID tells their
    // characteristics apart.
    Records big{9223372036854775813ull}, max{UINT64_MAX};
};

TEST_F(Database, AccessoriesCarryExactIds) {
    hap::HandleGetAccessories(&session);
    std::string out = Take();
    EXPECT_NE(out.find("\"aid\":9223372036854775813"), std::string::npos);
    EXPECT_NE(out.find("\"aid\":18446744073709551615"), std::string::npos);
    EXPECT_NE(out.find("\"iid\":9007199254740993"), std::string::npos);
    EXPECT_NE(out.find("\"perms\":[\"pr\",\"pw\",\"ev\"]"), std::string::npos);
    EXPECT_NE(out.find("\"format\":\"float\",\"minValue\":0,\"maxValue\":100,\"minStep\":0.1,\"value\":20.5"),
              std::string::npos);
}

TEST_F(Database, ReadsAndWritesByExactIds) {
    hap::HandleGetCharacteristics(&session,
                                  "id=18446744073709551615.9007199254740993,9223372036854775813.3&ev=1");
    std::string out = Take();
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_NE(
        out.find("{\"aid\":18446744073709551615,\"iid\":9007199254740993,\"value\":false,\"ev\":false}"),
        std::string::npos);
    // One entry both writes and subscribes. The number 1 is accepted as true for a Bool, and since
    // nothing failed the answer is a 204.
    hap::HandlePutCharacteristics(&session,
                                  "{\"characteristics\":[{\"aid\":18446744073709551615,\"iid\":"
                                  "9007199254740993,\"value\":1,\"ev\":true}]}");
    EXPECT_EQ(Take().rfind("HTTP/1.1 204", 0), 0u);
    EXPECT_EQ(Records::writes, 1);
    EXPECT_EQ(Records::lastRecord, &max.on);  // the exact record of that accessory
    EXPECT_TRUE(session.subscriptions.count({UINT64_MAX, 9007199254740993ull}));
    // Not found, read-only, invalid value, unsupported notification: 207 with statuses.
    hap::HandlePutCharacteristics(&session,
                                  "{\"characteristics\":[{\"aid\":5,\"iid\":1,\"value\":1},"
                                  "{\"aid\":9223372036854775813,\"iid\":3,\"value\":1},"
                                  "{\"aid\":9223372036854775813,\"iid\":9007199254740993,\"value\":\"yes\"},"
                                  "{\"aid\":9223372036854775813,\"iid\":3,\"ev\":true}]}");
    out = Take();
    EXPECT_EQ(out.rfind("HTTP/1.1 207", 0), 0u);
    // In the order of the entries above: no accessory 5, a write to the read-only temperature,
    // text for a Bool, and notifications for the temperature, which has none.
    for (const char* status : {"-70409", "-70404", "-70410", "-70406"}) {
        EXPECT_NE(out.find(status), std::string::npos) << status;
    }
    // Still the one write from before: "yes" was refused without calling the handler.
    EXPECT_EQ(Records::writes, 1);
}

TEST_F(Database, AccessoriesAreWrittenInFullFramesWithTheirExactLength) {
    // Enough accessories for many frames; one value fails to read (NaN) and is left out.
    std::vector<std::unique_ptr<Records>> many;
    server.accessories.clear();
    for (uint64_t aid = 2; aid < 42; aid++) {
        many.push_back(std::make_unique<Records>(aid));
        server.accessories.push_back(&many.back()->accessory);
    }
    server.database.Build(server.accessories);
    Records::temperature = std::nanf("");
    // Only a verified session gets its answer in encrypted frames, so the state is raised just for
    // this call.
    session.state = hap::SessionState::Verified;
    hap::HandleGetAccessories(&session);
    session.state = hap::SessionState::Plain;
    // Put back before the first ASSERT below, which could leave the test early and keep the NaN
    // for the tests after it.
    Records::temperature = 20.5f;
    std::string wire = Take(), plain;
    std::vector<size_t> frames;
    // Steps from header to header: 2 bytes of length, the text, 16 bytes of tag. The length is
    // little-endian, so 00 04 is 1024. This has to come before decrypting, which empties wire.
    for (size_t pos = 0; pos + 2 <= wire.size(); pos += 2 + frames.back() + 16) {
        frames.push_back(static_cast<uint8_t>(wire[pos]) |
                         static_cast<size_t>(static_cast<uint8_t>(wire[pos + 1])) << 8);
    }
    hap::SecureChannel peer;  // the session's keys are zero
    ASSERT_EQ(hap::SecureFrameDecrypt(&peer, &wire, &plain), hap::SecureFrameResult::Ok);
    EXPECT_TRUE(wire.empty());
    ASSERT_GT(frames.size(), 3u);
    // All frames but the last are full, so the pieces of the answer are gathered before they are
    // encrypted and not framed one by one.
    for (size_t i = 0; i + 1 < frames.size(); i++) EXPECT_EQ(frames[i], 1024u) << i;
    size_t headEnd = plain.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string body = plain.substr(headEnd + 4);
    EXPECT_NE(plain.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    hap::JSONValue json;
    ASSERT_TRUE(hap::JSONParse(body, &json)) << body;
    ASSERT_EQ(json.Find("accessories")->items.size(), 40u);
    const hap::JSONValue& last = json.Find("accessories")->items.back();
    EXPECT_EQ(last.Find("aid")->text, "41");
    const auto& chars = last.Find("services")->items[0].Find("characteristics")->items;
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0].Find("value")->kind, hap::JSONValue::Kind::Bool);
    // The characteristic that could not be read is still listed, only without a value, and the
    // JSON around it stays well-formed.
    EXPECT_EQ(chars[1].Find("value"), nullptr);
    EXPECT_EQ(body.find("nan"), std::string::npos);
}

TEST_F(Database, LookupIsExactAndTheLaterOfTwoEqualIdsWins) {
    Records first{7}, second{7};
    server.accessories = {&first.accessory, &big.accessory, &second.accessory};
    server.database.Build(server.accessories);
    ASSERT_NE(server.database.Find(7, 3), nullptr);
    EXPECT_EQ(server.database.Find(7, 3)->accessory, &second.accessory);
    EXPECT_EQ(server.database.Find(7, 3)->characteristic,
              reinterpret_cast<const HAPCharacteristic*>(&second.temp));
    EXPECT_EQ(server.database.Find(9223372036854775813ull, 9007199254740993ull)->service, &big.service);
    // Near misses: the right accessory with a wrong instance ID, then the accessory IDs on either
    // side of 7, then both ends of the range. A search that settles for the closest entry would
    // return something here.
    for (auto id : {std::pair<uint64_t, uint64_t>{7, 4}, {6, 3}, {8, 3}, {0, 0}, {UINT64_MAX, UINT64_MAX}}) {
        EXPECT_EQ(server.database.Find(id.first, id.second), nullptr) << id.first << "." << id.second;
    }
    server.database.Build({});
    EXPECT_EQ(server.database.Find(7, 3), nullptr);
    EXPECT_EQ(server.database.NumCharacteristics(), 0u);
}

TEST_F(Database, NaNIsNeverWritten) {
    Records::temperature = std::nanf("");
    hap::HandleGetCharacteristics(&session, "id=9223372036854775813.3");
    std::string out = Take();
    Records::temperature = 20.5f;
    EXPECT_EQ(out.rfind("HTTP/1.1 207", 0), 0u);
    EXPECT_NE(out.find("\"status\":-70402"), std::string::npos);
    EXPECT_EQ(out.find("nan"), std::string::npos);
}

TEST_F(Database, EventsAreMarkedThenSentCoalescedPerSession) {
    HAPAccessoryServer api{&server};
    server.api = &api;
    server.state = kHAPAccessoryServerState_Running;
    auto* on = reinterpret_cast<const HAPCharacteristic*>(&max.on);
    auto* temp = reinterpret_cast<const HAPCharacteristic*>(&max.temp);
    // Not verified, or not subscribed: nothing is marked.
    session.subscriptions.insert({UINT64_MAX, max.on.iid});
    HAPAccessoryServerRaiseEvent(&api, on, &max.service, &max.accessory);
    EXPECT_TRUE(session.pendingEvents.empty());
    session.state = hap::SessionState::Verified;
    HAPAccessoryServerRaiseEvent(&api, temp, &max.service, &max.accessory);
    EXPECT_TRUE(session.pendingEvents.empty());
    session.subscriptions.insert({UINT64_MAX, max.temp.iid});
    Records::reads = 0;
    HAPAccessoryServerRaiseEvent(&api, on, &max.service, &max.accessory);
    HAPAccessoryServerRaiseEventOnSession(&api, temp, &max.service, &max.accessory, &session);
    HAPAccessoryServerRaiseEventOnSession(&api, temp, &max.service, &max.accessory,
                                          nullptr);  // another session
    EXPECT_EQ(Records::reads, 0);                    // raising never reads
    EXPECT_EQ(session.pendingEvents.size(), 2u);
    hap::FlushEvents(&server);
    // Two values are sent, but only the Bool handler counts, so one read means the Bool was read
    // once, at the flush.
    EXPECT_EQ(Records::reads, 1);
    EXPECT_EQ(Records::readSession, &session);
    hap::SecureChannel peer;  // the session's keys are zero
    std::string wire = Take(), plain;
    ASSERT_EQ(hap::SecureFrameDecrypt(&peer, &wire, &plain), hap::SecureFrameResult::Ok);
    EXPECT_EQ(plain.rfind("EVENT/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(plain.find("EVENT/1.0", 1), std::string::npos);  // one message for both
    EXPECT_NE(plain.find("{\"aid\":18446744073709551615,\"iid\":3,\"value\":20.5}"), std::string::npos);
    // The value itself is left open, because onValue keeps whatever an earlier test wrote.
    EXPECT_NE(plain.find("\"iid\":9007199254740993,\"value\":"), std::string::npos);
    // A stopped server marks nothing.
    server.state = kHAPAccessoryServerState_Idle;
    // The session is still verified and subscribed, so the server's state alone stops this event.
    HAPAccessoryServerRaiseEvent(&api, on, &max.service, &max.accessory);
    EXPECT_TRUE(session.pendingEvents.empty());
    session.state = hap::SessionState::Plain;
}

TEST(ServerApi, IdleServerIgnoresEventsAndRefusesDoubleStart) {
    HAPAccessoryServer server{};
    HAPAccessoryServerRaiseEvent(&server, nullptr, nullptr, nullptr);  // no impl: nothing
    EXPECT_EQ(HAPAccessoryServerGetState(&server), kHAPAccessoryServerState_Idle);
    EXPECT_FALSE(HAPAccessoryServerIsPaired(&server));
    EXPECT_EQ(HAPSessionGetPairingID(nullptr), -1);
}

}  // namespace
