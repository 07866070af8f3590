#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvora {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body (RFC 7578): a field with its value, or a file that is
// read from disk while it is sent (never held in memory whole).
struct FormPart {
    std::string name;
    std::string value;     // a field's value
    std::string filePath;  // a file part when set
    std::string fileName;  // the file name the part carries
    std::string contentType;
};

// One HTTP request over libcurl. Only http and https are spoken, redirects are not followed
// unless the request allows them, and every request has a total time-out and a cap on the reply
// size.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // The body in pieces instead of body when not empty: bytes, borrowed memory, or a whole file
    // that is read from the disk while it is sent, so a large upload is never copied whole. A file is measured
    // when the request starts; one that then changes its length fails the request.
    struct BodyPiece {
        std::string bytes;
        std::string_view borrowed;  // with bytes and file empty: memory the caller keeps alive
        std::string file;           // not empty: the piece is this file's content
    };
    std::vector<BodyPiece> bodyPieces;
    // A multipart/form-data body sent instead of body when not empty; its Content-Type with a
    // random boundary is set by the transfer.
    std::vector<FormPart> form;
    // Redirects followed, each only to the request's own scheme, host and port (a redirect
    // elsewhere fails the request, naming where it pointed); 0: none (a 3xx is the reply). Only
    // for requests that carry no credential: the headers go along to wherever a Location points.
    int maxRedirects = 0;
    std::chrono::milliseconds timeout{15000};
    // A transfer that moves fewer than lowSpeedBytes in lowSpeedTime (whole seconds; the wait for
    // the reply counts) is ended, whatever time is left; 0: no such bound. The response says so.
    size_t lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{0};
    // 0: the total time-out bounds the connect as well.
    std::chrono::milliseconds connectTimeout{0};
    // Reply bytes kept. Past it the transfer stops; with failOverLimit the request fails,
    // otherwise the first maxBytes are the reply (a bounded read).
    size_t maxBytes = 2u << 20;
    bool failOverLimit = true;
    // TLS: verified against the system store, or against caFile when set.
    bool verifyTls = true;
    std::string caFile;
    // Basic or Digest credentials handled by libcurl (never part of the URL).
    std::string authUser;
    std::string authPassword;
    bool digestAuth = false;
    // Streams the body of a 200 reply into this file instead of memory (still bounded by
    // maxBytes), created (exclusively) only when that body begins and synced to disk before
    // httpDo returns; an empty 200 body gives an empty file. Any other final status ends the
    // transfer at its status line with nothing written ("HTTP <status>").
    std::string sinkPath;
    // Receives the reply body piece by piece instead (still bounded by maxBytes), with the reply's
    // status, so a caller can refuse a body it does not want before writing any of it. Returning
    // false stops the transfer; the request then fails with gotStatus and status set.
    std::function<bool(long status, std::string_view piece)> bodyWriter;
    // Called once when the body of a reply begins, before any of it is kept, with the reply's
    // status and its declared length (Content-Length; -1 when it declares none), so that a caller
    // can refuse a body it has no room for. Returning false stops the transfer as a refusing
    // bodyWriter does.
    std::function<bool(long status, int64_t declaredLength)> beforeBody;
    // Asked several times a second while the transfer runs (while it connects too); true ends it,
    // and the response says stopped. Empty: the stop of the thread's TransferStop, if any.
    std::function<bool()> stop;
};

// While one lives, every transfer this thread makes without a stop of its own also ends when
// stop says so: a start that a cancel took back ends the upload it is in, whichever device's road
// the upload takes. They nest; the innermost holds.
class TransferStop {
public:
    explicit TransferStop(std::function<bool()> stop);
    ~TransferStop();
    TransferStop(const TransferStop&) = delete;
    TransferStop& operator=(const TransferStop&) = delete;

private:
    std::function<bool()> stop_;
    const std::function<bool()>* outer_;
};

// Whether the thread's innermost TransferStop says stop (false without one): for the transfers and
// the steps after them that do not go through this client, such as an FTPS upload and the start
// that follows it.
bool transferStopRequested();


