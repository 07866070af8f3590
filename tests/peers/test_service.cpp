#include "tests/peers/test_service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <stdexcept>

#include "base/strings.h"
#include "base/version.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_ca.h"

namespace kelvora::peers {
namespace {

std::string routeKey(const std::string& method, const std::string& path) { return method + " " + path; }

// SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, d, &n);
        return hexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
    }

private:
    EVP_MD_CTX* ctx_;
};

// The request line and headers of a request; its body is filled in by the caller.
RecordedRequest recordOf(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.host = req.get_header_value("Host");
    rec.remotePort = req.remote_port;
    return rec;
}

Json okJson() { return Json{{"ok", true}}; }

// The default answer of every endpoint the agent calls: success with empty content.
std::optional<Json> defaultBody(const std::string& method, const std::string& path) {
    static const std::map<std::string, Json> table = {
        {"GET /api/agent/whoami", Json{{"ok", true}, {"slug", ""}, {"origin", ""}}},
        {"GET /api/agent/printers", Json{{"ok", true}, {"printers", Json::array()}}},
        {"POST /api/agent/printers", Json{{"ok", true}, {"printers", Json::array()}}},
        {"GET /api/agent/machines", Json{{"ok", true}, {"machines", Json::array()}}},
        {"POST /api/agent/machines", Json{{"ok", true}, {"machines", Json::array()}}},
        {"POST /api/agent/state", okJson()},
        {"POST /api/agent/machine-state", okJson()},
        {"GET /api/agent/notifications", Json{{"ok", true}, {"items", Json::array()}}},
        {"GET /api/agent/commands", Json{{"ok", true}, {"items", Json::array()}}},
        {"POST /api/agent/commands", okJson()},
        {"GET /api/agent/version",
         Json{{"ok", true}, {"latest", kAgentVersion}, {"installerVersion", ""}, {"url", ""}, {"sha256", ""}}},
        {"GET /api/agent/app/summary",
         Json{{"ok", true},
              {"brandName", ""},
              {"counts",
               {{"openRequests", 0}, {"activeOrders", 0}, {"unreadNotifications", 0}, {"lowStock", 0}, {"queued", 0}}},
              {"devices", Json::array()}}},
        {"GET /api/agent/app/requests", Json{{"ok", true}, {"items", Json::array()}}},
        {"GET /api/agent/app/orders", Json{{"ok", true}, {"items", Json::array()}}},
        {"GET /api/agent/app/materials", Json{{"ok", true}, {"items", Json::array()}}},
        {"GET /api/agent/app/notifications", Json{{"ok", true}, {"items", Json::array()}}},
        {"GET /api/agent/app/queue",
         Json{{"ok", true}, {"files", Json::array()}, {"queue", Json::array()}, {"jobs", Json::array()}}},
        {"POST /api/agent/app/notifications/read", Json{{"ok", true}, {"message", ""}}},
        {"POST /api/agent/app/queue/send", Json{{"ok", true}, {"message", ""}}},
        {"POST /api/agent/app/control", Json{{"ok", true}, {"message", ""}}},
        {"POST /api/agent/app/camera", Json{{"ok", true}, {"message", ""}}},
        {"POST /api/agent/app/estimate", okJson()},
        {"POST /api/agent/print-files", okJson()},
        {"POST /api/agent/sliced-files", okJson()},
        {"POST /api/agent/software", okJson()},
    };
    auto it = table.find(routeKey(method, path));
    if (it != table.end()) return it->second;
    if (method == "POST" && startsWith(path, "/api/agent/camera/")) return okJson();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return std::nullopt;
}

Json RecordedRequest::json() const {
    auto j = parseJson(body);
    return j ? *j : Json(Json::value_t::discarded);
}

Reply Reply::json(const Json& j, int status) {
    Reply r;
    r.status = status;
    r.body = dumpJson(j);
    return r;
}

