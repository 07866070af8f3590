#include "base/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace kelvora {
namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The request body as libcurl reads it: bytes and files, files read from the disk as they go out.
struct BodyReader {
    struct Piece {
        std::string_view bytes;
        int fd = -1;
        std::string file;
        uint64_t size = 0;
    };
    std::vector<Piece> pieces;
    uint64_t total = 0;
    size_t at = 0;     // current piece
    uint64_t off = 0;  // offset in it
    std::optional<std::string> failure;

    BodyReader() = default;
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;
    ~BodyReader() {
        for (auto& p : pieces)
            if (p.fd >= 0) ::close(p.fd);
    }

    // Opens and measures the files; the error text on failure.
    std::optional<std::string> open(const HttpRequest& req) {
        if (req.bodyPieces.empty()) {
            pieces.push_back({std::string_view(req.body), -1, {}, req.body.size()});
        } else {
            for (const auto& bp : req.bodyPieces) {
                Piece p;
                if (bp.file.empty()) {
                    p.bytes = bp.bytes.empty() ? bp.borrowed : std::string_view(bp.bytes);
                    p.size = p.bytes.size();
                } else {
                    p.file = bp.file;
                    p.fd = ::open(bp.file.c_str(), O_RDONLY | O_CLOEXEC);
                    struct stat st {};
                    if (p.fd < 0 || ::fstat(p.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                        std::string why = p.fd < 0 ? std::strerror(errno) : "not a regular file";
                        if (p.fd >= 0) ::close(p.fd);
                        return "cannot read " + bp.file + ": " + why;
                    }
                    p.size = static_cast<uint64_t>(st.st_size);
                }
                pieces.push_back(std::move(p));
            }
        }
        for (const auto& p : pieces) total += p.size;
        return std::nullopt;
    }

    static size_t read(char* buf, size_t size, size_t nmemb, void* user) {
        auto* r = static_cast<BodyReader*>(user);
        if (!r) return CURL_READFUNC_ABORT;  // no body of pieces was lent for this request
        size_t room = size * nmemb;
        size_t n = 0;
        while (n < room && r->at < r->pieces.size()) {
            Piece& p = r->pieces[r->at];
            if (r->off >= p.size) {
                ++r->at;
                r->off = 0;
                continue;
            }
            size_t want = static_cast<size_t>(std::min<uint64_t>(room - n, p.size - r->off));
            if (p.fd < 0) {
                std::memcpy(buf + n, p.bytes.data() + r->off, want);
            } else {
                ssize_t got = ::pread(p.fd, buf + n, want, static_cast<off_t>(r->off));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    r->failure = got < 0 ? "cannot read " + p.file + ": " + std::strerror(errno)
                                         : p.file + " became shorter while it was sent";
                    return CURL_READFUNC_ABORT;
                }
                want = static_cast<size_t>(got);
            }
            n += want;
            r->off += want;
        }
        return n;
    }

    static int seek(void* user, curl_off_t offset, int origin) {
        auto* r = static_cast<BodyReader*>(user);
        if (!r || origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
        r->at = 0;
        r->off = 0;
        return CURL_SEEKFUNC_OK;
    }
};

// On a kept connection that closed before any reply, libcurl sends the request once more on a
// new one. That is sound only when the first one never went out, or the method is safe to repeat.
struct RepeatGuard {
    CURL* c;
    bool unsafe;  // not GET or HEAD
    int calls = 0;
    bool refused = false;

