#pragma once
// The fake controller's own encoders. They deliberately share nothing with
// the client, so that a test compares the client with an independent
// implementation of the wire format.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zk::tools {

std::string Base64Encode(const std::string& bytes);
// Sec-WebSocket-Accept for a client key: base64(SHA-1(key + GUID)).
std::string WebsocketAcceptFor(const std::string& key);

// 16 wire bytes of a 35-character uuid text (8-4-4-16 hex): data1 as u32 LE,
// data2 and data3 as u16 LE, the last 16 digits as 8 bytes in order.
bool UuidTextToBytes(const std::string& text, std::string& out);

// 8-byte header: 03 id 00 00 len(u32 LE).
std::string EncodeHeader(uint8_t identifier, uint32_t length);
std::string EncodeValueTable(const std::vector<std::pair<std::string, double>>& entries);
std::string EncodeTextTable(const std::vector<std::pair<std::string, std::string>>& entries);

// One unmasked server frame.
std::string EncodeFrame(uint8_t opcode, bool fin, const std::string& payload);
// The head of an unmasked server frame announcing `length` payload bytes
// (any length up to 2^63 - 1, whether or not they ever follow).
std::string EncodeFrameHead(uint8_t opcode, bool fin, uint64_t length);
// A message as frames of at most `frameSize` bytes (0: one frame); the first
// carries `opcode`, the rest are continuations, only the last has FIN.
std::string EncodeMessageFrames(uint8_t opcode, const std::string& payload, size_t frameSize);

// A JSON string literal (quotes included); "/" is left as it is.
std::string JsonQuote(const std::string& text);

}  // namespace zk::tools
