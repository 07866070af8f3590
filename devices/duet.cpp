#include "devices/duet.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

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

// The road of each board by its address (the base URL), learnt from what the board answered and
// forgotten when a request on it fails, so that the next request asks again.
class RoadCache {
public:
    std::optional<RrfRoad> get(const std::string& base) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = roads_.find(base);
        if (it == roads_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& base, RrfRoad road) {
        std::lock_guard<std::mutex> lock(mu_);
        roads_[base] = road;
    }
    void forget(const std::string& base) {
        std::lock_guard<std::mutex> lock(mu_);
        roads_.erase(base);
    }
    void forgetAll() {
        std::lock_guard<std::mutex> lock(mu_);
        roads_.clear();
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, RrfRoad> roads_;
};

RoadCache& roads() {
    static RoadCache cache;
    return cache;
}

}  // namespace

void rrfForgetRoads() { roads().forgetAll(); }

namespace {

// A board as far as a request needs it: its road, the computer's object model when finding the
// road fetched it, and on the standalone road the open session.
struct Board {
    RrfRoad road = RrfRoad::Framework;
    Json status;
    std::optional<RrfSession> session;
};

// Finds the road of a board by what answers. The computer answers GET /machine/status with the
// object model; a standalone board answers it with its web interface's page (200), with 404 when
// its card holds no web files, or with a refusal, and it is told apart from any other web server
// by its rr_connect, which opens the session that it then needs. transportText: a failure without
// any reply is the HTTP library's own text, else the status text with 0.
Result<Board> findRoad(const std::string& base, const std::string& password, std::chrono::milliseconds timeout,
                       bool transportText) {
    JSONReply st = jsonHTTPGetFull(base + "/machine/status", timeout);
    if (st.status == 200 && !st.object.empty()) {
        roads().put(base, RrfRoad::Framework);
        return Board{RrfRoad::Framework, std::move(st.object), std::nullopt};
    }
    const std::string unreadable = strf("Duet /machine/status alınamadı (%s)", st.cause());
    if (st.status == 0) return fail(transportText && st.error ? *st.error : Error(unreadable));
    bool answered = false;
    auto session = RrfSession::open(base, password, timeout, answered);
    if (!answered) return fail(unreadable);
    if (!session) return fail(session.error());
    roads().put(base, RrfRoad::Standalone);
    return Board{RrfRoad::Standalone, Json(), std::move(*session)};
}

// The board for a control or an upload: its known road (with a session opened on the standalone
// road), or the road found now.
Result<Board> boardFor(const std::string& base, const std::string& password) {
    std::optional<RrfRoad> known = roads().get(base);
    if (!known) return findRoad(base, password, kPrinterControlTimeout, true);
    Board board{*known, Json(), std::nullopt};
    if (*known == RrfRoad::Standalone) {
        auto opened = RrfSession::open(base, password, kPrinterControlTimeout);
        if (!opened) return fail(opened.error());
        board.session.emplace(std::move(*opened));
    }
    return board;
}

// The object model of a standalone board, read inside a session. rr_model answers {"key", "flags",
// "result"}. The flag "f" would leave out every member that the firmware does not mark as changing
// often (job.file, heat.bedHeaters, the tools' heaters), so each part the reading needs is asked
// whole: "d99" as deep as it goes, "v" verbose members too, "n" nulls too. One part per request, as
// the board's own web interface asks: the whole model in one reply outgrows the firmware's buffers.
Result<Json> rrfStandaloneModel(const std::string& base) {
    Json doc = Json::object();
    for (const char* key : {"state", "job", "heat", "tools"}) {
        JSONReply model = jsonHTTPGetFull(base + "/rr_model?key=" + key + "&flags=d99vn", kDeviceReadTimeout);
        const Json& result = member(model.object, "result");
        const bool usable = result.is_array() || (result.is_object() && !result.empty());
        if (model.status != 200 || (!usable && std::string_view(key) == "state"))
            return fail(strf("Duet /rr_model alınamadı (%s)", model.cause()));
        doc[key] = result;
    }
    return doc;
}

// The status document of a board: the computer's object model, or the parts of a standalone
// board's that a reading needs. A board known to be standalone is read without asking
// /machine/status again; without a password it needs no rr_connect either, since the firmware
// opens the session of a GET rr_ request itself.
Result<Json> rrfStatus(const std::string& base, const std::string& password) {
    std::optional<RrfSession> session;
    if (roads().get(base) != RrfRoad::Standalone) {
        auto board = findRoad(base, password, kDeviceReadTimeout, false);
        if (!board) return fail(board.error());
        if (board->road == RrfRoad::Framework) return std::move(board->status);
        session.emplace(std::move(*board->session));
    } else if (!password.empty()) {
        auto opened = RrfSession::open(base, password, kDeviceReadTimeout);
        if (!opened) return fail(opened.error());
        session.emplace(std::move(*opened));
    }
    return rrfStandaloneModel(base);
}

}  // namespace