    static int before(void* user, char*, char*, int, int) {
        auto* g = static_cast<RepeatGuard*>(user);
        if (g->calls++ > 0 && g->unsafe) {
            long sent = 0;  // request bytes that went out, headers included
            curl_easy_getinfo(g->c, CURLINFO_REQUEST_SIZE, &sent);
            if (sent > 0) {
                g->refused = true;
                return CURL_PREREQFUNC_ABORT;
            }
        }
        return CURL_PREREQFUNC_OK;
    }
};

struct Transfer {
    const HttpRequest* req;
    HttpResponse* resp;
    CURL* curl = nullptr;
    FILE* sink = nullptr;
    bool sinkFailed = false;
    int sinkErrno = 0;         // why the sink could not be written, when the system said
    bool sinkRefused = false;  // a reply other than 200 came for a sink
    bool bodyBegun = false;    // the body of the present reply has begun (beforeBody was asked)
};

bool openSink(Transfer* t) {
    if (t->sink) return true;
    t->sink = std::fopen(t->req->sinkPath.c_str(), "wbxe");
    if (!t->sink) {
        t->sinkFailed = true;
        t->sinkErrno = errno;
    }
    return t->sink != nullptr;
}

// Flushes, syncs and closes the sink; false when any of it failed.
bool closeSink(Transfer* t) {
    if (!t->sink) return true;
    bool ok = std::fflush(t->sink) == 0 && ::fsync(fileno(t->sink)) == 0;
    if (!ok) t->sinkErrno = errno;
    if (std::fclose(t->sink) != 0 && ok) {
        ok = false;
        t->sinkErrno = errno;
    }
    t->sink = nullptr;
    return ok;
}

// Asks the request's beforeBody once per reply; false when it refuses the body.
bool bodyMayBegin(Transfer* t) {
    if (t->bodyBegun || !t->req->beforeBody) return true;
    t->bodyBegun = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    return t->req->beforeBody(status, static_cast<int64_t>(declared));
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (!bodyMayBegin(t)) {
        t->sinkFailed = true;
        return 0;
    }
    if (!t->req->sinkPath.empty()) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            t->sinkRefused = true;
            return 0;  // stops the transfer before a byte of it reaches the disk
        }
        if (!openSink(t)) return 0;
    }
    size_t room = t->req->maxBytes > t->resp->bodyBytes ? t->req->maxBytes - t->resp->bodyBytes : 0;
    size_t take = n < room ? n : room;
    if (take > 0) {
        if (t->req->bodyWriter) {
            long status = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
            if (!t->req->bodyWriter(status, std::string_view(data, take))) {
                t->sinkFailed = true;
                return 0;
            }
        } else if (t->sink) {
            if (std::fwrite(data, 1, take, t->sink) != take) {
                t->sinkFailed = true;
                t->sinkErrno = errno;
                return 0;
            }
        } else {
            t->resp->body.append(data, take);
        }
        t->resp->bodyBytes += take;
    }
    if (take < n) {
        t->resp->overLimit = true;
        return 0;  // stops the transfer
    }
    return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    std::string_view line(data, n);
    if (startsWith(line, "HTTP/")) {
        t->resp->gotStatus = true;
        t->bodyBegun = false;
        t->resp->headers.clear();  // a 100 Continue or an auth challenge comes before the real reply
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string value = trimSpace(line.substr(colon + 1));
        if (equalFold(name, "Content-Length")) {
            auto len = parseInt(value);
            // A reply announced longer than a cap that fails the request is refused before its body.
            if (len && t->req->failOverLimit && t->req->method != "HEAD" &&
                static_cast<uint64_t>(*len) > t->req->maxBytes) {
                t->resp->overLimit = true;
                return 0;
            }
            // A large reply announced by its length is read into one buffer instead of a growing one.
            // The buffer is made afresh at the announced size: reserve() on a buffer already made
            // (a repeated Content-Length) may double it, past the cap.
            if (len && *len > 0 && t->req->sinkPath.empty() && !t->req->bodyWriter && t->resp->body.empty()) {
                size_t want = std::min(static_cast<size_t>(*len), t->req->maxBytes);
                if (want > t->resp->body.capacity()) {
                    std::string fresh;
                    fresh.reserve(want);
                    t->resp->body.swap(fresh);
                }
            }
        }
        t->resp->headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
}

// Whether a failed transfer ended before the request was on its way: the name, the connection
// or the TLS handshake failed, or the time ran out before the transfer could begin.
bool neverLeft(CURL* c, CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return true;
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            return pretransfer == 0;
        }
        default:
            return false;
    }
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return std::nullopt;
}

