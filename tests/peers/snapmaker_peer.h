#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A Snapmaker 2.0 printer's HTTP API on port 8080, answering as Snapmaker Luban's HTTP channel
// expects it (and community clients such as NiteCrwlr's SNStatus describe it): POST
// /api/v1/connect without a token hands out a new token at once and asks the user on the touch
// screen; GET /api/v1/status?token= answers 204 (no body) while the user has not allowed that
// token, the status once allowed, and 401 for a token it does not (or no longer) know. A connect
// with a known token confirms it.
class SnapmakerPeer : public FakeHttpDevice {
public:
    // Waiting: new tokens wait for the user. Approved: the user allowed every waiting token and
    // allows new ones. ApprovedWithoutToken: a connect reply without a token (a broken firmware).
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
    std::vector<std::string> pending_;  // handed out, not yet allowed on the screen
    int issued_ = 0;
    int connects_ = 0;
    int connectsWithToken_ = 0;
    std::vector<std::string> statusTokens_;
};

}  // namespace kelvora::peers
