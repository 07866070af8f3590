/*
 * Fakes for two printer models, for tests that drive the agent against them. SdcpPrinter starts a
 * node script with a JSON configuration on a free loopback address, then follows it only through
 * the JSON lines the script appends to its events log. CC2Printer either runs mosquitto with a
 * password file and an MQTT client in the firmware's place, or, as a silent broker, runs its own
 * listener on 1883 that never answers. It also answers discovery on UDP 52700, publishes pushes,
 * and can take uploads over HTTP on port 80. Its threads share the received messages and
 * registrations under mu_, and the job status, files and uploads under jobMu_. The destructor sets
 * stop_ and wakes cv_ before joining, so no loop or waiting upload handler outlives the object.
 */
#include "tests/peers/elegoo_peer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace kelvora::peers {
namespace {

// A UDP socket bound to host:52700, or -1.
int bindUdp(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A failed bind means some other socket already holds host:port, so freePrinterHost can use a
    // successful bind as its probe of the discovery port and then close it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An Elegoo printer owns its address: nothing listens there on the SDCP, MQTT or discovery ports,
// so that no other fake's service answers in its name.
std::string freePrinterHost(int attempt) {
    int from = 2 + static_cast<int>((::getpid() * 7 + attempt * 13) % 240);
    for (int i = 0; i < 250; ++i) {
        std::string host = "127.0.0." + std::to_string(2 + (from - 2 + i) % 250);
        // An address is skipped if anything accepts TCP on the SDCP, camera, MQTT or HTTP port
        // there.
        if (tcpAccepts(host, 3030) || tcpAccepts(host, 3031) || tcpAccepts(host, 1883) || tcpAccepts(host, 80))
            continue;
        int u = bindUdp(host, 52700);
        if (u < 0) continue;
        ::close(u);
        return host;
    }
    // An empty host means all 250 addresses were taken; each caller turns this into a skip reason.
    return "";
}

// Lower-case hex, two characters per digest byte, high nibble first (a byte 0xa5 gives "a5"),
// matching the X-File-MD5 form that onUpload requires.
std::string md5Hex(std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned int i = 0; i < len; ++i) {
        h += hex[out[i] >> 4];
        h += hex[out[i] & 15];
    }
    return h;
}

}  // namespace

// Nothing here throws: every failure sets skip_, and tests read ok() and skipReason(). SIGPIPE is
// ignored so that writing to a socket the peer has closed fails with an error instead of ending
// the test process.
SdcpPrinter::SdcpPrinter(nlohmann::json options) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string modules = KELVORA_ELEGOO_PEER_MODULES;
    // The script needs the ws package from the modules directory; without it, the fake is skipped
    // before any address is taken.
    if (::access((modules + "/ws/package.json").c_str(), R_OK) != 0) {
        skip_ = "ws is not installed (scripts/test installs it into " + modules + ")";
        return;
    }
    // Up to five addresses are tried. Each attempt writes a fresh configuration naming its host
    // and restarts the script.
    for (int attempt = 0; attempt < 5; ++attempt) {
        host_ = freePrinterHost(attempt);
        if (host_.empty()) {
            skip_ = "no free loopback address";
            return;
        }
        nlohmann::json cfg = options;
        cfg["host"] = host_;
        std::ofstream(dir_.file("config.json")) << cfg.dump();
        // The log of an earlier failed attempt is deleted first, so its lines cannot be read as
        // this attempt's events.
        std::remove(dir_.file("events.log").c_str());
        if (!proc_.start({nodeProgram(), KELVORA_ELEGOO_PEER_SCRIPT, dir_.file("config.json")}, dir_.file("events.log"),
                         {"NODE_PATH=" + modules})) {
            skip_ = "node did not start";
            return;
        }
        auto ready = waitFor([](const nlohmann::json& e) { return e.contains("ready"); }, std::chrono::seconds(15));
        // Counts as started only when the newest event reported is the ready one. On success, the
        // reason left by an earlier failed attempt is cleared.
        if (!ready.empty() && ready.back().contains("ready")) {
            skip_.clear();
            return;
        }
        // Keeps the script's log in the reason. If every attempt fails, the reason left is the
        // last attempt's.
        skip_ = "the SDCP fake did not start: " + log();
        proc_.stop();
    }
}

SdcpPrinter::~SdcpPrinter() { proc_.stop(); }

std::string SdcpPrinter::log() const { return readTextFile(dir_.file("events.log")); }

