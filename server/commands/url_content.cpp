// Content fetched by URL (16:131) and the replacement URL that rewrites where it is fetched
// from (16:130). The server fetches with libcurl, http and https only; by default only from
// this machine's loopback addresses (no name is looked up), never following a redirect to
// another host, within the caller's room, --max-reply-bytes and the request's time.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/server_log.h"
#include "commands/handlers.h"
#include "commands/platform.h"
#include "core/service.h"
#include "proto/results.h"

namespace quirnd {

using namespace quirn;

namespace {

// The quirn_control_settings key of the replacement URL.
constexpr const char* kReplaceKey = "platform.replace_url";

// The request: two texts of 256 bytes, values A, B and C, the caller's room, the value of P.
constexpr size_t kUrlText = 256;
constexpr size_t kRequestSize = 532;
constexpr size_t kSecondsAt = 512;   // value A: the time limit in seconds (0: 300)
constexpr size_t kCapacityAt = 524;  // the caller's room for the content
constexpr int kMaxSeconds = 300;
constexpr size_t kReplyHead = 12;  // R, the content's length, the new value of P
constexpr int kMaxRedirects = 5;

using UrlHandle = std::unique_ptr<CURLU, void (*)(CURLU*)>;
using EasyHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* p = nullptr;
    if (curl_url_get(u, which, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string s(p);
    curl_free(p);
    return s;
}

// The parts of a URL that decide where it goes.
struct Target {
    std::string url, scheme, host, port, path, query;
};

// Parses a URL and checks where it goes: http or https, a host, and unless anyHost one of
// this machine's loopback addresses (written as an address, or localhost, so that no name is
// looked up). kOk, or kBadArgument with why.
int32_t parseTarget(const std::string& text, bool anyHost, Target& t, std::string& why) {
    UrlHandle u(curl_url(), curl_url_cleanup);
    if (!u) return kNoMemory;
    if (text.empty() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        why = "not a URL: " + text;
        return kBadArgument;
    }
    t.scheme = part(u.get(), CURLUPART_SCHEME);
    if (strcasecmp(t.scheme.c_str(), "http") != 0 && strcasecmp(t.scheme.c_str(), "https") != 0) {
        why = "only http and https URLs are fetched, not " + t.scheme + ":";
        return kBadArgument;
    }
    t.host = part(u.get(), CURLUPART_HOST);
    t.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    t.path = part(u.get(), CURLUPART_PATH);
    t.query = part(u.get(), CURLUPART_QUERY);
    t.url = part(u.get(), CURLUPART_URL);
    if (t.host.empty() || t.url.empty()) {
        why = "a URL without a host: " + text;
        return kBadArgument;
    }
    if (!anyHost && !platform::isLoopbackHost(t.host)) {
        why =
            "a URL of this machine only (127.x.x.x, localhost or [::1]; quirnd "
            "--remote-any-host allows others): " +
            text;
        return kBadArgument;
    }
    return kOk;
}

// The URL with the replacement in place of its scheme, host and port (and the replacement's
// path before its own).
std::string rewritten(const Target& t, const std::string& replacement) {
    if (replacement.empty()) return t.url;
    std::string base = replacement;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + (t.path.empty() ? "/" : t.path);
    if (!t.query.empty()) url += "?" + t.query;
    return url;
}

struct Fetch {
    std::string body;
    size_t bound = 0;
    bool tooLarge = false;
    RunControl* run = nullptr;
    bool stopped = false;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
    auto* f = static_cast<Fetch*>(user);
    const size_t bytes = size * n;
    if (bytes > f->bound - f->body.size()) {
        f->tooLarge = true;
        return 0;  // ends the transfer
    }
    f->body.append(p, bytes);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* f = static_cast<Fetch*>(user);
    // A server that stops, a client that hangs up or logs out ends the fetch too.
    if (f->run != nullptr && f->run->expired()) {
        f->stopped = true;
        return 1;
    }
    return 0;
}

// Fetches one URL without following a redirect; the HTTP status goes to status, the redirect's
// target (if any) to location. kOk or a code with why.
int32_t fetchOnce(const std::string& url, std::chrono::steady_clock::time_point deadline, Fetch& f,
                  long& status, std::string& location, std::string& why) {
#ifdef QUIRND_NO_REMOTE_LOGINS
    (void)url;
    (void)deadline;
    (void)f;
    (void)status;
    (void)location;
    why = "this build fetches nothing";
    return kNoAnswer;
#endif
    EasyHandle e(curl_easy_init(), curl_easy_cleanup);
    if (!e) return kNoMemory;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
        why = "the time limit ended before " + url + " was fetched";
        return kTimedOut;
    }
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = e.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy of the environment
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    // An announced length beyond the bound ends the fetch at once (0 would mean no bound to
    // curl; the write callback holds that one).
    if (f.bound > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(f.bound));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &f);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    f.body.clear();
    const CURLcode rc = curl_easy_perform(c);
    if (f.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        why = url + " holds more than " + std::to_string(f.bound) +
              " bytes (the caller's room, at most --max-reply-bytes)";
        return kTooMuchData;
    }
    if (f.stopped) return kTimedOut;
    switch (rc) {
        case CURLE_OK:
            break;
        case CURLE_OPERATION_TIMEDOUT:
            why = url + " did not answer within the time limit";
            return kTimedOut;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            why = url + " cannot be reached: " + error;
            return kNoAnswer;
        default:
            why = url + ": " + (error[0] ? error : curl_easy_strerror(rc));
            return kReadFailed;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* to = nullptr;
    location.clear();
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to != nullptr)
        location = to;
    return kOk;
}

}  // namespace

