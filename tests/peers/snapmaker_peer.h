#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/local_http.h"

namespace kelvora::peers {

// A Snapmaker 2.0 printer's HTTP API. POST /api/v1/connect without a token waits for the user
// to allow the client on the touch screen (204 until then); once allowed it hands out a token,
// and a connect with that token confirms it. GET /api/v1/status?token= answers 401 for a
// token it does not (or no longer) know.
class SnapmakerPeer {
public:
    enum class Approval { Waiting, Approved, ApprovedWithoutToken };
    SnapmakerPeer();
    std::string base() const { return http_.base(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(http_.port()); }
    void setApproval(Approval a);
    void setStatus(nlohmann::json status);
    // The printer forgets every token it handed out (a reboot, or the user revoked it).
    void forgetTokens();
    // A token that the printer accepts without an approval (one set in the agent by hand).
    void acceptToken(const std::string& token);
    int connectCalls() const;
    int connectsWithToken() const;
    std::vector<std::string> statusTokens() const;
    std::string lastConnectContentType() const;

private:
    mutable std::mutex mu_;
    Approval approval_ = Approval::Waiting;
    nlohmann::json status_ = nlohmann::json::object();
    std::vector<std::string> valid_;
    int issued_ = 0;
    int connects_ = 0;
    int connectsWithToken_ = 0;
    std::string connectType_;
    std::vector<std::string> statusTokens_;
    LocalHttp http_;
};

}  // namespace kelvora::peers
