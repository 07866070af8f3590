#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::peers {

enum class Loopback { V4, V6 };  // 127.0.0.1 or ::1

// One thing a printer was asked to do through its upload and control routes.
struct PrinterJobEvent {
    std::string action;   // "upload", "start", "pause", "resume", "cancel"
    std::string file;     // the file's name on the printer (empty for pause, resume and cancel)
    std::string content;  // uploads: the bytes that arrived
};

// One request as a fake device received it.
struct SeenRequest {
    std::string method;
    std::string path;    // path without the query, percent-decoded
    std::string target;  // the request target exactly as sent (path and raw query)
    httplib::Params params;
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const;  // "" when absent
    bool hasHeader(const std::string& name) const;
};

// The common part of the in-process device fakes: a cpp-httplib server on a free loopback port that
// records every request it receives. The family classes register their routes in their constructors;
// further routes (uploads, control) may be added through server() before start().
// A family class whose handlers use its own members calls stop() in its destructor.
class FakeHttpDevice {
public:
    virtual ~FakeHttpDevice();
    FakeHttpDevice(const FakeHttpDevice&) = delete;
    FakeHttpDevice& operator=(const FakeHttpDevice&) = delete;

    // Binds a free port on the loopback address and serves on its own thread until stop().
    void start(Loopback where = Loopback::V4);
    // Binds a given address and port instead (a device's own port inside a test's network
    // namespace, where the test gave loopback that address).
    void startOn(const std::string& host, int port);
    void stop();

    std::string host() const;  // "127.0.0.1" or "::1"
    int port() const { return port_; }
    std::string baseUrl() const;  // "http://127.0.0.1:PORT" or "http://[::1]:PORT"

    std::vector<SeenRequest> requests() const;
    std::vector<SeenRequest> requestsTo(const std::string& path) const;
    void clearRequests();

    httplib::Server& server() { return srv_; }

    // The uploads, starts, pauses, resumes and cancels this printer carried out, in order.
    std::vector<PrinterJobEvent> jobEvents() const;
    // Every reply waits this long before it is handled (a slow device).
    void setReplyDelay(std::chrono::milliseconds delay);
    // Holds the next request to path before it is handled until releaseHeld (a read that hangs).
    void holdNext(const std::string& path);
    bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void releaseHeld();

protected:
    FakeHttpDevice();
    // Guards the family's device state and the request log; handlers take it while they read state.
    mutable std::mutex mu_;

    static void sendJSON(httplib::Response& res, const nlohmann::json& body, int status = 200);
    // Call with mu_ held.
    void recordJobLocked(PrinterJobEvent e) { jobs_.push_back(std::move(e)); }

private:
    httplib::Server srv_;
    std::thread thread_;
    Loopback where_ = Loopback::V4;
    std::string boundHost_;  // set by startOn
    int port_ = 0;
    std::vector<SeenRequest> log_;
    std::vector<PrinterJobEvent> jobs_;
    std::map<const httplib::Request*, size_t> inFlight_;  // log entries still waiting for their body
    std::chrono::milliseconds delay_{0};
    std::condition_variable holdCv_;
    std::string holdPath_;
    bool holding_ = false;  // a request is held
    bool released_ = false;
};

// Helpers of the fakes' upload and job routes.
bool listHas(const std::vector<std::string>& v, const std::string& s);
void keepOnce(std::vector<std::string>& v, const std::string& s);  // appends s unless it is there
bool isJsonBody(const httplib::Request& req);                      // Content-Type application/json
// The file part of a multipart upload; nullptr without one (or with an empty file name).
const httplib::MultipartFormData* filePart(const httplib::Request& req, const std::string& field);
// A plain field of a multipart upload, or "".
std::string formField(const httplib::Request& req, const std::string& name);

// A machine that publishes a JSON status document (CNCjs, LinuxCNC and LightBurn bridges, PLC gateways).
// With a key set, requests without that "X-Api-Key" get 401 and a JSON error.
class FakeJsonStatus : public FakeHttpDevice {
public:
    explicit FakeJsonStatus(std::string path = "/status");
    ~FakeJsonStatus() override { stop(); }
    void setDocument(const nlohmann::json& doc);
    // A raw reply: any status, body and content type (for replies that are not JSON, or errors).
    void setReply(int status, std::string body, std::string contentType = "application/json");
    void requireApiKey(std::string key);
    std::string statusUrl() const { return baseUrl() + path_; }

private:
    std::string path_;
    int status_ = 200;
    std::string body_ = "{}";
    std::string contentType_ = "application/json";
    std::string apiKey_;
};

}  // namespace kelvora::peers