bool headerValueSafe(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void removeHeader(HttpHeaders& h, std::string_view name) {
    std::erase_if(h, [&](const auto& kv) { return equalFold(kv.first, name); });
}

void setHeader(HttpHeaders& h, std::string_view name, std::string_view value) {
    removeHeader(h, name);
    h.emplace_back(std::string(name), std::string(value));
}

namespace {
std::atomic<int64_t> stallWindowMs{60000};
}  // namespace

std::chrono::milliseconds stallWindow() { return std::chrono::milliseconds(stallWindowMs.load()); }

void setStallWindow(std::chrono::milliseconds window) { stallWindowMs = window.count(); }

void stallBound(HttpRequest& req) {
    // libcurl counts in whole seconds.
    auto secs = std::chrono::ceil<std::chrono::seconds>(stallWindow());
    req.lowSpeedBytes = kStallBytes;
    req.lowSpeedTime = std::max(secs, std::chrono::seconds(1));
}

Error stalledTransfer(std::string_view what, const Error& cause) {
    Error inner = cause;
    inner.net.reset();
    return errorf("%s (%s boyunca %d KB'tan az aktarıldı): %w", std::string(what), formatDuration(stallWindow()),
                  static_cast<int64_t>(kStallBytes / 1024), inner);
}

Error transferError(const HttpResponse& resp, std::string_view whenStalled) {
    return resp.stalled ? stalledTransfer(whenStalled, *resp.error) : *resp.error;
}

std::string urlHostPort(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
            out = host;
            if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
                out += ":";
                out += port;
            }
        }
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

std::string queryEscape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string pathEscape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

// How a pooled handle is used for one request.
struct Reuse {
    CURLSH* share = nullptr;
    X509_STORE* store = nullptr;           // the trust store read once; null: libcurl reads the file
    bool fresh = false;                    // the kept connection is not clean: make a new one
    curl_socket_t kept = CURL_SOCKET_BAD;  // out: the connection left open for the next request
};

// Gives a new TLS context the client's store (the context takes a reference of its own).
CURLcode useStore(CURL*, void* ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// The stop of the thread's innermost TransferStop; null: none.
thread_local const std::function<bool()>* threadStop = nullptr;

// The stop a transfer asks, and whether it said stop.
struct StopCheck {
    const std::function<bool()>* fn = nullptr;
    bool stopped = false;
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* s = static_cast<StopCheck*>(self);
        if (!s->stopped && (*s->fn)()) s->stopped = true;
        return s->stopped ? 1 : 0;
    }
};

// A transfer handle and what its options point at. The error buffer, the callbacks' state and the
// header list live as long as the handle, so no option of a kept handle points into a request
// that has returned; what a request lends (its body, its form) is taken back when it returns.
struct Handle {
    CURL* c = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t{nullptr, nullptr, nullptr};
    RepeatGuard guard{nullptr, false};
    // The trust the fixed options were set for; set up: they are in place.
    bool setUp = false;
    std::string setUpFor;
    // The last request's URL with its host:port, and its header lines with their list: a kept
    // handle that asks the same again builds neither anew.
    std::string url, where;
    std::vector<std::string> headerLines;
    std::unique_ptr<curl_slist, SlistDeleter> headerList;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (c) curl_easy_cleanup(c);
    }
};

// The options that are the same for every request of a handle with this trust: protocols,
// signals, callbacks, TLS verification and its store, and for a kept handle its share,
// its one connection and the guard against repeated requests.
void setFixedOptions(Handle& h, const Reuse* reuse, const HttpRequest& req) {
    CURL* c = h.c;
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The clean-up would otherwise wait for a name lookup that outlived the time-out (the
    // resolver's own limit, 10 s and more): the lookup task is left to end by itself.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &h.t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &h.t);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &BodyReader::read);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &BodyReader::seek);
    // gzip only, as the service and the devices expect from a plain HTTP client; offering every
    // codec curl knows costs small device boards and the agent CPU for nothing.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.verifyTls ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.verifyTls ? 2L : 0L);
    if (reuse && reuse->store && req.verifyTls) {
        // libcurl (7.88) reads the whole CA file again for each new connection, some 30 ms with
        // the system's store: the client's store, read once, goes to each new TLS context
        // instead. libcurl's own cache of stores is off, or it would put its store back.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &useStore);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, reuse->store);
    } else if (!req.caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
    }
    if (reuse) {
        curl_easy_setopt(c, CURLOPT_SHARE, reuse->share);
        // One connection per handle: a new one replaces the old in the handle's cache.
        curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &RepeatGuard::before);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &h.guard);
    }
}