Result<PrinterState> readRrf(const PrinterSetting& s) {
    const std::string base = trimSlashes(s.baseUrl);
    auto model = rrfStatus(base, trimSpace(s.apiKey));
    if (!model) {
        roads().forget(base);
        return fail(model.error());
    }
    const Json& doc = *model;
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

namespace {
std::string rrfTimeParam() { return queryEscape(localTimeFormat(systemClock().wallNow(), "%Y-%m-%dT%H:%M:%S")); }

// Whether a reply to rr_connect is the firmware's: a JSON object with a numeric "err". A session
// comes with its time-out and the board's type, which the firmware has sent since 1.15 and Duet
// Software Framework's rr_connect sends too; a bare {"err":0} is some other server.
bool firmwareConnectReply(const JSONReply& connect) {
    const Json& err = member(connect.object, "err");
    if (connect.status != 200 || !err.is_number_integer()) return false;
    if (err.get<int64_t>() != 0) return true;
    return member(connect.object, "sessionTimeout").is_number() && member(connect.object, "boardType").is_string();
}
}  // namespace

Result<RrfSession> RrfSession::open(const std::string& base, const std::string& password,
                                    std::chrono::milliseconds timeout) {
    bool answered = false;
    return open(base, password, timeout, answered);
}

Result<RrfSession> RrfSession::open(const std::string& base, const std::string& password,
                                    std::chrono::milliseconds timeout, bool& answered) {
    const std::string url = base + "/rr_connect?password=" + queryEscape(password) + "&time=" + rrfTimeParam();
    JSONReply connect = jsonHTTPGetFull(url, timeout);
    const Json& err = member(connect.object, "err");
    answered = firmwareConnectReply(connect);
    if (!answered) return fail(strf("Duet /rr_connect alınamadı (%s)", connect.cause()));
    // 1: the password is wrong; 2: every session the board has is taken.
    const int64_t code = err.get<int64_t>();
    if (code == 1) return fail(strf("Duet parolayı reddetti (rr_connect err=%d)", code));
    if (code != 0) return fail(strf("Duet oturum açmadı (rr_connect err=%d)", code));
    return RrfSession(base, std::min(timeout, kDeviceReadTimeout));
}

RrfSession::RrfSession(RrfSession&& other) noexcept : base_(std::move(other.base_)), timeout_(other.timeout_) {
    other.base_.clear();
}

RrfSession::~RrfSession() {
    // The session is the board's scarce resource; give it back whatever happened inside it.
    if (!base_.empty()) (void)jsonHTTPGetFull(base_ + "/rr_disconnect", timeout_);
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

namespace {
// Wrapped in the failure of a code that the Duet Software Framework refused.
constexpr const char* kDuetRefused = "Duet komutu reddetti";

// The framework answers /machine/code with 200 and the codes' replies, one message a line; a
// code that it or the firmware refused has "Error: " before its text (DuetAPI's Message.ToString),
// such as "Cannot set file to print, because a file is already being printed".
Status codeReplyStatus(std::string_view reply) {
    for (const auto& line : split(reply, "\n")) {
        std::string text = trimSpace(line);
        if (!startsWith(text, "Error: ")) continue;
        return fail(
            Error(strf("%s: %s", kDuetRefused, truncateUtf8(trimSpace(text.substr(7)), 160)), Error(kDuetRefused)));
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
    if (!r.statusIs(404)) {
        if (!r.ok()) return asStatus(r);
        return codeReplyStatus(r.body);
    }
    // A server without the DSF HTTP API: the older rr_ endpoints take one line each.
    return rrfGcodeLines(base, code);
}

namespace {

Status controlOnItsRoad(const std::string& base, const std::string& password, const std::string& code) {
    auto board = boardFor(base, password);
    if (!board) return fail(board.error());
    if (board->road == RrfRoad::Framework) return rrfSendGcode(base, code);
    return rrfGcodeLines(base, code);
}

struct DuetUploadReply {
    int64_t err = 0;
};
void decodeFields(JsonIn& in, DuetUploadReply& r) { in.field("err", r.err); }

Status uploadOnItsRoad(const std::string& base, const std::string& password, const std::string& printerPath,
                       std::string_view content, bool start, const std::string& code) {
    auto board = boardFor(base, password);
    if (!board) return fail(board.error());
    if (board->road == RrfRoad::Framework) {
        HttpRequest put;
        put.method = "PUT";
        put.url = base + "/machine/file/" + pathEscape(printerPath);
        put.headers.emplace_back("Content-Type", "application/octet-stream");
        put.bodyPieces = {{.borrowed = content}};  // sent from where it is
        PrinterReply r = printerHTTP(std::move(put), uploadTimeout());
        if (!r.statusIs(404)) {
            if (!r.ok()) return asStatus(r);
            if (!start) return {};
            // The file is on the board whatever the start does.
            Status started = rrfSendGcode(base, code);
            if (!started && started.error().is(kDuetRefused)) return fail(printNotStarted(started.error().message));
            return started;
        }
        // A server without the DSF file route: the firmware's own upload below, inside a session
        // where the server has rr_connect.
        bool answered = false;
        auto opened = RrfSession::open(base, password, kPrinterControlTimeout, answered);
        if (answered && !opened) return fail(opened.error());
        if (opened) board->session.emplace(std::move(*opened));
    }
    HttpRequest post;
    post.method = "POST";
    post.url = base + "/rr_upload?name=" + queryEscape(printerPath) + "&time=" + rrfTimeParam();
    post.headers.emplace_back("Content-Type", "application/octet-stream");
    post.bodyPieces = {{.borrowed = content}};
    PrinterReply r = printerHTTP(std::move(post), uploadTimeout());
    if (!r.ok()) return asStatus(r);
    auto reply = decodeJson<DuetUploadReply>(r.body);
    if (reply && reply->err != 0) return fail(strf("Duet yüklemeyi reddetti (err=%d)", reply->err));
    return start ? rrfGcodeLines(base, code) : Status{};
}

}  // namespace

Status rrfControl(const std::string& base, const std::string& password, const std::string& code) {
    Status st = controlOnItsRoad(base, password, code);
    if (!st) roads().forget(base);
    return st;
}

Status rrfUpload(const std::string& base, const std::string& password, const std::string& name,
                 std::string_view content, bool start) {
    auto code = rrfControlGcode("start", name);
    if (!code) return fail(code.error());
    Status st = uploadOnItsRoad(base, password, "0:/gcodes/" + safeFileName(name), content, start, *code);
    if (!st) roads().forget(base);
    return st;
}

}  // namespace kelvora
