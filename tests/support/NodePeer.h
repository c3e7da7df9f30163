#pragma once
// Runs one node script as a peer process: one JSON request per line on its
// stdin, one JSON answer per line on its stdout.
#include <sys/types.h>

#include <cstdio>
#include <string>

#include <picojson.h>

namespace hk::test {

class NodePeer {
public:
    // `modulesDir` must hold node_modules (installed by the project's test command).
    NodePeer(const std::string& nodeBinary, const std::string& script, const std::string& modulesDir);
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // Empty when the peer runs; otherwise why it does not.
    const std::string& error() const { return failure; }
    // Sends a JSON object, returns the answer (null on failure).
    picojson::value Call(const picojson::object& request);

private:
    std::string failure;
    pid_t pid = -1;
    FILE* toPeer = nullptr;
    FILE* fromPeer = nullptr;
};

// Hex helpers for the peers' byte fields.
std::string ToHex(const void* bytes, size_t numBytes);
std::string FromHex(const std::string& hex);

}  // namespace hk::test