// One request on the handle. Its fixed options are set on its first request (and again, after a
// reset, when the trust changed); per request only what differs is set. reuse: the handle is
// kept between requests, and its connection may have served earlier ones.
HttpResponse perform(Handle& h, Reuse* reuse, const std::string& trust, const HttpRequest& req,
                     std::string* location = nullptr) {
    const bool kept = reuse != nullptr;
    HttpResponse resp;
    if (h.url != req.url) {
        h.url = req.url;
        h.where = urlHostPort(req.url);
    }
    const std::string& where = h.where;
    auto failWith = [&](const std::string& cause) {
        resp.error = Error(req.method + " " + (where.empty() ? std::string("?") : where) + ": " + cause);
        return resp;
    };
    if (!hasPrefixFold(req.url, "http://") && !hasPrefixFold(req.url, "https://"))
        return failWith("unsupported protocol scheme (only http and https)");
    if (where.empty()) return failWith("invalid URL");
    for (const auto& [k, v] : req.headers) {
        if (!headerValueSafe(v) || !headerValueSafe(k) || k.find(':') != std::string::npos)
            return failWith("invalid header value for " + quoteGo(k));
    }

    CURL* c = h.c;
    if (!c) return failWith("cannot start an HTTP transfer");
    if (h.setUp && h.setUpFor != trust) {
        // Another trust: every option anew (the connection, the share's caches stay).
        curl_easy_reset(c);
        h.setUp = false;
    }
    if (!h.setUp) {
        setFixedOptions(h, reuse, req);
        h.setUp = true;
        h.setUpFor = trust;
    }
    h.errbuf[0] = 0;
    h.t = Transfer{&req, &resp, c};
    StopCheck stop{req.stop ? &req.stop : threadStop};
    if (stop.fn) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &StopCheck::onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
    }
    h.guard = RepeatGuard{c, req.method != "GET" && req.method != "HEAD"};

    BodyReader reader;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // What this request lends the handle is taken back before it returns (before the form is freed).
    struct TakeBack {
        CURL* c;
        bool auth;
        ~TakeBack() {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, nullptr);
            curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);
            if (auth) {  // a kept handle holds no credentials between requests
                curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
                curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
            }
        }
    };
    const bool auth = !req.authUser.empty() || !req.authPassword.empty();
    TakeBack takeBack{c, auth};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // libcurl never follows a Location itself: performFollowing decides where a redirect may go.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.lowSpeedBytes > 0 && req.lowSpeedTime.count() > 0) {
        const long secs = static_cast<long>(req.lowSpeedTime.count());
        const long perSecond = static_cast<long>((req.lowSpeedBytes + static_cast<size_t>(secs) - 1) / secs);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, perSecond));
    } else {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 0L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 0L);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     req.connectTimeout.count() > 0 ? static_cast<long>(req.connectTimeout.count()) : 0L);
    if (kept) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, reuse->fresh ? 1L : 0L);
    if (auth) {
        curl_easy_setopt(c, CURLOPT_USERNAME, req.authUser.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, req.authPassword.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, req.digestAuth ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    }

    // The header lines; the list is built again only when they differ from the last request's.
    bool hasExpect = false;
    size_t n = 0;
    auto sameLine = [&](std::string line) {
        if (n < h.headerLines.size() && h.headerLines[n] == line) {
            ++n;
            return;
        }
        h.headerLines.resize(n);
        h.headerLines.push_back(std::move(line));
        ++n;
        h.headerList.reset();  // stale from here on
    };
    for (const auto& [k, v] : req.headers) {
        if (equalFold(k, "Expect")) hasExpect = true;
        sameLine(v.empty() ? k + ";" : k + ": " + v);
    }
    // libcurl's "Expect: 100-continue" stalls some embedded servers for a second per upload.
    if (!hasExpect) sameLine("Expect:");
    if (n != h.headerLines.size()) {
        h.headerLines.resize(n);
        h.headerList.reset();
    }
    if (!h.headerList) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_slist* list = nullptr;
        for (const auto& line : h.headerLines) {
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (!grown) {
                curl_slist_free_all(list);
                h.headerLines.clear();
                return failWith("out of memory");
            }
            list = grown;
        }
        h.headerList.reset(list);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headerList.get());

    const bool custom = req.method != "GET" && req.method != "HEAD" && req.method != "POST";
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom ? req.method.c_str() : nullptr);
    if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (!req.form.empty()) {
            mime.reset(curl_mime_init(c));
            for (const auto& f : req.form) {
                curl_mimepart* part = curl_mime_addpart(mime.get());
                curl_mime_name(part, f.name.c_str());
                if (!f.filePath.empty()) {
                    if (curl_mime_filedata(part, f.filePath.c_str()) != CURLE_OK)
                        return failWith("cannot read " + quoteGo(f.filePath));
                    curl_mime_filename(part, f.fileName.c_str());
                } else {
                    curl_mime_data(part, f.value.data(), f.value.size());
                }
                if (!f.contentType.empty()) curl_mime_type(part, f.contentType.c_str());
            }
            curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
        } else if (req.bodyPieces.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        } else {
            if (auto why = reader.open(req)) return failWith(*why);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_READDATA, &reader);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, &reader);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.total));
        }
    }

    CURLcode rc = curl_easy_perform(c);
    Transfer& t = h.t;
    const char* errbuf = h.errbuf;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    if (location) {
        char* to = nullptr;  // the redirect's absolute target, when the reply is one
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &to);
        *location = to ? to : "";
    }
    if (reuse) {
        reuse->kept = CURL_SOCKET_BAD;
        curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &reuse->kept);
    }
    if (!req.sinkPath.empty()) {
        if (rc == CURLE_OK && resp.status == 200 && !t.sinkFailed) openSink(&t);  // an empty body
        if (!closeSink(&t)) t.sinkFailed = true;
    }
    if (t.sinkRefused) return failWith("HTTP " + std::to_string(resp.status));
    if (resp.overLimit) {
        if (req.failOverLimit) return failWith("reply larger than " + std::to_string(req.maxBytes) + " bytes");
        return resp;
    }
    if (reader.failure) return failWith(*reader.failure);
    if (t.sinkFailed)
        return failWith(req.bodyWriter ? std::string("reply body refused")
                                       : "cannot write " + req.sinkPath +
                                             (t.sinkErrno ? std::string(": ") + std::strerror(t.sinkErrno) : ""));
    if (rc != CURLE_OK) {
        resp.neverSent = neverLeft(c, rc);
        resp.stopped = rc == CURLE_ABORTED_BY_CALLBACK && stop.stopped;
        std::string cause = resp.stopped ? std::string("transfer stopped")
                            : errbuf[0]  ? std::string(errbuf)
                                         : std::string(curl_easy_strerror(rc));
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
        // libcurl ends both bounds with one code; only the low-speed one says "too slow".
        resp.stalled = rc == CURLE_OPERATION_TIMEDOUT && req.lowSpeedTime.count() > 0 &&
                       cause.find("too slow") != std::string::npos;
        if (rc == CURLE_OPERATION_TIMEDOUT) cause = "timeout (" + cause + ")";
        const uint64_t bodySize = req.bodyPieces.empty() ? req.body.size() : reader.total;
        curl_off_t sent = 0;
        curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
        // A request without a body went out whole with its head; one that acts (not GET or HEAD,
        // such as a printer's pause) may then have been carried out.
        long headSent = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &headSent);
        const bool acts = req.method != "GET" && req.method != "HEAD";
        const bool whole =
            bodySize > 0 ? static_cast<uint64_t>(sent) >= bodySize : req.form.empty() && acts && headSent > 0;
        // Stopped once it had all gone out, it may have been acted on just the same.
        bool unknown = (rc == CURLE_OPERATION_TIMEDOUT || resp.stopped) && whole;
        if (h.guard.refused) {
            // The kept connection closed after the body went out and before any reply.
            cause = "connection closed before the reply";
            resp.neverSent = false;
            unknown = true;
        }
        failWith(cause);
        if (unknown) resp.error = Error(resp.error->message, Error(kSentNoReply));
        long osErrno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
        resp.error->net = NetFailure{static_cast<int>(rc), static_cast<int>(osErrno), where};
        return resp;
    }
    return resp;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" of a URL in lower case (the default port filled in); empty when it does not
