// Helpers shared by the tests of the HTTP printer families.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/records.h"
#include "devices/http.h"
#include "tests/peers/fake_http_device.h"
#include "tests/peers/peers.h"
#include "tests/peers/recorded.h"

namespace kelvora::devicetest {

inline PrinterSetting setting(const std::string& type, const std::string& baseUrl, const std::string& apiKey = "") {
    PrinterSetting s;
    s.agentType = type;
    s.baseUrl = baseUrl;
    s.apiKey = apiKey;
    return s;
}

inline PrinterSetting printerAt(const std::string& type, const std::string& base, const std::string& key = "") {
    return PrinterSetting{.name = "P", .printerId = "p1", .agentType = type, .baseUrl = base, .apiKey = key};
}

// An address where nothing listens.
inline std::string closedURL() { return "http://127.0.0.1:" + std::to_string(peers::freePort()); }

inline bool startsWithText(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Whether a failure (or one it wraps) is the end of a transfer that stopped moving, in a window of 1 s.
inline bool endedStalled(const Error& e) {
    for (const Error* c = &e; c; c = c->cause.get())
        if (startsWithText(c->message, "yazıcı dosyayı almayı bıraktı (1s boyunca 4 KB'tan az aktarıldı): "))
            return true;
    return false;
}

// A stall window of 1 s (and a shorter upload time-out than 600 s, so that a transfer without the
// rule fails in time too) for one test.
struct ShortStallWindow {
    ShortStallWindow() {
        setStallWindow(std::chrono::seconds(1));
        setUploadTimeout(std::chrono::seconds(25));
    }
    ~ShortStallWindow() {
        setStallWindow(std::chrono::seconds(60));
        setUploadTimeout(std::chrono::seconds(600));
    }
};

// The upload and job actions a fake saw, as "action" or "action:file".
inline std::vector<std::string> actions(const peers::FakeHttpDevice& d) {
    std::vector<std::string> out;
    for (const auto& e : d.jobEvents()) out.push_back(e.action + (e.file.empty() ? "" : ":" + e.file));
    return out;
}

// A bare server whose handlers a test writes itself, for replies no real printer gives on cue.
struct RawServer {
    httplib::Server srv;
    std::thread t;
    int port = 0;
    // On a free port, or on wanted (a new server at an address that an earlier one had) when it
    // is free again; false when it is not.
    bool start(int wanted = 0) {
        port = wanted > 0 && srv.bind_to_port("127.0.0.1", wanted) ? wanted : 0;
        if (port == 0) port = srv.bind_to_any_port("127.0.0.1");
        t = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return wanted <= 0 || port == wanted;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    ~RawServer() {
        srv.stop();
        if (t.joinable()) t.join();
    }
};

// A server that answers each of its routes with a reply recorded from the real peer
// (tests/peers/recorded/<set>/<name>.http), for tests that rest on what the peer really sends.
struct ReplayServer : RawServer {
    explicit ReplayServer(std::string set) : set(std::move(set)) {}
    // method is "GET", "POST", "PUT" or "DELETE"; path is a cpp-httplib pattern. Call before start().
    void answer(const std::string& method, const std::string& path, const std::string& name) {
        const peers::RecordedReply reply = peers::recordedReply(set, name);
        auto handler = [reply](const httplib::Request&, httplib::Response& res) { peers::sendRecorded(res, reply); };
        if (method == "GET") srv.Get(path, handler);
        if (method == "POST") srv.Post(path, handler);
        if (method == "PUT") srv.Put(path, handler);
        if (method == "DELETE") srv.Delete(path, handler);
    }
    std::string set;
};

inline const char* const kRecordedMoonraker = "moonraker-0.10.0-31";
inline const char* const kRecordedPrusaLink = "prusalink-0.8.1";
inline const char* const kRecordedOctoPrint = "octoprint-1.11.8";

}  // namespace kelvora::devicetest
