// Host frames in arbitrary pieces: the decoder must never keep more than the
// cap allows, never return a text with a NUL, and the dispatcher's parsing of
// every text must fail softly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugin/FrameDecoder.h"
#include "plugin/HostJsonWriter.h"
#include "utils/PluginUtils.h"

namespace {
constexpr uint32_t kCap = 4096;

void Check(bool ok) {
    if (!ok) std::abort();
}

void Dispatch(const std::string& text) {
    picojson::value root;
    if (!zk::utils::ParseJson(text, root)) return;
    std::string cmd, id;
    double value = 0;
    bool flag = false;
    picojson::array ids;
    zk::plugin::GetString(zk::plugin::MemberOf(root, "cmd"), cmd);
    picojson::value msg = zk::plugin::MemberOf(root, "msg");
    zk::plugin::GetString(zk::plugin::MemberOf(msg, "id"), id);
    zk::plugin::GetDouble(zk::plugin::MemberOf(msg, "value"), value);
    zk::plugin::GetBool(zk::plugin::MemberOf(msg, "value"), flag);
    zk::plugin::GetArray(zk::plugin::MemberOf(msg, "ids"), ids);
    // What the link sends back must be writable whatever came in.
    zk::plugin::WriteHostJson(msg);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read sizes, as a socket might split the stream.
    size_t step = data[0] % 37 + 1;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    zk::plugin::CFrameDecoder decoder(kCap);
    while (left > 0) {
        size_t wanted = decoder.Wanted();
        Check(wanted > 0 && wanted <= zk::plugin::CFrameDecoder::kPieceSize);
        size_t give = std::min({step, left, wanted});
        size_t used = 0;
        auto result = decoder.Feed(p, give, used);
        Check(used == give);
        p += used;
        left -= used;
        if (result == zk::plugin::CFrameDecoder::eResult::frame) {
            std::string text = decoder.TakeText();
            Check(text.size() < kCap && text.find('\0') == std::string::npos);
            Dispatch(text);
        }
    }
    return 0;
}