Reply Reply::text(std::string body, int status, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

Reply Reply::stream(uint64_t bytes, int status) {
    Reply r;
    r.status = status;
    r.streamBytes = bytes;
    r.contentType = "application/octet-stream";
    return r;
}

Reply Reply::dropped() {
    Reply r;
    r.drop = true;
    return r;
}

Reply Reply::slow(std::chrono::milliseconds delay) { return slow(delay, Reply{}); }

Reply Reply::slow(std::chrono::milliseconds delay, Reply r) {
    r.delay = delay;
    return r;
}

TestService::TestService(int port, size_t keepAliveRequests) {
    // A client that gives up mid-reply must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    const TestCA& ca = testCA();
    srv_ = std::make_unique<httplib::SSLServer>(ca.certFile.c_str(), ca.keyFile.c_str());
    if (!srv_->is_valid()) throw std::runtime_error("test service: TLS set-up failed");
    srv_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    srv_->set_keep_alive_max_count(keepAliveRequests);
    // An idle kept connection stays open as long as nginx keeps one by default (keepalive_timeout
    // 75 s), not cpp-httplib's 5 s: the agent's idle connections between two poll cycles are the
    // real service's to close.
    srv_->set_keep_alive_timeout(75);
    // As nginx in front of the service (tcp_nodelay, on by default): a reply's status and body go
    // out at once. Without it, on a kept connection the body waits for the client's delayed ACK of
    // the status (40 ms) whenever the two are written apart.
    srv_->set_tcp_nodelay(true);
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    const std::string any = "/.*";
    srv_->Get(any, h);
    // Print files come streamed, so that the largest one allowed never sits in memory whole.
    srv_->Post("/api/agent/print-files",
               [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                   handleStreamed(req, res, read);
               });
    srv_->Post(any, h);
    srv_->Put(any, h);
    srv_->Delete(any, h);
    srv_->Patch(any, h);
    port_ = port > 0 ? (srv_->bind_to_port("127.0.0.1", port) ? port : -1) : srv_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test service: cannot bind");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestService::~TestService() { stop(); }

void TestService::stop() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TestService::originAt(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
}

std::string TestService::caFile() { return testCA().caFile; }

void TestService::on(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void TestService::on(const std::string& method, const std::string& path, ReplyFn fn) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[routeKey(method, path)].standing = std::move(fn);
}

void TestService::once(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[routeKey(method, path)].queued.push_back(std::move(reply));
}

void TestService::reset() {
    std::lock_guard<std::mutex> l(mu_);
    routes_.clear();
}

void TestService::setPairing(const std::string& code, const std::string& token) {
    std::lock_guard<std::mutex> l(mu_);
    pairCode_ = code;
    pairToken_ = token;
}

void TestService::requireCredentials(std::vector<std::string> tokens, std::vector<std::string> keys) {
    std::lock_guard<std::mutex> l(mu_);
    authOn_ = true;
    tokens_ = std::move(tokens);
    keys_ = std::move(keys);
}

std::vector<RecordedRequest> TestService::requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
}

std::vector<RecordedRequest> TestService::requests(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : log_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

size_t TestService::count(const std::string& method, const std::string& path) const {
    return requests(method, path).size();
}

RecordedRequest TestService::last(const std::string& method, const std::string& path) const {
    auto all = requests(method, path);
    if (all.empty()) return RecordedRequest{};
    return all.back();
}

void TestService::clearRequests() {
    std::lock_guard<std::mutex> l(mu_);
    log_.clear();
}

bool TestService::waitFor(const std::string& method, const std::string& path, size_t n,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] {
        size_t c = 0;
        for (const auto& r : log_)
            if (r.method == method && r.path == path) ++c;
        return c >= n;
    });
}

void TestService::waitDelay(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, d, [&] { return stopping_; });
}

Reply TestService::decide(const RecordedRequest& rec) {
    ReplyFn fn;
    {
        std::lock_guard<std::mutex> l(mu_);
        auto pick = [&](Route& r) -> bool {
            if (!r.queued.empty()) {
                Reply q = std::move(r.queued.front());
                r.queued.pop_front();
                fn = [q](const RecordedRequest&) { return q; };
                return true;
            }
            if (r.standing) {
                fn = r.standing;
                return true;
            }
            return false;
        };
        auto exact = routes_.find(routeKey(rec.method, rec.path));
        bool found = exact != routes_.end() && pick(exact->second);
        if (!found) {
            // The longest matching prefix pattern wins.
            Route* best = nullptr;
            size_t bestLen = 0;
            const std::string prefix = rec.method + " ";
            for (auto& [key, route] : routes_) {
                if (!startsWith(key, prefix) || !endsWith(key, "*")) continue;
                std::string pat = key.substr(prefix.size(), key.size() - prefix.size() - 1);
                if (startsWith(rec.path, pat) && pat.size() + 1 > bestLen) {
                    best = &route;
                    bestLen = pat.size() + 1;
                }
            }
            if (best) found = pick(*best);
        }
        if (!found) {
            // Credentials are checked only on default answers: a scripted reply is what the test asked for.
            bool open = rec.path == "/api/agent/pair" || rec.path == "/api/agent/version";
            if (authOn_ && !open) {
                bool known = false;
                auto auth = rec.header("Authorization");
                auto key = rec.header("x-agent-key");
                for (const auto& t : tokens_)
                    if (auth && *auth == "Bearer " + t) known = true;
                for (const auto& k : keys_)
                    if (key && *key == k) known = true;
                if (!known) return Reply::json({{"ok", false}, {"error", "yetkisiz"}}, 401);
            }
        }
    }
    if (fn) return fn(rec);
    return defaultReply(rec);
}