// parse.
std::string originOf(const std::string& url) {
    std::string hostPort = urlHostPort(url);
    auto scheme = url.find("://");
    if (hostPort.empty() || scheme == std::string::npos) return {};
    return asciiLower(url.substr(0, scheme) + "://" + hostPort);
}

// The request, and the redirects it may follow: at most maxRedirects, each only to the same
// scheme, host and port (a device moving a path). A redirect anywhere else is never followed:
// the request fails with it named (scheme, host and port, never a path or query), so no peer can
// send the agent on to another host, the PC's own loopback services included.
HttpResponse performFollowing(Handle& h, Reuse* reuse, const std::string& trust, const HttpRequest& req) {
    if (req.maxRedirects <= 0) return perform(h, reuse, trust, req);
    // The request's time-out bounds the whole chain, as when libcurl followed it: a device that
    // keeps sending the agent on does not get a fresh time-out for each hop.
    const auto until = std::chrono::steady_clock::now() + req.timeout;
    std::string location;
    HttpResponse resp = perform(h, reuse, trust, req, &location);
    std::optional<HttpRequest> next;
    for (int hops = 0; !resp.error && isRedirect(resp.status) && !location.empty(); ++hops) {
        const HttpRequest& cur = next ? *next : req;
        auto failWith = [&](const std::string& cause) {
            resp.error = Error(cur.method + " " + urlHostPort(cur.url) + ": " + cause);
            return resp;
        };
        if (hops >= req.maxRedirects)
            return failWith("stopped after " + std::to_string(req.maxRedirects) + " redirects");
        const std::string to = originOf(location);
        if (to.empty() || to != originOf(cur.url))
            return failWith("redirect to " + (to.empty() ? std::string("an invalid address") : to) +
                            " not followed (only to the same host and port)");
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (req.timeout.count() > 0 && left.count() <= 0)
            return failWith("timed out after " + std::to_string(hops + 1) + " redirects");
        HttpRequest n = cur;
        n.url = location;
        if (req.timeout.count() > 0) n.timeout = left;
        // As browsers and libcurl do: a 303 asks with GET, and so do 301 and 302 after a POST.
        if ((resp.status == 303 && n.method != "HEAD") ||
            ((resp.status == 301 || resp.status == 302) && n.method == "POST")) {
            n.method = "GET";
            n.body.clear();
            n.bodyPieces.clear();
            n.form.clear();
            removeHeader(n.headers, "Content-Type");
            removeHeader(n.headers, "Content-Length");
        }
        next = std::move(n);
        location.clear();
        resp = perform(h, reuse, trust, *next, &location);
    }
    return resp;
}

}  // namespace

