// fakehost: drives a plugin's host link from the command line, the way the
// controller's plugin host does.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/fakehost/FakeHost.h"

namespace {

// Connects to a plugin as its host, sends what the command line and then stdin ask for, and prints
// the traffic as one line per event. main parses all arguments before it connects, so a usage
// error opens no socket. Frames come back through the event sink, which first counts keepalives
// and then prints; the fence command waits on those counts. After a connection is made, each way
// out of main goes through finish, which stops the keepalive thread before it closes the host and
// settles the exit status.
const char* kUsage =
    "usage: fakehost (--socket PATH | --tcp PORT) [--connect-timeout-ms 10000] [--init FILE]\n"
    "                [--send JSON]... [--webservice NAME[=POST]]... [--user NAME] [--extern]\n"
    "                [--keepalive-ms N] [--wait-ms 1000] [--exit] [--stdin] [--help]\n"
    "\n"
    "Connects to the plugin as its host, then in this order: sends the init command\n"
    "whose \"msg\" is the object in FILE; sends each --send text (a whole command,\n"
    "sent as it stands) and each --webservice request in command-line order (with\n"
    "--user and --extern applied to every request); with --stdin reads lines until\n"
    "end of input: a line starting with '{' is sent as a payload, 'ws NAME [POST]'\n"
    "sends a webservice request, 'raw HEX' sends raw bytes, 'fence' sends a\n"
    "keepalive and waits for its answer (so every answer before it has arrived),\n"
    "'close' closes; waits\n"
    "--wait-ms after the last send; with --exit sends {\"cmd\":\"exit\"} and waits until\n"
    "the plugin closes. --keepalive-ms sends a keepalive every N ms meanwhile.\n"
    "\n"
    "Output, one line per event: '< log TEXT', '< msg PAYLOAD', '> PAYLOAD',\n"
    "'! VIOLATION' (a frame that breaks the wire rules), '= closed'.\n"
    "Exit status: 0 all went well, 1 a violation was seen, 2 usage error,\n"
    "unreadable file or no connection.\n";

// Both kinds share one list, which keeps --send and --webservice in command-line order.
struct Item {
    bool webservice = false;
    std::string text;  // the JSON, or NAME[=POST]
};

// Keepalives sent and answered, whoever sent them: a fence waits until all
// that were sent before it have their answer.
constexpr const char* kKeepalive = "{\"cmd\":\"keepalive\"}";
// Guards both counters: the sink changes them while a fence in main waits on them.
std::mutex g_keepaliveMutex;
std::condition_variable g_keepaliveCv;
uint64_t g_keepalivesSent = 0, g_keepalivesAnswered = 0;

// Compares the payload byte for byte, so a keepalive written with other spacing counts on neither
// side. Log frames and the '!' and '=' events are passed over.
void CountKeepalive(char kind, const zk::tools::CFakeHost::Frame& f) {
    if (f.type != 0 || f.text != kKeepalive || (kind != '<' && kind != '>')) return;
    std::lock_guard<std::mutex> lock(g_keepaliveMutex);
    // The conditional picks the counter itself, not a copy, so the increment lands in the global.
    ++(kind == '>' ? g_keepalivesSent : g_keepalivesAnswered);
    g_keepaliveCv.notify_all();
}

// Text and newline are written in two calls; without the lock, lines from two threads could mix.
std::mutex g_out;
void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    // Written by size, so a NUL inside a payload does not cut the line short.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Returns the exit status, so main can report and leave in one statement.
int Usage(const std::string& why) {
    std::fprintf(stderr, "fakehost: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Takes a whole non-negative decimal number: "250" passes, "25x", "-1" and an empty text do not.
// On failure out keeps its old value.
bool ParseNumber(const std::string& s, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it, so an older error would
    // otherwise look like one.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < 0) return false;
    out = v;
    return true;
}

// Whitespace is dropped first, so "0a 1b" and "0a1b" both give two bytes, while "0a1" fails for
// its odd digit. After a bad pair, out may already hold the bytes before it.
bool FromHex(const std::string& hex, std::string& out) {
    std::string digits;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        std::string byte = digits.substr(i, 2);
        long v = std::strtol(byte.c_str(), &end, 16);
        if (*end) return false;
        out += static_cast<char>(v);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath, initFile, user;
    long tcpPort = -1, connectMs = 10000, keepaliveMs = 0, waitMs = 1000;
    bool isExtern = false, sendExit = false, readStdin = false;
    std::vector<Item> items;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i onto the value, so the loop does not take it for an option. With no argument
        // left, out stays as it was.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        auto number = [&](long& out) {
            std::string s;
            return value(s) && ParseNumber(s, out);
        };
        std::string s;
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--socket") {
            if (!value(socketPath)) return Usage("--socket needs a path");
        } else if (a == "--tcp") {
            // The upper limit keeps the later cast to uint16_t exact.
            if (!number(tcpPort) || tcpPort > 65535) return Usage("--tcp needs a port");
        } else if (a == "--connect-timeout-ms") {
            if (!number(connectMs)) return Usage("--connect-timeout-ms needs a number");
        } else if (a == "--init") {
            if (!value(initFile)) return Usage("--init needs a file");
        } else if (a == "--send") {
            if (!value(s)) return Usage("--send needs a JSON text");
            items.push_back({false, s});
        } else if (a == "--webservice") {
            if (!value(s) || s.empty()) return Usage("--webservice needs a name");
            items.push_back({true, s});
        } else if (a == "--user") {
            if (!value(user)) return Usage("--user needs a name");
        } else if (a == "--extern") {
            isExtern = true;
        } else if (a == "--keepalive-ms") {
            // 0 is refused because it is the default that means no keepalive thread.
            if (!number(keepaliveMs) || keepaliveMs == 0)
                return Usage("--keepalive-ms needs a number above 0");
        } else if (a == "--wait-ms") {
            if (!number(waitMs)) return Usage("--wait-ms needs a number");
        } else if (a == "--exit") {
            sendExit = true;
        } else if (a == "--stdin") {
            readStdin = true;
        } else {
            return Usage("unknown argument " + a);
        }
    }
    // The two sides are equal when neither option was given (true, true) or both were (false,
    // false).
    if (socketPath.empty() == (tcpPort < 0)) return Usage("give exactly one of --socket and --tcp");

