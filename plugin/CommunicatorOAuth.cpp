// The cloud OAuth client of the host link: an authorization-code flow with
// the user logging in through a system message, and the token's refresh.
// Every transfer is HTTPS only, verified against one CA file; the key
// password, the code, the tokens and the bodies never reach a log.
#include <curl/curl.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "plugin/Communicator.h"
#include "plugin/CurlLibrary.h"
#include "plugin/HostJsonWriter.h"
#include "plugin/RequestId.h"
#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace zk::plugin {

// Obtains, stores and renews a cloud token for the plugin over HTTPS. HandleOAuthTokenAcquisition
// first tries the token file; failing that, it registers a request id, shows the user a login
// link, polls for the authorization code and exchanges it for a token. HandleOAuthTokenRefresh
// renews a token that is nearly out of time. The transfers go through PerformOAuthRequest, which
// sets up libcurl and reports a result and status. The request id and code are static, so they are
// shared by the instances and let a later call resume where an earlier one stopped.
std::string CCommunicator::sZkHelperRequestId;
// Filled when polling succeeds and kept until the grant succeeds or is rejected, so a retry needs
// no second login.
std::string CCommunicator::sAuthCode;

// Input and outcome of one transfer. body and headers are borrowed pointers, so what they point to
// must outlive the PerformOAuthRequest call.
struct CCommunicator::xOAuthRequest_t {
    std::string url;
    const std::string* body = nullptr;  // POST when set, GET otherwise
    const std::vector<std::string>* headers = nullptr;
    bool clientCertificate = false;
    bool followRedirects = false;
    // Outcome.
    CURLcode result = CURLE_OK;
    long status = 0;  // 0 when no status came back
    std::string answer;

    // Both conditions are needed: a transfer that breaks off in the body can already have status
    // 200. Failure() then returns 200, so callers must test the helpers' result against 0 and not
    // look for 200.
    bool Succeeded() const { return result == CURLE_OK && status == 200; }
    // What the helpers return for a failure.
    int Failure() const { return status > 0 ? static_cast<int>(status) : -1; }
};