NetCause netCause(const NetFailure& f) {
    switch (f.curlCode) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return NetCause::NameNotFound;
        case CURLE_COULDNT_CONNECT:
            switch (f.osErrno) {
                case ECONNREFUSED:
                    return NetCause::Refused;
                case ENETUNREACH:
                case ENETDOWN:
                case EHOSTUNREACH:
                    return NetCause::NoRoute;
                case ETIMEDOUT:
                    return NetCause::TimedOut;
                default:
                    return NetCause::Other;
            }
        case CURLE_OPERATION_TIMEDOUT:
            return NetCause::TimedOut;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return NetCause::TlsRefused;
        default:
            return NetCause::Other;
    }
}

TransferStop::TransferStop(std::function<bool()> stop) : stop_(std::move(stop)), outer_(threadStop) {
    if (stop_) threadStop = &stop_;
}

TransferStop::~TransferStop() { threadStop = outer_; }

bool transferStopRequested() { return threadStop && (*threadStop)(); }

HttpResponse httpDo(const HttpRequest& req) {
    globalInit();
    Handle h;
    return performFollowing(h, nullptr, {}, req);
}

struct HttpClient::Impl {
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::mutex poolMu;
    struct Idle {
        Handle* h;
        curl_socket_t sock;  // its open connection, or CURL_SOCKET_BAD
        std::string trust;   // what that connection was verified against; empty: unknown
    };
    std::vector<Idle> idle;
    // By what a request trusts ("ca:" + its CA file, "none"): the trust store read once (null
    // when unreadable: libcurl then reads the file itself and reports what is wrong with it),
    // and the TLS sessions and names shared by the handles. A session is resumed, and a
    // connection used again, only for the trust it was verified against: libcurl cannot tell
    // stores it did not read apart.
    struct Trust {
        X509_STORE* store = nullptr;
        CURLSH* share = nullptr;
    };
    std::mutex trustMu;
    std::map<std::string, Trust, std::less<>> trusts;

