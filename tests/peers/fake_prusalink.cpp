#include "tests/peers/fake_prusalink.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

using nlohmann::json;

namespace kelvora::peers {
namespace {

const char* const kRealm = "Printer API";      // the firmware's AUTH_REALM
const char* const kPiRealm = "Administrator";  // Prusa-Link's REALM (web/lib/auth.py)

std::string hashHex(const std::string& s, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", out[i]);
        hex += buf;
    }
    return hex;
}

std::string md5(const std::string& s) { return hashHex(s, EVP_md5()); }

// The firmware's printable names (src/common/filename_type.cpp).
bool printableName(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* ext : {".gcode", ".g", ".gco", ".bgcode"}) {
        const std::string e = ext;
        if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

// Prusa-Link's print files (the SDK's and gcode_metadata's GCODE_EXTENSIONS; no binary G-code).
bool piPrintFile(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const std::string e : {".gcode", ".gc", ".g", ".gco"})
        if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
    return false;
}

// A Prusa-Link error as LinkError answers it (conditions.py): JSON for a client that accepts it,
// else its text form "title\ntext\n"; an error with an id links its page ("See: ...") and names
// it in Content-Location.
void linkError(const httplib::Request& req, httplib::Response& res, int status, const std::string& title,
               const std::string& text, const std::string& id = "") {
    res.status = status;
    const std::string url = id.empty() ? "" : "http://" + req.get_header_value("Host") + "/error/" + id;
    if (!url.empty()) res.set_header("Content-Location", url);
    if (req.get_header_value("Accept").find("application/json") != std::string::npos) {
        json body = {{"title", title}, {"message", text}};
        if (!url.empty()) body["url"] = url;
        res.set_content(body.dump(), "application/json");
    } else {
        res.set_content(title + "\n" + text + "\n" + (url.empty() ? "" : "\n\nSee: " + url), "text/plain");
    }
}

// The firmware's StatusPage (nhttp/status_page.cpp): {"title": "409: Conflict","message":"..."} for
// a client that accepts JSON, else "409: Conflict\n\n...\n".
void statusPage(const httplib::Request& req, httplib::Response& res, int status, const std::string& reason,
                const std::string& extra = "") {
    res.status = status;
    const std::string title = std::to_string(status) + ": " + reason;
    if (req.get_header_value("Accept").find("application/json") != std::string::npos)
        res.set_content("{\"title\": " + json(title).dump() + ",\"message\":" + json(extra).dump() + "}",
                        "application/json");
    else
        res.set_content(title + "\n\n" + extra + "\n", "text/plain");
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
        // Prusa-Link leaves the X and Y position out while a job prints.
        if (mode_ == Mode::PrusaLinkPi && status_["printer"].value("state", "") == "PRINTING") {
            json shown = status_;
            shown["printer"].erase("axis_x");
            shown["printer"].erase("axis_y");
            return sendJSON(res, shown);
        }
        sendJSON(res, status_);
    });
    addJobRoutes();
}

