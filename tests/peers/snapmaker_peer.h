#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A Snapmaker 2.0 printer's HTTP API. POST /api/v1/connect without a token waits for the user
// to allow the client on the touch screen (204 until then); once allowed it hands out a token,
// and a connect with that token confirms it. GET /api/v1/status?token= answers 401 for a
// token it does not (or no longer) know.
class SnapmakerPeer : public FakeHttpDevice {
public:
    enum class Approval { Waiting, Approved, ApprovedWithoutToken };
    SnapmakerPeer();
    ~SnapmakerPeer() override { stop(); }
    std::string base() const { return baseUrl(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    void setApproval(Approval a);
    void setStatus(nlohmann::json status);
    // The printer forgets every token it handed out (a reboot, or the user revoked it).
    void forgetTokens();
    // A token that the printer accepts without an approval (one set in the agent by hand).
    void acceptToken(const std::string& token);
    int connectCalls() const;
    int connectsWithToken() const;
    std::vector<std::string> statusTokens() const;

private:
    Approval approval_ = Approval::Waiting;
    nlohmann::json status_ = nlohmann::json::object();
    std::vector<std::string> valid_;
    int issued_ = 0;
    int connects_ = 0;
    int connectsWithToken_ = 0;
    std::vector<std::string> statusTokens_;
};

}  // namespace kelvora::peers
