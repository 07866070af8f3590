#include "tests/peers/fake_prusalink.h"

#include <openssl/evp.h>

#include <algorithm>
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

// ---- Upload and job control, answering as the real server does ----

// PrusaLink (API v1): PUT /api/v1/files/<storage>/<name> with Overwrite and Print-After-Upload,
// POST /api/v1/files/<storage>/<name> to print it, GET /api/v1/job, PUT /api/v1/job/<id>/pause
// and /resume, DELETE /api/v1/job/<id>.
void FakePrusaLink::addJobRoutes() {
    auto notFound = [](httplib::Response& res) {
        sendJSON(res, {{"title", "Not Found"}, {"message", "The requested resource was not found"}}, 404);
    };
    auto conflict = [](httplib::Response& res, const std::string& why) {
        sendJSON(res, {{"title", "Conflict"}, {"message", why}}, 409);
    };
    auto startLocked = [this](const std::string& name) {
        ++jobId_;
        jobFile_ = name;
        status_["printer"]["state"] = "PRINTING";
        status_["job"] = {{"id", jobId_}, {"progress", 0}, {"time_remaining", 600}, {"time_printing", 0}};
        recordJobLocked({"start", name, ""});
    };
    auto busyLocked = [this] {
        std::string s = status_["printer"].value("state", "");
        return s == "PRINTING" || s == "PAUSED";
    };
    server().Put(R"(/api/v1/files/([^/]+)/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        std::string storage = req.matches[1], name = req.matches[2];
        if (storage != storage_) return notFound(res);
        if (req.get_header_value("Content-Type") != "application/octet-stream")
            return sendJSON(res, {{"title", "Unsupported Media Type"}}, 415);
        std::string path = storage + "/" + name;
        if (listHas(files_, path) && req.get_header_value("Overwrite") != "?1") return conflict(res, "File exists");
        bool print = req.get_header_value("Print-After-Upload") == "?1";
        if (print && busyLocked()) return conflict(res, "Printer is busy");
        keepOnce(files_, path);
        recordJobLocked({"upload", name, req.body});
        if (print) startLocked(name);
        res.status = 201;
    });
    server().Post(R"(/api/v1/files/([^/]+)/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        std::string storage = req.matches[1], name = req.matches[2];
        if (storage != storage_ || !listHas(files_, storage + "/" + name)) return notFound(res);
        if (busyLocked()) return conflict(res, "Printer is busy");
        startLocked(name);
        res.status = 204;
    });
    server().Get("/api/v1/job", [this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (!status_.contains("job") || !status_["job"].is_object()) {
            res.status = 204;
            return;
        }
        const json& job = status_["job"];
        json body = {{"id", job.value("id", jobId_)}, {"state", status_["printer"]["state"]}};
        for (const char* k : {"progress", "time_remaining", "time_printing"})
            if (job.contains(k)) body[k] = job[k];
        if (!jobFile_.empty()) {
            // The FAT short name the printer's USB storage gives a long one: "SHAPE~1.BGC".
            const size_t dot = jobFile_.rfind('.');
            std::string stem = jobFile_.substr(0, dot), ext = dot == std::string::npos ? "" : jobFile_.substr(dot + 1);
            std::string shortName = stem.substr(0, 6) + "~1." + ext.substr(0, 3);
            for (char& c : shortName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            body["file"] = {{"refs", {{"download", "/" + storage_ + "/" + jobFile_}}},
                            {"name", shortName},
                            {"display_name", jobFile_},
                            {"path", "/" + storage_},
                            {"size", 812345},
                            {"m_timestamp", 1765900000}};
        }
        sendJSON(res, body);
    });
    server().Put(R"(/api/v1/job/(\d+)/(pause|resume))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (!status_.contains("job") || std::to_string(jobId_) != std::string(req.matches[1])) return notFound(res);
        std::string verb = req.matches[2];
        json& state = status_["printer"]["state"];
        if (verb == "pause") {
            if (state != "PRINTING") return conflict(res, "Not printing");
            state = "PAUSED";
        } else {
            if (state != "PAUSED") return conflict(res, "Not paused");
            state = "PRINTING";
        }
        recordJobLocked({verb, "", ""});
        res.status = 204;
    });
    server().Delete(R"(/api/v1/job/(\d+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (!status_.contains("job") || std::to_string(jobId_) != std::string(req.matches[1])) return notFound(res);
        status_["printer"]["state"] = "IDLE";
        status_.erase("job");
        jobFile_.clear();
        recordJobLocked({"cancel", "", ""});
        res.status = 204;
    });
}

void FakePrusaLink::setStorage(std::string storage) {
    std::lock_guard<std::mutex> lock(mu_);
    storage_ = std::move(storage);
    status_["storage"] = {{"path", "/" + storage_ + "/"}, {"name", storage_}, {"read_only", false}};
}

std::vector<std::string> FakePrusaLink::files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

}  // namespace kelvora::peers
