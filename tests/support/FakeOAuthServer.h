#pragma once
// A small HTTPS server on 127.0.0.1 for the cloud OAuth client's tests, on
// OpenSSL's libssl. It serves one connection at a time (HTTP/1.1, every
// answer with Content-Length and "Connection: close"), answers each path from
// a script, and records every request together with the client certificate
// it came with. It asks for a client certificate without requiring one, so
// tests can see whether one was sent. Scripting and reading are safe from the
// test thread while it runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hk::test {

class CFakeOAuthServer {
public:
    using ms = std::chrono::milliseconds;

    struct Answer {
        enum class Kind {
            respond,      // status line, headers and body
            close,        // close the connection without an answer
            hang,         // answer nothing until stopped or the client leaves
            halfThenHang  // headers and half the body, then hang
        };
        int status = 404;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // extra ones, e.g. Location
        ms delay{0};
        Kind kind = Kind::respond;
    };

    struct Request {
        std::string method;
        std::string target;                          // path and query
        std::string path;                            // without the query
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        bool clientCertificate = false;  // one was presented
        bool clientVerified = false;     // and it chains to the client CA
        std::string clientCn;
        std::chrono::steady_clock::time_point arrival;
    };

    struct Options {
        std::string certFile;  // server certificate (PEM)
        std::string keyFile;
        std::string clientCaFile;  // accepted client CA
        bool requireClientCertificate = false;
    };

    CFakeOAuthServer() = default;
    ~CFakeOAuthServer();
    CFakeOAuthServer(const CFakeOAuthServer&) = delete;
    CFakeOAuthServer& operator=(const CFakeOAuthServer&) = delete;

    // Listens on 127.0.0.1 with a port of the system's choosing, with no
    // script and no record.
    bool Start(const Options& options);
    void Stop();
    uint16_t Port() const { return port; }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port); }

    // Answers for `path` are used in order; when none is left, the path's
    // default (404 unless set) answers.
    void Script(const std::string& path, Answer answer);
    void SetDefault(const std::string& path, Answer answer);
    // Forgets every script, default and recorded request.
    void Reset();
    static Answer Respond(int status, std::string body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {});
    static Answer Failing(Answer::Kind kind);

    std::vector<Request> Requests() const;
    std::vector<Request> RequestsTo(const std::string& path) const;
    // Waits until `count` requests to `path` have arrived.
    bool WaitForRequests(const std::string& path, size_t count, ms timeout = ms(5000)) const;

private:
    void Loop();
    void Serve(int fd);
    Answer NextAnswer(const std::string& path);

    void* ctx = nullptr;  // SSL_CTX
    int listenFd = -1;
    int wakeFd = -1;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mtx;
    mutable std::condition_variable cv;
    std::map<std::string, std::deque<Answer>> scripts;
    std::map<std::string, Answer> defaults;
    std::vector<Request> requests;
};

// A plain TCP listener on 127.0.0.1 that only notes whether anything
// connected: proof that nothing went out without TLS.
class CPlainListener {
public:
    CPlainListener();
    ~CPlainListener();
    CPlainListener(const CPlainListener&) = delete;
    CPlainListener& operator=(const CPlainListener&) = delete;
    uint16_t Port() const { return port; }
    int Connections() const { return connections; }

private:
    int listenFd = -1;
    int wakeFd = -1;
    uint16_t port = 0;
    std::atomic<int> connections{0};
    std::thread thread;
};

// Runs make-test-certs.sh into `dir` (see the script for the files).
bool MakeTestCertificates(const std::string& dir, const std::string& serial, const std::string& password);

}  // namespace hk::test