// The whole log is reread on each call. Lines that do not parse as a JSON object, such as a line
// still being written, are left out.
std::vector<nlohmann::json> SdcpPrinter::events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

// Polls every 20 ms and returns all events read, not only the one that passed. On timeout it
// returns what it has, so the caller must test the result again.
std::vector<nlohmann::json> SdcpPrinter::waitFor(const std::function<bool(const nlohmann::json&)>& pass,
                                                 std::chrono::milliseconds wait) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto ev = events();
        for (const auto& e : ev)
            if (pass(e)) return ev;
        if (std::chrono::steady_clock::now() >= end) return ev;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Like waitFor, but the test sees the whole list, for conditions such as a count of events.
std::vector<nlohmann::json> SdcpPrinter::waitUntil(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                                                   std::chrono::milliseconds wait) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto ev = events();
        if (done(ev) || std::chrono::steady_clock::now() >= end) return ev;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

CC2Printer::CC2Printer(CC2Options options) : o_(std::move(options)) {
    ::signal(SIGPIPE, SIG_IGN);
    if (o_.silentBroker) {
        for (int attempt = 0; attempt < 5 && listenFd_ < 0; ++attempt) {
            host_ = freePrinterHost(attempt + 11);
            if (host_.empty()) break;
            // The discovery port is claimed before the TCP listener. A failed listen releases
            // both, so the next attempt starts clean.
            udpFd_ = bindUdp(host_, 52700);
            if (udpFd_ < 0) continue;
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
            a.sin_port = htons(1883);
            // SO_REUSEADDR lets a new fake bind 1883 on an address whose earlier connections are
            // still closing. The backlog of 8 bounds connections waiting for accept.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) {
                listenFd_ = fd;
            } else {
                ::close(fd);
                ::close(udpFd_);
                udpFd_ = -1;
            }
        }
        if (listenFd_ < 0) {
            skip_ = "no address for the silent broker";
            return;
        }
        // In this mode there is no MQTT client and no push thread. The destructor joins only the
        // threads that are joinable.
        udpThread_ = std::thread([this] { udpLoop(); });
        silentThread_ = std::thread([this] { silentLoop(); });
        return;
    }
    if (::access("/usr/sbin/mosquitto", X_OK) != 0) {
        skip_ = "mosquitto is not installed";
        return;
    }
    std::string refused;
    // Checked before anything else is set up, since the transfer cannot run without binding port
    // 80.
    if (o_.transfer && !mayListenOnPrivilegedPorts(&refused)) {
        skip_ = "the file transfer listens on port 80 as the printer's does, and this process may not (" + refused +
                "): without root the test makes a network namespace of its own first";
        return;
    }
    std::string pw = dir_.file("passwd");
    // Creates the password file with the single user "elegoo" and the access code. With
    // allow_anonymous false below, no client gets in without them.
    if (runProgram({"mosquitto_passwd", "-c", "-b", pw, "elegoo", o_.password}) != 0) {
        skip_ = "mosquitto_passwd failed";
        return;
    }
    ::chmod(pw.c_str(), 0644);
    bool started = false;
    // Each attempt claims the UDP port, then the HTTP transfer, then the broker. Any failure
    // releases what that attempt had claimed before the next address is tried.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        host_ = freePrinterHost(attempt + 7);
        if (host_.empty()) break;
        udpFd_ = bindUdp(host_, 52700);
        if (udpFd_ < 0) continue;
        if (o_.transfer && !startTransfer()) {
            ::close(udpFd_);
            udpFd_ = -1;
            continue;
        }
        std::string conf = dir_.file("mosquitto.conf");
        // The broker's log is deleted first, so brokerLog shows only this attempt.
        std::remove(dir_.file("mosquitto.log").c_str());
        // The listener is bound to this fake's address only. per_listener_settings false makes the
        // global password settings apply to it.
        std::ofstream(conf) << "user root\n"
                            << "per_listener_settings false\n"
                            << "allow_anonymous false\n"
                            << "password_file " << pw << "\n"
                            << "persistence false\n"
                            << "log_dest file " << dir_.file("mosquitto.log") << "\n"
                            << "log_type all\n"
                            << "connection_messages true\n"
                            << "listener 1883 " << host_ << "\n";
        // The broker counts as started only once its port accepts connections, within 10 s.
        if (broker_.start({"/usr/sbin/mosquitto", "-c", conf}, dir_.file("mosquitto.out")) &&
            broker_.waitForPort(host_, 1883, std::chrono::seconds(10))) {
            started = true;
        } else {
            broker_.stop();
            ::close(udpFd_);
            udpFd_ = -1;
            if (http_) {
                http_->stop();
                // The server is stopped and its thread joined before reset, so the next attempt
                // can bind port 80 on its own address.
                httpThread_.join();
                http_.reset();
            }
        }
    }
    if (!started) {
        skip_ = "mosquitto did not start: " + brokerLog();
        return;
    }
    try {
        // The firmware side is an ordinary MQTT client on the same broker, with the client id
        // printer-<sn>.
        client_ = std::make_unique<mqtt::async_client>("tcp://" + host_ + ":1883", "printer-" + o_.sn);
        client_->set_message_callback([this](mqtt::const_message_ptr m) { onMessage(m->get_topic(), m->to_string()); });
        auto opts =
            mqtt::connect_options_builder().clean_session(true).user_name("elegoo").password(o_.password).finalize();
        // Each step waits at most 5 s. A connection that did not come up is detected through
        // is_connected, and an exception becomes the skip reason.
        client_->connect(opts)->wait_for(std::chrono::seconds(5));
        client_->subscribe("elegoo/" + o_.sn + "/api_register", 0)->wait_for(std::chrono::seconds(5));
        client_->subscribe("elegoo/" + o_.sn + "/+/api_request", 0)->wait_for(std::chrono::seconds(5));
        if (!client_->is_connected()) skip_ = "the CC2 firmware side did not connect";
    } catch (const mqtt::exception& e) {
        skip_ = std::string("the CC2 firmware side failed: ") + e.what();
    }
    // These threads start whenever the broker started, even if the client failed and set skip_.
    udpThread_ = std::thread([this] { udpLoop(); });
    pushThread_ = std::thread([this] { pushLoop(); });
}

