#include "tests/peers/bambu_peer.h"

#include <mqtt/async_client.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kelvora::peers {
namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

PeerCert makeSelfSignedCert(const std::string& dir, const std::string& name, const std::string& commonName,
                            const std::string& ip) {
    PeerCert c;
    c.certFile = dir + "/" + name + ".crt";
    c.keyFile = dir + "/" + name + ".key";
    int rc = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "30", "-subj", "/CN=" + commonName, "-addext", "subjectAltName=IP:" + ip,
                         "-keyout", c.keyFile, "-out", c.certFile});
    if (rc != 0) return {};
    std::string fp = dir + "/" + name + ".sha256";
    // "sha256 Fingerprint=AB:CD:..." of the DER, turned into lower-case hex.
    if (runProgram({"openssl", "x509", "-in", c.certFile, "-noout", "-fingerprint", "-sha256"}, fp) != 0) return {};
    std::string text = trimmed(readTextFile(fp));
    std::string hex;
    for (char ch : text.substr(text.find('=') + 1)) {
        if (ch == ':') continue;
        hex += (ch >= 'A' && ch <= 'F') ? static_cast<char>(ch + 32) : ch;
    }
    c.sha256 = hex;
    ::chmod(c.keyFile.c_str(), 0644);
    return c;
}

BambuBroker::BambuBroker(std::string accessCode, std::string serial)
    : code_(std::move(accessCode)), serial_(std::move(serial)) {
    ::signal(SIGPIPE, SIG_IGN);  // as the agent does; TLS writes to a broker that left must not end the test
    if (::access("/usr/sbin/mosquitto", X_OK) != 0) {
        skip_ = "mosquitto is not installed";
        return;
    }
    std::string pw = dir_.file("passwd");
    if (runProgram({"mosquitto_passwd", "-c", "-b", pw, "bblp", code_}) != 0) {
        skip_ = "mosquitto_passwd failed";
        return;
    }
    ::chmod(pw.c_str(), 0644);
    port_ = freePort();
    host_ = freeLoopbackHost(port_, 2 + static_cast<int>(::getpid() % 200));
    internalPort_ = freePort();
    cert_ = makeSelfSignedCert(dir_.path(), "printer0", serial_, host_);
    if (cert_.sha256.empty()) {
        skip_ = "openssl could not make a certificate";
        return;
    }
    if (!startBroker()) skip_ = "mosquitto did not start: " + log();
}

BambuBroker::~BambuBroker() { proc_.stop(); }

bool BambuBroker::startBroker() {
    // Each start logs afresh, so a test sees only what reached this broker.
    std::remove(dir_.file("mosquitto.log").c_str());
    std::remove(dir_.file("mosquitto.out").c_str());
    std::string conf = dir_.file("mosquitto.conf");
    // As root, mosquitto would drop to its own user, who cannot read the test folder.
    std::ofstream(conf) << "user root\n"
                        << "per_listener_settings false\n"
                        << "allow_anonymous false\n"
                        << "password_file " << dir_.file("passwd") << "\n"
                        << "persistence false\n"
                        << "log_dest file " << dir_.file("mosquitto.log") << "\n"
                        << "log_type all\n"
                        << "connection_messages true\n"
                        << "listener " << port_ << " " << host_ << "\n"
                        << "certfile " << cert_.certFile << "\n"
                        << "keyfile " << cert_.keyFile << "\n"
                        << "listener " << internalPort_ << " 127.0.0.1\n";
    if (!proc_.start({"/usr/sbin/mosquitto", "-c", conf}, dir_.file("mosquitto.out"))) return false;
    return proc_.waitForPort(host_, port_, std::chrono::seconds(10)) &&
           proc_.waitForPort("127.0.0.1", internalPort_, std::chrono::seconds(10));
}

bool BambuBroker::swapCertificate() {
    proc_.stop();
    cert_ = makeSelfSignedCert(dir_.path(), "printer" + std::to_string(++generation_), serial_, host_);
    return !cert_.sha256.empty() && startBroker();
}

std::string BambuBroker::log() const {
    return readTextFile(dir_.path() + "/mosquitto.log") + readTextFile(dir_.path() + "/mosquitto.out");
}

