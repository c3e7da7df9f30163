// The host-frame writer against the fake host's independent oracle: for any
// JSON that parses, our text equals picojson's with "\/" turned into "/", and
// it parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugin/HostJsonWriter.h"
#include "tools/fakehost/FakeHost.h"
#include "utils/PluginUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    picojson::value v;
    if (!zk::utils::ParseJson(text, v)) return 0;
    std::string ours = zk::plugin::WriteHostJson(v);
    if (ours != zk::tools::CFakeHost::Canonical(v)) std::abort();
    picojson::value back;
    if (!zk::utils::ParseJson(ours, back) || !(back == v)) std::abort();
    return 0;
}
