#pragma once
// libcurl, loaded on first use instead of linked. With the libraries it pulls
// in it costs the idle process megabytes of resident pages, yet only the
// cloud OAuth client needs it, and that runs rarely. Once loaded it stays.
#include <curl/curl.h>

#include <mutex>
#include <string>

namespace zk::plugin {

class CCurlLibrary {
public:
    // The functions of libcurl that the OAuth client calls.
    struct xApi_t {
        decltype(&::curl_global_init) global_init = nullptr;
        decltype(&::curl_easy_init) easy_init = nullptr;
        decltype(&::curl_easy_setopt) easy_setopt = nullptr;
        decltype(&::curl_easy_perform) easy_perform = nullptr;
        decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
        decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
        decltype(&::curl_slist_append) slist_append = nullptr;
        decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    };

    // `fileName` as dlopen(3) takes it.
    explicit CCurlLibrary(std::string fileName = "libcurl.so.4");
    CCurlLibrary(const CCurlLibrary&) = delete;
    CCurlLibrary& operator=(const CCurlLibrary&) = delete;

    // The process's libcurl; never destroyed, so transfers may run until the
    // process has ended.
    static CCurlLibrary& Shared();

    // Loads the library, resolves its functions and runs curl_global_init, on
    // the first call only; every call returns that outcome. CURLE_FAILED_INIT
    // when the library or a function is missing (one error line says why),
    // curl_global_init's result otherwise. Thread-safe.
    CURLcode Load();
    // Valid once Load() has returned CURLE_OK.
    const xApi_t& Api() const { return api; }

    // What curl_easy_escape makes of `value`, without the library: every byte
    // but A-Z a-z 0-9 - . _ ~ as %XX in upper-case hex. Like libcurl it refuses
    // a value of more than 8,000,000 bytes (false, `out` untouched). `out` is
    // reserved in one step, so no freed buffer keeps a piece of a secret.
    static bool Escape(const std::string& value, std::string& out);

private:
    void LoadOnce();

    const std::string fileName;
    std::once_flag once;
    CURLcode loaded = CURLE_FAILED_INIT;
    xApi_t api;
};

}  // namespace zk::plugin