namespace {

// A key file name must stay inside the certificate folder.
bool IsSafeSerial(const std::string& serial) {
    // The length limit counts bytes, and two dots in a row are refused anywhere in the text, so
    // "AB-12.x" passes while "a/b", "a..b" and an empty serial do not.
    if (serial.empty() || serial.size() > 64 || serial.find("..") != std::string::npos) return false;
    for (char c : serial) {
        // Compared by range rather than with isalnum, whose answer depends on the locale.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Overwrites the characters before the string is cleared; clear() alone only sets the length to 0
// and leaves them in memory. explicit_bzero is used because a plain memset before a clear may be
// optimized away.
void Wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

// Strict decimal texts of the token file.
bool ParseUnsigned64(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161, the digit 5
        // gives exactly the largest uint64_t and passes, while the digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    // Written only on success; after a failure the caller's value is unchanged.
    out = v;
    return true;
}

bool ParseSigned32(const std::string& text, int32_t& out) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    // Only a leading minus is taken off here, so "+5", "-" and "--5" all fail in ParseUnsigned64.
    if (!ParseUnsigned64(negative ? text.substr(1) : text, magnitude)) return false;
    // The negative range reaches one further than the positive one: "-2147483648" is accepted,
    // "2147483648" is not. The sign is applied in 64 bits, where that magnitude still fits.
    const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    if (magnitude > limit) return false;
    out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

// Due when now >= start + lifetime - 600, in signed 64-bit. A start so far
// ahead that the sum would overflow is never due.
bool IsDue(int64_t now, uint64_t start, int32_t expiresIn) {
    // Leaves 2^32 of headroom below the signed maximum, more than a 32-bit lifetime can add.
    const uint64_t maxStart = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (1ull << 32);
    if (start > maxStart) return false;
    // With start 1000 and a lifetime of 3600 the token is due from 4000 on, 600 seconds before it
    // ends. A lifetime of 600 or less is due at once.
    return now >= static_cast<int64_t>(start) + expiresIn - 600;
}

int64_t WallSeconds(const CCommunicator::xOAuthSettings_t& s) {
    // The settings can supply their own clock; without one the system time is used.
    return s.wallClockSeconds ? s.wallClockSeconds() : GetEpochSecond();
}

// Sleeps up to `ms`, waking early when `keepRunning` turns false.
void SleepWhileRunning(const std::atomic<bool>& keepRunning, uint32_t ms) {
    // The end is fixed once on the steady clock, so the short naps below do not add up to a longer
    // wait. Each nap lasts at most 50 ms, which bounds how long a stop request goes unnoticed.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (keepRunning) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

// Every option of a transfer; any option refused ends it before it starts,
// so it never runs with weaker checks than asked.
CURLcode SetOptions(const CCurlLibrary::xApi_t& c, CURL* curl, const CCommunicator::xOAuthSettings_t& s,
                    const std::string& url, const std::string* body, curl_slist* headers, bool follow,
                    std::string* answer) {
    // The first error sticks in rc and skips the remaining options. A libcurl that does not know
    // an option returns an error for it, which also stops the transfer.
    CURLcode rc = c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate's name matches the host, in addition to the chain
    // check above.
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_CAINFO, s.caFile.c_str());
    // Only the CA file: not the system's certificate folder as well.
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (rc == CURLE_OK)
        rc = c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeoutMs));
    // The options are passed as variadic arguments, so libcurl reads exactly a long here; the
    // casts are needed where the setting has another type.
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(s.totalTimeoutMs));
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(s.maxRedirects));
    if (rc == CURLE_OK)
        rc = c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CCommunicator::CallbackWriteToString);
    if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(answer));
    if (body) {
        // The size is given explicitly, so libcurl does not measure the body with strlen.
        // POSTFIELDS makes the request a POST and is not copied, so body must stay alive and
        // unchanged until the transfer ends.
        if (rc == CURLE_OK)
            rc = c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        if (rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    }
    // libcurl keeps only the pointer to the list, so it may be freed only after the handle is
    // cleaned up.
    if (headers && rc == CURLE_OK) rc = c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    return rc;
}

}  // namespace

// Replaces the settings as a whole. HandleOAuthTokenAcquisition keeps references into them while
// it waits for the login, so they must not be changed during that call.
void CCommunicator::SetOAuthSettings(const xOAuthSettings_t& s) { oauthSettings = s; }

size_t CCommunicator::CallbackWriteToString(char* data, size_t size, size_t count, void* body) {
    size_t total = size * count;
    // Appends a chunk up to its first NUL byte, if it has one. The full count is returned in
    // either case, because libcurl takes a smaller one as a write error and aborts.
    static_cast<std::string*>(body)->append(data, strnlen(data, total));
    return total;
}

void CCommunicator::ReadSslPwdFromFile(std::string& password) {
    // Cleared first, so each early return below leaves an empty password and not an old one.
    Wipe(password);
    std::string serial = GetQuenboxSerial();
    if (!IsSafeSerial(serial)) return;
    // Read straight into the string, so no other buffer keeps a copy.
    int fd = ::open((oauthSettings.certFolder + "/" + serial + ".pw").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the size belongs to the file that is
    // read. Directories, devices and empty files give an empty password.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // Sized once up front: growing the string while reading would leave old buffers with parts
        // of the password behind.
        password.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < password.size()) {
            ssize_t n = ::read(fd, &password[got], password.size() - got);
            // A read interrupted by a signal is repeated; it is not the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < password.size()) explicit_bzero(&password[got], password.size() - got);
        // Trims the string to the bytes that arrived, in case the file became shorter after fstat.
        // The content is kept as it is, so a line break at its end is part of the password.
        password.resize(got);
    }
    ::close(fd);
}