CC2Printer::~CC2Printer() {
    // stop_ is set and cv_ notified first, so pushLoop, any upload handler held by a hang or delay
    // fault, and the poll loops all end before their threads are joined and their descriptors
    // closed.
    stop_ = true;
    cv_.notify_all();
    if (pushThread_.joinable()) pushThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
    if (silentThread_.joinable()) silentThread_.join();
    // The server must be stopped before its thread is joined, since listen_after_bind blocks until
    // then.
    if (http_) http_->stop();
    if (httpThread_.joinable()) httpThread_.join();
    if (udpFd_ >= 0) ::close(udpFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
    try {
        // The client disconnects before the broker is stopped. Errors are swallowed, since the
        // destructor must not throw.
        if (client_ && client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
    broker_.stop();
}

std::string CC2Printer::brokerLog() const {
    // The log file holds the connection messages; the .out file holds what mosquitto printed when
    // it would not start.
    return readTextFile(dir_.file("mosquitto.log")) + readTextFile(dir_.file("mosquitto.out"));
}

void CC2Printer::publish(const std::string& topic, const std::string& payload) {
    try {
        // QoS 0 and not retained. Nothing is sent, and no error is reported, while the client is
        // not connected.
        if (client_ && client_->is_connected()) client_->publish(topic, payload.data(), payload.size(), 0, false);
    } catch (const mqtt::exception&) {
    }
}

void CC2Printer::onMessage(const std::string& topic, const std::string& payload) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Every message is recorded before it is parsed, so waitReceived also counts payloads that
        // are not JSON.
        received_.emplace_back(topic, payload);
    }
    cv_.notify_all();
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object()) return;
    const std::string base = "elegoo/" + o_.sn + "/";
    // A registration is recorded and answered on the topic named by its request_id, and the reply
    // echoes the client_id.
    if (topic == base + "api_register") {
        std::string cid = j.value("client_id", "");
        std::string rid = j.value("request_id", "");
        {
            std::lock_guard<std::mutex> lock(mu_);
            registered_.push_back(cid);
        }
        publish(base + rid + "/register_response", nlohmann::json{{"client_id", cid}, {"error", "ok"}}.dump());
        return;
    }
    // elegoo/<sn>/<client_id>/api_request
    const std::string suffix = "/api_request";
    // A topic no longer than base plus suffix would leave an empty client id. For example, with
    // base "elegoo/SN/" (10 characters) and topic "elegoo/SN/abc/api_request" (25), cid is
    // substr(10, 3) = "abc".
    if (topic.size() <= base.size() + suffix.size()) return;
    std::string cid = topic.substr(base.size(), topic.size() - base.size() - suffix.size());
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Requests from clients that never registered get no answer at all.
        if (std::find(registered_.begin(), registered_.end(), cid) == registered_.end()) return;
    }
    int method = j.value("method", 0);
    // The reply echoes the request's id and method; a missing id becomes 0.
    nlohmann::json reply = {{"id", j.value("id", 0)}, {"method", method}};
    if (method == 1002 && o_.answerStatus) {
        // jobMu_ is held because the job methods change o_.status while the HTTP thread may be
        // reading files.
        std::lock_guard<std::mutex> lock(jobMu_);
        nlohmann::json result = o_.status;
        result["error_code"] = 0;
        reply["result"] = result;
    } else if (method == 1042 && o_.answerVideo) {
        reply["result"] = {{"error_code", 0}};
    } else if (method >= 1020 && method <= 1023) {
        std::lock_guard<std::mutex> lock(jobMu_);
        reply["result"] = {{"error_code", jobMethod(method, j.value("params", nlohmann::json::object()))}};
        // The state has already changed by this point, so with answerJobs false the job takes
        // effect and only its answer is lost.
        if (!o_.answerJobs) return;  // carried out, never answered
    } else {
        // Any other method, or one whose answer is switched off, gets no reply.
        return;
    }
    publish(base + cid + "/api_response", reply.dump());
}

