#include "devices/readers_extra.h"

#include <re2/re2.h>

#include <chrono>

#include "base/format.h"
#include "base/http.h"
#include "base/net.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {
namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(6);
constexpr size_t kReplyMax = 1048576;

// The line protocol's patterns, compiled once.
struct LegacyPatterns {
    RE2 machineStatus{R"(MachineStatus:\s*([A-Z_]+))"};
    RE2 moveMode{R"(MoveMode:\s*([A-Z_]+))"};
    // Blanks only: with \s an empty file name would take the next line ("ok") as the name.
    RE2 currentFile{R"(CurrentFile:[ \t]*([^\r\n]*))"};
    RE2 progress{R"((?i)printing byte\s+(\d+)\s*/\s*(\d+))"};
    RE2 temps{R"((T0|B):\s*(-?[0-9.]+)\s*/\s*(-?[0-9.]+))"};
};
const LegacyPatterns& patterns() {
    static const LegacyPatterns p;
    return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

std::string flashforgeHTTPState(std::string_view status) {
    std::string s = asciiLower(trimSpace(status));
    if (s.empty()) return "";
    if (s == "busy" || s == "heating" || s == "printing" || s == "calibrate_doing") return "printing";
    if (s == "paused" || s == "pausing") return "paused";
    if (s == "error") return "error";
    return "idle";
}

std::string snapmakerState(std::string_view status) {
    std::string s = asciiUpper(trimSpace(status));
    if (s.empty()) return "";
    if (s == "PAUSED" || s == "PAUSING") return "paused";
    if (s == "RUNNING" || s == "STARTING") return "printing";
    return "idle";
}

FlashforgeLegacyStatus parseFlashforgeLegacy(std::string_view m119, std::string_view m27, std::string_view m105) {
    const LegacyPatterns& p = patterns();
    FlashforgeLegacyStatus st;
    std::string machine, move, file;
    RE2::PartialMatch(piece(m119), p.machineStatus, &machine);
    RE2::PartialMatch(piece(m119), p.moveMode, &move);
    // BUILDING_COMPLETED is a finished print; a paused print says PAUSED in either field.
    if (move == "PAUSED" || machine == "PAUSED")
        st.state = "paused";
    else if (contains(machine, "BUILDING") && machine != "BUILDING_COMPLETED")
        st.state = "printing";
    else if (!machine.empty())
        st.state = "idle";
    if (RE2::PartialMatch(piece(m119), p.currentFile, &file)) st.file = trimSpace(file);

    std::string done, total;
    if (RE2::PartialMatch(piece(m27), p.progress, &done, &total)) {
        auto a = parseDouble(done), b = parseDouble(total);
        if (a && b && *b > 0) st.progress = round1(*a / *b * 100);
    }

    re2::StringPiece in = piece(m105);
    std::string which, cur, target;
    while (RE2::FindAndConsume(&in, p.temps, &which, &cur, &target)) {
        auto c = parseDouble(cur), t = parseDouble(target);
        if (!c || !t) continue;
        if (which == "T0") {
            st.nozzle = *c;
            st.nozzleTarget = *t;
        } else {
            st.bed = *c;
            st.bedTarget = *t;
        }
    }
    return st;
}

std::optional<std::string> SnapmakerTokenCache::get(const std::string& hostPort) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(hostPort);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

void SnapmakerTokenCache::put(const std::string& hostPort, const std::string& token) {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[hostPort] = token;
}

void SnapmakerTokenCache::drop(const std::string& hostPort) {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_.erase(hostPort);
}

SnapmakerTokenCache& snapmakerTokens() {
    static SnapmakerTokenCache cache;
    return cache;
}

Result<std::pair<long, Json>> postForm(const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + queryEscape(k) + "=" + queryEscape(v);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = body;
    req.timeout = kHttpTimeout;
    req.maxBytes = kReplyMax;
    req.failOverLimit = false;
    HttpResponse res = httpDo(req);
    if (!res.ok()) return fail(*res.error);
    Json obj = Json::object();
    if (auto j = parseJson(res.body); j && j->is_object()) obj = std::move(*j);
    return std::make_pair(res.status, std::move(obj));
}

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(6);
constexpr auto kLineExchange = std::chrono::seconds(4);
constexpr int kLinePort = 8899;
// The replies of M119, M27, M105 and the control commands are a few lines each; a printer (or
// anything on its port) that keeps sending past this has failed the exchange.
constexpr size_t kLineExchangeMax = 16 * 1024;

struct FlashforgeReply {
    int64_t code = 0;
    std::string message;
    Json detail;
};
void decodeFields(JsonIn& in, FlashforgeReply& r) {
    in.field("code", r.code).field("message", r.message).field("detail", r.detail);
}

// A member of a decoded object, its key matched in any letter case (an exact match first).
const Json* memberFold(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    JsonIn in(obj);
    const Json* v = in.find(key);
    return v && !v->is_null() ? v : nullptr;
}

std::optional<double> numberAt(const Json& obj, std::string_view key) {
    const Json* v = memberFold(obj, key);
    return v ? fptr(*v) : std::nullopt;
}

std::string textAt(const Json& obj, std::string_view key) {
    const Json* v = memberFold(obj, key);
    return v ? anyString(*v) : std::string();
}

// A job's progress as a percent: fractions up to 1 are scaled.
std::optional<double> percentAt(const Json& obj, std::string_view key) {
    const Json* v = memberFold(obj, key);
    if (!v) return std::nullopt;
    auto n = numberAny(*v);
    if (!n) return std::nullopt;
    return round1(*n <= 1 ? *n * 100 : *n);
}

// One command of the line protocol: the lines received up to "ok", and the failure that ended
// the exchange early, if any.
struct LineExchange {
    std::string lines;
    std::optional<Error> failure;
};

LineExchange exchange(TcpConn& conn, const std::string& command) {
    LineExchange ex;
    const Deadline deadline = deadlineIn(kLineExchange);
    if (auto w = conn.writeAll("~" + command + "\r\n", deadline); !w) {
        ex.failure = w.error();
        return ex;
    }
    while (true) {
        if (ex.lines.size() >= kLineExchangeMax) {
            ex.failure = Error(strf("yanıt %d baytı aştı", kLineExchangeMax));
            return ex;
        }
        auto line = conn.readLine(deadline, kLineExchangeMax - ex.lines.size());
        if (!line) {
            ex.failure = line.error();
            return ex;
        }
        ex.lines += *line + "\n";
        if (startsWith(trimSpace(*line), "ok")) return ex;
    }
}

}  // namespace