void CCommunicator::PerformOAuthRequest(xOAuthRequest_t& r) {
    CCurlLibrary& library = oauthSettings.curlLibrary ? *oauthSettings.curlLibrary : CCurlLibrary::Shared();
    // A library that cannot be loaded ends up as an ordinary curl error with status 0, which
    // callers see as -1.
    r.result = library.Load();
    r.status = 0;
    r.answer.clear();
    const CCurlLibrary::xApi_t& c = library.Api();
    CURL* curl = r.result == CURLE_OK ? c.easy_init() : nullptr;
    if (!curl && r.result == CURLE_OK) r.result = CURLE_FAILED_INIT;
    if (curl) {
        curl_slist* headers = nullptr;
        bool headersOk = true;
        if (r.headers) {
            for (const auto& h : *r.headers) {
                // slist_append returns null on failure and leaves the old list intact, so headers
                // is replaced only on success and can still be freed below.
                curl_slist* next = c.slist_append(headers, h.c_str());
                if (!next) {
                    headersOk = false;
                    break;
                }
                headers = next;
            }
        }
        std::string password;
        r.result = headersOk ? SetOptions(c, curl, oauthSettings, r.url, r.body, headers, r.followRedirects,
                                          &r.answer)
                             : CURLE_OUT_OF_MEMORY;
        // Copied into a string of its own, so the serial stays the same for the check and the key
        // path even if an init arrives meanwhile.
        std::string serial = GetQuenboxSerial();
        // Without a usable serial no key is named and no file is opened: the
        // request goes without a client certificate.
        if (r.result == CURLE_OK && r.clientCertificate && IsSafeSerial(serial)) {
            const std::string& folder = oauthSettings.certFolder;
            ReadSslPwdFromFile(password);
            r.result = c.easy_setopt(curl, CURLOPT_SSLCERT, (folder + "/Quenbox.crt").c_str());
            if (r.result == CURLE_OK)
                r.result = c.easy_setopt(curl, CURLOPT_SSLKEY, (folder + "/" + serial + ".key").c_str());
            // Always set, even empty: without it an encrypted key would make
            // OpenSSL ask on the terminal.
            if (r.result == CURLE_OK) r.result = c.easy_setopt(curl, CURLOPT_KEYPASSWD, password.c_str());
        }
        // Reached with an error from any step above, in which case nothing is sent; the cleanup
        // below runs in both cases.
        if (r.result == CURLE_OK) r.result = c.easy_perform(curl);
        // Read after a failed transfer too: the status tells a server that answered from one that
        // was never reached.
        long status = 0;
        if (c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) r.status = status;
        // The handle goes first because it still points at the header list.
        c.easy_cleanup(curl);
        c.slist_free_all(headers);
        Wipe(password);
    }
    // Logs only the error number, since a fuller text could contain the URL with the request id.
    if (r.result != CURLE_OK) Log(("Curl error " + std::to_string(static_cast<int>(r.result))).c_str());
}

int CCommunicator::HttpInitZkOAuthHelper(const std::string& params, const std::string& requestId) {
    const std::string& server = oauthSettings.serverBaseUrl;
    // params comes first because the parts added here start with "&". The request id travels as
    // state and is what HttpOAuthCode later asks for.
    std::string body = params + "&state=" + requestId + "&redirect_uri=" + server + "/callback";
    xOAuthRequest_t r;
    r.url = server + "/authorize/";
    r.body = &body;
    r.clientCertificate = true;
    PerformOAuthRequest(r);
    // Only status 200 counts as success. A 403 gets its own log line but is still returned as a
    // failure.
    if (r.Succeeded()) return 0;
    if (r.status == 403)
        Log(("OAuth init already done with request id " + requestId).c_str());
    else
        Log(("OAuth init failed with status code " + std::to_string(r.status)).c_str());
    return r.Failure();
}

