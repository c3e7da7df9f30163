/*
 * Builds JSON requests, sends them to the peer and unpacks its answers. OpenPeer has to come
 * first, because the other methods go through `peer`, which is null until then. They all send by
 * way of Call, so an answer without a true "ok" fails the test there. Member, Items and Number
 * turn a wrong shape into null, an empty array or NaN, so lookups can be chained without checks
 * between them.
 */
#pragma once
// The server tests' side of hap-controller (tests/interop/hap_peer.js through
// hk::test::NodePeer): JSON helpers for its answers and the calls the tests
// make, as a base of the test fixtures. The including target defines
// HK_NODE_BINARY, HK_HAP_PEER_SCRIPT and HK_INTEROP_DIR.
#include <gtest/gtest.h>
#include <picojson.h>

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/NodePeer.h"

namespace hk::test {

inline picojson::value V(const std::string& s) { return picojson::value(s); }
inline picojson::value V(const char* s) { return picojson::value(std::string(s)); }
// Integers such as ports widen to double. A literal 0 doesn't compile, since it fits the const
// char* overload equally well.
inline picojson::value V(double d) { return picojson::value(d); }
inline picojson::value Ids(std::initializer_list<std::string> ids) {
    picojson::array a;
    for (const std::string& id : ids) a.push_back(V(id));
    return picojson::value(a);
}

// The result refers into `o` or to the shared null, so `o` must outlive it.
inline const picojson::value& Member(const picojson::value& o, const std::string& key) {
    static const picojson::value null;
    if (!o.is<picojson::object>()) return null;
    auto it = o.get<picojson::object>().find(key);
    return it == o.get<picojson::object>().end() ? null : it->second;
}
inline const picojson::array& Items(const picojson::value& v) {
    static const picojson::array none;
    return v.is<picojson::array>() ? v.get<picojson::array>() : none;
}
// NaN equals nothing, so comparing a missing number fails instead of passing as 0.
inline double Number(const picojson::value& v) { return v.is<double>() ? v.get<double>() : std::nan(""); }

class PeerCalls {
protected:
    void OpenPeer() {
        peer = std::make_unique<NodePeer>(HK_NODE_BINARY, HK_HAP_PEER_SCRIPT, HK_INTEROP_DIR);
        ASSERT_EQ(peer->error(), "");
    }
    // One call that must succeed.
    picojson::value Call(picojson::object request) {
        picojson::value answer = peer->Call(request);
        // EXPECT, since gtest's ASSERT can't be used in a function that returns a value. The test
        // goes on with the failed answer.
        EXPECT_TRUE(Member(answer, "ok").is<bool>() && Member(answer, "ok").get<bool>())
            << request["op"].serialize() << ": " << answer.serialize() << " " << peer->error();
        return answer;
    }
    void Pair(uint16_t port, const std::string& code) {
        Call({{"op", V("pair")}, {"port", V(port)}, {"code", V(code)}});
    }
    picojson::value Accessories(const char* client = "A") {
        // The return by value copies the member before the temporary answer dies.
        return Member(Call({{"op", V("accessories")}, {"client", V(client)}}), "accessories");
    }
    picojson::array Read(std::initializer_list<std::string> ids, const char* client = "A") {
        return Items(
            Member(Call({{"op", V("get")}, {"client", V(client)}, {"ids", Ids(ids)}}), "characteristics"));
    }
    void Put(const picojson::object& values, const char* client = "A") {
        Call({{"op", V("put")}, {"client", V(client)}, {"values", picojson::value(values)}});
    }
    void Subscribe(std::initializer_list<std::string> ids, const char* client = "A") {
        Call({{"op", V("subscribe")}, {"client", V(client)}, {"ids", Ids(ids)}});
    }
    // Events that reach `client` within `ms`, as (aid.iid, value) texts.
    std::vector<std::string> Events(const char* client, int ms) {
        std::vector<std::string> out;
        // Kept in a variable because the loops below hold references into it.
        picojson::value answer = Call({{"op", V("events")}, {"client", V(client)}, {"ms", V(ms)}});
        for (const picojson::value& ev : Items(Member(answer, "events"))) {
            for (const picojson::value& c : Items(Member(ev, "characteristics"))) {
                // For example aid 1, iid 67 and the value true give "1.67=true". A text value
                // keeps its JSON quotes.
                out.push_back(Member(c, "aid").serialize() + "." + Member(c, "iid").serialize() + "=" +
                              Member(c, "value").serialize());
            }
        }
        return out;
    }
    // Polls `client`'s events until one equals `expected` (or 10 s pass);
    // everything seen is appended to `seen`.
    bool AwaitEvent(const char* client, const std::string& expected, std::vector<std::string>* seen) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            // Short polls of 50 ms let a match return early. Events behind the match in the same
            // batch don't reach `seen`, and the deadline is only looked at between polls.
            for (const std::string& e : Events(client, 50)) {
                seen->push_back(e);
                if (e == expected) return true;
            }
        }
        return false;
    }

    std::unique_ptr<NodePeer> peer;
};

}  // namespace hk::test