// The job methods as the firmware takes them (elegoo-link's CC2 adapter: its method table, its start
// parameters storage_media/filename/config, and its error codes 1009 "printer is busy", 1010 "printer
// is not in printing state", 1021 print file not found). The state is kept where a status read
// finds it: machine_status 1 idle, 2 printing with sub_status 2502 while paused (the adapter's
// machine and sub states), and print_status.state.
int CC2Printer::jobMethod(int method, const nlohmann::json& params) {
    // Called with jobMu_ held. Missing fields count as machine status 1 and state "idle".
    nlohmann::json& st = o_.status;
    const int machine = st.contains("machine_status") ? st["machine_status"].value("status", 1) : 1;
    const std::string state =
        st.contains("print_status") ? st["print_status"].value("state", std::string("idle")) : std::string("idle");
    const bool busy = machine == 2 || state == "printing" || state == "paused";
    auto set = [&](int m, int sub, const std::string& s) {
        st["machine_status"]["status"] = m;
        st["machine_status"]["sub_status"] = sub;
        st["print_status"]["state"] = s;
    };
    switch (method) {
        case 1020: {
            // Busy is checked before the storage medium and the file. Starting while printing
            // therefore answers 1009, even for a file that does not exist.
            if (busy) return 1009;
            if (params.value("storage_media", "") != "local") return 1003;
            const std::string file = params.value("filename", "");
            // o_.files includes every file that onUpload stored whole.
            if (std::find(o_.files.begin(), o_.files.end(), file) == o_.files.end()) return 1021;
            set(2, 0, "printing");
            st["print_status"]["filename"] = file;
            st["print_status"]["progress"] = 0;
            return 0;
        }
        case 1021:
            if (state != "printing") return 1010;
            set(2, 2502, "paused");
            return 0;
        case 1023:
            if (state != "paused") return 1010;
            set(2, 0, "printing");
            return 0;
        // Only 1022 reaches this case, since onMessage calls this method for 1020 to 1023 only.
        // Stop is allowed while printing or paused.
        default:  // 1022
            if (!busy) return 1010;
            set(1, 0, "idle");
            return 0;
    }
}

