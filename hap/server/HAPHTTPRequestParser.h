#pragma once
// Incremental HTTP/1.1 request parser over libhttp-parser with bounded
// header and body sizes. The library's header stays in the .cpp: its
// `enum http_status` clashes with libwebsockets', and tests include both
// the server's internals and the controller client.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct http_parser;
struct http_parser_settings;

namespace hap {

struct HTTPRequest {
    std::string method;
    std::string target;  // path and query
    std::string contentType;
    std::string body;
    bool keepAlive = true;  // false for HTTP/1.0 and "Connection: close"
    bool upgrade = false;   // CONNECT or an Upgrade header: another protocol follows
};

class HTTPRequestParser {
public:
    static constexpr size_t kMaxHeaderBytes = 8192;
    static constexpr size_t kMaxBodyBytes = 32768;

    enum class Result { Ok, Invalid, TooLarge };

    HTTPRequestParser();
    ~HTTPRequestParser();
    HTTPRequestParser(const HTTPRequestParser&) = delete;
    HTTPRequestParser& operator=(const HTTPRequestParser&) = delete;

    // Parses up to the end of the next complete request and stops there, so
    // that the caller can act on it before any later byte is read. `*used`
    // is the number of bytes consumed; `*complete` tells whether `request`
    // was filled.
    Result FeedOne(const char* data, size_t numBytes, size_t* used, HTTPRequest* request, bool* complete);
    // Feeds received bytes; every completed request is appended to `requests`.
    // Bytes after a request that switches protocols are Invalid.
    Result Feed(const char* data, size_t numBytes, std::vector<HTTPRequest>* requests);
    // Back to the start of a message, dropping whatever part was held.
    void Reset();

private:
    static int OnMessageBegin(http_parser* p);
    static int OnUrl(http_parser* p, const char* at, size_t n);
    static int OnHeaderField(http_parser* p, const char* at, size_t n);
    static int OnHeaderValue(http_parser* p, const char* at, size_t n);
    static int OnHeadersComplete(http_parser* p);
    static int OnBody(http_parser* p, const char* at, size_t n);
    static int OnMessageComplete(http_parser* p);

    std::unique_ptr<http_parser> parser;
    std::unique_ptr<http_parser_settings> settings;
    HTTPRequest current;
    std::string field;
    bool inValue = false;
    size_t headerBytes = 0;
    bool tooLarge = false;
    bool completed = false;
    HTTPRequest* out = nullptr;
};

}  // namespace hap
