/*
 * Turns the bytes of a connection, cut at any point, into whole HTTP requests by means of
 * http_parser. Feed() calls FeedOne() in a loop, and each call runs the parser to the end of at
 * most one request. During that run the callbacks gather the request in current, and
 * OnMessageComplete() moves it to where out points. A request that is cut short stays in current
 * for the next call. A limit overrun or a parser error lasts until Reset().
 */
#include "hap/server/HAPHTTPRequestParser.h"

#include <http_parser.h>
#include <strings.h>

namespace hap {

namespace {
HTTPRequestParser* Self(http_parser* p) { return static_cast<HTTPRequestParser*>(p->data); }
}  // namespace

HTTPRequestParser::HTTPRequestParser()
    : parser(std::make_unique<http_parser>()), settings(std::make_unique<http_parser_settings>()) {
    http_parser_settings_init(settings.get());
    settings->on_message_begin = OnMessageBegin;
    settings->on_url = OnUrl;
    settings->on_header_field = OnHeaderField;
    settings->on_header_value = OnHeaderValue;
    settings->on_headers_complete = OnHeadersComplete;
    settings->on_body = OnBody;
    settings->on_message_complete = OnMessageComplete;
    Reset();
}

HTTPRequestParser::~HTTPRequestParser() = default;

void HTTPRequestParser::Reset() {
    http_parser_init(parser.get(), HTTP_REQUEST);
    // The callbacks receive only the http_parser and find this object through data, so the object
    // has to keep its address.
    parser->data = this;
    current = HTTPRequest();
    field.clear();
    inValue = false;
    headerBytes = 0;
    tooLarge = false;
    completed = false;
}

int HTTPRequestParser::OnMessageBegin(http_parser* p) {
    HTTPRequestParser* s = Self(p);
    s->current = HTTPRequest();
    s->field.clear();
    s->inValue = false;
    s->headerBytes = 0;
    return 0;
}

// Target, header names and values share one limit, without their separators; a sum of exactly
// kMaxHeaderBytes still passes.
int HTTPRequestParser::OnUrl(http_parser* p, const char* at, size_t n) {
    HTTPRequestParser* s = Self(p);
    s->headerBytes += n;
    if (s->headerBytes > kMaxHeaderBytes) return s->tooLarge = true, 1;
    s->current.target.append(at, n);
    return 0;
}

// A name may arrive in pieces, such as "Conte" and "nt-Type", so they are appended. Once a value
// has been seen, the next piece starts a new name.
int HTTPRequestParser::OnHeaderField(http_parser* p, const char* at, size_t n) {
    HTTPRequestParser* s = Self(p);
    s->headerBytes += n;
    if (s->headerBytes > kMaxHeaderBytes) return s->tooLarge = true, 1;
    if (s->inValue) s->field.clear();
    s->inValue = false;
    s->field.append(at, n);
    return 0;
}

int HTTPRequestParser::OnHeaderValue(http_parser* p, const char* at, size_t n) {
    HTTPRequestParser* s = Self(p);
    s->headerBytes += n;
    if (s->headerBytes > kMaxHeaderBytes) return s->tooLarge = true, 1;
    s->inValue = true;
    if (strcasecmp(s->field.c_str(), "Content-Type") == 0) s->current.contentType.append(at, n);
    if (strcasecmp(s->field.c_str(), "Upgrade") == 0) s->current.upgrade = true;
    return 0;
}

int HTTPRequestParser::OnHeadersComplete(http_parser* p) {
    HTTPRequestParser* s = Self(p);
    // Refuse an announced body over the limit before any of it arrives.
    // (1 and 2 mean "no body" here; any other value stops the parser.)
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > kMaxBodyBytes) return s->tooLarge = true, -1;
    s->current.method = http_method_str(static_cast<http_method>(p->method));
    // An HTTP/1.0 request is not kept alive, even if it asks for that.
    s->current.keepAlive = p->http_major == 1 && p->http_minor >= 1 && http_should_keep_alive(p);
    if (p->method == HTTP_CONNECT || p->upgrade) s->current.upgrade = true;
    return 0;
}

int HTTPRequestParser::OnBody(http_parser* p, const char* at, size_t n) {
    HTTPRequestParser* s = Self(p);
    // A chunked body announces no length, so the running size is checked before each piece is
    // added.
    if (s->current.body.size() + n > kMaxBodyBytes) return s->tooLarge = true, 1;
    s->current.body.append(at, n);
    return 0;
}

int HTTPRequestParser::OnMessageComplete(http_parser* p) {
    HTTPRequestParser* s = Self(p);
    *s->out = std::move(s->current);
    s->current = HTTPRequest();
    s->completed = true;
    // Stop right after this request: the parser answers with the bytes it used.
    http_parser_pause(p, 1);
    // Has to be 0: another value would replace the pause with a callback error, and FeedOne()
    // would answer Invalid.
    return 0;
}

HTTPRequestParser::Result HTTPRequestParser::FeedOne(const char* data, size_t numBytes, size_t* used,
                                                     HTTPRequest* request, bool* complete) {
    *used = 0;
    *complete = false;
    if (tooLarge) return Result::TooLarge;
    if (HTTP_PARSER_ERRNO(parser.get()) != HPE_OK) return Result::Invalid;
    out = request;
    completed = false;
    *used = http_parser_execute(parser.get(), settings.get(), data, numBytes);
    out = nullptr;
    *complete = completed;
    if (tooLarge) return Result::TooLarge;
    // Lifts the pause set by OnMessageComplete(), or the next call would fail the errno check
    // above.
    if (completed && HTTP_PARSER_ERRNO(parser.get()) == HPE_PAUSED) http_parser_pause(parser.get(), 0);
    if (HTTP_PARSER_ERRNO(parser.get()) != HPE_OK || (!completed && *used != numBytes))
        return Result::Invalid;
    return Result::Ok;
}

// With requests of 120 and 130 bytes and 50 bytes of a third, pos goes 120, 250, 300 and two
// requests are added. Those completed before an error stay in the list.
HTTPRequestParser::Result HTTPRequestParser::Feed(const char* data, size_t numBytes,
                                                  std::vector<HTTPRequest>* requests) {
    size_t pos = 0;
    do {
        size_t used = 0;
        bool complete = false;
        HTTPRequest request;
        Result r = FeedOne(data + pos, numBytes - pos, &used, &request, &complete);
        pos += used;
        if (r != Result::Ok) return r;
        if (!complete) break;
        bool upgrade = request.upgrade;
        requests->push_back(std::move(request));
        // What follows an upgrade request need not be HTTP, so it is not parsed as a further
        // request.
        if (upgrade && pos < numBytes) return Result::Invalid;
    } while (pos < numBytes);
    return Result::Ok;
}

}  // namespace hap
