#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"
#include "tests/peers/process_peer.h"

namespace mqtt {
class async_client;
}
namespace httplib {
class Server;
}

namespace kelvora::peers {

// A Centauri Carbon (CC1) on its own 127.0.0.N: the SDCP WebSocket and the upload on 3030, the
// camera on 3031 (tests/peers/elegoo/sdcp_printer.js, whose comment names the documents it
// follows). Options go to the script as its configuration: "status" and "printInfo" (fields laid
// over the idle status), "acks" (Cmd -> forced Ack), "uploadFaults", "videoUrl", "udp" (a 52700 answer),
// "jpegFile", "maxClients".
class SdcpPrinter {
public:
    explicit SdcpPrinter(nlohmann::json options = nlohmann::json::object());
    ~SdcpPrinter();
    bool ok() const { return skip_.empty(); }
    const std::string& skipReason() const { return skip_; }
    const std::string& host() const { return host_; }
    const std::string& dir() const { return dir_.path(); }
    // Every event the script reported so far (requests, pieces, uploads, starts, closes...).
    std::vector<nlohmann::json> events() const;
    // Waits until an event passes the test; the events so far. The bound is only for a test that
    // fails: a loaded machine may take its seconds for what comes at once on a quiet one.
    std::vector<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& pass,
                                        std::chrono::milliseconds wait = std::chrono::seconds(90)) const;
    // Waits until the events so far, taken together, pass the test; those events (the ones that
    // passed, so that what the caller reads from them is what was waited for).
    std::vector<nlohmann::json> waitUntil(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                          std::chrono::milliseconds wait = std::chrono::seconds(90)) const;
    std::string log() const;

private:
    TempDir dir_;
    std::string host_, skip_;
    ProcessPeer proc_;
};

// A Centauri Carbon 2 on its own 127.0.0.N: mosquitto as its broker on 1883 (user "elegoo" and
// the access code; no anonymous clients), the UDP answer to {"id":0,"method":7000} on 52700, and
// the firmware side as Elegoo's elegoo-link library expects it (its CC2 MQTT protocol and message
// adapter): a client registers on elegoo/<sn>/api_register ({client_id, request_id}) and is
// answered on elegoo/<sn>/<request_id>/register_response; requests of registered clients on
// elegoo/<sn>/<client_id>/api_request are answered on .../<client_id>/api_response ({"id",
// "method", "result":{"error_code":0,...}}; 1002 the full status, 1042 the camera switch, the job
// methods 1020 start, 1021 pause, 1022 stop and 1023 resume with the adapter's error codes: 1009 busy,
// 1010 not printing, 1021 no such file); pushes
// (method 6000, partial) go to elegoo/<sn>/api_status.
// Files arrive over HTTP on port 80 as elegoo-link's CC2 HTTP transfer
// (elegoo_fdm_cc2_http_transfer.cpp) sends them; see CC2Printer::onUpload.
struct CC2Options {
    std::string sn = "F01CC2A1B2C3D4E5";
    std::string model = "Centauri Carbon 2";
    int tokenStatus = 0;
    int lanStatus = 1;
    std::string password = "907315";  // the access code, or the default one without
    bool answerStatus = true;         // answers method 1002
    bool answerVideo = true;          // answers method 1042
    bool answerJobs = true;           // answers the job methods; without, it carries them out and its answer is lost
    bool answerUdp = true;
    nlohmann::json status = nlohmann::json::object();  // the full status (1002); the job methods change it
    std::vector<std::string> files;                     // the files in the printer's local storage
    std::vector<nlohmann::json> pushes;                // method 6000 results, sent round the list
    std::chrono::milliseconds pushInterval{300};
    // In place of mosquitto, a listener on 1883 that accepts connections and never answers (a
    // broker that has stalled); it counts the connections its clients left open.
    bool silentBroker = false;
    bool transfer = true;  // the HTTP transfer on port 80
};

// One PUT /upload as the printer received it.
struct CC2UploadSeen {
    std::string range, fileName, md5, token, contentType;
    size_t bytes = 0;
    int errorCode = -1;  // the error_code answered; -1 for an HTTP refusal
};
// Faults of the printer's side, for the failures the agent must report.
struct CC2UploadFaults {
    int forgetPiece = -1;   // the piece with this index is answered 0 but lost (a piece missing)
    int corruptPiece = -1;  // one byte of this piece is stored wrong (the whole file's MD5 fails)
    int httpStatus = 0;     // every piece answered with this HTTP status
    std::string body;       // every piece answered with this body instead of the printer's answer
    // The piece with this index is taken and never answered (the printer hangs on it), until the
    // fake stops or 20 s have passed.
    int hangPiece = -1;
    // Each piece is answered this long after it arrived (a printer whose storage writes slowly).
    std::chrono::milliseconds pieceDelay{0};
};

class CC2Printer {
public:
    explicit CC2Printer(CC2Options options);
    ~CC2Printer();
    bool ok() const { return skip_.empty(); }
    const std::string& skipReason() const { return skip_; }
    const std::string& host() const { return host_; }
    // Every publication the firmware side received: topic and payload.
    std::vector<std::pair<std::string, std::string>> received() const;
    std::vector<std::pair<std::string, std::string>> waitReceived(size_t n, std::chrono::milliseconds wait) const;
    std::string brokerLog() const;
    int udpQueries() const { return udpQueries_; }
    // Silent broker: connections accepted, and those whose client has not closed them yet.
    int accepted() const { return accepted_; }
    int stillOpen() const { return stillOpen_; }
    // The transfer: the pieces received, the files stored whole, and faults to play.
    std::vector<CC2UploadSeen> uploads() const;
    std::optional<std::string> storedFile(const std::string& name) const;
    void setUploadFaults(CC2UploadFaults f);

private:
    void onMessage(const std::string& topic, const std::string& payload);
    int jobMethod(int method, const nlohmann::json& params);
    void publish(const std::string& topic, const std::string& payload);
    void pushLoop();
    void udpLoop();
    void silentLoop();
    bool startTransfer();
    int onUpload(const std::string& range, const std::string& name, const std::string& md5, const std::string& token,
                 std::string body);

    CC2Options o_;
    TempDir dir_;
    std::string host_, skip_;
    ProcessPeer broker_;
    std::unique_ptr<mqtt::async_client> client_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> received_;
    std::vector<std::string> registered_;
    std::atomic<bool> stop_{false};
    std::atomic<int> udpQueries_{0};
    std::atomic<int> accepted_{0}, stillOpen_{0};
    int udpFd_ = -1, listenFd_ = -1;
    std::thread pushThread_, udpThread_, silentThread_;
    // The job state and the transfer (o_.status, o_.files) are shared by the MQTT and HTTP threads.
    mutable std::mutex jobMu_;
    struct Receiving {
        std::string md5;
        size_t total = 0;
        std::string data;
        int pieces = 0;
    };
    std::map<std::string, Receiving> receiving_;
    std::map<std::string, std::string> stored_;
    std::vector<CC2UploadSeen> uploads_;
    CC2UploadFaults faults_;
    std::unique_ptr<httplib::Server> http_;
    std::thread httpThread_;
};

}  // namespace kelvora::peers