Result<PrinterState> readFlashforge(const PrinterSetting& s) {
    std::string key = trimSpace(s.apiKey);
    if (key.empty()) return readFlashforgeLegacy(s.baseUrl);
    auto sep = key.find_first_of(":|;");
    if (sep == std::string::npos || sep == 0) return fail("Flashforge anahtarı 'SeriNo:KontrolKodu' biçiminde olmalı");
    return readFlashforgeHTTP(s.baseUrl, key.substr(0, sep), key.substr(sep + 1));
}

Result<PrinterState> readFlashforgeHTTP(const std::string& baseUrl, const std::string& serial,
                                        const std::string& checkCode) {
    auto hostPort = endpointHost(baseUrl, 8898);
    if (!hostPort) return fail(hostPort.error());
    OrderedJson body;
    body["checkCode"] = checkCode;
    body["serialNumber"] = serial;
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + *hostPort + "/detail";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = dumpJson(body);
    req.timeout = kHttpTimeout;
    req.maxBytes = kReplyMax;
    req.failOverLimit = false;
    HttpResponse res = httpDo(req);
    if (!res.ok()) return fail(*res.error);
    if (res.status != 200) return fail(strf("Flashforge /detail HTTP %d", res.status));
    auto reply = decodeJson<FlashforgeReply>(res.body);
    if (!reply) return fail(errorf("Flashforge yanıtı çözülemedi: %w", reply.error()));
    if (reply->code != 0 || !reply->detail.is_object())
        return fail(
            strf("Flashforge reddetti (kod %d: %s) — seri no/kontrol kodunu doğrula", reply->code, reply->message));
    const Json& d = reply->detail;
    PrinterState p;
    p.State = flashforgeHTTPState(textAt(d, "status"));
    if (p.State != "idle") p.Progress = percentAt(d, "printProgress");
    p.NozzleTemp = numberAt(d, "rightTemp");
    p.NozzleTarget = numberAt(d, "rightTargetTemp");
    p.BedTemp = numberAt(d, "platTemp");
    p.BedTarget = numberAt(d, "platTargetTemp");
    p.ElapsedSec = numberAt(d, "printDuration");
    p.RemainingSec = numberAt(d, "estimatedTime");
    p.LayerCurrent = numberAt(d, "printLayer");
    p.Message = textAt(d, "printFileName");
    return p;
}