    zk::tools::CFakeHost host;
    // Set before connecting, so that the first frames are counted and printed too.
    host.SetEventSink([](char kind, const zk::tools::CFakeHost::Frame& f, const std::string& note) {
        CountKeepalive(kind, f);
        switch (kind) {
            case '<': Print(std::string("< ") + (f.type == 1 ? "log " : "msg ") + f.text); break;
            case '>': Print("> " + f.text); break;
            case '!': Print("! " + note); break;
            case '=': Print("= closed"); break;
            default: break;
        }
    });

    bool connected =
        tcpPort >= 0 ? host.ConnectTcp(static_cast<uint16_t>(tcpPort), std::chrono::milliseconds(connectMs))
                     : host.Connect(socketPath, std::chrono::milliseconds(connectMs));
    if (!connected) {
        std::fprintf(stderr, "fakehost: no connection\n");
        return 2;
    }

    std::atomic<bool> done{false};
    std::thread keepalive;
    if (keepaliveMs > 0) {
        keepalive = std::thread([&] {
            while (!done) {
                // Sleeps in steps of 10 ms, so finish need not sit through a long interval to join
                // the thread. The interval rounds up to whole steps: 25 gives three, about 30 ms.
                for (long t = 0; t < keepaliveMs && !done; t += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!done) host.Send("keepalive");
            }
        });
    }
    // The thread is joined before Close, so it cannot send on a host being closed. A violation
    // turns status 0 into 1, but an earlier 2 stands.
    auto finish = [&](int status) {
        done = true;
        if (keepalive.joinable()) keepalive.join();
        host.Close();
        if (status == 0 && !host.Violations().empty()) status = 1;
        return status;
    };

    if (!initFile.empty() && !host.SendInitFile(initFile)) {
        std::fprintf(stderr, "fakehost: cannot read an init object from %s\n", initFile.c_str());
        return finish(2);
    }
    auto sendWebservice = [&](const std::string& spec) {
        // Splits at the first '=', so the POST text may contain more: "a=b=c" is name "a" with
        // "b=c". "a=" sends an empty POST, "a" none at all.
        size_t eq = spec.find('=');
        std::optional<std::string> post;
        if (eq != std::string::npos) post = spec.substr(eq + 1);
        host.SendWebservice(spec.substr(0, eq), post,
                            user.empty() ? std::nullopt : std::optional<std::string>(user),
                            isExtern ? std::optional<bool>(true) : std::nullopt);
    };
    for (const auto& item : items) {
        if (item.webservice)
            sendWebservice(item.text);
        else
            host.SendFrame(item.text);
    }
    if (readStdin) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line[0] == '{') {
                host.SendFrame(line);
            } else if (line.rfind("ws ", 0) == 0) {
                std::string rest = line.substr(3);
                size_t sp = rest.find(' ');
                // Rewritten to the command-line form for sendWebservice: "ws a b c" becomes "a=b
                // c".
                sendWebservice(sp == std::string::npos ? rest
                                                       : rest.substr(0, sp) + "=" + rest.substr(sp + 1));
            } else if (line.rfind("raw ", 0) == 0) {
                std::string bytes;
                if (!FromHex(line.substr(4), bytes)) {
                    std::fprintf(stderr, "fakehost: bad hex in: %s\n", line.c_str());
                    continue;
                }
                host.SendRaw(bytes);
            } else if (line == "fence") {
                // Sent before the mutex is taken, because the sink needs the same mutex to count
                // this frame.
                host.Send("keepalive");
                std::unique_lock<std::mutex> lock(g_keepaliveMutex);
                // Includes keepalives from the timer thread: with 3 sent and 2 answered, the fence
                // waits for the third answer.
                uint64_t target = g_keepalivesSent;
                if (!g_keepaliveCv.wait_for(lock, std::chrono::seconds(10),
                                            [target] { return g_keepalivesAnswered >= target; }))
                    std::fprintf(stderr, "fakehost: no answer to the fence's keepalive\n");
            } else if (line == "close") {
                host.Close();
                break;
            } else if (!line.empty()) {
                std::fprintf(stderr, "fakehost: unknown line: %s\n", line.c_str());
            }
        }
    }
    // A lost connection ends the wait early.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < until && host.IsConnected())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sendExit && host.IsConnected()) {
        host.Send("exit");
        host.WaitClosed(std::chrono::milliseconds(10000));
    }
    return finish(0);
}