Reply TestService::defaultReply(const RecordedRequest& rec) {
    if (rec.method == "POST" && rec.path == "/api/agent/pair") {
        Json body = rec.json();
        std::string code = body.is_object() && body.contains("code") && body["code"].is_string()
                               ? body["code"].get<std::string>()
                               : std::string();
        std::lock_guard<std::mutex> l(mu_);
        if (!pairCode_.empty() && code == pairCode_) {
            tokens_.push_back(pairToken_);
            return Reply::json({{"ok", true}, {"token", pairToken_}});
        }
        return Reply::json({{"ok", false}, {"error", "geçersiz eşleştirme kodu"}}, 400);
    }
    if (auto j = defaultBody(rec.method, rec.path)) return Reply::json(*j);
    return Reply::json({{"ok", false}, {"error", "bulunamadı"}}, 404);
}

void TestService::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = recordOf(req);
    rec.body = req.body;
    for (const auto& [name, f] : req.files) rec.parts.push_back({f.name, f.filename, f.content_type, f.content});
    respond(req, std::move(rec), res);
}

void TestService::handleStreamed(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& read) {
    RecordedRequest rec = recordOf(req);
    if (req.is_multipart_form_data()) {
        const uint64_t keep = keepPartBytes_;
        const uint64_t stallAt = stallUploadBytes_;
        uint64_t taken = 0;
        bool stalled = false;
        std::unique_ptr<Sha256> digest;
        auto finish = [&] {
            if (digest) rec.parts.back().sha256 = digest->hex();
        };
        read(
            [&](const httplib::MultipartFormData& f) {
                finish();
                rec.parts.push_back({f.name, f.filename, f.content_type, {}});
                digest = std::make_unique<Sha256>();
                return true;
            },
            [&](const char* data, size_t n) {
                taken += n;
                if (taken > stallAt) {
                    waitDelay(std::chrono::seconds(20));
                    stalled = true;
                    return false;
                }
                auto& p = rec.parts.back();
                p.size += n;
                digest->add(data, n);
                if (p.size <= keep)
                    p.content.append(data, n);
                else
                    std::string().swap(p.content);
                return true;
            });
        finish();
        if (stalled) return;
    } else {
        read([&](const char* data, size_t n) {
            rec.body.append(data, n);
            return true;
        });
    }
    respond(req, std::move(rec), res);
}

void TestService::respond(const httplib::Request& req, RecordedRequest rec, httplib::Response& res) {
    rec.at = std::chrono::system_clock::now();
    {
        std::lock_guard<std::mutex> l(mu_);
        log_.push_back(rec);
    }
    cv_.notify_all();

    Reply r = decide(rec);
    waitDelay(r.delay);
    if (r.drop) {
        // Shut the socket under the TLS layer: no status line ever leaves.
        if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        res.status = 500;
        return;
    }
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    if (r.chunked) {
        const uint64_t total = r.streamBytes ? *r.streamBytes : r.body.size();
        res.set_chunked_content_provider(
            r.contentType, [body = r.streamBytes ? std::string() : r.body, generated = r.streamBytes.has_value(), total,
                            chunk = std::string(64 * 1024, 'k')](size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - offset));
                return generated ? sink.write(chunk.data(), n) : sink.write(body.data() + offset, n);
            });
        return;
    }
    if (r.streamBytes || r.cutAfter || r.stallAfter) {
        uint64_t total = r.streamBytes ? *r.streamBytes : r.body.size();
        uint64_t stopAt = r.cutAfter ? std::min<uint64_t>(*r.cutAfter, total) : total;
        const uint64_t stallAt = r.stallAfter ? *r.stallAfter : UINT64_MAX;
        std::string body = r.streamBytes ? std::string() : r.body;
        bool generated = r.streamBytes.has_value();
        res.set_content_provider(
            static_cast<size_t>(total), r.contentType,
            [this, body, generated, stopAt, stallAt, chunk = std::string(1024 * 1024, 'k')](
                size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= stallAt) {
                    waitDelay(std::chrono::seconds(20));
                    return false;
                }
                if (offset >= stopAt) return false;  // a cut reply: the connection closes here
                size_t n =
                    std::min<size_t>({length, chunk.size(), static_cast<size_t>(std::min(stopAt, stallAt) - offset)});
                if (generated) return sink.write(chunk.data(), n);
                return sink.write(body.data() + offset, n);
            });
        return;
    }
    res.set_content(r.body, r.contentType);
}

std::string sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    Sha256 d;
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        d.add(buf.data(), static_cast<size_t>(in.gcount()));
    return d.hex();
}

std::string refusedOrigin() { return "https://127.0.0.1:" + std::to_string(freePort()); }

}  // namespace kelvora::peers
