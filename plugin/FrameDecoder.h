#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::plugin {

// Decodes host frames (12-byte header, then the payload) from input that
// arrives in any pieces. It asks for no more than the current frame needs, so
// the caller never reads into the next frame, and it keeps only the payload's
// text up to its first NUL. The length is checked against the cap before
// anything is kept.
class CFrameDecoder {
public:
    static constexpr size_t kHeaderSize = 12;
    static constexpr size_t kPieceSize = 1024;
    static constexpr uint16_t kMagic = 0xFEED;

    enum class eResult {
        needMore,  // feed Wanted() more bytes
        frame,     // a payload is complete: TakeText()
        empty,     // a header with length 0; nothing to dispatch
        rejected,  // wrong magic or a length above the cap
    };

    explicit CFrameDecoder(uint32_t maxPayload);

    // Bytes to read next: the rest of the header, or the next piece of the
    // payload (at most kPieceSize).
    size_t Wanted() const;
    bool InPayload() const { return inPayload; }

    // Takes up to Wanted() bytes of `data`; `used` tells how many it took.
    // After frame, empty or rejected the decoder waits for a new header.
    eResult Feed(const char* data, size_t size, size_t& used);
    std::string TakeText();

    // The 12-byte header for a payload of `length` bytes (the NUL included).
    static void EncodeHeader(uint8_t type, uint32_t length, char out[kHeaderSize]);

private:
    void Restart();

    uint32_t maxPayload;
    unsigned char header[kHeaderSize] = {};
    size_t headerHave = 0;
    bool inPayload = false;
    uint32_t remaining = 0;
    bool sawNul = false;
    std::string text;
    std::string done;
};

}  // namespace zk::plugin
