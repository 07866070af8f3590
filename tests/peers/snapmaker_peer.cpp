#include "tests/peers/snapmaker_peer.h"

#include <algorithm>

namespace kelvora::peers {

SnapmakerPeer::SnapmakerPeer() {
    server().Post("/api/v1/connect", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        connects_++;
        std::string token = req.has_param("token") ? req.get_param_value("token") : "";
        auto known = [](const std::vector<std::string>& v, const std::string& t) {
            return std::find(v.begin(), v.end(), t) != v.end();
        };
        if (!token.empty()) {
            connectsWithToken_++;
            if (!known(valid_, token) && !known(pending_, token)) {
                res.status = 403;
                return;
            }
            res.set_content(nlohmann::json{{"token", token}, {"readonly", false}}.dump(), "application/json");
            return;
        }
        if (approval_ == Approval::ApprovedWithoutToken) {
            res.set_content(R"({"readonly":false})", "application/json");
            return;
        }
        std::string t = "a1b2c3d4-" + std::to_string(++issued_);
        (approval_ == Approval::Approved ? valid_ : pending_).push_back(t);
        res.set_content(nlohmann::json{{"token", t}, {"readonly", false}, {"series", "Snapmaker 2.0"}}.dump(),
                        "application/json");
    });
    server().Get("/api/v1/status", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string token = req.has_param("token") ? req.get_param_value("token") : "";
        statusTokens_.push_back(token);
        if (std::find(pending_.begin(), pending_.end(), token) != pending_.end()) {
            res.status = 204;  // the touch screen still asks the user
            return;
        }
        if (std::find(valid_.begin(), valid_.end(), token) == valid_.end()) {
            res.status = 401;
            res.set_content(R"({"msg":"Unauthorized"})", "application/json");
            return;
        }
        res.set_content(status_.dump(), "application/json");
    });
    start();
}

void SnapmakerPeer::setApproval(Approval a) {
    std::lock_guard<std::mutex> lock(mu_);
    approval_ = a;
    if (a == Approval::Approved) {
        valid_.insert(valid_.end(), pending_.begin(), pending_.end());
        pending_.clear();
    }
}

void SnapmakerPeer::setStatus(nlohmann::json status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = std::move(status);
}

void SnapmakerPeer::forgetTokens() {
    std::lock_guard<std::mutex> lock(mu_);
    valid_.clear();
    pending_.clear();
}

void SnapmakerPeer::acceptToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mu_);
    valid_.push_back(token);
}

int SnapmakerPeer::connectCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connects_;
}

int SnapmakerPeer::connectsWithToken() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connectsWithToken_;
}

std::vector<std::string> SnapmakerPeer::statusTokens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return statusTokens_;
}

}  // namespace kelvora::peers
