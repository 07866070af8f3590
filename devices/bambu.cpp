#include "devices/bambu.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/cert_pins.h"
#include "devices/ftps.h"
#include "devices/http.h"
#include "devices/mqtt.h"

namespace kelvora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kMqttPort = 8883;
constexpr int kFtpsPort = 990;
constexpr const char* kDefaultAccessCode = "60917283";
constexpr const char* kReportFilter = "device/+/report";
const char* const kNoHost = "Bambu adresi tanımlı değil (IP gerekli)";
// Kept short: a read's reason is cut at 160 bytes, and the way out must survive the cut.
const char* const kPinRefused =
    "Bambu sertifikası değişti; yeni yazıcıysa kabul için %[1]s içinden %[2]q kaydını silin";

std::mutex configMu;
BambuConfig config;

struct PinStore {
    std::mutex mu;
    std::string folder;
    std::unique_ptr<CertPins> pins;
};
PinStore& pinStore() {
    static PinStore s;
    return s;
}

CertPins& pinsFor(const std::string& folder) {
    PinStore& s = pinStore();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.pins || s.folder != folder) {
        s.folder = folder;
        s.pins = std::make_unique<CertPins>(folder.empty() ? "" : joinPath(folder, kBambuPinFile));
    }
    return *s.pins;
}

BambuConfig currentConfig() {
    std::lock_guard<std::mutex> lock(configMu);
    return config;
}

std::string pinKey(const std::string& printerId, const std::string& host) {
    return printerId.empty() ? "host:" + host : printerId;
}

// The pin check of one printer's service: by printer id, else by its host. The printer shows one
// certificate on all its services (OpenBambuAPI "tls.md"), so a port seen for the first time must
// show a certificate already pinned for the printer on another port: the access code never goes
// to whatever answers first on the file-transfer port of a printer whose broker is known.
PeerCheck pinCheck(const PrinterSetting& s, const std::string& host, int port) {
    std::string device = pinKey(s.printerId, host);
    CertPins& pins = pinsFor(currentConfig().configFolder);
    return [&pins, device, port](const std::string& sha) { return pins.checkShared(device, port, sha, kPinRefused); };
}