struct HttpResponse {
    long status = 0;
    std::string body;
    HttpHeaders headers;  // reply headers, names as sent
    size_t bodyBytes = 0;
    bool overLimit = false;  // the reply was longer than maxBytes
    bool stalled = false;    // ended by the request's low-speed bound
    bool stopped = false;    // ended by the request's stop (or its thread's)
    // Set when the request failed. gotStatus tells whether a status line had arrived first,
    // which decides whether a request may be repeated elsewhere.
    std::optional<Error> error;
    bool gotStatus = false;
    // The request failed before any of it left: no connection, or no TLS session, was made.
    // Only such a request may be sent once more elsewhere.
    bool neverSent = false;

    bool ok() const { return !error; }
    std::optional<std::string> header(std::string_view name) const;
};

// A transfer that moves fewer than kStallBytes in one stall window (60 s; tests shorten it) has
// stopped: the peer no longer takes or sends the file. stallBound puts that bound on a request
// (libcurl's low-speed limit); the response then says stalled, and stalledTransfer gives its text.
inline constexpr size_t kStallBytes = 4096;
void setStallWindow(std::chrono::milliseconds window);
std::chrono::milliseconds stallWindow();
void stallBound(HttpRequest& req);
// "<what> (1m0s boyunca 4 KB'tan az aktarıldı): <cause>". The cause keeps its text but not its
// network failure, so that a window shows this text rather than a generic time-out.
Error stalledTransfer(std::string_view what, const Error& cause);
// A failed response's error: the stall text with what, when the transfer stalled.
Error transferError(const HttpResponse& resp, std::string_view whenStalled);
// What a stalled transfer with the service says: it stopped sending the file, or taking it.
inline constexpr const char* kServiceSendStalled = "sunucu dosyayı göndermeyi bıraktı";
inline constexpr const char* kServiceTakeStalled = "sunucu dosyayı almayı bıraktı";

// One request on a transfer of its own: a new connection, TLS handshake and CA store each time.
HttpResponse httpDo(const HttpRequest& req);

// A kept-alive client for many requests to one peer, safe for concurrent requests. Each request
// takes a transfer handle of its own from a pool (a new one when all are busy; at most kKeptIdle
// are kept), and with the handle its open connection; the handles share TLS sessions (for the
// same trust only) and names.
//
// A request other than GET or HEAD that went out on a kept connection which then closed without
// a reply is not sent again (libcurl would repeat it on a new connection): the peer may have
// acted on it, so it fails as of unknown outcome (kSentNoReply). A connection that closed while
// idle is noticed before it is used and replaced.
class HttpClient {
public:
    static constexpr size_t kKeptIdle = 16;
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpResponse Do(const HttpRequest& req);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wrapped in the error of a request whose body was sent whole (or, without a body, whose head was,
// when it is no GET or HEAD) and whose reply did not come in time: the peer may have received and
// acted on it, so the outcome is unknown.
inline constexpr const char* kSentNoReply = "istek gönderildi, yanıt gelmedi";

// The common causes of a failed transfer that a person can act on, from libcurl's code and the
// system's error number of the connection; Other for anything else.
enum class NetCause { Other, NameNotFound, Refused, TimedOut, TlsRefused, NoRoute };
NetCause netCause(const NetFailure& f);

// host:port of a URL ("[::1]:8080" for IPv6), for error texts that must not carry the query or
// user information. Empty when the URL does not parse.
std::string urlHostPort(const std::string& url);
// Percent-escaping as Go's url.QueryEscape (blank as "+").
std::string queryEscape(std::string_view s);
// Percent-escaping of one path segment as Go's url.PathEscape.
std::string pathEscape(std::string_view s);
// True when a header value may be sent (no CR, LF or NUL).
bool headerValueSafe(std::string_view v);
// Sets a header, replacing every earlier value of the same name (names compared without case).
void setHeader(HttpHeaders& h, std::string_view name, std::string_view value);
void removeHeader(HttpHeaders& h, std::string_view name);

}  // namespace kelvora
