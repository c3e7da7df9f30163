// The fake controller's encoders checked against independent examples, so
// that the fake cannot agree with a wrong client.
#include <gtest/gtest.h>

#include <cstring>

#include "StructureBuilder.h"
#include "WireEncoding.h"

using namespace zk::tools;

namespace {
// The bytes 1 to 16, which are the wire form of the uuid text used below. Kept as a hand-made
// sequence so that the expected bytes do not come from the encoder under test.
std::string Seq16() {
    std::string s;
    for (int i = 1; i <= 16; ++i) s += char(i);
    return s;
}
}  // namespace

// The three short strings cover the three Base64 endings: one byte left over gives two padding
// signs, two bytes give one, and three bytes give none.
TEST(FakeControllerWire, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(WebsocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("foo"), "Zm9v");
}

// The first three groups are numbers stored with the low byte first, so 04030201 becomes 01 02 03
// 04 and 0605 becomes 05 06. The last sixteen digits are taken byte by byte in the order written.
TEST(FakeControllerWire, UuidTextToBytes) {
    std::string out;
    ASSERT_TRUE(UuidTextToBytes("04030201-0605-0807-090a0b0c0d0e0f10", out));
    EXPECT_EQ(out, Seq16());
    // One digit short is refused, and so is the letter g in the next line: the length and each
    // digit have to be right.
    EXPECT_FALSE(UuidTextToBytes("04030201-0605-0807-090a0b0c0d0e0f1", out));
    EXPECT_FALSE(UuidTextToBytes("0403020g-0605-0807-090a0b0c0d0e0f10", out));
}

TEST(FakeControllerWire, TablesEqualHandBuiltBytes) {
    // The identifier 2 stands in the second byte and the length fills the last four, low byte
    // first. The explicit size of 8 is needed because the literal contains zero bytes.
    std::string header = EncodeHeader(2, 0x01020304);
    EXPECT_EQ(header, std::string("\x03\x02\x00\x00\x04\x03\x02\x01", 8));

    std::string values = EncodeValueTable({{"04030201-0605-0807-090a0b0c0d0e0f10", 1.0}});
    // 1.0 is 0x3FF0000000000000, little-endian.
    EXPECT_EQ(values, Seq16() + std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8));

    // An entry is the uuid, sixteen zero bytes for the second uuid field, the text length as four
    // bytes and the text. Three zeros then pad the 5 bytes of "hello" to 8, a multiple of four.
    std::string texts = EncodeTextTable({{"04030201-0605-0807-090a0b0c0d0e0f10", "hello"}});
    EXPECT_EQ(texts, Seq16() + std::string(16, '\0') + std::string("\x05\x00\x00\x00", 4) + "hello" +
                         std::string(3, '\0'));
}

TEST(FakeControllerWire, FramesAndSplitting) {
    // The literal is broken after \x02 because a hex escape would otherwise take in the following
    // letters a and b as digits.
    EXPECT_EQ(EncodeFrame(1, true, "ab"), std::string("\x81\x02"
                                                      "ab",
                                                      4));
    // 300 no longer fits the 7-bit length, so 0x7e announces two bytes, high byte first: 0x012c.
    std::string mid = EncodeFrame(2, true, std::string(300, 'x'));
    EXPECT_EQ(mid.substr(0, 4), std::string("\x82\x7e\x01\x2c", 4));
    // 70000 is above 65535, so 0x7f announces eight length bytes ending in 01 11 70. The first
    // byte is 0x02 and not 0x82 because the frame is not the final one.
    std::string big = EncodeFrame(2, false, std::string(70000, 'x'));
    EXPECT_EQ(big.substr(0, 10), std::string("\x02\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
    // Five bytes cut at two give "ab", "cd" and "e". Only the first frame carries the opcode 1,
    // the others have opcode 0, and only the last has the final bit: 01, 00, 80.
    std::string split = EncodeMessageFrames(1, "abcde", 2);
    EXPECT_EQ(split, std::string("\x01\x02"
                                 "ab"
                                 "\x00\x02"
                                 "cd"
                                 "\x80\x01"
                                 "e",
                                 11));
}

TEST(FakeControllerBuilder, StatesAndKeys) {
    CStructureBuilder b;
    std::string room = CStructureBuilder::Uuid(1, 1);
    // Groups of 8, 4, 4 and 16 digits with three dashes make 35 characters, one dash fewer than
    // the usual uuid text.
    EXPECT_EQ(room.size(), 35u);
    b.AddRoom(room, "R", 2);
    auto& c = b.AddControl(CStructureBuilder::Uuid(3, 1), "C", "Switch", room, "");
    // The control is given a room and then loses that key again through Omit, which is why the
    // built text must not contain "room" although a room was added.
    c.AddState("active", CStructureBuilder::Uuid(4, 1)).Omit("room");
    b.AddGlobalState("modifications", CStructureBuilder::Uuid(6, 1), true);
    std::string text = b.Build();
    EXPECT_NE(text.find("\"lastModified\""), std::string::npos);
    EXPECT_EQ(text.find("\"room\""), std::string::npos);
    auto states = b.States();
    // The control's state comes first and the global one second. The true passed to AddGlobalState
    // is what marks the second as a text state.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states[0].isText);
    EXPECT_TRUE(states[1].isText);
}