Result<PrinterState> readFlashforgeLegacy(const std::string& baseUrl) {
    auto hostPort = endpointHost(baseUrl, kLinePort);
    if (!hostPort) return fail(hostPort.error());
    // The line protocol has one port; another one in the address (also one that is no number)
    // belongs to the JSON API.
    std::string host = *hostPort;
    if (startsWith(host, "[")) {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host.erase(colon);
    }
    auto conn = TcpConn::dial(host, kLinePort, kDialTimeout);
    if (!conn) return fail(conn.error());

    LineExchange control = exchange(*conn, "M601 S1");
    if (control.failure) return fail(errorf("Flashforge 8899 kontrol alınamadı: %w", *control.failure));
    LineExchange status = exchange(*conn, "M119");
    if (status.failure) return fail(errorf("Flashforge M119: %w", *status.failure));
    // Progress and temperatures are optional: whatever arrived before a failure is used.
    LineExchange progress = exchange(*conn, "M27");
    LineExchange temps = exchange(*conn, "M105");
    exchange(*conn, "M602");
    conn->close();

    FlashforgeLegacyStatus st = parseFlashforgeLegacy(status.lines, progress.lines, temps.lines);
    PrinterState p;
    p.State = st.state;
    p.Message = st.file;
    p.NozzleTemp = st.nozzle;
    p.NozzleTarget = st.nozzleTarget;
    p.BedTemp = st.bed;
    p.BedTarget = st.bedTarget;
    if (p.State == "printing" || p.State == "paused") p.Progress = st.progress;
    return p;
}

namespace {

Error awaitingApproval(long status) {
    return Error(strf("Snapmaker bağlantı onayı bekleniyor (HTTP %d) — makine ekranında izin ver", status),
                 Error(kAwaitingUser));
}

}  // namespace

Result<PrinterState> readSnapmaker(const PrinterSetting& s) {
    auto hostPort = endpointHost(s.baseUrl, 8080);
    if (!hostPort) return fail(hostPort.error());
    const std::string base = "http://" + *hostPort;
    std::string token = trimSpace(s.apiKey);
    if (token.empty()) token = snapmakerTokens().get(*hostPort).value_or("");
    if (token.empty()) {
        // The printer hands out a token only once the user allowed the agent on its screen.
        auto connect = postForm(base + "/api/v1/connect", {});
        if (!connect) return fail(connect.error());
        if (connect->first != 200) return fail(awaitingApproval(connect->first));
        token = textAt(connect->second, "token");
        if (token.empty()) return fail("Snapmaker belirteç döndürmedi");
        (void)postForm(base + "/api/v1/connect", {{"token", token}});
        snapmakerTokens().put(*hostPort, token);
    }
    JSONReply reply = jsonHTTPGetFull(base + "/api/v1/status?token=" + queryEscape(token), kHttpTimeout);
    const long status = reply.status;
    const Json& obj = reply.object;
    if (status == 401 || status == 403) {
        snapmakerTokens().drop(*hostPort);
        return fail(strf("Snapmaker belirteci reddedildi (HTTP %d) — yeniden onay gerekebilir", status));
    }
    // The printer hands the token out at once and answers 204 until the user allows it on the
    // touch screen; the token is kept for the reads after that.
    if (status == 204) return fail(awaitingApproval(status));
    if (status != 200 || !obj.is_object() || obj.empty()) return fail(strf("Snapmaker /api/v1/status HTTP %d", status));
    PrinterState p;
    p.State = snapmakerState(textAt(obj, "status"));
    if (p.State != "idle") p.Progress = percentAt(obj, "progress");
    p.Message = textAt(obj, "fileName");
    p.NozzleTemp = numberAt(obj, "nozzleTemperature");
    if (!p.NozzleTemp) p.NozzleTemp = numberAt(obj, "nozzleTemperature1");
    p.NozzleTarget = numberAt(obj, "nozzleTargetTemperature");
    p.BedTemp = numberAt(obj, "heatedBedTemperature");
    p.BedTarget = numberAt(obj, "heatedBedTargetTemperature");
    p.ElapsedSec = numberAt(obj, "elapsedTime");
    p.RemainingSec = numberAt(obj, "remainingTime");
    p.TotalSec = numberAt(obj, "estimatedTime");
    return p;
}

}  // namespace kelvora
