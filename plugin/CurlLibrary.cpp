/*
 * Opens libcurl at run time, fills a table of function pointers from it and runs its global
 * initialisation, once per object. Load() drives this and must return CURLE_OK before the table is
 * used. Escape() stands apart: it percent-encodes text without touching the library or the
 * object's state.
 */
#include "plugin/CurlLibrary.h"

#include <dlfcn.h>

#include "utils/Log.h"

namespace zk::plugin {

namespace {

// libcurl's own limit on the input of curl_easy_escape.
constexpr size_t kMaxEscapeInput = 8000000;

template <typename T>
bool Resolve(void* handle, const char* name, T& fn) {
    fn = reinterpret_cast<T>(::dlsym(handle, name));
    return fn != nullptr;
}

std::string LastDlError() {
    // dlerror returns null when no error is pending, and a std::string must not be built from
    // null.
    const char* text = ::dlerror();
    return text ? text : "unknown reason";
}

}  // namespace

CCurlLibrary::CCurlLibrary(std::string fileName) : fileName(std::move(fileName)) {}

CCurlLibrary& CCurlLibrary::Shared() {
    static CCurlLibrary* shared = new CCurlLibrary();
    return *shared;
}

CURLcode CCurlLibrary::Load() {
    // Concurrent first callers block here until LoadOnce has returned, so they all read a settled
    // result. A failed attempt counts as done too and is not repeated.
    std::call_once(once, [this] { LoadOnce(); });
    return loaded;
}

void CCurlLibrary::LoadOnce() {
    // Local: its symbols stay out of the process's global scope. Never
    // closed: libcurl keeps global state and threads may still be in it.
    void* handle = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        zk::homekit::CLog::Instance()->e("Curl", "libcurl could not be loaded: " + LastDlError());
        return;
    }
    ::dlerror();  // a stale message must not name the wrong symbol
    xApi_t a;
    // The chain stops at the first missing symbol, so the dlerror text logged below belongs to
    // that one.
    bool ok = Resolve(handle, "curl_global_init", a.global_init) &&
              Resolve(handle, "curl_easy_init", a.easy_init) &&
              Resolve(handle, "curl_easy_setopt", a.easy_setopt) &&
              Resolve(handle, "curl_easy_perform", a.easy_perform) &&
              Resolve(handle, "curl_easy_getinfo", a.easy_getinfo) &&
              Resolve(handle, "curl_easy_cleanup", a.easy_cleanup) &&
              Resolve(handle, "curl_slist_append", a.slist_append) &&
              Resolve(handle, "curl_slist_free_all", a.slist_free_all);
    if (!ok) {
        zk::homekit::CLog::Instance()->e("Curl", "libcurl could not be loaded: " + LastDlError());
        return;
    }
    // Copied only when complete; after a failure the table keeps its null pointers.
    api = a;
    loaded = api.global_init(CURL_GLOBAL_DEFAULT);
}

bool CCurlLibrary::Escape(const std::string& value, std::string& out) {
    if (value.size() > kMaxEscapeInput) return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    // Three characters per byte is the worst case, so the appends below never reallocate.
    escaped.reserve(value.size() * 3);
    for (char ch : value) {
        // A plain char may be negative for bytes from 0x80 up, which would break the table index
        // below.
        unsigned char c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            escaped.push_back(ch);
        } else {
            escaped.push_back('%');
            // High half first: "/" is 0x2F, giving "%2F".
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0x0f]);
        }
    }
    out = std::move(escaped);
    return true;
}

}  // namespace zk::plugin
