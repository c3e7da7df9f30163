// Fuzz target of the light controller's "moodList" and "activeMoods" texts.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "wscommunicator/LightControl.h"
#include "wscommunicator/WsLog.h"

namespace {
// Swallows the log lines, so that refused inputs do not flood the console over many runs.
class CQuietLogger : public zk::wscommunicator::IRemoteLogger {
public:
    void w(std::string, std::string) override {}
    void e(std::string, std::string) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zk::wscommunicator;
    static CQuietLogger quiet;
    // Built once per process and kept, which spares each run the construction. The quiet logger
    // goes in first, so it also covers the constructor.
    static CLightControl* light = [] {
        CLog::Instance()->SetRemoteLogger(&quiet);
        return new CLightControl("00000000-0000-0000-0000000000000000", "Light", nullptr);
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    // Fresh maps for each input, so an id found below was put there by this very text.
    std::map<int16_t, std::string> moods;
    std::map<int16_t, bool> active;
    light->ParseMoodList(text, &moods);
    light->ParseActiveMoods(text, &active);
    // Id 778 must never get into either map.
    if (moods.count(CLightControl::kIgnoredMoodId) || active.count(CLightControl::kIgnoredMoodId))
        std::abort();
    return 0;
}