bool FakePrusaLink::checkAuth(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool hasKey = req.has_header("X-Api-Key");
    switch (mode_) {
        case Mode::None:
            return true;
        case Mode::ApiKey:
        case Mode::Digest: {
            // The firmware's password is also its key: a key that differs is refused as a key.
            const std::string& secret = mode_ == Mode::ApiKey ? apiKey_ : password_;
            if (hasKey) {
                if (req.get_header_value("X-Api-Key") == secret) return true;
                res.status = 401;
                res.set_header("WWW-Authenticate", std::string("ApiKey realm=\"") + kRealm + "\"");
                res.set_content("Unauthorized", "text/plain");
                return false;
            }
            if (digestOk(req)) {
                ++accepted_;
                return true;
            }
            break;
        }
        case Mode::PrusaLinkPi: {
            if (hasKey) {  // check_api_digest
                if (!apiKey_.empty() && req.get_header_value("X-Api-Key") == apiKey_) return true;
                res.status = 403;
                res.set_content("Bad X-Api-Key.", "text/html");
                return false;
            }
            int failStatus = 401;
            if (poorWsgiDigestOk(req, failStatus)) {
                ++accepted_;
                return true;
            }
            if (failStatus == 500) {
                res.status = 500;
                res.set_content("Internal Server Error", "text/plain");
                return false;
            }
            // results.py: unauthorized(); the nonce is a token of the secret, the time and the
            // client's User-Agent (session.py get_token); opaque is sha256 of the server's name.
            char nonce[65];
            std::snprintf(nonce, sizeof nonce, "%064x", 0xa11ce000u + static_cast<unsigned>(++nonceCounter_));
            nonces_.insert(nonce);
            nonceAgents_[nonce] = req.get_header_value("User-Agent");
            std::string challenge = std::string("Digest realm=\"") + kPiRealm + "\",qop=\"auth\",algorithm=\"" +
                                    algorithm_ + "\",nonce=\"" + nonce + "\",opaque=\"" +
                                    hashHex("127.0.0.1", EVP_sha256()) + "\"";
            if (failStatus == 0) challenge += ",stale=true";
            res.status = 401;
            res.set_header("WWW-Authenticate", challenge);
            res.set_content("<!DOCTYPE html>\n<html><head><title>401 - Unauthorized</title></head></html>\n",
                            "text/html");
            return false;
        }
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
    const std::string& user = mode_ == Mode::ApiKey ? std::string("maker") : user_;
    const std::string& password = mode_ == Mode::ApiKey ? apiKey_ : password_;
    if (p["username"] != user || p["realm"] != kRealm || !nonces_.count(p["nonce"])) return false;
    // cpp-httplib percent-decodes header values, so an escaped uri arrives decoded; the client
    // hashed the target as it sent it.
    if (p["uri"] != req.target && p["uri"] != percentDecoded(req.target)) return false;
    const std::string ha1 = md5(user + ":" + kRealm + ":" + password);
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

// PoorWSGI's check_digest and check_credentials (digest.py). failStatus: 401, 0 for a nonce that
// is not this server's (answered with stale=true), 500 where the check itself breaks.
bool FakePrusaLink::poorWsgiDigestOk(const httplib::Request& req, int& failStatus) {
    failStatus = 401;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.empty()) return false;
    if (auth.rfind("Digest ", 0) != 0) return false;
    auto p = digestParams(auth.substr(7));
    auto nonce = nonceAgents_.find(p["nonce"]);
    if (nonce == nonceAgents_.end() || nonce->second != req.get_header_value("User-Agent")) {
        failStatus = 0;
        return false;
    }
    if (!p.count("algorithm") || p["algorithm"] != algorithm_) return false;
    if (p["opaque"] != hashHex("127.0.0.1", EVP_sha256())) return false;
    const std::string uri = percentDecoded(p["uri"]);
    if (uri.size() < req.path.size() || uri.compare(uri.size() - req.path.size(), req.path.size(), req.path) != 0)
        return false;
    if (p["qop"] != "auth" || p["realm"] != kPiRealm || p["username"] != user_ || !p.count("response")) return false;
    // The fields the formats name must be there, or str.format raises (a 500 of the server).
    if (!p.count("nc") || !p.count("cnonce")) {
        failStatus = 500;
        return false;
    }
    const EVP_MD* md = algorithm_.rfind("SHA-256", 0) == 0 ? EVP_sha256() : EVP_md5();
    // The password map keeps H(user:realm:password): Prusa-Link's MD5 (web/lib/auth.py set_digest,
    // for its MD5-sess), an application on SHA-256 its SHA-256 (digest.py hexdigest).
    std::string ha1 = hashHex(user_ + ":" + kPiRealm + ":" + password_, md);
    if (algorithm_.size() > 5 && algorithm_.compare(algorithm_.size() - 5, 5, "-sess") == 0)
        ha1 = hashHex(ha1 + ":" + p["nonce"] + ":" + p["cnonce"], md);
    // The uri as the client sent it: cpp-httplib hands the header over percent-decoded.
    const std::string sentUri = uri == percentDecoded(req.target) ? req.target : p["uri"];
    const std::string ha2 = hashHex(req.method + ":" + sentUri, md);
    const std::string expected =
        hashHex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2, md);
    return p["response"] == expected;
}

