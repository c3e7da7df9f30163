#pragma once
// Small numbers for threads in log lines: 0 for the first thread that asks,
// 1 for the next, and so on. Each log keeps its own numbering.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace zk::plugin {

class CThreadNumbering {
public:
    static constexpr uint64_t kFailed = 99;

    // The number of `id`, given on first use; kFailed if it cannot be recorded.
    uint64_t NumberOf(std::thread::id id) {
        try {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = table.find(id);
            if (it != table.end()) return it->second;
            table.emplace(id, next);
            return next++;
        } catch (...) {
            return kFailed;
        }
    }

private:
    std::mutex mtx;
    std::map<std::thread::id, uint64_t> table;
    uint64_t next = 0;
};

}  // namespace zk::plugin