int CCommunicator::HttpOAuthCode(const std::string& requestId, std::string& code) {
    xOAuthRequest_t r;
    // The id is the whole query string, without a name in front of it.
    r.url = oauthSettings.serverBaseUrl + "/request?" + requestId;
    r.clientCertificate = true;
    r.followRedirects = true;
    PerformOAuthRequest(r);
    if (r.Succeeded()) {
        // The body of the answer is the code itself, not JSON.
        code = std::move(r.answer);
        return 0;
    }
    // A 404 is told apart because the caller gives up the request id on it; on other failures it
    // goes on polling.
    if (r.status == 404)
        Log("OAuth code request id invalid");
    else
        Log(("OAuth code request failed with status code " + std::to_string(r.status)).c_str());
    return r.Failure();
}

int CCommunicator::HttpOAuthToken(const std::string& url, const std::string& body,
                                  const std::vector<std::string>& headers, xTokenResponse_t& response) {
    xOAuthRequest_t r;
    r.url = url;
    r.body = &body;
    r.headers = &headers;
    // Sent without a client certificate and without following redirects, since both flags keep
    // their default of false; the body with the code or refresh token goes to this URL only.
    PerformOAuthRequest(r);
    bool parsed = r.Succeeded() && ParseTokenResponse(r.answer, response);
    // The raw answer holds the tokens in clear text, so it is wiped whether or not it could be
    // parsed.
    Wipe(r.answer);
    if (parsed) return 0;
    if (r.Succeeded())
        Log("OAuth token request response parsing failed");
    else
        Log(("OAuth token request failed with status code " + std::to_string(r.status)).c_str());
    // An answer with status 200 that could not be parsed returns 200, which callers treat as a
    // failure because it is not 0.
    return r.Failure();
}

bool CCommunicator::ParseTokenResponse(const std::string& text, xTokenResponse_t& response) {
    picojson::value v;
    if (!zk::utils::ParseJson(text, v) || !v.is<picojson::object>()) return false;
    GetString(MemberOf(v, "access_token"), response.access_token);
    GetString(MemberOf(v, "refresh_token"), response.refresh_token);
    GetInteger(MemberOf(v, "expires_in"), response.expires_in);
    return true;
}

bool CCommunicator::ReadTokenInfoFromFile(const std::string& path, xTokenInfo_t& token) {
    struct stat st {};
    // Serves only to log a missing file differently from an unreadable one; other stat errors fall
    // through to the read below.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        Log("Auth file not found");
        return false;
    }
    picojson::value v;
    std::string start;
    uint64_t startValue = 0;
    std::string text = ReadFileToString(path);
    // token_start is required and has to be decimal text, such as "1700000000"; a JSON number
    // there is not what SaveTokenInfoToFile writes.
    if (text.empty() || !zk::utils::ParseJson(text, v) || !v.is<picojson::object>() ||
        !GetString(MemberOf(v, "token_start"), start) || !ParseUnsigned64(start, startValue)) {
        Log("Auth file could not be loaded");
        return false;
    }
    std::string expires;
    // Locked only after the required parts have been checked, so a bad file leaves the token in
    // memory untouched.
    std::lock_guard<std::mutex> lock(token.mtx);
    GetString(MemberOf(v, "access_token"), token.access_token);
    GetString(MemberOf(v, "refresh_token"), token.refresh_token);
    // ParseSigned32 writes only on success, so an unusable lifetime keeps the value the token
    // already had.
    if (GetString(MemberOf(v, "expires_in"), expires)) ParseSigned32(expires, token.expires_in);
    token.token_start = startValue;
    return true;
}