// The printer's HTTP transfer as elegoo-link's CC2 HTTP transfer (elegoo_fdm_cc2_http_transfer.cpp)
// uses it: on port 80, each piece of at most 1 MiB a PUT /upload of the raw bytes
// (application/octet-stream) with Content-Range "bytes <first>-<last>/<total>", X-File-Name,
// X-File-MD5 (the whole file's, lower-case hex) and X-Token (the access code, else the default
// password). It answers 200 {"error_code":0}; a missing token gets HTTP 401 and a wrong one
// error_code 1000, the two refusals that library names. elegoo-link names no code for a piece out
// of place or a file whose MD5 does not match; the fake answers those, a piece over 1 MiB and a
// malformed range with 1003 (the invalid-parameter code of the printer's MQTT answers) and drops
// the file: a new upload must start again at offset 0. A file is stored, and can be started by
// method 1020, only once its last piece has arrived and its MD5 matched.
bool CC2Printer::startTransfer() {
    http_ = std::make_unique<httplib::Server>();
    // The payload limit of 4 MiB is above the 1 MiB piece limit, so an oversized piece reaches
    // onUpload and is answered 1003 instead of being refused by the server.
    http_->set_payload_max_length(4u << 20);
    http_->Put("/upload", [this](const httplib::Request& req, httplib::Response& res) {
        CC2UploadSeen seen{req.get_header_value("Content-Range"), req.get_header_value("X-File-Name"),
                           req.get_header_value("X-File-MD5"),    req.get_header_value("X-Token"),
                           req.get_header_value("Content-Type"),  req.body.size()};
        CC2UploadFaults f;
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(jobMu_);
            // The faults are copied and the piece index read under jobMu_. The index counts every
            // request recorded so far, refusals included, across all files.
            f = faults_;
            index = uploads_.size();
        }
        // The piece is recorded, and then the handler blocks until the fake stops or 20 s pass, so
        // the client sees no timely answer.
        if (f.hangPiece >= 0 && index == static_cast<size_t>(f.hangPiece)) {
            {
                std::lock_guard<std::mutex> jobs(jobMu_);
                uploads_.push_back(seen);
            }
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stop_.load(); });
            return;
        }
        // The delay also ends early on stop, so the destructor is not held for the whole delay.
        if (f.pieceDelay.count() > 0) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, f.pieceDelay, [this] { return stop_.load(); });
        }
        // A forced HTTP status or a missing X-Token is refused before onUpload runs. The piece is
        // recorded with errorCode -1, and none of its data is kept.
        if (f.httpStatus != 0 || !req.has_header("X-Token")) {
            res.status = f.httpStatus != 0 ? f.httpStatus : 401;
            std::lock_guard<std::mutex> lock(jobMu_);
            uploads_.push_back(seen);
            return;
        }
        // onUpload runs before the content type is checked, so a piece with the wrong type is
        // still taken in, yet it is answered 1003.
        seen.errorCode = onUpload(seen.range, seen.fileName, seen.md5, seen.token, req.body);
        if (seen.contentType != "application/octet-stream") seen.errorCode = 1003;
        // A body fault replaces only the answer. The piece was still processed and recorded with
        // its real code.
        res.set_content(f.body.empty() ? nlohmann::json{{"error_code", seen.errorCode}}.dump() : f.body,
                        "application/json");
        std::lock_guard<std::mutex> lock(jobMu_);
        uploads_.push_back(seen);
    });
    // Binding fails if port 80 is taken or may not be used. The constructor then tries another
    // address.
    if (!http_->bind_to_port(host_, 80)) {
        http_.reset();
        return false;
    }
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Takes jobMu_ itself. The body is taken by value, so the corrupt fault changes only this copy.
// Checks run in order: token (1000), then headers, range and piece size (1003).
int CC2Printer::onUpload(const std::string& range, const std::string& name, const std::string& md5,
                         const std::string& token, std::string body) {
    std::lock_guard<std::mutex> lock(jobMu_);
    if (token != o_.password) return 1000;
    std::smatch m;
    if (!std::regex_match(range, m, std::regex(R"(bytes (\d+)-(\d+)/(\d+))")) || name.empty() ||
        !std::regex_match(md5, std::regex("[0-9a-f]{32}")))
        return 1003;
    const size_t first = std::stoull(m[1]), last = std::stoull(m[2]), total = std::stoull(m[3]);
    // Example: "bytes 0-1048575/3000000" with 1048576 bytes passes. "bytes 0-9/10" with 9 bytes
    // fails, because last - first + 1 is 10. A last byte at or beyond the total fails too.
    if (last < first || last - first + 1 != body.size() || last >= total || body.size() > (1u << 20)) return 1003;
    // A piece at offset 0 always starts the file anew, discarding any partial upload under the
    // same name.
    if (first == 0) receiving_[name] = Receiving{md5, total, "", 0};
    auto it = receiving_.find(name);
    if (it == receiving_.end()) return 1003;
    Receiving& r = it->second;
    // A piece that does not continue exactly where the data ends, or that names another MD5 or
    // total, drops the partial file. After that, only an upload from offset 0 is accepted.
    if (r.md5 != md5 || r.total != total || first != r.data.size()) {
        receiving_.erase(it);
        return 1003;
    }
    // Counts this file's pieces only, unlike the hang index, which counts every recorded request.
    // A forgotten piece is answered 0 but not appended, so the next piece starts past the data's
    // end and drops the file with 1003.
    const int index = r.pieces++;
    if (index == faults_.forgetPiece) return 0;
    // Flipping bits in one byte keeps the length right, so the file completes and then fails its
    // MD5 check with 1003.
    if (index == faults_.corruptPiece) body[0] = static_cast<char>(body[0] ^ 0x5a);
    r.data += body;
    // Since every piece starts at data.size() and ends before total, the data reaches total
    // exactly and never exceeds it.
    if (r.data.size() < total) return 0;
    const bool whole = md5Hex(r.data) == r.md5;
    if (whole) {
        stored_[name] = std::move(r.data);
        // The name is added to the printer's files once, so method 1020 can start it after the
        // upload.
        if (std::find(o_.files.begin(), o_.files.end(), name) == o_.files.end()) o_.files.push_back(name);
    }
    receiving_.erase(it);
    return whole ? 0 : 1003;
}