void FakePrusaLink::runAsPrusaLinkPi(std::string user, std::string password, std::string apiKey,
                                     std::string algorithm) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = Mode::PrusaLinkPi;
    user_ = std::move(user);
    password_ = std::move(password);
    apiKey_ = std::move(apiKey);
    algorithm_ = std::move(algorithm);
    storage_ = "local";
    // web/main.py api_status: the storages as a list, the conditions of the printer and Connect.
    status_["storage"] = json::array(
        {{{"path", "/local"}, {"read_only", false}, {"free_space", 63780847616}, {"name", "PrusaLink gcodes"}},
         {{"path", "/sdcard"}, {"read_only", true}}});
    status_["printer"]["axis_x"] = 0.0;
    status_["printer"]["axis_y"] = 0.0;
    status_["printer"]["status_printer"] = {{"ok", true}, {"message", "OK"}};
    status_["printer"]["status_connect"] = {{"ok", true}, {"message", "Connect isn't configured"}};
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
    // Prusa-Link's check_storage (web/lib/files.py) knows "local" and "sdcard" only.
    auto noStorage = [=, this](const httplib::Request& req, httplib::Response& res) {
        if (mode_ == Mode::PrusaLinkPi)
            return linkError(req, res, 404, "Location Not Found", "Location not found, use local.",
                             "location-not-found");
        notFound(res);
    };
    server().Put(R"(/api/v1/files/([^/]+)/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        std::string storage = req.matches[1], name = req.matches[2];
        if (storage != storage_) return noStorage(req, res);
        if (mode_ == Mode::PrusaLinkPi) return putFilePi(req, res, name);
        putFile(req, res, name);
    });
    server().Post(R"(/api/v1/files/([^/]+)/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        std::string storage = req.matches[1], name = req.matches[2];
        if (storage != storage_) return noStorage(req, res);
        if (!listHas(files_, storage + "/" + name)) {
            if (mode_ == Mode::PrusaLinkPi)
                return linkError(req, res, 404, "File Not Found", "File you want was not found.", "not-found");
            return notFound(res);
        }
        if (busyLocked()) {
            // Prusa-Link's file_start_print (web/files.py) turns the command's NotStateToPrint into
            // its condition; the firmware's print_file (link_content/prusa_api_helpers.cpp) answers
            // a bare 409.
            if (mode_ == Mode::PrusaLinkPi)
                return linkError(req, res, 409, "Not in state to print", "Printer is not in state to print.",
                                 "not-state-to-print");
            return statusPage(req, res, 409, "Conflict");
        }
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
        if (mode_ == Mode::PrusaLinkPi) return piJobLocked(req, res);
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
        std::string verb = req.matches[2];
        json& state = status_["printer"]["state"];
        if (mode_ == Mode::PrusaLinkPi) {
            // web/main.py job_command: the job's id first (the last job's stays current after it
            // ends), then the state.
            if (std::to_string(jobId_) != std::string(req.matches[1])) return notCurrentJob(req, res);
            if (verb == "pause" && (state != "PRINTING" || !status_.contains("job")))
                return linkError(req, res, 409, "Printer Is Not Printing",
                                 "Operation you want can only be done when printer is printing.");
            if (verb == "resume" && state != "PAUSED")
                return linkError(req, res, 409, "Printer Is Not Paused",
                                 "Operation you want can only be done when printer is paused.");
            state = verb == "pause" ? "PAUSED" : "PRINTING";
            recordJobLocked({verb, "", ""});
            res.status = 204;
            return;
        }
        if (!status_.contains("job") || std::to_string(jobId_) != std::string(req.matches[1])) return notFound(res);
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
        if (mode_ == Mode::PrusaLinkPi) {
            // web/main.py job_stop: a stopped job leaves the printer STOPPED, not IDLE.
            if (std::to_string(jobId_) != std::string(req.matches[1])) return notCurrentJob(req, res);
            const json& state = status_["printer"]["state"];
            if (!status_.contains("job") || (state != "PRINTING" && state != "PAUSED"))
                return linkError(req, res, 409, "Printer Is Not Printing",
                                 "Operation you want can only be done when printer is printing.");
            status_["printer"]["state"] = "STOPPED";
            status_.erase("job");
            jobFile_.clear();
            recordJobLocked({"cancel", "", ""});
            res.status = 204;
            return;
        }
        if (!status_.contains("job") || std::to_string(jobId_) != std::string(req.matches[1])) return notFound(res);
        status_["printer"]["state"] = "IDLE";
        status_.erase("job");
        jobFile_.clear();
        recordJobLocked({"cancel", "", ""});
        res.status = 204;
    });
}

void FakePrusaLink::startLocked(const std::string& name) {
    ++jobId_;
    jobFile_ = name;
    jobSize_ = sizes_.count(name) ? sizes_[name] : 0;
    status_["printer"]["state"] = "PRINTING";
    if (mode_ == Mode::PrusaLinkPi)
        status_["job"] = {{"id", jobId_}, {"progress", 0.0}, {"time_remaining", 0}};  // as recorded
    else
        status_["job"] = {{"id", jobId_}, {"progress", 0}, {"time_remaining", 600}, {"time_printing", 0}};
    recordJobLocked({"start", name, ""});
}

bool FakePrusaLink::busyLocked() const {
    std::string s = status_["printer"].value("state", "");
    // Prusa-Link starts a print from IDLE and READY only (web/controls.py): FINISHED and STOPPED
    // refuse until the printer is back to IDLE.
    if (mode_ == Mode::PrusaLinkPi) return s != "IDLE" && s != "READY";
    return s == "PRINTING" || s == "PAUSED";
}

void FakePrusaLink::notCurrentJob(const httplib::Request& req, httplib::Response& res) {
    linkError(req, res, 404, "Not Current Job", "Given job id does not belong to current job", "not-found");
}

