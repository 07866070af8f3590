/*
 * Reads and commands Flashforge printers by two roads: a JSON HTTP API on port 8898, reached with
 * a serial number and check code, and a line protocol on TCP port 8899, used when no key is set.
 * readFlashforge splits the key and picks the road. The HTTP reader maps the fields of /detail
 * into a PrinterState. The line reader takes control with M601 S1, sends M119, M27 and M105
 * through exchange, releases with M602, and hands the collected lines to parseFlashforgeLegacy.
 * Uploads and job commands post to the HTTP API, and flashforgeCheck reads the reply, refusing
 * only on a decoded nonzero code.
 */
#include "devices/flashforge.h"

#include <re2/re2.h>

#include <chrono>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(6);
// A /detail reply longer than 1 MiB fails the read as too large instead of being parsed.
constexpr size_t kReplyMax = 1048576;

// The line protocol's patterns, compiled once.
struct LegacyPatterns {
    RE2 machineStatus{R"(MachineStatus:\s*([A-Z_]+))"};
    RE2 moveMode{R"(MoveMode:\s*([A-Z_]+))"};
    // Blanks only: with \s an empty file name would take the next line ("ok") as the name.
    RE2 currentFile{R"(CurrentFile:[ \t]*([^\r\n]*))"};
    // Case-insensitive; "printing byte 120/300" captures 120 and 300.
    RE2 progress{R"((?i)printing byte\s+(\d+)\s*/\s*(\d+))"};
    // Matches each "T0:210.5/215.0" or "B:60/60" pair. Loose text such as "1.2.3" is matched here
    // and then rejected by parseDouble.
    RE2 temps{R"((T0|B):\s*(-?[0-9.]+)\s*/\s*(-?[0-9.]+))"};
};
// A function-local static, so the patterns are compiled once, on the first call, and shared by
// every later parse.
const LegacyPatterns& patterns() {
    static const LegacyPatterns p;
    return p;
}

// A string_view need not end in a NUL, so RE2 gets its data and size rather than a C string.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

// Trimmed and case-insensitive: " Heating " gives "printing", a blank status gives an empty state,
// and any unlisted word gives "idle".
std::string flashforgeHTTPState(std::string_view status) {
    std::string s = asciiLower(trimSpace(status));
    if (s.empty()) return "";
    if (s == "busy" || s == "heating" || s == "printing" || s == "calibrate_doing") return "printing";
    if (s == "paused" || s == "pausing") return "paused";
    if (s == "error") return "error";
    return "idle";
}

