#pragma once

#include <set>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A PrusaLink printer (MK4/XL/MINI firmware, or Prusa-Link on an MK3): GET /api/v1/status.
// Authentication as the printer is set up:
//  - none;
//  - an API key: requests without that "X-Api-Key" get 401;
//  - user and password: HTTP Digest (MD5). A request without a valid Authorization gets 401 with
//    `WWW-Authenticate: Digest realm="Printer API", nonce="…", stale=false` (with qop="auth" when
//    offerQop), the nonce fresh for each challenge. The answer is checked in full: user, realm, a
//    nonce this printer issued, the uri against the request target, and the response (with qop
//    also nc and cnonce).
// Bearer tokens are not accepted in any mode.
// As PrusaLink's published OpenAPI description (prusa3d/Prusa-Link-Web, API v1) has it,
// GET /api/v1/status carries the job's id, progress, time_remaining and time_printing but never
// its file; GET /api/v1/job answers 204 without a job, else the job with its file (name as the
// 8.3 short name, display_name as the long one, path, size) and the same times.
class FakePrusaLink : public FakeHttpDevice {
public:
    FakePrusaLink();
    ~FakePrusaLink() override { stop(); }

    void requireApiKey(std::string key);
    void requireDigest(std::string user, std::string password, bool offerQop = false);
    // The whole /api/v1/status reply; it starts as an idle printer's. A "file" given in its job is
    // taken as the job's file name: the status itself never shows it.
    void setStatus(const nlohmann::json& status);
    // Number of Digest answers that were accepted.
    int digestAccepted() const;
    // The one storage this printer has: "usb" (MK4, XL, MINI) or "local" (Prusa-Link on an MK3).
    void setStorage(std::string storage);
    // Files stored, as "storage/name".
    std::vector<std::string> files() const;

    // Shared by routes that later tasks add (uploads, control): false when the request was refused
    // (the refusal is already written into res). Call with mu_ not held.
    bool checkAuth(const httplib::Request& req, httplib::Response& res);

private:
    // Upload and job-control routes, answering as the real server does.
    void addJobRoutes();
    bool digestOk(const httplib::Request& req);

    enum class Mode { None, ApiKey, Digest } mode_ = Mode::None;
    std::string apiKey_, user_, password_;
    bool offerQop_ = false;
    std::set<std::string> nonces_;
    int nonceCounter_ = 0;
    int accepted_ = 0;
    nlohmann::json status_;
    std::string storage_ = "usb";
    std::vector<std::string> files_;
    int jobId_ = 0;  // 0: no job
    std::string jobFile_;
};

}  // namespace kelvora::peers
