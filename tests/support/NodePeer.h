#pragma once
// Runs one node script as a peer process: one JSON request per line on its
// stdin, one JSON answer per line on its stdout.
#include <picojson.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace hk::test {

class NodePeer {
public:
    // `modulesDir` must hold node_modules (installed by the project's test command).
    NodePeer(const std::string& nodeBinary, const std::string& script, const std::string& modulesDir);
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // A call that gets no answer within this time kills the peer.
    static constexpr int kDefaultCallTimeoutMs = 60000;

    // Empty when the peer runs; otherwise why it does not (or stopped).
    const std::string& error() const { return failure; }
    // Sends a JSON object, returns the answer (null on failure). When no whole
    // answer line arrives within `timeoutMs`, the peer is killed, error() says
    // so and this and every later call fail, so that a hung peer fails the
    // test instead of holding it.
    picojson::value Call(const picojson::object& request, int timeoutMs = kDefaultCallTimeoutMs);

private:
    void Kill();

    std::string failure;
    pid_t pid = -1;
    FILE* toPeer = nullptr;
    int fromPeer = -1;
    std::string pending;  // bytes read past the last answer line
};

// Hex helpers for the peers' byte fields.
std::string ToHex(const void* bytes, size_t numBytes);
std::string FromHex(const std::string& hex);

}  // namespace hk::test
