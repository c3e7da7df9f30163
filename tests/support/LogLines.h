#pragma once
// Reading the plugin log in tests, and the calling thread's name.
#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestRoot.h"
#include "support/WaitUntil.h"

namespace hk::test {

inline std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The texts of the plugin log's error lines with that tag, in order.
inline std::vector<std::string> LogTexts(const std::string& tag) {
    std::vector<std::string> out;
    const std::string log = ReadLogFile();
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        // "NN: <stamp> <tag, 22 wide> <text>"
        size_t pos = line.find(" " + tag + " ");
        if (pos == std::string::npos || line.size() < pos + 24) continue;
        std::string text = line.substr(pos + 24);
        text.erase(text.find_last_not_of(' ') + 1);
        out.push_back(text);
    }
    return out;
}

// Whether the plugin log shows the server started on the built accessories
// and reported online after it. The first start may come before the
// accessories are ready; their hand-over then restarts the server.
inline bool ServesBuiltAccessories(const std::string& log) {
    size_t ready = log.rfind("OnAccessoriesReady");
    size_t listening = log.rfind("Accessory server listening on port ");
    size_t online = log.rfind("SetPluginOnlineStatus: 1");
    size_t status = log.rfind("SetPluginOnlineStatus: ");
    return ready != std::string::npos && listening != std::string::npos && online != std::string::npos &&
           ready < listening && listening < online && online == status;
}

// Polls the log that `readLog` gives until it shows that, for at most a minute.
inline bool WaitUntilServing(const std::function<std::string()>& readLog) {
    return WaitUntil([&] { return ServesBuiltAccessories(readLog()); }, std::chrono::seconds(60),
                     std::chrono::milliseconds(20));
}

}  // namespace hk::test
