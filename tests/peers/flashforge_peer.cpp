#include "tests/peers/flashforge_peer.h"

#include <algorithm>

namespace kelvora::peers {

FlashforgeHttpPeer::FlashforgeHttpPeer(std::string serial, std::string checkCode)
    : serial_(std::move(serial)), check_(std::move(checkCode)) {
    server().Post("/detail", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        lastBody_ = req.body;
        if (rawStatus_ != 0) {
            res.status = rawStatus_;
            res.set_content(rawBody_, "text/html");
            return;
        }
        auto in = nlohmann::json::parse(req.body, nullptr, false);
        nlohmann::json out;
        if (!in.is_object() || in.value("serialNumber", "") != serial_ || in.value("checkCode", "") != check_) {
            out = {{"code", 1}, {"message", "check code error"}};
        } else {
            out = {{"code", 0}, {"message", "Success"}, {"detail", detail_}};
        }
        sendJSON(res, out);
    });
    auto answer = [](httplib::Response& res, int code, const std::string& message) {
        sendJSON(res, {{"code", code}, {"message", message}});
    };
    server().Post("/uploadGcode", [this, answer](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        uploadHeaders_.assign(req.headers.begin(), req.headers.end());
        if (!keyOk(req.get_header_value("serialNumber"), req.get_header_value("checkCode")))
            return answer(res, 1, "check code error");
        auto file = req.files.find("gcodeFile");
        if (file == req.files.end() || file->second.filename.empty()) return answer(res, 2, "no file");
        if (req.get_header_value("fileSize") != std::to_string(file->second.content.size()))
            return answer(res, 3, "file size mismatch");
        files_.push_back(file->second.filename);
        recordJobLocked({"upload", file->second.filename, file->second.content});
        if (req.get_header_value("printNow") == "true") recordJobLocked({"start", file->second.filename, ""});
        answer(res, 0, "Success");
    });
    server().Post("/printGcode", [this, answer](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        auto in = nlohmann::json::parse(req.body, nullptr, false);
        if (!in.is_object() || !keyOk(in.value("serialNumber", ""), in.value("checkCode", "")))
            return answer(res, 1, "check code error");
        std::string name = in.value("fileName", "");
        if (std::find(files_.begin(), files_.end(), name) == files_.end()) return answer(res, 4, "file not found");
        recordJobLocked({"start", name, ""});
        answer(res, 0, "Success");
    });
    server().Post("/control", [this, answer](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        auto in = nlohmann::json::parse(req.body, nullptr, false);
        if (!in.is_object() || !keyOk(in.value("serialNumber", ""), in.value("checkCode", "")))
            return answer(res, 1, "check code error");
        auto payload = in.value("payload", nlohmann::json::object());
        std::string action = payload.is_object() && payload.value("cmd", "") == "jobCtl_cmd" &&
                                     payload.contains("args") && payload["args"].is_object()
                                 ? payload["args"].value("action", "")
                                 : "";
        static const std::map<std::string, std::string> verbs = {
            {"pause", "pause"}, {"continue", "resume"}, {"cancel", "cancel"}};
        auto verb = verbs.find(action);
        if (verb == verbs.end()) return answer(res, 5, "unknown command");
        recordJobLocked({verb->second, "", ""});
        answer(res, 0, "Success");
    });
    start();
}

std::vector<std::pair<std::string, std::string>> FlashforgeHttpPeer::lastUploadHeaders() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uploadHeaders_;
}

std::string FlashforgeHttpPeer::lastBody() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastBody_;
}

void FlashforgeHttpPeer::setDetail(nlohmann::json detail) {
    std::lock_guard<std::mutex> lock(mu_);
    detail_ = std::move(detail);
}

void FlashforgeHttpPeer::setRawReply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    rawStatus_ = status;
    rawBody_ = std::move(body);
}

std::string FlashforgeLinePeer::m119(const std::string& machineStatus, const std::string& moveMode,
                                     const std::string& file) {
    return "CMD M119 Received.\r\nEndstop: X-max:0 Y-max:0 Z-max:0\r\nMachineStatus: " + machineStatus +
           "\r\nMoveMode: " + moveMode + "\r\nStatus: S:1 L:0 J:0 F:0\r\nLED: 1\r\nCurrentFile: " + file + "\r\nok\r\n";
}

std::string FlashforgeLinePeer::m27(long done, long total) {
    return "CMD M27 Received.\r\nSD printing byte " + std::to_string(done) + "/" + std::to_string(total) + "\r\nok\r\n";
}

std::string FlashforgeLinePeer::m105(const std::string& temps) {
    return "CMD M105 Received.\r\n" + temps + "\r\nok\r\n";
}

FlashforgeLinePeer::FlashforgeLinePeer() {
    replies_["M601"] = "CMD M601 Received.\r\nControl Success.\r\nok\r\n";
    replies_["M119"] = m119("READY", "READY", "");
    replies_["M27"] = m27(0, 0);
    replies_["M105"] = m105("T0:24 /0 B:23 /0");
    replies_["M602"] = "CMD M602 Received.\r\nControl Release.\r\nok\r\n";
    peer_ = std::make_unique<TcpPeer>(8899, [this](PeerConn& c) {
        std::string line;
        while (c.readUntil('\n', line, std::chrono::seconds(20))) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty() && line.front() == '~') line.erase(0, 1);
            std::string code = line.substr(0, line.find(' '));
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(mu_);
                commands_.push_back(line);
                if (hangUp_.count(code)) return;
                if (silent_.count(code)) continue;
                auto it = replies_.find(code);
                reply = it != replies_.end() ? it->second : "CMD " + code + " Received.\r\nok\r\n";
                if (flood_.count(code)) reply = "flood";
            }
            if (reply == "flood") {
                c.write("CMD " + code + " Received.\r\n");
                const std::string report = "Endstop X-max: 0 Y-max: 0 Z-min: 0\r\n";
                std::string chunk;
                while (chunk.size() < 64 * 1024) chunk += report;
                for (size_t sent = 0; sent < (64u << 20) && !c.closed(); sent += chunk.size()) c.write(chunk);
                return;
            }
            c.write(reply);
        }
    });
}

void FlashforgeLinePeer::setFlood(const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    flood_.insert(code);
}

void FlashforgeLinePeer::setReply(const std::string& code, const std::string& lines) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[code] = lines;
}

void FlashforgeLinePeer::setSilent(const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_.insert(code);
}

void FlashforgeLinePeer::setHangUp(const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    hangUp_.insert(code);
}

std::vector<std::string> FlashforgeLinePeer::commands() const {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

}  // namespace kelvora::peers
