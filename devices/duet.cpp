#include "devices/duet.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devices/http.h"

namespace kelvora {

namespace {

// The current temperature of heater number idx in the Duet object model.
std::optional<double> duetHeater(const Json& heaters, const Json& idx) {
    if (!heaters.is_array() || !idx.is_number_integer()) return std::nullopt;
    int64_t i = idx.get<int64_t>();
    if (i < 0 || static_cast<size_t>(i) >= heaters.size()) return std::nullopt;
    return fptr(member(heaters[static_cast<size_t>(i)], "current"));
}

}  // namespace

namespace {

// The object model of a standalone board (no single-board computer, so no /machine/status), read
// inside a session (the machine password in apiKey). rr_model answers {"key", "flags", "result"}.
// The flag "f" would leave out every member that the firmware does not mark as changing often
// (job.file, heat.bedHeaters, the tools' heaters), so each part the reading needs is asked whole:
// "d99" as deep as it goes, "v" verbose members too, "n" nulls too. One part per request, as the
// board's own web interface asks: the whole model in one reply outgrows the firmware's buffers.
Result<Json> rrfStandaloneModel(const std::string& base, const std::string& password) {
    auto session = RrfSession::open(base, password, kDeviceReadTimeout);
    if (!session) return fail(session.error());
    Json doc = Json::object();
    for (const char* key : {"state", "job", "heat", "tools"}) {
        JSONReply model = jsonHTTPGetFull(base + "/rr_model?key=" + key + "&flags=d99vn", kDeviceReadTimeout);
        const Json& result = member(model.object, "result");
        const bool usable = result.is_array() || (result.is_object() && !result.empty());
        if (model.status != 200 || (!usable && std::string_view(key) == "state"))
            return fail(strf("Duet /rr_model alınamadı (HTTP %d)", model.status));
        doc[key] = result;
    }
    return doc;
}

}  // namespace

Result<PrinterState> readRrf(const PrinterSetting& s) {
    const std::string base = trimSlashes(s.baseUrl);
    JSONReply reply = jsonHTTPGetFull(base + "/machine/status", kDeviceReadTimeout);
    Json doc;
    if (reply.status == 404) {
        auto model = rrfStandaloneModel(base, trimSpace(s.apiKey));
        if (!model) return fail(model.error());
        doc = std::move(*model);
    } else if (reply.status != 200 || reply.object.empty()) {
        return fail(strf("Duet /machine/status alınamadı (HTTP %d)", reply.status));
    } else {
        doc = std::move(reply.object);
    }
    const Json& heat = member(doc, "heat");
    const Json& job = member(doc, "job");
    const Json& file = member(job, "file");
    const std::string status = asciiLower(anyString(jsonPath(doc, {"state", "status"})));

    PrinterState st;
    std::optional<double> position = fptr(member(job, "filePosition"));
    std::optional<double> size;
    // The object model that Duet firmware serves lists its heaters and points into that list; the
    // flat shape carries the values directly.
    const Json& heaters = member(heat, "heaters");
    if (heaters.is_array() || member(heat, "bedHeaters").is_array()) {
        // A tool change or a macro inside a running job keeps the job running.
        const bool jobLoaded = !anyString(member(file, "fileName")).empty();
        if (status == "processing" || status == "resuming") {
            st.State = "printing";
        } else if ((status == "changingtool" || status == "busy") && jobLoaded) {
            st.State = "printing";
        } else if (status == "pausing" || status == "paused") {
            st.State = "paused";
        } else if (status == "halted") {
            st.State = "error";
        } else if (status == "disconnected" || status == "off") {
            st.State = "offline";
        } else {
            st.State = "idle";
        }
        const Json& bedHeaters = member(heat, "bedHeaters");
        if (bedHeaters.is_array() && !bedHeaters.empty()) st.BedTemp = duetHeater(heaters, bedHeaters[0]);
        const Json& tools = member(doc, "tools");
        if (tools.is_array() && !tools.empty()) {
            const Json& toolHeaters = member(tools[0], "heaters");
            if (toolHeaters.is_array() && !toolHeaters.empty()) st.NozzleTemp = duetHeater(heaters, toolHeaters[0]);
        }
        size = fptr(member(file, "size"));
    } else {
        if (contains(status, "printing")) {
            st.State = "printing";
        } else if (contains(status, "paus")) {
            st.State = "paused";
        } else if (contains(status, "halt")) {
            st.State = "error";
        } else {
            st.State = "idle";
        }
        st.BedTemp = fptr(jsonPath(heat, {"bed", "current"}));
        const Json& tools = member(heat, "tools");
        if (tools.is_array() && !tools.empty()) st.NozzleTemp = fptr(member(tools[0], "current"));
        size = fptr(member(job, "fileSize"));
    }
    st.Message = anyString(member(file, "fileName"));
    if (st.State == "printing" && position && size && *size > 0) st.Progress = round1(*position / *size * 100);
    return st;
}

Result<std::string> rrfControlGcode(const std::string& verb, const std::string& fileName) {
    if (verb == "pause") return std::string("M25");
    if (verb == "resume") return std::string("M24");
    if (verb == "cancel") return std::string("M25\nM0");
    if (verb == "start") return strf("M32 \"%s\"", "0:/gcodes/" + safeFileName(fileName));
    return fail(strf("rrf için %s desteklenmiyor", verb));
}

Result<bool> rrfIsStandalone(const std::string& base, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.url = base + "/machine/status";
    PrinterReply r = printerHTTP(std::move(req), timeout);
    if (r.statusIs(404)) return true;
    if (!r.ok() && !r.status) return fail(*r.error);  // no reply at all
    return false;
}

namespace {
std::string rrfTimeParam() { return queryEscape(localTimeFormat(systemClock().wallNow(), "%Y-%m-%dT%H:%M:%S")); }
}  // namespace

Result<RrfSession> RrfSession::open(const std::string& base, const std::string& password,
                                    std::chrono::milliseconds timeout) {
    if (password.empty()) return RrfSession(std::string());
    const std::string url = base + "/rr_connect?password=" + queryEscape(password) + "&time=" + rrfTimeParam();
    JSONReply connect = jsonHTTPGetFull(url, timeout);
    if (connect.status != 200 || !member(connect.object, "err").is_number())
        return fail(strf("Duet /rr_connect alınamadı (HTTP %d)", connect.status));
    if (auto err = fptr(member(connect.object, "err")); err && *err != 0)
        return fail(strf("Duet parolayı reddetti (rr_connect err=%d)", static_cast<int>(*err)));
    return RrfSession(base);
}

RrfSession::RrfSession(RrfSession&& other) noexcept : base_(std::move(other.base_)) { other.base_.clear(); }

RrfSession::~RrfSession() {
    // The session is the board's scarce resource; give it back whatever happened inside it.
    if (!base_.empty()) (void)jsonHTTPGetFull(base_ + "/rr_disconnect", kDeviceReadTimeout);
}

namespace {
Status rrfGcodeLines(const std::string& base, const std::string& code) {
    for (const auto& line : split(code, "\n")) {
        HttpRequest get;
        get.url = base + "/rr_gcode?gcode=" + queryEscape(line);
        PrinterReply g = printerHTTP(std::move(get), kPrinterControlTimeout);
        if (!g.ok()) return asStatus(g);
    }
    return {};
}
}  // namespace

Status rrfSendGcode(const std::string& base, const std::string& code) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/machine/code";
    req.headers.emplace_back("Content-Type", "text/plain");
    req.body = code;
    PrinterReply r = printerHTTP(std::move(req), kPrinterControlTimeout);
    if (!r.statusIs(404)) return asStatus(r);
    // A server without the DSF HTTP API: the older rr_ endpoints take one line each.
    return rrfGcodeLines(base, code);
}

