#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace kelvora::peers {

// One request as the test service received it.
struct RecordedRequest {
    std::string method;
    std::string path;                           // decoded path, without the query
    std::string target;                         // the request target exactly as sent (path escapes and query included)
    std::string query;                          // raw query text after "?", empty when none
    std::map<std::string, std::string> params;  // decoded query parameters (first value of each)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // empty for multipart bodies: see parts
    struct Part {
        std::string name, fileName, contentType, content;
        // Known for the parts of a print-file upload, which arrive streamed: the length and the
        // lower-case hex SHA-256 of the content, also when the content itself was not kept.
        uint64_t size = 0;
        std::string sha256;
    };
    std::vector<Part> parts;  // multipart/form-data parts, in no particular order
    std::chrono::system_clock::time_point at;
    std::string host;  // the Host header
    int remotePort = 0;  // the client's port: requests on one connection share it

    // Case-insensitive header lookup; nullopt when the header was not sent.
    std::optional<std::string> header(std::string_view name) const;
    // The body as JSON (a discarded value when it is not JSON).
    Json json() const;
};

// A scripted reply. The default is 200 with an empty JSON object.
struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // waited before anything is sent
    // A generated body of exactly this many bytes, streamed (body is then ignored).
    std::optional<uint64_t> streamBytes;
    // Close the connection before any status line is sent (the client sees no reply at all).
    bool drop = false;
    // Send the status line and headers for the whole body, then close after this many body bytes.
    std::optional<uint64_t> cutAfter;
    // The body goes in chunks, with no declared length (no Content-Length), as a server that
    // streams a file it has not measured sends it.
    bool chunked = false;
    // Send the status line and headers for the whole body, then after this many body bytes send
    // nothing more with the connection open (a server that hangs mid-file), until the service
    // stops or 20 s have passed.
    std::optional<uint64_t> stallAfter;

    static Reply json(const Json& j, int status = 200);
    static Reply text(std::string body, int status = 200, std::string contentType = "text/plain");
    static Reply stream(uint64_t bytes, int status = 200);
    static Reply dropped();
    static Reply slow(std::chrono::milliseconds delay);
    static Reply slow(std::chrono::milliseconds delay, Reply r);
};

using ReplyFn = std::function<Reply(const RecordedRequest&)>;

// The Kelvora service as the agent sees it, in-process over HTTPS on 127.0.0.1 and a free port,
// with a certificate of the test CA. Every endpoint that the agent calls has a default reply of
// the right shape; a test scripts its own per method and path, and reads back what was sent.
//
// Paths are matched without the query: an exact path first, then the longest pattern that ends
// in "*" (a prefix, e.g. "/api/agent/commands/*"). Unscripted unknown paths get 404.
// With credentials set (requireCredentials), every endpoint except pairing and the version
// query answers 401 unless the request carries "Authorization: Bearer <token>" or
// "x-agent-key: <key>" for a token or key that the service knows; a successful pairing adds
// its token to the known ones.
class TestService {
public:
    // port 0: a free port. keepAliveRequests: how many requests one connection may carry before
    // the service closes it (1: every reply closes its connection, saying so in "Connection").
    explicit TestService(int port = 0, size_t keepAliveRequests = 1);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>".
    std::string origin() const;
    // The same server under a host name: "https://<host>:<port>" (host: localhost or a name
    // under svc.localhost, which the certificate covers).
    std::string originAt(const std::string& host) const;
    // The test CA's certificate file: the agent under test must be given it.
    static std::string caFile();

    // Scripts the reply of method and path for every later request (replacing an earlier one).
    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, ReplyFn fn);
    // Queues a reply used once, before the standing one; several queue up in order.
    void once(const std::string& method, const std::string& path, Reply reply);
    // Drops every scripted reply and queued reply (defaults stay).
    void reset();

    // The built-in pairing: POST /api/agent/pair with this code answers {"ok":true,"token":token};
    // any other code gets 400 with "geçersiz eşleştirme kodu".
    void setPairing(const std::string& code, const std::string& token);
    void requireCredentials(std::vector<std::string> tokens, std::vector<std::string> keys);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    size_t count(const std::string& method, const std::string& path) const;
    // The latest request of method and path; an empty record (method "") when none came.
    RecordedRequest last(const std::string& method, const std::string& path) const;
    void clearRequests();
    // Waits until at least n requests of method and path have arrived. The bound is only for a
    // test that fails: a loaded machine may take its seconds for what comes at once on a quiet one.
    bool waitFor(const std::string& method, const std::string& path, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;

    // Print-file upload parts longer than this keep only their size and digest (a test of the
    // largest upload then needs no copy of it in memory).
    void keepPartsUpTo(uint64_t bytes) { keepPartBytes_ = bytes; }
    // Past this many bytes of a print-file upload's parts the service stops reading it and answers
    // nothing (a server that hangs mid-upload), until it stops or 20 s have passed.
    void stallUploadsAfter(uint64_t bytes) { stallUploadBytes_ = bytes; }

    // Stops serving; later connections are refused. Called by the destructor.
    void stop();

private:
    struct Route {
        std::deque<Reply> queued;
        ReplyFn standing;
    };
    void handle(const httplib::Request& req, httplib::Response& res);
    void handleStreamed(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);
    void respond(const httplib::Request& req, RecordedRequest rec, httplib::Response& res);
    Reply decide(const RecordedRequest& rec);
    Reply defaultReply(const RecordedRequest& rec);
    void waitDelay(std::chrono::milliseconds d);

    std::unique_ptr<httplib::SSLServer> srv_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;  // "METHOD path"
    std::vector<RecordedRequest> log_;
    std::string pairCode_, pairToken_;
    bool authOn_ = false;
    std::atomic<uint64_t> keepPartBytes_{UINT64_MAX};
    std::atomic<uint64_t> stallUploadBytes_{UINT64_MAX};
    std::vector<std::string> tokens_, keys_;
};

// The lower-case hex SHA-256 of a file's content (read piece by piece); empty when unreadable.
std::string sha256OfFile(const std::string& path);

// An https origin on 127.0.0.1 where nothing listens (a connection is refused).
std::string refusedOrigin();

}  // namespace kelvora::peers
