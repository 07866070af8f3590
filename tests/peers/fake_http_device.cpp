/*
 * Runs a loopback HTTP server for tests that logs every request it receives, plus small helpers
 * for the fakes' upload and job routes. A pre-routing handler logs each request before routing,
 * keys its log index by the request's address, and may stall or park it. A post-routing handler
 * later copies in the body. The log, job events, delay and hold state share mu_ with subclass
 * handlers such as FakeJsonStatus's route, and routes are registered before start.
 */
#include "tests/peers/fake_http_device.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kelvora::peers {

std::string SeenRequest::header(const std::string& name) const {
    auto it = headers.find(name);  // httplib's header map ignores letter case
    return it == headers.end() ? std::string() : it->second;
}

bool SeenRequest::hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }

FakeHttpDevice::FakeHttpDevice() {
    // Runs before any route, so requests to paths without a route are logged too; returning
    // Unhandled lets normal routing go on.
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        SeenRequest seen{req.method, req.path, req.target, req.params, req.headers, req.body};
        std::chrono::milliseconds delay;
        {
            std::unique_lock<std::mutex> lock(mu_);
            log_.push_back(std::move(seen));
            // The request's address links this entry to the post-routing call for the same
            // request; the index is range-checked there because clearRequests may empty the log in
            // between.
            inFlight_[&req] = log_.size() - 1;
            delay = delay_;
            // One-shot: clearing holdPath_ means only the first matching request parks. The wait
            // releases mu_, so other requests and waitHeld keep running while this one blocks
            // until releaseHeld.
            if (!holdPath_.empty() && req.path == holdPath_) {
                holdPath_.clear();
                holding_ = true;
                holdCv_.notify_all();
                holdCv_.wait(lock, [&] { return released_; });
                holding_ = false;
            }
        }
        // The sleep comes after the lock is dropped, so a 200 ms delay holds each reply 200 ms
        // without keeping mu_ from other requests.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body is read after pre-routing; the entry gets it once the handler ran.
    srv_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = inFlight_.find(&req);
        if (it == inFlight_.end()) return;
        // Only an entry whose body is still empty is filled, so a body that pre-routing already
        // had is kept.
        if (it->second < log_.size() && log_[it->second].body.empty()) log_[it->second].body = req.body;
        inFlight_.erase(it);
    });
    // Each connection is closed after one request, so every client request arrives on a fresh
    // connection.
    srv_.set_keep_alive_max_count(1);
}

FakeHttpDevice::~FakeHttpDevice() { stop(); }

void FakeHttpDevice::start(Loopback where) {
    if (thread_.joinable()) throw std::logic_error("fake device already started");
    where_ = where;
    port_ = srv_.bind_to_any_port(host());
    if (port_ <= 0) throw std::runtime_error("fake device cannot bind " + host());
    // The loop after this waits until the server is listening, so a client can connect as soon as
    // start returns.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeHttpDevice::startOn(const std::string& host, int port) {
    if (thread_.joinable()) throw std::logic_error("fake device already started");
    // Unlike start, this sets boundHost_, which then takes precedence in host() and baseUrl().
    if (!srv_.bind_to_port(host, port)) throw std::runtime_error("fake device cannot bind " + host);
    boundHost_ = host;
    port_ = port;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeHttpDevice::stop() {
    if (!thread_.joinable()) return;
    // Releasing first lets a request parked in the hold wait finish, so the server can stop and
    // its thread be joined.
    releaseHeld();
    srv_.stop();
    thread_.join();
}

std::string FakeHttpDevice::host() const {
    if (!boundHost_.empty()) return boundHost_;
    return where_ == Loopback::V4 ? "127.0.0.1" : "::1";
}

std::string FakeHttpDevice::baseUrl() const {
    // An IPv6 address needs brackets in a URL, which is why this differs from host()'s "::1".
    std::string h = !boundHost_.empty() ? boundHost_ : where_ == Loopback::V4 ? "127.0.0.1" : "[::1]";
    return "http://" + h + ":" + std::to_string(port_);
}

std::vector<SeenRequest> FakeHttpDevice::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

std::vector<SeenRequest> FakeHttpDevice::requestsTo(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SeenRequest> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

// inFlight_ is cleared too, so a request still being handled gets no body copied into the emptied
// log.
void FakeHttpDevice::clearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
    inFlight_.clear();
}

std::vector<PrinterJobEvent> FakeHttpDevice::jobEvents() const {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_;
}

void FakeHttpDevice::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    delay_ = delay;
}

// Resetting released_ keeps an earlier releaseHeld from letting the new hold pass at once.
void FakeHttpDevice::holdNext(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    holdPath_ = path;
    released_ = false;
}

bool FakeHttpDevice::waitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return holdCv_.wait_for(lock, timeout, [&] { return holding_; });
}

void FakeHttpDevice::releaseHeld() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    holdCv_.notify_all();
}

void FakeHttpDevice::sendJSON(httplib::Response& res, const nlohmann::json& body, int status) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

FakeJsonStatus::FakeJsonStatus(std::string path) : path_(std::move(path)) {
    server().Get(path_, [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        // With no key set every request is answered; otherwise the X-Api-Key header must match
        // exactly.
        if (!apiKey_.empty() && req.get_header_value("X-Api-Key") != apiKey_) {
            sendJSON(res, {{"error", "unauthorized"}}, 401);
            return;
        }
        res.status = status_;
        res.set_content(body_, contentType_);
    });
}

void FakeJsonStatus::setDocument(const nlohmann::json& doc) { setReply(200, doc.dump()); }

void FakeJsonStatus::setReply(int status, std::string body, std::string contentType) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
}

void FakeJsonStatus::requireApiKey(std::string key) {
    std::lock_guard<std::mutex> lock(mu_);
    apiKey_ = std::move(key);
}

bool listHas(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

void keepOnce(std::vector<std::string>& v, const std::string& s) {
    if (!listHas(v, s)) v.push_back(s);
}

bool isJsonBody(const httplib::Request& req) {
    // A prefix match, so "application/json; charset=utf-8" also counts.
    return req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
}

const httplib::MultipartFormData* filePart(const httplib::Request& req, const std::string& field) {
    auto it = req.files.find(field);
    if (it == req.files.end() || it->second.filename.empty()) return nullptr;
    return &it->second;
}

std::string formField(const httplib::Request& req, const std::string& name) {
    auto it = req.files.find(name);
    return it == req.files.end() ? std::string() : it->second.content;
}

}  // namespace kelvora::peers