// web/main.py job_info on a Pi: the file by its own name under the storage's folder, its real size
// and refs; the estimates as the printer gives them. A job whose file is not a print file (a name
// without one of its G-code extensions) breaks fill_printfile_data: gcode_metadata raises
// UnknownGcodeFileType and the reply is a 500 (recorded/prusalink-0.8.1/job-printing-no-ext).
void FakePrusaLink::piJobLocked(const httplib::Request& req, httplib::Response& res) {
    const json& job = status_["job"];
    if (!piPrintFile(jobFile_))
        return linkError(req, res, 500, "Internal Server Error",
                         "We're sorry, but there is a error in service. Please try again later.",
                         "internal-server-error");
    const std::string path = "/PrusaLink gcodes/" + jobFile_;
    json body = {
        {"file",
         {{"name", jobFile_},
          {"display_name", jobFile_},
          {"path", path},
          {"display_path", path},
          {"size", jobSize_},
          {"m_timestamp", 1797560380},
          {"refs", {{"download", "/api/files/local" + path + "/raw"}, {"icon", nullptr}, {"thumbnail", nullptr}}},
          {"meta", {{"estimated_print_time", nullptr}}}}},
        {"id", jobId_},
        {"state", status_["printer"]["state"]},
        {"progress", job.value("progress", json(0.0))},
        {"time_remaining", job.value("time_remaining", json(nullptr))},
        {"time_printing", job.value("time_printing", json(0))},
        {"inaccurate_estimates", true}};
    sendJSON(res, body);
}

// The firmware's PUT (nhttp/gcode_upload.cpp): any Content-Type, a printable name.
void FakePrusaLink::putFile(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    if (!printableName(name))
        return sendJSON(res, {{"title", "415: Unsupported Media Type"}, {"message", "Not a GCODE"}}, 415);
    std::string path = storage_ + "/" + name;
    // try_rename: a file already there without Overwrite is refused and the upload dropped.
    if (listHas(files_, path) && req.get_header_value("Overwrite") != "?1")
        return statusPage(req, res, 409, "Conflict", "File already exists");
    bool print = req.get_header_value("Print-After-Upload") == "?1";
    keepOnce(files_, path);
    recordJobLocked({"upload", name, req.body});
    if (print) {
        // The file is renamed into place before uploaded_notify asks to print it; a printer that
        // cannot start keeps the file and answers 409.
        if (busyLocked()) return statusPage(req, res, 409, "Conflict", "Can't print right now");
        startLocked(name);
    }
    res.status = 201;
}

// Prusa-Link's file_upload (web/files.py).
void FakePrusaLink::putFilePi(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    const std::string unsupported = "Only G-Code for FDM printer can be uploaded.";
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    if (type.empty()) type = "application/octet-stream";
    if (type != "application/octet-stream" && type != "text/x.gcode")
        return linkError(req, res, 415, "Unsupported Media Type", unsupported);
    if (req.body.empty()) return linkError(req, res, 411, "Length Required", "Length Required");
    const bool overwrite = req.get_header_value("Overwrite") == "?1";
    const std::string path = storage_ + "/" + name;
    if (!overwrite && listHas(files_, path))
        return linkError(req, res, 409, "File Already Exists", "File already exists.", "file-already-exists");
    // The SDK's filename_too_long (prusa/connect/printer/download.py): more than FILENAME_LENGTH
    // (248) bytes raises FilenameTooLongError, which PoorWSGI answers with its plain 500 page;
    // nothing is stored (recorded/prusalink-0.8.1/upload-name-256).
    if (name.size() > 248) {
        res.status = 500;
        res.set_content(
            "<!DOCTYPE html>\n<html>\n <head>\n  <title>500 - Internal Server Error</title>\n </head>\n <body>\n"
            "  <h1>500 - Internal Server Error</h1>\n </body>\n</html>",
            "text/html; charset=utf-8");
        return;
    }
    // The upload is written to ".<name>.part" beside its final name.
    const std::string part = storage_ + "/." + name + ".part";
    keepOnce(files_, part);
    if (type == "application/octet-stream") {
        // Magic(mime=True).from_file(abs_path): the final path, where the upload is not yet.
        if (!listHas(files_, path)) {
            res.status = 500;
            res.set_content(
                "Internal Server Error\nWe're sorry, but there is a error in service. Please try again later.\n",
                "text/plain");
            return;
        }
        // libmagic says text/plain of any G-code: the file already there is unlinked.
        files_.erase(std::find(files_.begin(), files_.end(), path));
        return linkError(req, res, 415, "Unsupported Media Type", unsupported);
    }
    files_.erase(std::find(files_.begin(), files_.end(), part));
    keepOnce(files_, path);
    sizes_[name] = req.body.size();
    recordJobLocked({"upload", name, req.body});
    if (req.get_header_value("Print-After-Upload") == "?1") {
        // Raised after replace() put the file in place: the file stays.
        if (busyLocked())
            return linkError(req, res, 409, "Not in state to print", "Printer is not in state to print.",
                             "not-state-to-print");
        startLocked(name);
    }
    res.status = 201;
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