namespace platform {

bool isLoopbackHost(const std::string& host) {
    if (strcasecmp(host.c_str(), "localhost") == 0 || host == "[::1]") return true;
    in_addr a{};
    return host.size() <= 15 && inet_pton(AF_INET, host.c_str(), &a) == 1 &&
           (ntohl(a.s_addr) >> 24) == 127;
}

Reply setReplaceUrl(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const Reader b(rq.msg.body);
    if (b.size() == 0 || std::memchr(b.data(), 0, b.size()) == nullptr) {
        s.lastError = "the replacement URL is a text with its terminating zero";
        return result(kBadArgument);
    }
    const std::string text = ansiToUtf8(b.textFrom(0));
    if (!text.empty()) {
        Target t;
        globalInit();
        if (const int32_t e = parseTarget(text, service.config_.remoteAnyHost, t, s.lastError);
            e != kOk)
            return result(e);
        if (!t.query.empty() || text.find('#') != std::string::npos) {
            s.lastError = "a replacement URL has no query and no fragment";
            return result(kBadArgument);
        }
    }
    if (!service.storeSetting(kReplaceKey, text.data(), text.size())) return result(kWriteFailed);
    logLine(text.empty() ? std::string("the replacement URL was removed")
                         : "URLs are fetched from " + text + " now");
    return result(kOk);
}

Reply urlContent(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const Reader b(rq.msg.body);
    std::string url;
    uint32_t seconds = 0;
    int32_t capacity = 0;
    if (!b.has(0, kRequestSize) || !b.fixedText(0, kUrlText, url) || url.size() >= kUrlText ||
        !b.u32(kSecondsAt, seconds) || !b.i32(kCapacityAt, capacity)) {
        s.lastError = "a URL request is 532 bytes, its URL ending within its 256";
        return result(kBadArgument);
    }
    if (capacity < 0) {
        s.lastError = "the room for the content is not negative";
        return result(kBadArgument);
    }
    globalInit();
    Target t;
    if (const int32_t e = parseTarget(ansiToUtf8(url), true, t, s.lastError); e != kOk)
        return result(e);
    const std::string start = rewritten(t, service.setting(kReplaceKey));
    if (const int32_t e = parseTarget(start, service.config_.remoteAnyHost, t, s.lastError);
        e != kOk)
        return result(e);

    Fetch f;
    f.run = service.runControl();
    const uint64_t replyRoom = service.config_.limits.maxReplyBytes;
    f.bound = static_cast<size_t>(std::min<uint64_t>(
        static_cast<uint64_t>(capacity), replyRoom > kReplyHead ? replyRoom - kReplyHead : 0));
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(seconds == 0 || seconds > kMaxSeconds ? kMaxSeconds
                                                                   : static_cast<int>(seconds));
    if (f.run != nullptr) deadline = std::min(deadline, f.run->deadline);

    long status = 0;
    for (int hop = 0;; ++hop) {
        std::string location;
        int32_t e = fetchOnce(t.url, deadline, f, status, location, s.lastError);
        if (e == kTimedOut && f.stopped) return result(service.stopped(s, kTimedOut));
        if (e != kOk) return result(e);
        if (status < 300 || status >= 400 || location.empty()) break;
        // A redirect is followed on the same host and port only: another host could be one
        // this server must not reach.
        Target next;
        e = parseTarget(location, service.config_.remoteAnyHost, next, s.lastError);
        if (e == kOk &&
            (strcasecmp(next.host.c_str(), t.host.c_str()) != 0 || next.port != t.port)) {
            s.lastError = t.url + " redirects to another host: " + location;
            e = kBadArgument;
        }
        if (e != kOk) return result(e);
        if (hop + 1 >= kMaxRedirects) {
            s.lastError =
                start + " redirects more than " + std::to_string(kMaxRedirects) + " times";
            return result(kBadArgument);
        }
        t = std::move(next);
    }
    if (status < 200 || status >= 300) {
        s.lastError = t.url + " answered HTTP " + std::to_string(status);
        return result(status == 404 || status == 410 ? kNoSuchFile : kReadFailed);
    }
    Writer w;
    w.i32(0);
    w.u32(static_cast<uint32_t>(f.body.size()));
    w.i32(static_cast<int32_t>(status));
    w.raw(f.body);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}

}  // namespace platform

}  // namespace quirnd
