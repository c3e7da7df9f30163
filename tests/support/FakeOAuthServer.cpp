/*
 * Runs an HTTPS server on a background thread for tests, with a TCP listener that counts
 * connections and a helper that runs a certificate script. Start prepares the TLS context, the
 * listening socket and a wake eventfd. Loop then accepts connections and hands them to Serve,
 * which does the handshake, parses and records the request, and sends the next answer for its
 * path. Scripts, defaults and records are shared with the test threads under mtx. Waits watch the
 * wake eventfd beside the socket, so Stop can interrupt a stalled or hanging connection. Start
 * clears the scripts, so a test scripts its answers after it.
 */
#include "support/FakeOAuthServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace hk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Checked before each read, so the buffer can pass this limit by at most one read of 4096 bytes.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
constexpr auto kIoLimit = std::chrono::seconds(10);  // a client that stalls a connection

// Binds to port 0, left by the zeroed address, so the system picks a free port and getsockname
// reads it back. On failure it returns -1 and leaves `port` as it was.
int OpenLoopbackListener(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Waits for `events` on `fd`; false when stopped, timed out or the peer hung up.
bool WaitFor(int fd, short events, int wakeFd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        // Sleeps for at most a second at a time; the loop then works out the remaining time again,
        // also after EINTR.
        int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        // The wake descriptor is looked at first, so stopping wins over data that is ready at the
        // same moment.
        if (p[1].revents) return false;
        if (p[0].revents & (POLLERR | POLLNVAL)) return false;
        // A plain POLLHUP also counts as ready: the SSL call that follows then reports the end of
        // the connection itself.
        if (p[0].revents) return true;
    }
}

// Per-connection state the verify callback writes to.
struct xPeer {
    bool verifyFailed = false;
};
// One index for the whole process, allocated by the first Start and reused by later ones. It ties
// an SSL object to its xPeer.
int g_peerIndex = -1;

// OpenSSL calls this during the handshake with ok == 0 for a check that failed. The failure is
// kept in xPeer because returning 1 lets the handshake go on, so Serve can still read and record
// the request.
int RecordVerify(int ok, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* peer = ssl ? static_cast<xPeer*>(SSL_get_ex_data(ssl, g_peerIndex)) : nullptr;
    if (!ok && peer) peer->verifyFailed = true;
    return 1;  // record, never refuse
}

const char* Reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and tabs at both ends: " a b\t" gives b = 1 and e = 3, so "a b". A blank string
// gives an empty one.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One TLS connection on a non-blocking socket.
class Connection {
public:
    // Borrows the SSL object and both descriptors; Serve frees the one and Loop closes the socket.
    // The deadline is fixed here and shared by the handshake, reads and writes, so progress does
    // not extend it.
    Connection(SSL* s, int f, int w) : ssl(s), fd(f), wakeFd(w), deadline(Clock::now() + kIoLimit) {}

    bool Handshake() {
        for (;;) {
            int r = SSL_accept(ssl);
            if (r == 1) return true;
            if (!Retry(r)) return false;
        }
    }

    // Appends what arrives to `in`; false at the end or on failure.
    bool Read(std::string& in) {
        char buf[4096];
        // Returns after the first successful read, of 4096 bytes at most; callers loop until they
        // have enough.
        for (;;) {
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                in.append(buf, static_cast<size_t>(r));
                return true;
            }
            if (!Retry(r)) return false;
        }
    }

    bool Write(const std::string& out) {
        size_t done = 0;
        while (done < out.size()) {
            int r = SSL_write(ssl, out.data() + done, static_cast<int>(out.size() - done));
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            // `done` is unchanged on a retry, so SSL_write gets the same pointer and length again,
            // as OpenSSL requires of a repeated write.
            if (!Retry(r)) return false;
        }
        return true;
    }

    // Waits until the client leaves, the server stops or `limit` passes;
    // true only when the whole time passed.
    bool Idle(Clock::time_point limit) {
        for (;;) {
            if (!WaitFor(fd, POLLIN, wakeFd, limit)) return Clock::now() >= limit;
            // Incoming data is read and dropped. Left unread, it would keep the socket readable
            // and turn the wait into a busy loop.
            char buf[512];
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r <= 0) {
                int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            }
        }
    }

    // Sends close_notify without waiting for the client's own.
    void Shutdown() { SSL_shutdown(ssl); }

private:
    // Must directly follow the failed SSL call, whose result SSL_get_error interprets. The
    // direction to wait for comes from OpenSSL, since a TLS read may need to write and the
    // reverse.
    bool Retry(int r) {
        switch (SSL_get_error(ssl, r)) {
            case SSL_ERROR_WANT_READ: return WaitFor(fd, POLLIN, wakeFd, deadline);
            case SSL_ERROR_WANT_WRITE: return WaitFor(fd, POLLOUT, wakeFd, deadline);
            default: return false;
        }
    }

    SSL* ssl;
    int fd;
    int wakeFd;
    Clock::time_point deadline;
};

}  // namespace