// Returns a copy, so the caller can read it while new pieces arrive.
std::vector<CC2UploadSeen> CC2Printer::uploads() const {
    std::lock_guard<std::mutex> lock(jobMu_);
    return uploads_;
}

std::optional<std::string> CC2Printer::storedFile(const std::string& name) const {
    std::lock_guard<std::mutex> lock(jobMu_);
    auto it = stored_.find(name);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
}

void CC2Printer::setUploadFaults(CC2UploadFaults f) {
    std::lock_guard<std::mutex> lock(jobMu_);
    // The new faults apply to pieces that arrive from now on. Indices already counted are not
    // reset.
    faults_ = std::move(f);
}

void CC2Printer::pushLoop() {
    size_t next = 0;
    // Push ids start at 100 and rise with each push. With three pushes, the results sent are 0, 1,
    // 2, 0, and so on.
    int id = 100;
    while (!stop_) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, o_.pushInterval, [&] { return stop_.load(); });
        }
        // continue goes back to the loop test, so a stop seen here ends the loop without a last
        // push.
        if (stop_ || o_.pushes.empty()) continue;
        nlohmann::json msg = {{"id", id++}, {"method", 6000}, {"result", o_.pushes[next++ % o_.pushes.size()]}};
        publish("elegoo/" + o_.sn + "/api_status", msg.dump());
    }
}

void CC2Printer::udpLoop() {
    while (!stop_) {
        pollfd p{udpFd_, POLLIN, 0};
        // The 100 ms poll bounds how long the destructor waits for this thread.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        auto q = nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
        // Only method 7000 queries are counted. They are counted even when answerUdp is false, so
        // a test can see queries that went unanswered.
        if (!q.is_object() || q.value("method", 0) != 7000) continue;
        ++udpQueries_;
        if (!o_.answerUdp) continue;
        nlohmann::json reply = {{"id", q.value("id", 0)},
                                {"result",
                                 {{"host_name", "Centauri Carbon 2"},
                                  {"machine_model", o_.model},
                                  {"sn", o_.sn},
                                  {"token_status", o_.tokenStatus},
                                  {"lan_status", o_.lanStatus}}}};
        std::string text = reply.dump();
        ::sendto(udpFd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// Accepts connections and reads and discards whatever arrives, never writing. A read of 0 or an
// error means the client closed, and that connection is closed and dropped.
void CC2Printer::silentLoop() {
    std::vector<int> conns;
    while (!stop_) {
        std::vector<pollfd> p{{listenFd_, POLLIN, 0}};
        for (int c : conns) p.push_back({c, POLLIN, 0});
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        if (p[0].revents & POLLIN) {
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                conns.push_back(c);
                ++accepted_;
            }
        }
        for (size_t i = 1; i < p.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[512];
            if (::recv(p[i].fd, buf, sizeof buf, 0) <= 0) {
                ::close(p[i].fd);
                conns.erase(std::find(conns.begin(), conns.end(), p[i].fd));
            }
        }
        // Updated on each pass that polled something, so stillOpen lags a client's close by at
        // most one poll.
        stillOpen_ = static_cast<int>(conns.size());
    }
    for (int c : conns) ::close(c);
}

std::vector<std::pair<std::string, std::string>> CC2Printer::received() const {
    // A copy taken under mu_, since onMessage appends from the client's thread.
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<std::pair<std::string, std::string>> CC2Printer::waitReceived(size_t n,
                                                                          std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    // onMessage notifies cv_ after each message. On timeout, all messages so far are returned,
    // which may be fewer than n.
    cv_.wait_for(lock, wait, [&] { return received_.size() >= n; });
    return received_;
}

}  // namespace kelvora::peers