// "kv-agent-…" ids from the Unix time in nanoseconds, never the same twice in one run, so two reads
// of one printer do not push each other off the broker.
std::string clientId(const char* prefix) {
    static std::atomic<uint64_t> last{0};
    uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint64_t prev = last.load();
    uint64_t next = 0;
    do {
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return strf("%s%x", prefix, next);
}

// The printer's broker: TLS with the pinned certificate, user "bblp", the given password.
MqttOptions printerMqtt(const PrinterSetting& s, const std::string& host, int port, const std::string& password,
                        const char* idPrefix, milliseconds connectTimeout) {
    MqttOptions o;
    o.host = host;
    o.port = port;
    o.tls = true;
    o.checkPeer = pinCheck(s, host, port);
    o.clientId = clientId(idPrefix);
    o.user = "bblp";
    o.password = password;
    o.connectTimeout = connectTimeout;
    return o;
}

struct BambuPrint {
    std::optional<std::string> gcode_state;
    std::optional<double> mc_percent;
    std::optional<double> nozzle_temper;
    std::optional<double> bed_temper;
    std::optional<std::string> subtask_name;
};
void decodeFields(JsonIn& in, BambuPrint& p) {
    in.field("gcode_state", p.gcode_state)
        .field("mc_percent", p.mc_percent)
        .field("nozzle_temper", p.nozzle_temper)
        .field("bed_temper", p.bed_temper)
        .field("subtask_name", p.subtask_name);
}
struct BambuReport {
    Json print;  // null when absent
};
void decodeFields(JsonIn& in, BambuReport& r) { in.field("print", r.print); }

std::optional<double> finite(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::string stateWord(std::string_view gcodeState) {
    std::string s = asciiUpper(gcodeState);
    if (s == "RUNNING" || s == "PREPARE") return "printing";
    if (s == "PAUSE" || s == "PAUSED") return "paused";
    if (s == "FAILED") return "error";
    return "idle";
}

// The report and whether it is a status report at all (it has a "print" object).
Result<std::pair<PrinterState, bool>> parseReport(std::string_view payload) {
    auto j = parseJson(payload);
    if (!j) return fail("invalid character in JSON reply");
    if (!j->is_object()) return fail("json: cannot unmarshal " + std::string(j->type_name()) + " into object");
    BambuReport r;
    std::string err;
    if (!decodeValue(*j, r, err)) return fail(err);
    PrinterState st;
    st.OK = true;
    // A P1 or A1 sends only what changed; an X1's full report names every field anyway.
    st.Partial = true;
    const bool hasPrint = !r.print.is_null();
    if (hasPrint) {
        BambuPrint p;
        if (!decodeValue(r.print, p, err)) return fail(err);
        if (p.gcode_state) st.State = stateWord(*p.gcode_state);
        auto pct = finite(p.mc_percent);
        if (pct && *pct >= 0 && *pct <= 100) st.Progress = pct;
        st.NozzleTemp = finite(p.nozzle_temper);
        st.BedTemp = finite(p.bed_temper);
        if (p.subtask_name) st.Message = *p.subtask_name;
    }
    return std::make_pair(std::move(st), hasPrint);
}

// The status reads' book of full-report requests. A printer that reports only what changed sends its
// state word once, when it changes, and the reader is connected only for a moment of each poll
// cycle: between two full reports the state it holds may be old, so it asks again as soon as the
// printer's spacing allows.
BambuFullReports& fullReportBook() {
    static BambuFullReports book;
    return book;
}

// The status reports of one read, handed over from the MQTT task under the lock: the first one,
// the first one that carries a state word, and the printer's serial from the report topic.
struct ReadReports {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<PrinterState> first, withState;
    std::string serial;
    std::optional<Error> lastError;

    void offer(PrinterState st, std::string fromSerial) {
        std::lock_guard<std::mutex> lock(mu);
        if (!withState && !st.State.empty()) withState = st;
        if (!first) {
            first = std::move(st);
            serial = std::move(fromSerial);
        }
        cv.notify_all();
    }
    void offerError(Error e) {
        std::lock_guard<std::mutex> lock(mu);
        lastError = std::move(e);
    }
    template <class Pred>
    bool waitFor(milliseconds wait, Pred pred) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, wait, [&] { return pred(); });
    }
};

// The three levels "device", serial, "report" of a report topic; the serial, else "".
std::string serialOfReportTopic(const std::string& topic) {
    auto a = topic.find('/');
    if (a == std::string::npos) return "";
    auto b = topic.find('/', a + 1);
    if (b == std::string::npos || topic.find('/', b + 1) != std::string::npos) return "";
    if (topic.substr(0, a) != "device" || topic.substr(b + 1) != "report" || b == a + 1) return "";
    return topic.substr(a + 1, b - a - 1);
}

}  // namespace

bool BambuFullReports::mayAsk(const std::string& printer, Clock::Steady now) {
    std::lock_guard<std::mutex> lock(mu_);
    Printer& p = printers_[printer];
    if (p.asking) return false;
    if (p.answeredAt && now - *p.answeredAt < kBambuFullReportSpacing) return false;
    if (p.askedAt && now - *p.askedAt < kBambuUnansweredRepeat) return false;
    p.asking = true;
    return true;
}

void BambuFullReports::notPublished(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    printers_[printer].asking = false;
}

void BambuFullReports::published(const std::string& printer, Clock::Steady at) {
    std::lock_guard<std::mutex> lock(mu_);
    Printer& p = printers_[printer];
    p.asking = false;
    p.askedAt = at;
    ++p.unanswered;
}

void BambuFullReports::answered(const std::string& printer, Clock::Steady at) {
    std::lock_guard<std::mutex> lock(mu_);
    Printer& p = printers_[printer];
    p.answeredAt = at;
    p.askedAt.reset();
    p.unanswered = 0;
    p.stateSeen = true;
}

void BambuFullReports::sawState(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    printers_[printer].stateSeen = true;
}

bool BambuFullReports::awaitingFirst(const std::string& printer, Clock::Steady now) {
    std::lock_guard<std::mutex> lock(mu_);
    const Printer& p = printers_[printer];
    return !p.stateSeen && p.unanswered == 1 && p.askedAt && now - *p.askedAt < kBambuUnansweredRepeat;
}