Status rrfControl(const std::string& base, const std::string& password, const std::string& code) {
    auto standalone = rrfIsStandalone(base, kPrinterControlTimeout);
    if (!standalone) return fail(standalone.error());
    if (!*standalone) return rrfSendGcode(base, code);
    auto session = RrfSession::open(base, password, kPrinterControlTimeout);
    if (!session) return fail(session.error());
    return rrfGcodeLines(base, code);
}

namespace {
struct DuetUploadReply {
    int64_t err = 0;
};
void decodeFields(JsonIn& in, DuetUploadReply& r) { in.field("err", r.err); }
}  // namespace

Status rrfUpload(const std::string& base, const std::string& password, const std::string& name,
                 std::string_view content, bool start) {
    std::string printerPath = "0:/gcodes/" + safeFileName(name);
    auto code = rrfControlGcode("start", name);
    if (!code) return fail(code.error());
    auto standalone = rrfIsStandalone(base, kPrinterControlTimeout);
    if (!standalone) return fail(standalone.error());
    if (!*standalone) {
        HttpRequest put;
        put.method = "PUT";
        put.url = base + "/machine/file/" + pathEscape(printerPath);
        put.headers.emplace_back("Content-Type", "application/octet-stream");
        put.bodyPieces = {{.borrowed = content}};  // sent from where it is
        PrinterReply r = printerHTTP(std::move(put), uploadTimeout());
        if (!r.statusIs(404)) {
            if (!r.ok()) return asStatus(r);
            return start ? rrfSendGcode(base, *code) : Status{};
        }
        // A server without the DSF file route: the firmware's own upload below.
    }
    auto session = RrfSession::open(base, password, kPrinterControlTimeout);
    if (!session) return fail(session.error());
    HttpRequest post;
    post.method = "POST";
    post.url = base + "/rr_upload?name=" + queryEscape(printerPath) + "&time=" + rrfTimeParam();
    post.headers.emplace_back("Content-Type", "application/octet-stream");
    post.bodyPieces = {{.borrowed = content}};
    PrinterReply r = printerHTTP(std::move(post), uploadTimeout());
    if (!r.ok()) return asStatus(r);
    auto reply = decodeJson<DuetUploadReply>(r.body);
    if (reply && reply->err != 0) return fail(strf("Duet yüklemeyi reddetti (err=%d)", reply->err));
    return start ? rrfGcodeLines(base, *code) : Status{};
}

}  // namespace kelvora