RefusingBroker::RefusingBroker(std::string accessCode) {
    const std::string modules = KELVORA_AEDES_PEER_MODULES;
    if (::access((modules + "/aedes/package.json").c_str(), R_OK) != 0) {
        skip_ = "aedes is not installed (scripts/test installs it into " + modules + ")";
        return;
    }
    port_ = freePort();
    host_ = freeLoopbackHost(port_, 2 + static_cast<int>(::getpid() % 200));
    PeerCert cert = makeSelfSignedCert(dir_.path(), "broker", "01S00C999999999", host_);
    if (cert.sha256.empty()) {
        skip_ = "openssl could not make a certificate";
        return;
    }
    // Our NODE_PATH comes first in the environment, so node takes it.
    if (!proc_.start({nodeProgram(), KELVORA_AEDES_PEER_SCRIPT, host_, std::to_string(port_), cert.certFile,
                      cert.keyFile, accessCode},
                     dir_.file("node.log"), {"NODE_PATH=" + modules}) ||
        !proc_.waitForPort(host_, port_, std::chrono::seconds(15)))
        skip_ = "the aedes broker did not start: " + readTextFile(dir_.file("node.log"));
}

FakeBambuPrinter::FakeBambuPrinter(const BambuBroker& broker, std::chrono::milliseconds interval)
    : topic_("device/" + broker.serial()), interval_(interval) {
    try {
        client_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(broker.internalPort()),
                                                       "printer-" + broker.serial());
        client_->set_message_callback([this](mqtt::const_message_ptr m) {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(m->to_string());
            auto request = nlohmann::json::parse(requests_.back(), nullptr, false);
            if (request.is_object() && request.contains("pushing") && request["pushing"].is_object() &&
                request["pushing"].value("command", "") == "pushall") {
                ++pushAlls_;
                if (ignore_ > 0)
                    --ignore_;
                else
                    fullPending_ = p1_;
            }
            cv_.notify_all();
        });
        auto opts = mqtt::connect_options_builder()
                        .clean_session(true)
                        .user_name("bblp")
                        .password(broker.accessCode())
                        .finalize();
        client_->connect(opts)->wait_for(std::chrono::seconds(5));
        client_->subscribe(topic_ + "/request", 0)->wait_for(std::chrono::seconds(5));
        connected_ = client_->is_connected();
    } catch (const mqtt::exception&) {
        connected_ = false;
    }
    thread_ = std::thread([this] { loop(); });
}

FakeBambuPrinter::~FakeBambuPrinter() {
    stop_ = true;
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    try {
        if (client_ && client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
}

void FakeBambuPrinter::setReports(std::vector<std::string> reports) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_ = std::move(reports);
}

void FakeBambuPrinter::setP1Status(const std::string& print) {
    std::lock_guard<std::mutex> lock(mu_);
    p1_ = true;
    p1Status_ = print;
}

void FakeBambuPrinter::setP1State(const std::string& gcodeState) {
    std::lock_guard<std::mutex> lock(mu_);
    auto status = nlohmann::json::parse(p1Status_);
    status["gcode_state"] = gcodeState;
    p1Status_ = status.dump();
    stateChanged_ = true;
}

void FakeBambuPrinter::ignorePushAlls(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    ignore_ = n;
}

int FakeBambuPrinter::pushAllRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return pushAlls_;
}

std::string FakeBambuPrinter::nextReportLocked() {
    auto status = nlohmann::json::parse(p1Status_);
    nlohmann::json print;
    if (fullPending_) {
        print = status;  // the whole status
        fullPending_ = false;
        stateChanged_ = false;
    } else {
        // What moved since the last report: the temperatures, and the state word once after it changed.
        for (const char* key : {"nozzle_temper", "bed_temper"})
            if (status.contains(key)) print[key] = status[key];
        if (stateChanged_) print["gcode_state"] = status["gcode_state"];
        stateChanged_ = false;
        print["msg"] = 1;
    }
    print["command"] = "push_status";
    print["sequence_id"] = std::to_string(++sequence_);
    return nlohmann::json{{"print", print}}.dump();
}

void FakeBambuPrinter::loop() {
    size_t next = 0;
    while (!stop_) {
        std::string msg;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, interval_, [&] { return stop_.load() || fullPending_; });
            if (stop_) return;
            if (p1_) {
                msg = nextReportLocked();
            } else {
                if (reports_.empty()) continue;
                msg = reports_[next++ % reports_.size()];
            }
        }
        try {
            if (client_ && client_->is_connected())
                client_->publish(topic_ + "/report", msg.data(), msg.size(), 0, false);
        } catch (const mqtt::exception&) {
        }
    }
}

std::vector<std::string> FakeBambuPrinter::waitRequests(size_t n, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, wait, [&] { return requests_.size() >= n; });
    return requests_;
}

}  // namespace kelvora::peers
