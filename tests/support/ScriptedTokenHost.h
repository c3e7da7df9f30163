#pragma once
// A host peer on the fake host that answers the plugin's "setNewAppleToken"
// frames as a test tells it. The fake host's event sink records each frame as
// it arrives; the answers go out from a thread of this peer, because sending
// from inside the sink would wait for the sink's own mutex.
#include <picojson.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/fakehost/FakeHost.h"

namespace hk::test {

class CScriptedTokenHost {
public:
    using Clock = std::chrono::steady_clock;
    // The code to answer for a received token text; nullopt: no answer.
    using Policy = std::function<std::optional<int>(const std::string& token, size_t index)>;
    struct Received {
        std::string token;
        std::string frame;  // the whole payload
        Clock::time_point at;
    };

    explicit CScriptedTokenHost(zk::tools::CFakeHost& h) : host(h) {
        host.SetEventSink([this](char kind, const zk::tools::CFakeHost::Frame& f, const std::string&) {
            if (kind == '<' && f.type == 0 && f.Cmd() == "setNewAppleToken") OnFrame(f);
        });
        replier = std::thread([this] { Reply(); });
    }
    ~CScriptedTokenHost() {
        host.SetEventSink(nullptr);
        {
            std::lock_guard<std::mutex> lock(mtx);
            stop = true;
        }
        cv.notify_all();
        replier.join();
    }
    CScriptedTokenHost(const CScriptedTokenHost&) = delete;
    CScriptedTokenHost& operator=(const CScriptedTokenHost&) = delete;

    void SetPolicy(Policy p) {
        std::lock_guard<std::mutex> lock(mtx);
        policy = std::move(p);
    }
    std::vector<Received> All() const {
        std::lock_guard<std::mutex> lock(mtx);
        return received;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mtx);
        return received.size();
    }
    bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, timeout, [&] { return received.size() >= n; });
    }
    // Answers sent so far.
    size_t Answers() const {
        std::lock_guard<std::mutex> lock(mtx);
        return answered;
    }

private:
    void OnFrame(const zk::tools::CFakeHost::Frame& f) {
        std::string token;
        const picojson::value& msg = f.json.get("msg");
        if (msg.is<picojson::object>() && msg.get("token").is<std::string>())
            token = msg.get("token").get<std::string>();
        std::lock_guard<std::mutex> lock(mtx);
        size_t index = received.size();
        received.push_back({token, f.text, Clock::now()});
        if (policy) {
            if (auto code = policy(token, index)) replies.emplace_back(*code, token);
        }
        cv.notify_all();
    }
    void Reply() {
        std::unique_lock<std::mutex> lock(mtx);
        for (;;) {
            cv.wait(lock, [&] { return stop || !replies.empty(); });
            if (stop) return;
            auto [code, token] = replies.front();
            replies.pop_front();
            lock.unlock();
            picojson::object m;
            m["code"] = picojson::value(static_cast<double>(code));
            m["token"] = picojson::value(token);
            host.Send("setNewAppleToken", picojson::value(m));
            lock.lock();
            ++answered;
            cv.notify_all();
        }
    }

    zk::tools::CFakeHost& host;
    mutable std::mutex mtx;
    std::condition_variable cv;
    Policy policy;
    std::vector<Received> received;
    std::deque<std::pair<int, std::string>> replies;
    size_t answered = 0;
    bool stop = false;
    std::thread replier;
};

}  // namespace hk::test