Status bambuCameraPinCheck(const std::string& printerId, const std::string& host, int port, const std::string& sha256) {
    return pinsFor(currentConfig().configFolder).checkShared(pinKey(printerId, host), port, sha256, kPinRefused);
}

void setBambuConfig(BambuConfig c) {
    std::lock_guard<std::mutex> lock(configMu);
    config = std::move(c);
}

bool isBambu3MF(std::string_view name) { return endsWith(asciiLower(name), ".3mf"); }

Result<PrinterState> parseBambuReport(std::string_view payload) {
    auto r = parseReport(payload);
    if (!r) return fail(r.error());
    return std::move(r->first);
}

Result<PrinterState> readBambu(const PrinterSetting& s) {
    auto [host, port] = hostAndPort(s.baseUrl, kMqttPort);
    if (host.empty()) return fail(kNoHost);
    std::string password = s.apiKey;
    if (password.empty()) {
        BambuConfig c = currentConfig();
        if (c.defaultAccessCode) password = c.defaultAccessCode();
        if (password.empty()) password = kDefaultAccessCode;
    }

    auto reports = std::make_shared<ReadReports>();
    MqttClient client(printerMqtt(s, host, port, password, "kv-agent-", seconds(4)),
                      [reports](const std::string& topic, const std::string& payload) {
                          if (topic.find("/report") == std::string::npos) return;
                          auto r = parseReport(payload);
                          if (!r) {
                              reports->offerError(r.error());
                              return;
                          }
                          // Messages without "print" (info, system, upgrade answers) say nothing about the print.
                          if (!r->second) return;
                          reports->offer(std::move(r->first), serialOfReportTopic(topic));
                      });
    auto conn = client.connect(seconds(5));
    if (!conn.ok()) {
        const Error& e = *conn.error;
        if (e.message.rfind("Bambu sertifikası değişti", 0) == 0) return fail(e);
        return fail(strf("Bambu MQTT-TLS bağlantısı kurulamadı: %v", e));
    }
    auto sub = client.subscribe(kReportFilter, seconds(2));
    if (sub.completed && sub.error) {
        client.disconnect(milliseconds(50));
        return fail(strf("Bambu aboneliği başarısız: %v", *sub.error));
    }
    reports->waitFor(seconds(6), [&] { return reports->first.has_value(); });
    std::optional<PrinterState> first, withState;
    std::string serial;
    {
        std::lock_guard<std::mutex> lock(reports->mu);
        first = reports->first;
        withState = reports->withState;
        serial = reports->serial;
    }
    // A report of only what changed (P1, A1) carries no state word: the printer is asked for all
    // of it (after the start, after a request that brought nothing, and then every few minutes);
    // in between, the reading merges over the last state known.
    Clock* configured = currentConfig().clock;
    Clock& clock = configured ? *configured : systemClock();
    BambuFullReports& book = fullReportBook();
    const std::string key = pinKey(s.printerId, host);
    if (withState) book.sawState(key);
    if (first && !withState && !serial.empty() && book.mayAsk(key, clock.now())) {
        if (client.publish("device/" + serial + "/request", bambuPushAllPayload(), seconds(5)).ok()) {
            book.published(key, clock.now());
            if (reports->waitFor(seconds(6), [&] { return reports->withState.has_value(); }))
                book.answered(key, clock.now());
        } else {
            book.notPublished(key);
        }
        std::lock_guard<std::mutex> lock(reports->mu);
        withState = reports->withState;
    }
    std::optional<Error> parseErr;
    {
        std::lock_guard<std::mutex> lock(reports->mu);
        parseErr = reports->lastError;
    }
    client.disconnect(milliseconds(50));
    if (withState) return std::move(*withState);
    // The printer answers, but the state it reports only on a change or in its full report is not
    // known yet: nothing to push, and no failure either, while the first request waits.
    if (first && book.awaitingFirst(key, clock.now()))
        return fail(Error("Bambu tam durum raporu bekleniyor", Error(kAwaitingReport)));
    if (first) return std::move(*first);
    if (parseErr) return fail(*parseErr);
    return fail("Bambu durum raporu alınamadı (erişim kodu yanlış olabilir)");
}