bool CCommunicator::SaveTokenInfoToFile(const std::string& path, xTokenInfo_t& token) {
    picojson::object o;
    {
        // Covers only the copying, so the four members belong together and no other user of the
        // token waits for the disk.
        std::lock_guard<std::mutex> lock(token.mtx);
        o["access_token"] = picojson::value(token.access_token);
        o["expires_in"] = picojson::value(std::to_string(token.expires_in));
        o["refresh_token"] = picojson::value(token.refresh_token);
        // Stored as text because picojson keeps numbers as double, which is exact only up to 2^53.
        o["token_start"] = picojson::value(std::to_string(token.token_start));
    }
    // picojson writes members sorted and "/" as "\/". The file holds
    // secrets: owner-only, replaced atomically.
    std::string text = picojson::value(std::move(o)).serialize();
    bool ok = WriteFile(path, text, false, 0600);
    Wipe(text);
    if (!ok) Log("Auth file could not be saved");
    return ok;
}

void CCommunicator::StoreToken(xTokenInfo_t& token, const xTokenResponse_t& response) {
    int64_t now = WallSeconds(oauthSettings);
    // The four fields change under one lock, so a reader never pairs a new token with an old start
    // time.
    std::lock_guard<std::mutex> lock(token.mtx);
    token.access_token = response.access_token;
    token.refresh_token = response.refresh_token;
    token.expires_in = response.expires_in;
    // A clock at or before the epoch gives 0; a negative value would turn into a huge unsigned
    // start.
    token.token_start = now > 0 ? static_cast<uint64_t>(now) : 0;
}

// Returns 0 for a usable token, 1 for a token from the file that is due for renewal, 2 when the
// attempts are used up, 3 when no request could be registered, 4 for a request id the server does
// not know, 5 when no code came, and 7 when the exchange failed. It blocks while waiting for the
// login, until keepRunning turns false or the time is over.
int CCommunicator::HandleOAuthTokenAcquisition(xOAuthInfo_t& info, xTokenInfo_t& token,
                                               std::atomic<bool>& keepRunning, std::atomic<int>& attempts) {
    const xOAuthSettings_t& s = oauthSettings;
    const std::string& server = s.serverBaseUrl;
    // Checked before anything else, so once the attempts are used up not even the token file is
    // read.
    if (attempts >= info.maxAttempts) return 2;

    if (ReadTokenInfoFromFile(info.tokenFile, token)) {
        // A token is there, so a login request left over from an earlier run is taken back.
        SetSystemMessageToHistoric(info.messageId, "");
        int64_t now = WallSeconds(s);
        std::lock_guard<std::mutex> lock(token.mtx);
        return IsDue(now, token.token_start, token.expires_in) ? 1 : 0;
    }

    // A new id is made only when nothing is pending. A code left from a failed exchange keeps its
    // id, because the exchange sends that id as state.
    if (sZkHelperRequestId.empty() && sAuthCode.empty()) {
        std::string id;
        if (!NewRequestId(id)) {
            zk::homekit::CLog::Instance()->e("OAuth", "no random bytes for a request id");
            return 3;
        }
        sZkHelperRequestId = id;
        if (HttpInitZkOAuthHelper(info.authorizeParams, sZkHelperRequestId) != 0) return 3;
    }

    if (sAuthCode.empty()) {
        // Counts login prompts, not calls: a retry with a code that is already there does not use
        // up an attempt.
        ++attempts;
        // The link is added only for this call and removed again afterwards; otherwise the next
        // attempt would show this one's link as well.
        info.loginMessage.actions.push_back(
            {info.loginActionId, info.loginActionTitle, server + "/login?" + sZkHelperRequestId, 2});
        ShowSystemMessage(info.messageId, info.loginMessage, "");
        info.loginMessage.actions.pop_back();

        // The wait runs on the monotonic clock: the wall clock may jump by
        // years when it is first set after boot.
        const auto started = std::chrono::steady_clock::now();
        const auto limit = std::chrono::seconds(s.codeWaitSeconds);
        // Waits one interval before the first poll. With an interval of 3000 ms and a limit of 10
        // s, and ignoring the request time, polls run at 3, 6 and 9 seconds, and the loop ends at
        // 12.
        SleepWhileRunning(keepRunning, s.codePollIntervalMs);
        while (keepRunning && std::chrono::steady_clock::now() - started < limit) {
            std::string code;
            int rc = HttpOAuthCode(sZkHelperRequestId, code);
            if (rc == 0) {
                sAuthCode = std::move(code);
                break;
            }
            if (rc == 404) {
                // sAuthCode is empty here, so clearing the id makes the next call start with a new
                // one.
                sZkHelperRequestId.clear();
                return 4;
            }
            SleepWhileRunning(keepRunning, s.codePollIntervalMs);
        }
        // Also reached when keepRunning turned false. The request id is kept, so the next call
        // polls for the same one without registering again.
        if (sAuthCode.empty()) {
            Log("OAuth code request timeout");
            // attempts was below the maximum on entry and grows by one per prompt, so this matches
            // on the last attempt. The failure text uses the same message id as the login request.
            if (attempts == info.maxAttempts) ShowSystemMessage(info.messageId, info.failedMessage, "");
            return 5;
        }
    }

    std::string code;
    // The code is escaped because characters such as "&" or "+" would change the meaning of the
    // form body.
    if (!CCurlLibrary::Escape(sAuthCode, code)) return 7;
    std::string body = info.codeGrantParams + "&grant_type=authorization_code" + "&code=" + code +
                       "&redirect_uri=" + server + "/callback" + "&state=" + sZkHelperRequestId;
    xTokenResponse_t response;
    int rc = HttpOAuthToken(info.tokenUrl, body, info.tokenHeaders, response);
    Wipe(code);
    Wipe(body);
    if (rc != 0) {
        // A code is single-use: only a grant that may not have reached the
        // server (no status) or a server fault (5xx) is worth retrying with
        // it. Anything else starts over with a new id and a new login.
        if (rc != -1 && (rc < 500 || rc > 599)) {
            sZkHelperRequestId.clear();
            Wipe(sAuthCode);
        }
        return 7;
    }
    // Cleared as soon as the grant succeeds, since the code has been spent and must not be sent
    // again.
    sZkHelperRequestId.clear();
    Wipe(sAuthCode);
    StoreToken(token, response);
    // The result is 0 even if saving fails: the token in memory is valid, and the failure is
    // logged.
    SaveTokenInfoToFile(info.tokenFile, token);
    SetSystemMessageToHistoric(info.messageId, "");
    return 0;
}

