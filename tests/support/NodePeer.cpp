/*
 * Starts a child process with pipes on its stdin and stdout, trades JSON lines with it, and
 * converts bytes to and from hex. The constructor either leaves both parent pipe ends open or sets
 * `failure` and returns early. Call writes one request, then reads until `pending` holds a whole
 * line; it adds no id, so answers match requests by order alone. A time-out or end of input goes
 * through Kill, after which Call returns null at once.
 */
#include "support/NodePeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "utils/PluginUtils.h"

namespace hk::test {

NodePeer::NodePeer(const std::string& nodeBinary, const std::string& script, const std::string& modulesDir) {
    struct stat st {};
    if (stat((modulesDir + "/node_modules").c_str(), &st) != 0) {
        failure = modulesDir +
                  "/node_modules is missing: run `npm ci --prefix tests/interop --no-audit --no-fund` "
                  "(scripts/test does it)";
        return;
    }
    signal(SIGPIPE, SIG_IGN);  // a dead peer must fail the call, not the test process
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        failure = "pipe failed";
        return;
    }
    pid = fork();
    if (pid == 0) {
        // The child keeps only the copies on 0 and 1. If it kept in[1], its own stdin would never
        // reach end of file.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(nodeBinary.c_str(), nodeBinary.c_str(), script.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the atexit handlers and stdio buffers copied
        // from the test process. The constructor sets no error for this; it shows in a later Call.
        _exit(127);
    }
    // With out[1] still open here, read() in Call would not return 0 when the peer exits.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        failure = "fork failed";
        close(in[1]);
        close(out[0]);
        return;
    }
    // Later peers must not inherit these ends (a peer would never see EOF).
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    toPeer = fdopen(in[1], "w");
    fromPeer = out[0];
}

NodePeer::~NodePeer() {
    if (toPeer) fclose(toPeer);
    if (fromPeer >= 0) close(fromPeer);
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// Reaps the child and resets `pid` and both pipe ends, so the destructor neither signals a reaped
// id nor closes a descriptor twice.
void NodePeer::Kill() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    if (toPeer) fclose(toPeer);
    toPeer = nullptr;
    if (fromPeer >= 0) close(fromPeer);
    fromPeer = -1;
}

picojson::value NodePeer::Call(const picojson::object& request, int timeoutMs) {
    if (!toPeer || fromPeer < 0) return picojson::value();
    std::string line = picojson::value(request).serialize() + "\n";
    if (fputs(line.c_str(), toPeer) < 0 || fflush(toPeer) != 0) return picojson::value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t end;
    // Bytes left from an earlier read are searched first, so a line already buffered is returned
    // without polling.
    while ((end = pending.find('\n')) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fromPeer, POLLIN, 0};
        // The wait shrinks with each pass: with 1000 ms allowed and 300 ms used, poll gets 700.
        // Partial data therefore can't extend the deadline.
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            failure = "the peer gave no answer within " + std::to_string(timeoutMs) + " ms and was killed";
            Kill();
            return picojson::value();
        }
        char buf[4096];
        ssize_t n = read(fromPeer, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = "the peer ended";
            Kill();
            return picojson::value();
        }
        pending.append(buf, static_cast<size_t>(n));
    }
    std::string answer = pending.substr(0, end);
    // Drops the newline too: for "{}\n{", `end` is 2, three bytes go and "{" stays for the next
    // call.
    pending.erase(0, end + 1);
    picojson::value v;
    if (!zk::utils::ParseJson(answer, v)) return picojson::value();
    return v;
}

std::string ToHex(const void* bytes, size_t numBytes) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string s;
    for (size_t i = 0; i < numBytes; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Skips spaces and pairs the remaining digits, high nibble first: "0a F" gives the single byte
// 0x0a. An odd last digit is dropped, and a character that isn't a hex digit counts as 0.
std::string FromHex(const std::string& hex) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(nib(digits[i]) << 4 | nib(digits[i + 1]));
    return out;
}

}  // namespace hk::test