    Trust trustFor(const std::string& key, const HttpRequest& req) {
        std::lock_guard<std::mutex> l(trustMu);
        auto it = trusts.find(key);
        if (it != trusts.end()) return it->second;
        Trust t;
        if (req.verifyTls) {
            std::string file = req.caFile;
            if (file.empty()) {  // the system's store, as libcurl would read it
                std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
                char* def = nullptr;
                if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &def) == CURLE_OK && def) file = def;
            }
            t.store = file.empty() ? nullptr : X509_STORE_new();
            if (t.store && X509_STORE_load_file(t.store, file.c_str()) != 1) {
                X509_STORE_free(t.store);
                t.store = nullptr;
            }
            // As libcurl sets up the stores it reads: a certificate in the store is an anchor
            // even when it is not self-signed.
            if (t.store) X509_STORE_set_flags(t.store, X509_V_FLAG_PARTIAL_CHAIN);
        }
        t.share = curl_share_init();
        if (t.share) {
            curl_share_setopt(t.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
            curl_share_setopt(t.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
            curl_share_setopt(t.share, CURLSHOPT_USERDATA, this);
            // Connections stay with their handle: libcurl does not support one connection cache
            // shared between threads.
            curl_share_setopt(t.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(t.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        trusts[key] = t;
        return t;
    }

    static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[d].lock();
    }
    static void unlock(CURL*, curl_lock_data d, void* user) { static_cast<Impl*>(user)->locks[d].unlock(); }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) { globalInit(); }

HttpClient::~HttpClient() {
    for (auto& i : impl_->idle) delete i.h;
    for (auto& [key, t] : impl_->trusts) {
        if (t.share) curl_share_cleanup(t.share);
        X509_STORE_free(t.store);
    }
}

// An idle HTTP/1.1 connection has nothing to read. Anything there (the peer's TLS close
// notification, its end of stream) means the peer is closing it; libcurl would still send on it.
static bool idleConnectionClean(curl_socket_t sock) {
    if (sock == CURL_SOCKET_BAD) return true;
    pollfd p{sock, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

HttpResponse HttpClient::Do(const HttpRequest& req) {
    // A handle of the same trust first: its connection serves it.
    const std::string trust = req.verifyTls ? "ca:" + req.caFile : "none";
    std::optional<Impl::Idle> got;
    {
        std::lock_guard<std::mutex> l(impl_->poolMu);
        auto& idle = impl_->idle;
        auto same = std::find_if(idle.rbegin(), idle.rend(), [&](const Impl::Idle& i) { return i.trust == trust; });
        if (same != idle.rend()) {
            got = std::move(*same);
            idle.erase(std::next(same).base());
        } else if (!idle.empty()) {
            got = std::move(idle.front());
            idle.erase(idle.begin());
        }
    }
    std::unique_ptr<Handle> h(got ? got->h : new Handle);
    const Impl::Trust t = impl_->trustFor(trust, req);
    Reuse reuse{t.share, t.store, got && (got->trust != trust || !idleConnectionClean(got->sock))};
    HttpResponse resp = performFollowing(*h, &reuse, trust, req);
    if (h->c) {
        std::lock_guard<std::mutex> l(impl_->poolMu);
        if (impl_->idle.size() < kKeptIdle) {
            // Without an open connection of its own the handle may still hold an older one,
            // verified against something else: its next request connects anew.
            impl_->idle.push_back({h.release(), reuse.kept, reuse.kept == CURL_SOCKET_BAD ? std::string() : trust});
        }
    }
    return resp;
}

}  // namespace kelvora
