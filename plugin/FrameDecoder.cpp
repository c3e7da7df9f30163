#include "plugin/FrameDecoder.h"

#include <algorithm>
#include <cstring>

namespace zk::plugin {

CFrameDecoder::CFrameDecoder(uint32_t maxPayload) : maxPayload(maxPayload) {}

size_t CFrameDecoder::Wanted() const {
    if (!inPayload) return kHeaderSize - headerHave;
    return std::min<size_t>(remaining, kPieceSize);
}

void CFrameDecoder::Restart() {
    headerHave = 0;
    inPayload = false;
    remaining = 0;
    sawNul = false;
    text.clear();
}

CFrameDecoder::eResult CFrameDecoder::Feed(const char* data, size_t size, size_t& used) {
    used = std::min(size, Wanted());
    if (!inPayload) {
        std::memcpy(header + headerHave, data, used);
        headerHave += used;
        if (headerHave < kHeaderSize) return eResult::needMore;
        // Only the magic and the length count; type and reserved bytes are
        // not examined.
        uint16_t magic = static_cast<uint16_t>(header[0] | (header[1] << 8));
        uint32_t length = static_cast<uint32_t>(header[4]) | (static_cast<uint32_t>(header[5]) << 8) |
                          (static_cast<uint32_t>(header[6]) << 16) | (static_cast<uint32_t>(header[7]) << 24);
        if (magic != kMagic || length > maxPayload) {
            Restart();
            return eResult::rejected;
        }
        if (length == 0) {
            Restart();
            return eResult::empty;
        }
        inPayload = true;
        remaining = length;
        return eResult::needMore;
    }
    // The text ends at the payload's first NUL; the rest of the declared
    // length is read and dropped, so bytes that were never next to each
    // other are never joined.
    if (!sawNul) {
        const void* nul = std::memchr(data, 0, used);
        size_t take = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : used;
        text.append(data, take);
        sawNul = nul != nullptr;
    }
    remaining -= static_cast<uint32_t>(used);
    if (remaining > 0) return eResult::needMore;
    done = std::move(text);
    Restart();
    return eResult::frame;
}

std::string CFrameDecoder::TakeText() { return std::move(done); }

void CFrameDecoder::EncodeHeader(uint8_t type, uint32_t length, char out[kHeaderSize]) {
    std::memset(out, 0, kHeaderSize);
    out[0] = static_cast<char>(kMagic & 0xff);
    out[1] = static_cast<char>(kMagic >> 8);
    out[2] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
}

}  // namespace zk::plugin