CFakeOAuthServer::~CFakeOAuthServer() { Stop(); }

bool CFakeOAuthServer::Start(const Options& o) {
    Stop();
    Reset();
    // A client that leaves mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    if (g_peerIndex < 0) g_peerIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (!c) return false;
    // Stored before the files are loaded, so that Stop frees it when one of them fails.
    ctx = c;
    if (SSL_CTX_use_certificate_chain_file(c, o.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(c, o.clientCaFile.c_str(), nullptr) != 1) {
        Stop();
        return false;
    }
    // This list only tells clients which issuers are accepted; the check itself uses the locations
    // loaded above. The context takes ownership of the list.
    SSL_CTX_set_client_CA_list(c, SSL_load_client_CA_file(o.clientCaFile.c_str()));
    // When a certificate is required, OpenSSL itself ends the handshake on a missing or bad one,
    // and no request is recorded. Otherwise RecordVerify lets both cases through.
    if (o.requireClientCertificate)
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    else
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, RecordVerify);
    SSL_CTX_set_num_tickets(c, 0);
    listenFd = OpenLoopbackListener(port);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listenFd < 0 || wakeFd < 0) {
        Stop();
        return false;
    }
    // The Stop call at the top set this flag, so it must be cleared before the thread starts or
    // Loop would return at once.
    stopping = false;
    thread = std::thread([this] { Loop(); });
    return true;
}

// May be called repeatedly or without a Start. The order matters: wake the thread, join it, and
// only then close the descriptors and free the context it uses. The eventfd is never read, so it
// stays readable and each later wait of the thread ends too.
void CFakeOAuthServer::Stop() {
    stopping = true;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    listenFd = wakeFd = -1;
    if (ctx) SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
    ctx = nullptr;
}

CFakeOAuthServer::Answer CFakeOAuthServer::Respond(int status, std::string body,
                                                   std::vector<std::pair<std::string, std::string>> headers) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

// The status stays 404 and the body empty, so halfThenHang announces a length of 0 unless the
// caller sets a body afterwards.
CFakeOAuthServer::Answer CFakeOAuthServer::Failing(Answer::Kind kind) {
    Answer a;
    a.kind = kind;
    return a;
}

void CFakeOAuthServer::Script(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mtx);
    scripts[path].push_back(std::move(answer));
}

void CFakeOAuthServer::SetDefault(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mtx);
    defaults[path] = std::move(answer);
}

void CFakeOAuthServer::Reset() {
    std::lock_guard<std::mutex> lock(mtx);
    scripts.clear();
    defaults.clear();
    requests.clear();
}

// A scripted answer is used up, while a default is copied and stays. With 503 scripted and 200 as
// default, the first request gets 503 and later ones 200.
CFakeOAuthServer::Answer CFakeOAuthServer::NextAnswer(const std::string& path) {
    std::lock_guard<std::mutex> lock(mtx);
    auto& q = scripts[path];
    if (!q.empty()) {
        Answer a = std::move(q.front());
        q.pop_front();
        return a;
    }
    auto it = defaults.find(path);
    return it == defaults.end() ? Answer{} : it->second;
}

std::vector<CFakeOAuthServer::Request> CFakeOAuthServer::Requests() const {
    std::lock_guard<std::mutex> lock(mtx);
    return requests;
}

std::vector<CFakeOAuthServer::Request> CFakeOAuthServer::RequestsTo(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mtx);
    std::vector<Request> out;
    for (const auto& r : requests)
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts all matching requests since the last Reset, including those before this call, and returns
// false on timeout. Requests are recorded before they are answered, so a true result does not mean
// the answer has gone out.
bool CFakeOAuthServer::WaitForRequests(const std::string& path, size_t count, ms timeout) const {
    std::unique_lock<std::mutex> lock(mtx);
    return cv.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [&](const Request& r) { return r.path == path; })) >= count;
    });
}

void CFakeOAuthServer::Loop() {
    while (!stopping) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // Runs the connection to its end; further clients wait in the listen backlog meanwhile.
        // SSL_set_fd leaves the socket open when the SSL object is freed, so it is closed here.
        Serve(fd);
        ::close(fd);
    }
}