std::string bambuPushAllPayload() {
    Json pushing = Json::object();
    pushing["sequence_id"] = "0";
    pushing["command"] = "pushall";
    pushing["version"] = 1;
    pushing["push_target"] = 1;
    Json msg = Json::object();
    msg["pushing"] = std::move(pushing);
    return dumpJson(msg);
}

Result<std::string> bambuControlPayload(const std::string& verb, const std::string& fileName, bool ams) {
    Json print = Json::object();
    print["sequence_id"] = "0";
    if (verb == "pause" || verb == "resume") {
        print["command"] = verb;
    } else if (verb == "cancel") {
        print["command"] = "stop";
    } else if (verb == "start") {
        std::string name = safeFileName(fileName);
        if (isBambu3MF(name)) {
            std::string task = endsWith(name, ".3mf") ? name.substr(0, name.size() - 4) : name;
            print["command"] = "project_file";
            print["param"] = "Metadata/plate_1.gcode";
            print["url"] = "file:///sdcard/" + name;
            print["subtask_name"] = task;
            print["use_ams"] = ams;
            print["timelapse"] = false;
            print["bed_leveling"] = true;
            print["flow_cali"] = false;
            print["vibration_cali"] = false;
            print["layer_inspect"] = false;
        } else {
            print["command"] = "gcode_file";
            print["param"] = "/sdcard/" + name;
        }
    } else {
        return fail(strf("bambu için %s desteklenmiyor", verb));
    }
    Json msg = Json::object();
    msg["print"] = std::move(print);
    return dumpJson(msg);  // nlohmann's objects keep their keys sorted
}

Result<std::pair<std::string, std::string>> bambuAccessCode(const PrinterSetting& s) {
    auto hp = hostAndPort(s.baseUrl, kMqttPort);
    if (hp.first.empty()) return fail(kNoHost);
    std::string code = trimSpace(s.apiKey);
    if (code.empty()) return fail("Bambu erişim kodu girilmemiş");
    return std::make_pair(hp.first, code);
}

Status bambuPublish(const std::string& payload, const PrinterSetting& s) {
    auto ac = bambuAccessCode(s);
    if (!ac) return fail(ac.error());
    const auto& [host, code] = *ac;
    int port = hostAndPort(s.baseUrl, kMqttPort).second;

    auto serials = std::make_shared<OnePlace<std::string>>();
    MqttClient client(printerMqtt(s, host, port, code, "kv-agent-cmd-", seconds(5)),
                      [serials](const std::string& topic, const std::string&) {
                          std::string serial = serialOfReportTopic(topic);
                          if (!serial.empty()) serials->offer(serial);
                      });
    auto conn = client.connect(seconds(8));
    if (!conn.ok()) {
        const Error& e = *conn.error;
        if (e.message.rfind("Bambu sertifikası değişti", 0) == 0) return fail(e);
        return fail(strf("%s (MQTT: %v)", kBambuLanHint, e));
    }
    auto done = [&](Status st) {
        client.disconnect(milliseconds(100));
        return st;
    };
    auto sub = client.subscribe(kReportFilter, seconds(3));
    if (!sub.ok()) return done(fail(strf("%s (abonelik: %v)", kBambuLanHint, *sub.error)));
    auto serial = serials->take(seconds(8));
    if (!serial) return done(fail(strf("Bambu seri numarası öğrenilemedi (rapor gelmedi) — %s", kBambuLanHint)));
    auto pub = client.publish("device/" + *serial + "/request", payload, seconds(5));
    if (!pub.ok()) return done(fail(strf("Bambu komutu gönderilemedi: %v", *pub.error)));
    return done({});
}

Status bambuUpload(const std::string& name, std::string_view content, bool start, const PrinterSetting& s) {
    auto ac = bambuAccessCode(s);
    if (!ac) return fail(ac.error());
    const auto& [host, code] = *ac;
    std::string address = joinHostPort(host, kFtpsPort);
    if (auto st = ftpsImplicitStore(address, "bblp", code, "/" + name, content, pinCheck(s, host, kFtpsPort)); !st)
        return st;
    if (!start) return {};
    // The file is on the printer; a cancel that came while it went keeps the print from starting.
    if (transferStopRequested()) return fail("transfer stopped");
    auto payload = bambuControlPayload("start", name, true);
    if (!payload) return fail(payload.error());
    return bambuPublish(*payload, s);
}

}  // namespace kelvora
