#include "tests/peers/fake_prusalink.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <map>

using nlohmann::json;

namespace kelvora::peers {
namespace {

const char* const kRealm = "Printer API";

std::string md5(const std::string& s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, EVP_md5(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", out[i]);
        hex += buf;
    }
    return hex;
}

// The parameters of an `Authorization: Digest ...` value; quoted values may hold commas.
std::map<std::string, std::string> digestParams(const std::string& value) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == ',')) ++i;
        size_t eq = value.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = value.substr(i, eq - i);
        i = eq + 1;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            size_t close = value.find('"', i + 1);
            if (close == std::string::npos) break;
            v = value.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t comma = value.find(',', i);
            if (comma == std::string::npos) comma = value.size();
            v = value.substr(i, comma - i);
            i = comma;
        }
        out[name] = v;
    }
    return out;
}

// Percent-decoding of a request target.
std::string percentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

FakePrusaLink::FakePrusaLink() {
    status_ = {
        {"storage", {{"path", "/usb/"}, {"name", "usb"}, {"read_only", false}}},
        {"printer",
         {{"state", "IDLE"},
          {"temp_bed", 23.1},
          {"target_bed", 0.0},
          {"temp_nozzle", 24.0},
          {"target_nozzle", 0.0},
          {"axis_z", 10.0},
          {"flow", 100},
          {"speed", 100},
          {"fan_hotend", 0},
          {"fan_print", 0}}},
    };
    server().Get("/api/v1/status", [this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        sendJSON(res, status_);
    });
    addJobRoutes();
}

bool FakePrusaLink::checkAuth(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    switch (mode_) {
        case Mode::None:
            return true;
        case Mode::ApiKey:
            if (req.get_header_value("X-Api-Key") == apiKey_) return true;
            res.status = 401;
            res.set_content("Unauthorized", "text/plain");
            return false;
        case Mode::Digest:
            if (digestOk(req)) {
                ++accepted_;
                return true;
            }
            break;
    }
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%08x%08x", 0x5eed0000u + static_cast<unsigned>(++nonceCounter_),
                  static_cast<unsigned>(port()));
    nonces_.insert(nonce);
    std::string challenge = std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + nonce + "\"";
    challenge += offerQop_ ? ", qop=\"auth\"" : ", stale=false";
    res.status = 401;
    res.set_header("WWW-Authenticate", challenge);
    res.set_content("Unauthorized", "text/plain");
    return false;
}

bool FakePrusaLink::digestOk(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Digest ", 0) != 0) return false;
    auto p = digestParams(auth.substr(7));
    if (p["username"] != user_ || p["realm"] != kRealm || !nonces_.count(p["nonce"])) return false;
    // cpp-httplib percent-decodes header values, so an escaped uri arrives decoded; the client
    // hashed the target as it sent it.
    if (p["uri"] != req.target && p["uri"] != percentDecoded(req.target)) return false;
    const std::string ha1 = md5(user_ + ":" + kRealm + ":" + password_);
    const std::string ha2 = md5(req.method + ":" + req.target);
    std::string expected;
    if (offerQop_) {
        if (p["qop"] != "auth" || p["nc"].empty() || p["cnonce"].empty()) return false;
        expected = md5(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    } else {
        expected = md5(ha1 + ":" + p["nonce"] + ":" + ha2);
    }
    return p["response"] == expected;
}

void FakePrusaLink::requireApiKey(std::string key) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = Mode::ApiKey;
    apiKey_ = std::move(key);
}

void FakePrusaLink::requireDigest(std::string user, std::string password, bool offerQop) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = Mode::Digest;
    user_ = std::move(user);
    password_ = std::move(password);
    offerQop_ = offerQop;
}

void FakePrusaLink::setStatus(const json& status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    jobFile_.clear();
    if (status_.contains("job") && status_["job"].is_object() && status_["job"].contains("file")) {
        if (status_["job"]["file"].is_string()) jobFile_ = status_["job"]["file"].get<std::string>();
        status_["job"].erase("file");
    }
    if (status_.contains("job") && status_["job"].is_object() && status_["job"].contains("id") &&
        status_["job"]["id"].is_number_integer())
        jobId_ = status_["job"]["id"].get<int>();
}

int FakePrusaLink::digestAccepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

}  // namespace kelvora::peers