void CFakeOAuthServer::Serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
    if (!ssl) return;
    xPeer peer;
    // Must be set before the handshake, in which RecordVerify looks it up. `peer` lives until
    // Serve returns, after the SSL object is freed.
    SSL_set_ex_data(ssl, g_peerIndex, &peer);
    SSL_set_fd(ssl, fd);
    Connection conn(ssl, fd, wakeFd);
    if (!conn.Handshake()) {
        // The error queue belongs to the thread, so leftovers could make SSL_get_error misjudge
        // the next connection.
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }
    Request req;
    req.arrival = Clock::now();
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        req.clientCertificate = true;
        // The verify result is also X509_V_OK when no certificate came, so it is consulted only
        // inside this branch.
        req.clientVerified = !peer.verifyFailed && SSL_get_verify_result(ssl) == X509_V_OK;
        char cn[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
            req.clientCn = cn;
        X509_free(cert);
    }

    // Request line and headers, then a body by Content-Length.
    std::string in;
    size_t headEnd;
    bool ok = true;
    // The end of the head is searched for before the size is tested, so a complete head is
    // accepted even if the last read passed the limit.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && (ok = in.size() <= kMaxHead))
        if (!conn.Read(in)) {
            ok = false;
            break;
        }
    size_t length = 0;
    if (ok) {
        std::string head = in.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        size_t s1 = line.find(' ');
        // For "GET /a?x=1 HTTP/1.1", s1 is 3 and s2 is 10, which gives the target "/a?x=1" and the
        // path "/a". A line with fewer than two spaces is refused.
        size_t s2 = line.find(' ', s1 == std::string::npos ? s1 : s1 + 1);
        if (s1 == std::string::npos || s2 == std::string::npos) ok = false;
        if (ok) {
            req.method = line.substr(0, s1);
            req.target = line.substr(s1 + 1, s2 - s1 - 1);
            req.path = req.target.substr(0, req.target.find('?'));
        }
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (ok && pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string h = head.substr(pos, end - pos);
            size_t colon = h.find(':');
            // Splits at the first colon, so a value may contain more of them. Lines without a
            // colon are skipped, and a repeated name keeps its last value.
            if (colon != std::string::npos)
                req.headers[Lower(Trim(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
            pos = end + 2;
        }
        auto cl = req.headers.find("content-length");
        if (ok && cl != req.headers.end()) {
            const std::string& v = cl->second;
            // At most seven digits are allowed, so stoul can neither throw nor overflow. 1048576
            // passes the size check below and 1048577 does not.
            ok = !v.empty() && v.size() <= 7 &&
                 std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (ok) length = std::stoul(v);
            ok = ok && length <= kMaxBody;
        }
    }
    if (ok) {
        in.erase(0, headEnd + 4);
        auto expect = req.headers.find("expect");
        // The interim answer is sent only while part of the body is outstanding, as such a client
        // may hold the body back until it comes.
        if (in.size() < length && expect != req.headers.end() && Lower(expect->second) == "100-continue")
            ok = conn.Write("HTTP/1.1 100 Continue\r\n\r\n");
        while (ok && in.size() < length) ok = conn.Read(in);
        req.body = in.substr(0, length);
    }
    // A request that failed is not recorded and uses up no scripted answer.
    if (!ok) {
        if (in.size() > kMaxHead)
            conn.Write(
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
        SSL_free(ssl);
        return;
    }
    {
        // The lock ends with this block because NextAnswer takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mtx);
        requests.push_back(req);
    }
    cv.notify_all();

    Answer a = NextAnswer(req.path);
    if (a.delay.count() > 0 && !conn.Idle(Clock::now() + a.delay)) {
        SSL_free(ssl);
        return;
    }
    const auto forever = Clock::now() + std::chrono::hours(1);
    switch (a.kind) {
        case Answer::Kind::close: conn.Shutdown(); break;
        case Answer::Kind::hang: conn.Idle(forever); break;
        case Answer::Kind::respond:
        case Answer::Kind::halfThenHang: {
            std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
            // Announces the full length for halfThenHang too: a body of 5 bytes is announced as 5
            // but only 2 are sent, so the client keeps waiting for the rest.
            out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
            for (const auto& h : a.headers) out += h.first + ": " + h.second + "\r\n";
            out += "\r\n";
            if (a.kind == Answer::Kind::respond) {
                if (conn.Write(out + a.body)) conn.Shutdown();
            } else if (conn.Write(out + a.body.substr(0, a.body.size() / 2))) {
                conn.Idle(forever);
            }
            break;
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
}

CPlainListener::CPlainListener() {
    listenFd = OpenLoopbackListener(port);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
            // Checked before accepting, so a connection still pending at destruction is not
            // counted.
            if (p[1].revents) return;
            if (p[0].revents & POLLIN) {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // Counted before the close, so a client that sees its connection end finds it
                    // already in the count.
                    ++connections;
                    ::close(fd);
                }
            }
        }
    });
}

CPlainListener::~CPlainListener() {
    // The thread must be woken and joined before its descriptors are closed, as it polls both.
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    thread.join();
    ::close(listenFd);
    ::close(wakeFd);
}

// Blocks until the script exits. It returns true only for a normal exit with status 0, not when
// the script was killed by a signal.
bool MakeTestCertificates(const std::string& dir, const std::string& serial, const std::string& password) {
    std::string script = std::string(HK_SOURCE_DIR) + "/tests/support/make-test-certs.sh";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Each value is passed as an argument of its own, so a directory name with spaces stays whole.
    // argv points into these strings, so they must stay unchanged until the spawn.
    std::vector<std::string> args = {"bash", script, dir, serial, password};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hk::test