// Returns 0 after a renewal, 6 when the token is not due yet, and 8 when the renewal failed. On 8
// the token in memory and its file are unchanged, so the caller can try again.
int CCommunicator::HandleOAuthTokenRefresh(xOAuthInfo_t& info, xTokenInfo_t& token) {
    std::string refreshToken;
    int32_t expiresIn = 0;
    uint64_t start = 0;
    {
        // The values are copied so that token.mtx is not held during the transfer, which may take
        // up to the total timeout.
        std::lock_guard<std::mutex> lock(token.mtx);
        refreshToken = token.refresh_token;
        expiresIn = token.expires_in;
        start = token.token_start;
    }
    int64_t now = WallSeconds(oauthSettings);
    // Uses the same 600-second margin as the acquisition, so a call made too early costs no
    // request.
    if (!IsDue(now, start, expiresIn)) {
        Wipe(refreshToken);
        return 6;
    }
    std::string escaped;
    bool escapedOk = CCurlLibrary::Escape(refreshToken, escaped);
    // The plain copy is no longer needed once escaped, so it is wiped before the result is checked
    // and does not survive the early return.
    Wipe(refreshToken);
    if (!escapedOk) return 8;
    std::string body = info.refreshGrantParams + "&grant_type=refresh_token" + "&refresh_token=" + escaped;
    Wipe(escaped);
    xTokenResponse_t response;
    int rc = HttpOAuthToken(info.tokenUrl, body, info.tokenHeaders, response);
    Wipe(body);
    if (rc != 0) return 8;
    StoreToken(token, response);
    SaveTokenInfoToFile(info.tokenFile, token);
    return 0;
}

}  // namespace zk::plugin