FlashforgeLegacyStatus parseFlashforgeLegacy(std::string_view m119, std::string_view m27, std::string_view m105) {
    const LegacyPatterns& p = patterns();
    FlashforgeLegacyStatus st;
    std::string machine, move, file;
    // A field that does not match leaves its string empty, so a missing MachineStatus leaves the
    // state unset unless MoveMode says PAUSED.
    RE2::PartialMatch(piece(m119), p.machineStatus, &machine);
    RE2::PartialMatch(piece(m119), p.moveMode, &move);
    // BUILDING_COMPLETED is a finished print; a paused print says PAUSED in either field.
    if (move == "PAUSED" || machine == "PAUSED")
        st.state = "paused";
    else if (contains(machine, "BUILDING") && machine != "BUILDING_COMPLETED")
        st.state = "printing";
    else if (!machine.empty())
        st.state = "idle";
    // "CurrentFile:" followed by nothing yields an empty file name, not the next line.
    if (RE2::PartialMatch(piece(m119), p.currentFile, &file)) st.file = trimSpace(file);

    std::string done, total;
    if (RE2::PartialMatch(piece(m27), p.progress, &done, &total)) {
        auto a = parseDouble(done), b = parseDouble(total);
        // 120 of 300 bytes gives 40.0; a total of 0 or an unparsable number leaves progress as it
        // was.
        if (a && b && *b > 0) st.progress = round1(*a / *b * 100);
    }

    re2::StringPiece in = piece(m105);
    std::string which, cur, target;
    // FindAndConsume moves the input past each match, so both the T0 and B entries are read; a
    // later entry of the same kind overwrites an earlier one.
    while (RE2::FindAndConsume(&in, p.temps, &which, &cur, &target)) {
        auto c = parseDouble(cur), t = parseDouble(target);
        // A pair whose numbers do not parse is skipped, and the loop goes on to the next match.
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

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(6);
// One budget for a whole command, covering the write and every line read.
constexpr auto kLineExchange = std::chrono::seconds(4);
constexpr int kLinePort = 8899;
// The replies of M119, M27, M105 and the control commands are a few lines each; a printer (or
// anything on its port) that keeps sending past this has failed the exchange.
constexpr size_t kLineExchangeMax = 16 * 1024;

// detail stays raw JSON because its fields are read by name with numberAt and textAt.
struct FlashforgeReply {
    int64_t code = 0;
    std::string message;
    Json detail;
};
void decodeFields(JsonIn& in, FlashforgeReply& r) {
    in.field("code", r.code).field("message", r.message).field("detail", r.detail);
}

// One command of the line protocol: the lines received up to "ok", and the failure that ended
// the exchange early, if any.
struct LineExchange {
    std::string lines;
    std::optional<Error> failure;
};

LineExchange exchange(TcpConn& conn, const std::string& command) {
    LineExchange ex;
    // The deadline is set once, so a printer that trickles lines still ends the exchange 4 s after
    // the write starts.
    const Deadline deadline = deadlineIn(kLineExchange);
    if (auto w = conn.writeAll("~" + command + "\r\n", deadline); !w) {
        ex.failure = w.error();
        return ex;
    }
    while (true) {
        // Checked before each read, so a reply that never sends "ok" stops at the cap instead of
        // growing.
        if (ex.lines.size() >= kLineExchangeMax) {
            ex.failure = Error(strf("yanıt %d baytı aştı", kLineExchangeMax));
            return ex;
        }
        // The read limit is whatever remains of the cap, so no single line can take more than the
        // budget left.
        auto line = conn.readLine(deadline, kLineExchangeMax - ex.lines.size());
        if (!line) {
            ex.failure = line.error();
            return ex;
        }
        ex.lines += *line + "\n";
        // The reply ends at the first line beginning with "ok" after trimming; every line up to it
        // is kept.
        if (startsWith(trimSpace(*line), "ok")) return ex;
    }
}

}  // namespace

Result<PrinterState> readFlashforge(const PrinterSetting& s) {
    std::string key = trimSpace(s.apiKey);
    // A blank key selects the line protocol on 8899.
    if (key.empty()) return readFlashforgeLegacy(s.baseUrl);
    auto sep = key.find_first_of(":|;");
    // The first ':', '|' or ';' splits the key: "SN123:abcd" gives serial SN123 and check code
    // abcd. A key that starts with a separator is refused.
    if (sep == std::string::npos || sep == 0) return fail("Flashforge anahtarı 'SeriNo:KontrolKodu' biçiminde olmalı");
    return readFlashforgeHTTP(s.baseUrl, key.substr(0, sep), key.substr(sep + 1));
}

Result<PrinterState> readFlashforgeHTTP(const std::string& baseUrl, const std::string& serial,
                                        const std::string& checkCode) {
    // Port 8898 is used when the address names none.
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
    HttpResponse res = httpDo(req);
    if (res.overLimit) return fail(replyTooLarge("Flashforge /detail", kReplyMax));
    if (!res.ok()) return fail(*res.error);
    if (res.status != 200) return fail(strf("Flashforge /detail HTTP %d", res.status));
    auto reply = decodeJson<FlashforgeReply>(res.body);
    if (!reply) return fail(errorf("Flashforge yanıtı çözülemedi: %w", reply.error()));
    // A refusal also covers a zero code whose detail is not an object, since every field below is
    // read from that object.
    if (reply->code != 0 || !reply->detail.is_object())
        return fail(
            strf("Flashforge reddetti (kod %d: %s) — seri no/kontrol kodunu doğrula", reply->code, reply->message));
    const Json& d = reply->detail;
    PrinterState p;
    p.State = flashforgeHTTPState(textAt(d, "status"));
    // Progress is read for any state other than "idle", including an empty one.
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

    // Control must be granted first; if it fails, no status command is sent.
    LineExchange control = exchange(*conn, "M601 S1");
    if (control.failure) return fail(errorf("Flashforge 8899 kontrol alınamadı: %w", *control.failure));
    LineExchange status = exchange(*conn, "M119");
    if (status.failure) return fail(errorf("Flashforge M119: %w", *status.failure));
    // Progress and temperatures are optional: whatever arrived before a failure is used.
    LineExchange progress = exchange(*conn, "M27");
    LineExchange temps = exchange(*conn, "M105");
    // Its result is ignored; the connection is closed whether or not the release succeeded.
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
    // Progress is kept only while a print is running or paused; the parsed percentage is dropped
    // when idle.
    if (p.State == "printing" || p.State == "paused") p.Progress = st.progress;
    return p;
}

Result<FlashforgeKey> flashforgeKey(std::string_view apiKey) {
    std::string k = trimSpace(apiKey);
    auto sep = k.find_first_of(":|;");
    // Stricter than readFlashforge: a separator at the end, which would leave an empty check code,
    // is also refused.
    if (sep == std::string::npos || sep == 0 || sep == k.size() - 1)
        return fail("Flashforge uzaktan komut için anahtar 'SeriNo:KontrolKodu' biçiminde olmalı (beta)");
    return FlashforgeKey{k.substr(0, sep), k.substr(sep + 1)};
}

namespace {
struct FlashforgeCommandReply {
    int64_t code = 0;
    std::string message;
};
void decodeFields(JsonIn& in, FlashforgeCommandReply& r) { in.field("code", r.code).field("message", r.message); }
}  // namespace

Status flashforgeCheck(std::string_view reply) {
    auto r = decodeJson<FlashforgeCommandReply>(reply);
    // A reply that does not decode, such as plain text or an empty body, counts as accepted; only
    // a decoded nonzero code refuses.
    if (!r || r->code == 0) return {};
    return fail(strf("Flashforge reddetti (kod %d: %s)", r->code, r->message));
}

Status flashforgeUpload(const std::string& baseUrl, const std::string& serial, const std::string& checkCode,
                        const std::string& name, bool start, std::string_view content) {
    auto host = endpointHost(baseUrl, 8898);
    if (!host) return fail(host.error());
    auto mp = multipartFrame("gcodeFile", name, {});
    if (!mp) return fail(mp.error());
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + *host + "/uploadGcode";
    // The printer's firmware matches the canonical header forms (only the first letter capital).
    req.headers = {{"Content-Type", mp->contentType},
                   {"Serialnumber", serial},
                   {"Checkcode", checkCode},
                   {"Filesize", std::to_string(content.size())},
                   {"Printnow", start ? "true" : "false"},
                   {"Levelingbeforeprint", "true"}};
    // The content goes out as a borrowed view between the multipart head and tail, so it must stay
    // alive until printerHTTP returns.
    req.bodyPieces = {{.bytes = std::move(mp->head)}, {.borrowed = content}, {.bytes = std::move(mp->tail)}};
    PrinterReply r = printerHTTP(std::move(req), uploadTimeout());
    if (!r.ok()) return asStatus(r);
    return flashforgeCheck(r.body);
}

Status flashforgeControl(const std::string& baseUrl, const std::string& serial, const std::string& checkCode,
                         const std::string& verb, const std::string& fileName) {
    // Keys go out in alphabetical order (nlohmann's object is sorted), as the firmware's examples have them.
    Json body;
    std::string path;
    if (verb == "start") {
        path = "/printGcode";
        body = Json{{"serialNumber", serial},
                    {"checkCode", checkCode},
                    {"fileName", safeFileName(fileName)},
                    {"levelingBeforePrint", true}};
    } else if (verb == "pause" || verb == "resume" || verb == "cancel") {
        path = "/control";
        // "resume" goes out as "continue"; "pause" and "cancel" are sent unchanged.
        std::string action = verb == "resume" ? "continue" : verb;
        body = Json{{"serialNumber", serial},
                    {"checkCode", checkCode},
                    {"payload", Json{{"cmd", "jobCtl_cmd"}, {"args", Json{{"jobID", ""}, {"action", action}}}}}};
    } else {
        return fail(strf("flashforge için %s desteklenmiyor", verb));
    }
    // The verb is checked before the address, so an unsupported verb fails even with a bad
    // address.
    auto host = endpointHost(baseUrl, 8898);
    if (!host) return fail(host.error());
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + *host + path;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dumpJson(body);
    // The flag marks that the check code travels in this body.
    PrinterReply r = printerHTTP(std::move(req), kPrinterControlTimeout, /*credentialInBody=*/true);
    if (!r.ok()) return asStatus(r);
    return flashforgeCheck(r.body);
}

}  // namespace kelvora
