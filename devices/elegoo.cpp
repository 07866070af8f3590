/*
 * Talks to Elegoo printers of two families: it reads their status, sends job commands and uploads
 * files. A UDP discovery query picks the road for each operation. A printer that answers as a CC2
 * in LAN mode gets a registered MQTT session for reads and commands and HTTP PUT pieces for
 * uploads. A printer that gives no answer, or a model without "2" outside LAN mode, is treated as
 * a CC1 and reached over the SDCP websocket and multipart HTTP POST pieces. Both families' status
 * payloads become a PrinterState. During a CC2 read, the MQTT handler and the waiting reader share
 * one CC2Read, guarded by its mutex and condition variable.
 */
#include "devices/elegoo.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/net.h"
#include "base/safename.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devices/http.h"
#include "devices/mqtt.h"
#include "devices/proto_parse.h"
#include "devices/readers.h"
#include "platform/log.h"

namespace kelvora {

// Binds the discovery answer's members. parseCC2Discovery accepts an answer only when sn came out
// non-empty, and elegooRoute decides the road from machine_model and lan_status.
void decodeFields(JsonIn& in, CC2Discovery& d) {
    in.field("sn", d.sn)
        .field("token_status", d.token_status)
        .field("lan_status", d.lan_status)
        .field("machine_model", d.machine_model);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sent as the single datagram of cc2Discover. The reply's "result" object is read as a
// CC2Discovery.
constexpr const char* kDiscoveryQuery = R"({"id":0,"method":7000})";
// The most bytes recvFrom takes from one discovery datagram.
constexpr size_t kDiscoveryMax = 2048;
// 1 MiB per SDCP multipart piece. A 2.5 MiB file goes as pieces at offsets 0, 1048576 and 2097152,
// the last one 524288 bytes long.
constexpr size_t kUploadPiece = 1u << 20;

// Process-wide source of the default CC2 password. It is written by setElegooDefaultPassword and
// read by elegooDefaultPassword, both under this mutex.
std::mutex passwordMu;
std::function<std::string()> passwordSource;

// Wall-clock milliseconds since the Unix epoch. They feed client ids and request ids, and, divided
// by 1000, the SDCP TimeStamp in seconds.
int64_t unixMillis() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Wall-clock nanoseconds, mixed into the CC2 request id and used as the fallback random byte of
// randomClientID.
int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The discovery answer nests its fields under "result", so this wrapper lets decodeJson reach
// them.
struct DiscoveryReply {
    CC2Discovery result;
};
void decodeFields(JsonIn& in, DiscoveryReply& r) { in.field("result", r.result); }

// CC2 status, as elegoo-link's CC2 adapter reads it.
struct MachineStatus {
    // status and sub_status are the codes that machineStateWord maps. progress is used only when
    // print_status gave none.
    std::optional<int64_t> status, sub_status;
    std::optional<double> progress;
};
void decodeFields(JsonIn& in, MachineStatus& m) {
    in.field("status", m.status).field("sub_status", m.sub_status).field("progress", m.progress);
}
struct Heater {
    std::optional<double> temperature, target;
    // Counts as detected only when it is exactly 1; any other present value reports no filament.
    std::optional<int64_t> filament_detected;
};
void decodeFields(JsonIn& in, Heater& h) {
    in.field("temperature", h.temperature).field("target", h.target).field("filament_detected", h.filament_detected);
}
struct PrintStatus {
    // state is a free word classified by printStateWord. progress may be a fraction or a percent,
    // which cc2Progress tells apart.
    std::string filename, state;
    std::optional<double> progress, print_duration, remaining_time_sec, total_duration, current_layer;
};
void decodeFields(JsonIn& in, PrintStatus& p) {
    in.field("filename", p.filename)
        .field("state", p.state)
        .field("progress", p.progress)
        .field("print_duration", p.print_duration)
        .field("remaining_time_sec", p.remaining_time_sec)
        .field("total_duration", p.total_duration)
        .field("current_layer", p.current_layer);
}
// Each part stays raw until it is known to be there (null when absent).
struct CC2Status {
    // Kept as raw Json so that a part sent as null, or left out, leaves its optional empty instead
    // of failing the whole decode.
    Json machine_status, extruder, heater_bed, print_status;
};
// Succeeds without touching out when the part is null. Otherwise out is set only if the decode
// succeeds, and on failure err holds the reason.
template <class R>
bool decodePart(const Json& v, std::optional<R>& out, std::string& err) {
    if (v.is_null()) return true;
    R r;
    if (!decodeValue(v, r, err)) return false;
    out = std::move(r);
    return true;
}
void decodeFields(JsonIn& in, CC2Status& s) {
    in.field("machine_status", s.machine_status)
        .field("extruder", s.extruder)
        .field("heater_bed", s.heater_bed)
        .field("print_status", s.print_status);
}
// The envelope of every message on the status and response topics. method tells a read answer
// (1002) from a push (6000).
struct CC2Message {
    int64_t id = 0;
    int64_t method = 0;
    Json result;
};
void decodeFields(JsonIn& in, CC2Message& m) {
    in.field("id", m.id).field("method", m.method).field("result", m.result);
}

// Drops NaN and infinities so they never reach PrinterState. An empty optional passes through
// unchanged.
std::optional<double> finite(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Prefix and substring tests on the lowercased word, in this order. For example, "PAUSED" gives
// "paused", "Completed" gives "idle" and "standby" gives "". An empty result lets machine_status
// decide the state.
std::string printStateWord(const std::string& state) {
    std::string s = asciiLower(state);
    if (startsWith(s, "print")) return "printing";
    if (startsWith(s, "paus")) return "paused";
    if (contains(s, "error") || contains(s, "fail")) return "error";
    if (s == "idle" || s == "ready" || startsWith(s, "finish") || startsWith(s, "complete")) return "idle";
    return "";
}

// Status 0 or 1 is idle. Status 2 depends on sub_status: an absent sub_status becomes -1, so it
// reads as printing. 14 and 15 are errors. Any other code yields "" and leaves the state unknown.
std::string machineStateWord(int64_t status, std::optional<int64_t> sub) {
    if (status == 0 || status == 1) return "idle";
    if (status == 2) {
        int64_t s = sub.value_or(-1);
        if (s == 2077 || s == 2503 || s == 2504) return "idle";
        if (s == 2501 || s == 2502 || s == 2505) return "paused";
        return "printing";
    }
    if (status == 14 || status == 15) return "error";
    return "";
}

std::optional<double> cc2Progress(std::optional<double> v) {
    v = finite(v);
    if (!v) return std::nullopt;
    double p = *v;
    if (p >= 0 && p <= 1) p = std::trunc(p * 100 * 10 + 0.5) / 10;
    if (p < 0 || p > 100) return std::nullopt;
    return p;
}

// A non-object result fails with a message in the style of a JSON unmarshal error. On success OK
// is set even if every part was absent. print_status is consulted before machine_status for both
// the state and the progress.
Result<PrinterState> parseCC2Result(const Json& result) {
    if (!result.is_object())
        return fail("json: cannot unmarshal " + std::string(result.type_name()) + " into CC2 status");
    CC2Status raw;
    std::string err;
    if (!decodeValue(result, raw, err)) return fail(err);
    // The decoded parts: each is empty when its raw part was null.
    struct {
        std::optional<MachineStatus> machine_status;
        std::optional<Heater> extruder, heater_bed;
        std::optional<PrintStatus> print_status;
    } s;
    if (!decodePart(raw.machine_status, s.machine_status, err) || !decodePart(raw.extruder, s.extruder, err) ||
        !decodePart(raw.heater_bed, s.heater_bed, err) || !decodePart(raw.print_status, s.print_status, err))
        return fail(err);
    PrinterState st;
    st.OK = true;
    if (s.extruder) {
        st.NozzleTemp = finite(s.extruder->temperature);
        st.NozzleTarget = finite(s.extruder->target);
        if (s.extruder->filament_detected) st.FilamentDetected = *s.extruder->filament_detected == 1;
    }
    if (s.heater_bed) {
        st.BedTemp = finite(s.heater_bed->temperature);
        st.BedTarget = finite(s.heater_bed->target);
    }
    std::optional<double> progress;
    if (s.print_status) {
        const PrintStatus& p = *s.print_status;
        // The file name becomes the message shown with the state.
        if (!p.filename.empty()) st.Message = p.filename;
        if (!p.state.empty()) st.State = printStateWord(p.state);
        progress = p.progress;
        st.ElapsedSec = finite(p.print_duration);
        st.RemainingSec = finite(p.remaining_time_sec);
        st.TotalSec = finite(p.total_duration);
        st.LayerCurrent = finite(p.current_layer);
    }
    // machine_status sets the state only when print_status gave none or gave a word printStateWord
    // did not recognise.
    if (s.machine_status) {
        if (st.State.empty() && s.machine_status->status)
            st.State = machineStateWord(*s.machine_status->status, s.machine_status->sub_status);
        if (!progress) progress = s.machine_status->progress;
    }
    st.StateKnown = !st.State.empty();
    st.Progress = cc2Progress(progress);
    return st;
}

}  // namespace

// Runs on the MQTT handler's thread. It keeps only status and response topics and only methods
// 1002 and 6000, and parses before taking the lock. A parse failure is remembered in parseError
// while the merged reading so far is kept. Every accepted reading is merged into merged.
void CC2Read::onMessage(const std::string& topic, const std::string& payload) {
    if (!contains(topic, "api_status") && !contains(topic, "api_response")) return;
    auto msg = decodeJson<CC2Message>(payload);
    if (!msg || (msg->method != 1002 && msg->method != 6000)) return;
    auto st = parseCC2Result(msg->result);
    std::lock_guard<std::mutex> lock(mu);
    if (!st) {
        parseError = st.error();
        return;
    }
    st->Partial = msg->method == 6000;  // a push names only what changed
    merged = mergePrinterReading(merged, *st);
    mergedAny = true;
    // Only the first 1002 answer while answer is empty is published, and it carries everything
    // merged so far, pushes included. Once takeAnswer has swapped it out, a later 1002 can publish
    // again.
    if (msg->method == 1002 && !answer) {
        answer = merged;
        cv.notify_all();
    }
}

// Waits up to wait for an answer. It returns an empty optional on time-out; otherwise the swap
// hands over the answer and leaves the slot empty for the next one.
std::optional<PrinterState> CC2Read::takeAnswer(milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, wait, [&] { return answer.has_value(); });
    std::optional<PrinterState> out;
    out.swap(answer);
    return out;
}

namespace {

// Elegoo-link's CC1 machine states (elegoo_fdm_cc): the first entry of CurrentStatus, unless it is
// the file transfer (2) and another follows.
std::optional<int64_t> sdcpMachineStatus(const Json& current) {
    // Only JSON integers count: a float or a numeric string gives no status.
    auto asInt = [](const Json& v) -> std::optional<int64_t> {
        if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
        return std::nullopt;
    };
    // A single non-array value is read directly.
    if (!current.is_array()) return asInt(current);
    std::vector<int64_t> list;
    for (const Json& v : current)
        if (auto i = asInt(v)) list.push_back(*i);
    if (list.empty()) return std::nullopt;
    // [2, 1] gives 1, [2] gives 2, and [1, 2] gives 1.
    if (list[0] == 2 && list.size() > 1) return list[1];
    return list[0];
}

// SDCP V3.0.0 print states 0-10 and the FDM states that the Centauri Carbon adds (elegoo-link's
// sdcp_print_status_t): 11 printer check, 12 resuming, 13 printing, 14 stopped by an error,
// 15-22 the steps of starting a print.
enum class PrintPhase { Unknown, Idle, Running, Paused, Error };
// Besides the cases listed, every other code from 1 to 22 (13 and 15 to 22 among them) is Running,
// and codes outside 0 to 22 are Unknown.
PrintPhase sdcpPrintPhase(int64_t s) {
    switch (s) {
        case 0:  // idle
        case 8:  // stopped
        case 9:  // complete
            return PrintPhase::Idle;
        case 5:  // pausing
        case 6:  // paused
            return PrintPhase::Paused;
        // File checking, the first step of a print: so SDCP V3.0.0 names it, and Elegoo's own CC
        // adapter (elegoo-link) reports it as a printing sub-state, its pause being 6. One
        // community table of the Centauri Carbon calls 10 paused, but the same table has 8 and 9
        // as starting steps where captures and the printer's own web page show stopped and
        // complete: Elegoo's code is followed.
        case 10:
            return PrintPhase::Running;
        case 14:
            return PrintPhase::Error;
        default:
            return (s >= 1 && s <= 22) ? PrintPhase::Running : PrintPhase::Unknown;
    }
}

// Used only in readCC1's dial error text.
std::string sdcpURL(const std::string& host) { return "ws://" + joinHostPort(host, kSdcpPort) + "/websocket"; }

// True for an http or https URL (any letter case) whose host, user information and port aside,
// is the given host.
bool sameHostURL(const std::string& url, const std::string& host) {
    // The lowercased copy serves only the scheme test. The authority is cut from the original url.
    std::string lower = asciiLower(url);
    size_t start = startsWith(lower, "http://") ? 7 : startsWith(lower, "https://") ? 8 : 0;
    if (start == 0) return false;
    // The authority runs to the first '/', '?' or '#'. When there is none, the npos difference
    // makes substr take the rest of the string.
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    // rfind makes the last '@' end the user information.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string h = authority;
    if (auto hp = splitHostPort(authority)) {
        h = hp->first;
    } else if (!authority.empty() && authority.front() == '[' && authority.back() == ']') {
        h = authority.substr(1, authority.size() - 2);
    }
    std::string want = host;
    // The expected host is unbracketed too, so "[::1]" matches an authority of "[::1]:8080"
    // whenever splitHostPort yields the bare address.
    if (want.size() >= 2 && want.front() == '[' && want.back() == ']') want = want.substr(1, want.size() - 2);
    // The comparison ignores letter case, and an empty host never matches.
    return !h.empty() && equalFold(h, want);
}

// A status frame is any object whose Topic contains "sdcp/status" in any letter case.
bool isStatusMessage(const Json& j) {
    if (!j.is_object()) return false;
    std::string topic = anyString(member(j, "Topic"));
    return contains(asciiLower(topic), "sdcp/status");
}

}  // namespace

// Replaces the source under passwordMu. An empty function makes elegooDefaultPassword fall back to
// kDefaultElegooPasswordText.
void setElegooDefaultPassword(std::function<std::string()> source) {
    std::lock_guard<std::mutex> lock(passwordMu);
    passwordSource = std::move(source);
}

// The source is copied under the lock and called outside it, so a slow source does not hold
// passwordMu. An empty string from the source falls back to the built-in text.
std::string elegooDefaultPassword() {
    std::function<std::string()> src;
    {
        std::lock_guard<std::mutex> lock(passwordMu);
        src = passwordSource;
    }
    std::string p = src ? src() : "";
    return p.empty() ? kDefaultElegooPasswordText : p;
}

// One deadline covers name resolution, the send and every receive. Only the first resolved address
// is asked, from a socket bound to port 0 so the system picks the port. The loop ends at the first
// datagram from that host or when the deadline fails a receive. A malformed answer from the right
// host is returned as a failure without waiting further.
Result<CC2Discovery> cc2Discover(const std::string& host, std::chrono::milliseconds timeout) {
    const Deadline deadline = deadlineIn(timeout);
    auto addrs = resolveHost(host, kCC2DiscoveryPort, AF_UNSPEC, deadline);
    if (!addrs) return fail(addrs.error());
    if (addrs->empty()) return fail("lookup " + host + ": no address");
    const SockAddr& to = addrs->front();
    auto sock = UdpSocket::bind(to.family(), 0);
    if (!sock) return fail(sock.error());
    if (auto st = sock->sendTo(to, kDiscoveryQuery, deadline); !st) return fail(st.error());
    while (true) {
        auto dg = sock->recvFrom(deadline, kDiscoveryMax);
        if (!dg) return fail(dg.error());
        // The socket stands for one exchange with that printer: datagrams from anyone else are not its answer.
        if (!dg->from.sameHost(to)) continue;
        return parseCC2Discovery(dg->data);
    }
}

// An answer without a serial number is refused, because the serial names every MQTT topic in
// withCC2Session.
Result<CC2Discovery> parseCC2Discovery(std::string_view datagram) {
    auto reply = decodeJson<DiscoveryReply>(datagram);
    if (!reply) return fail(reply.error());
    if (reply->result.sn.empty()) return fail("keşif yanıtında sn yok");
    return reply->result;
}

// With token_status 1 the printer expects the user's access code, trimmed of spaces. In every
// other case the default password is used. An access code that is only spaces therefore gives "",
// which elegooRoute refuses.
std::string cc2Password(const CC2Discovery& d, const std::string& accessCode) {
    return d.token_status == 1 ? trimSpace(accessCode) : elegooDefaultPassword();
}

// Fixed user name, 30 s keep-alive and a 4 s connect time-out. withCC2Session's own connect call
// passes 5 s.
MqttOptions cc2MqttOptions(const std::string& host, int port, const std::string& clientId,
                           const std::string& password) {
    MqttOptions o;
    o.host = host;
    o.port = port;
    o.clientId = clientId;
    o.user = "elegoo";
    o.password = password;
    o.keepAlive = seconds(30);
    o.connectTimeout = seconds(4);
    return o;
}

// OrderedJson keeps client_id before request_id in the text, in the order the members are set.
std::string cc2Registration(const std::string& clientId, const std::string& requestId) {
    OrderedJson reg = OrderedJson::object();
    reg["client_id"] = clientId;
    reg["request_id"] = requestId;
    return dumpJson(reg);
}

// The last five hex digits of the millisecond clock plus one random hex nibble. For example,
// 0x18f2a3b4c5d ms and the byte 0x7e give "0cli" + "b4c5d" + "e" = "0clib4c5de". The zero-padding
// matters only for a clock value under five hex digits.
std::string randomClientID() {
    unsigned char r = 0;
    if (RAND_bytes(&r, 1) != 1) r = static_cast<unsigned char>(unixNanos());
    std::string ms = strf("%x", static_cast<uint64_t>(unixMillis()));
    if (ms.size() > 5) ms = ms.substr(ms.size() - 5);
    while (ms.size() < 5) ms.insert(ms.begin(), '0');
    return "0cli" + ms + strf("%x", static_cast<unsigned>(r & 0x0f));
}

// Any text that does not parse as JSON gets the same fixed message, and a parsed value that is not
// an object is refused by parseCC2Result.
Result<PrinterState> parseCC2Status(std::string_view result) {
    auto j = parseJson(result);
    if (!j) return fail("invalid character in JSON reply");
    return parseCC2Result(*j);
}

// A non-empty "Status" object is read in preference to the whole message. parseGenericStatus fills
// the common fields first, and the SDCP codes then override the state in this order: paused,
// error, printing (a Running phase or machine code 1), idle (an Idle phase or any other machine
// code). For example, machine 1 with print 9 reads as printing, and machine 3 with print 99 reads
// as idle.
PrinterState parseSDCPStatus(const Json& message) {
    const Json& status = member(message, "Status");
    const Json& doc = status.is_object() && !status.empty() ? status : message;
    PrinterState st = parseGenericStatus(doc);
    const Json& info = member(doc, "PrintInfo");
    std::optional<int64_t> machine = sdcpMachineStatus(member(doc, "CurrentStatus"));
    std::optional<int64_t> print;
    if (const Json& p = member(info, "Status"); p.is_number_integer() || p.is_number_unsigned())
        print = p.get<int64_t>();
    if (machine || print) {
        PrintPhase phase = print ? sdcpPrintPhase(*print) : PrintPhase::Unknown;
        if (phase == PrintPhase::Paused) {
            st.State = "paused";
        } else if (phase == PrintPhase::Error) {
            st.State = "error";
        } else if (phase == PrintPhase::Running || (machine && *machine == 1)) {
            st.State = "printing";
        } else if (phase == PrintPhase::Idle || machine) {
            st.State = "idle";
        }
        // Any state other than idle with no file name gets a placeholder message.
        if (st.State != "idle" && st.Message.empty()) st.Message = "aktif baskı";
    }
    // The Centauri Carbon counts its print time in seconds (TotalTicks 9749 for a 165-layer print).
    st.ElapsedSec = finite(toFloat(member(info, "CurrentTicks")));
    st.TotalSec = finite(toFloat(member(info, "TotalTicks")));
    // Remaining time is given only when it would not be negative: TotalTicks 9749 and CurrentTicks
    // 4000 give 5749.
    if (st.ElapsedSec && st.TotalSec && *st.TotalSec >= *st.ElapsedSec) st.RemainingSec = *st.TotalSec - *st.ElapsedSec;
    st.LayerCurrent = finite(toFloat(member(info, "CurrentLayer")));
    // Targets come from the status document itself, not PrintInfo, and numeric strings are
    // accepted through toFloat.
    st.NozzleTarget = finite(toFloat(member(doc, "TempTargetNozzle")));
    st.BedTarget = finite(toFloat(member(doc, "TempTargetHotbed")));
    return st;
}

// Dials for up to 4 s, then allows 7 s for the status request and the reads. A failed send is
// ignored, and the read then runs into the deadline. Frames that are blank, not JSON or not status
// frames are skipped. The first status frame is parsed after the socket is closed.
Result<PrinterState> readCC1(const std::string& host) {
    if (host.empty()) return fail("CC1 adresi tanımlı değil (IP gerekli)");
    auto ws = WsConn::dial(host, kSdcpPort, "/websocket", seconds(4));
    if (!ws) return fail(errorf("CC1 SDCP bağlantısı kurulamadı (%s): %w", sdcpURL(host), ws.error()));
    const Deadline deadline = deadlineIn(seconds(7));
    // The mainboard reports its status when it changes or when asked (SDCP V3.0.0, "Status
    // Information"): an idle printer says nothing until asked.
    (void)ws->sendText(sdcpRequest("", 0, std::nullopt, unixMillis() / 1000), deadline);
    while (true) {
        auto msg = ws->read(deadline);
        if (!msg) {
            ws->close();
            return fail(
                strf("CC1 SDCP durum push'u alınamadı (%v) — LAN modunu ve 3030 portunu kontrol et", msg.error()));
        }
        if (trimSpace(*msg).empty()) continue;
        auto j = parseJson(*msg);
        if (!j || !isStatusMessage(*j)) continue;
        ws->close();
        return parseSDCPStatus(*j);
    }
}

namespace {

// What the UDP answer makes of the printer; reads and commands choose their road the same way.
struct ElegooRoute {
    std::optional<Error> undiscovered;  // no answer on 52700: perhaps a CC1, which has no such answer
    // Set when the printer answered discovery but is not a CC2 in LAN mode, and then read and
    // commanded over SDCP.
    bool cc1 = false;
    CC2Discovery d;
    // Used both as the MQTT password and as the X-Token of CC2 uploads.
    std::string password;
};

// A discovery failure is not an error here: it is kept in undiscovered so the caller can try the
// CC1 road. A model without "2" that is not in LAN mode is taken as a CC1. A model with "2"
// outside LAN mode is refused as cloud mode. A model without "2" in LAN mode follows the CC2 road,
// where an empty password is refused.
Result<ElegooRoute> elegooRoute(const std::string& host, const std::string& accessCode) {
    ElegooRoute r;
    auto d = cc2Discover(host, seconds(3));
    if (!d) {
        r.undiscovered = d.error();
        return r;
    }
    r.d = *d;
    if (!contains(d->machine_model, "2") && d->lan_status != 1) {
        r.cc1 = true;
        return r;
    }
    if (d->lan_status != 1)
        return fail(strf("CC2 bulut modunda (%s) — yazıcı ekranından Ağ → LAN Only modunu AÇ", d->sn));
    r.password = cc2Password(*d, accessCode);
    if (r.password.empty())
        return fail(
            "CC2 erişim kodu istiyor — panelde yazıcının erişim kodunu gir (ekran: Ağ → LAN Only → Erişim kodu)");
    return r;
}

// One registered CC2 MQTT session (elegoo-link's CC2 MQTT protocol): connect, subscribe to the
// registration answer, register, subscribe to this client's answers and the pushes, then `body`
// with the topic of this client's requests. Every way out disconnects.
template <class T>
Result<T> withCC2Session(const std::string& host, int port, const ElegooRoute& route, MqttClient::Handler onMessage,
                         const std::function<Result<T>(MqttClient&, const std::string&)>& body) {
    // A fresh client id for each session, so each session has its own answer topic.
    const std::string cid = randomClientID();
    // The millisecond and nanosecond clocks in hex, run together, give the registration's request
    // id.
    const std::string rid = strf("%x%x", static_cast<uint64_t>(unixMillis()), static_cast<uint64_t>(unixNanos()));
    const std::string base = "elegoo/" + route.d.sn + "/";
    MqttClient client(cc2MqttOptions(host, port, cid, route.password), std::move(onMessage));
    // On a refused connection, the hint depends on whether the printer expects an access code
    // (token_status not 0). disconnect is still called before returning.
    auto conn = client.connect(seconds(5));
    if (!conn.ok()) {
        const char* why = route.d.token_status != 0
                              ? "erişim kodu hatalı olabilir"
                              : "erişim kodu beklenmiyor; yine de reddedildi — yazıcı ekranında bir erişim kodu set "
                                "edilmiş olabilir";
        client.disconnect(milliseconds(50));
        return fail(strf("CC2 MQTT bağlantısı kurulamadı (%s): %v", why, *conn.error));
    }
    // From here on, every return, including those out of body, disconnects with a 50 ms allowance.
    struct Disconnect {
        MqttClient& c;
        ~Disconnect() { c.disconnect(milliseconds(50)); }
    } disconnectOnReturn{client};

    (void)client.subscribe(base + rid + "/register_response", seconds(2));
    // The registration answer's topic is subscribed first so it is in place before the
    // registration goes out. A publish that did not complete is not treated as failed; only a
    // completed one that reports an error ends the session.
    if (auto pub = client.publish(base + "api_register", cc2Registration(cid, rid), seconds(3));
        pub.completed && pub.error)
        return fail(strf("CC2 kaydı gönderilemedi: %v", *pub.error));
    // This client's answers and the status pushes. As with the registration, only a subscription
    // that completed with an error aborts.
    for (const std::string& topic : {base + cid + "/api_response", base + "api_status"}) {
        if (auto sub = client.subscribe(topic, seconds(2)); sub.completed && sub.error)
            return fail(strf("CC2 aboneliği başarısız: %v", *sub.error));
    }
    // body publishes on this client's request topic. Its answers arrive on the api_response topic
    // subscribed above.
    return body(client, base + cid + "/api_request");
}

}  // namespace

// The MQTT port is the default of hostAndPort. The CC1 road ignores the port and uses kSdcpPort.
// When discovery gave no answer, a CC1 read is tried, and if it also fails, only the discovery
// error is reported.
Result<PrinterState> readElegoo(const PrinterSetting& s) {
    auto [host, port] = hostAndPort(s.baseUrl, kCC2MqttPort);
    if (host.empty()) return fail("CC2 adresi tanımlı değil (IP gerekli)");
    auto route = elegooRoute(host, s.apiKey);
    if (!route) return fail(route.error());
    if (route->undiscovered) {
        auto cc1 = readCC1(host);
        if (cc1) return cc1;
        return fail(
            errorf("CC2 keşfedilemedi (yazıcıyla aynı ağda olmalı; UDP 52700 açık): %w", *route->undiscovered));
    }
    if (route->cc1) {
        logf("CC1 tespit edildi (%s) — SDCP üzerinden okunuyor", route->d.machine_model);
        return readCC1(host);
    }
    // Shared with the handler lambda, which holds its own copy, so the reading outlives any
    // message that arrives while the session is closing.
    auto read = std::make_shared<CC2Read>();
    return withCC2Session<PrinterState>(
        host, port, *route,
        [read](const std::string& topic, const std::string& payload) { read->onMessage(topic, payload); },
        [&](MqttClient& client, const std::string& requestTopic) -> Result<PrinterState> {
            // onMessage accepts any 1002 message on a response topic, so the id here is not
            // checked against the answer.
            const std::string request = R"({"id":1,"method":1002,"params":{}})";
            if (auto pub = client.publish(requestTopic, request, seconds(3)); pub.completed && pub.error)
                return fail(errorf("CC2 durum isteği gönderilemedi: %w", *pub.error));
            // The first 3 s wait that comes back empty republishes the request once. Since the 10
            // s check is made before each 3 s wait, the last wait can start at about 9 s and end
            // near 12 s.
            const auto start = std::chrono::steady_clock::now();
            bool repeated = false;
            while (std::chrono::steady_clock::now() - start < seconds(10)) {
                if (auto answer = read->takeAnswer(seconds(3))) return std::move(*answer);
                if (!repeated) {
                    repeated = true;
                    (void)client.publish(requestTopic, request, seconds(3));
                }
            }
            // Without a 1002 answer, a reading merged from pushes alone is still returned. Failing
            // that, the last parse error is returned, then a generic hint.
            std::lock_guard<std::mutex> lock(read->mu);
            if (read->mergedAny && read->merged.OK) return read->merged;
            if (read->parseError) return fail(*read->parseError);
            return fail(
                "CC2 durum yanıtı alınamadı (yazıcı ekranındaki erişim kodunu doğru girip LAN Only'yi kontrol et)");
        });
}

// The CC2's job methods as elegoo-link's CC2 message adapter names them (1020 start, 1021 pause,
// 1022 stop, 1023 resume) with its start parameters: the file in the printer's own storage and
// the adapter's default print options.
Result<std::pair<int, Json>> cc2ControlCmd(const std::string& verb, const std::string& fileName) {
    if (verb == "pause") return std::make_pair(1021, Json::object());
    if (verb == "cancel") return std::make_pair(1022, Json::object());
    if (verb == "resume") return std::make_pair(1023, Json::object());
    if (verb == "start") {
        if (fileName.empty()) return fail("başlatılacak dosya adı yok");
        Json config = Json::object();
        config["bedlevel_force"] = false;
        config["delay_video"] = false;
        config["print_layout"] = "A";
        config["printer_check"] = false;
        config["slot_map"] = Json::array();
        Json params = Json::object();
        params["config"] = std::move(config);
        // The same safeFileName that cc2Upload applies before storing, so an uploaded file is
        // started under the name it was stored as.
        params["filename"] = safeFileName(fileName);
        params["storage_media"] = "local";
        return std::make_pair(1020, std::move(params));
    }
    // Any other verb is refused before a session is opened.
    return fail(strf("CC2 için %s desteklenmiyor", verb));
}

namespace {
// The error codes of a CC2 answer that elegoo-link's adapter lists (convertRequestErrorToElegooError).
std::string cc2ErrorText(int64_t code) {
    // Codes outside the list, and the -1 that cc2AnswerStatus passes for a non-whole code, get the
    // generic text.
    switch (code) {
        case 1000: return "erişim reddedildi";
        case 1001: return "bilinmeyen arayüz";
        case 1003: return "geçersiz parametre";
        case 1009: return "yazıcı meşgul";
        case 1010: return "yazıcı baskıda değil";
        case 1021: return "dosya yazıcıda yok";
        case 1026: return "tabla seviye verisi yok";
        default: return "bilinmeyen hata";
    }
}

// Decoded the same way as CC2Message, but used to match command answers by method and id.
struct CC2Answer {
    int64_t id = 0;
    int64_t method = 0;
    Json result;
};
void decodeFields(JsonIn& in, CC2Answer& a) { in.field("id", a.id).field("method", a.method).field("result", a.result); }
}  // namespace

// Only an answer on a response topic whose method and id both match yields its result. Pushes and
// answers to other requests give an empty optional.
std::optional<Json> cc2AnswerResult(std::string_view topic, std::string_view payload, int method, int64_t id) {
    if (!contains(topic, "api_response")) return std::nullopt;
    auto a = decodeJson<CC2Answer>(payload);
    if (a && a->method == method && a->id == id) return std::move(a->result);
    return std::nullopt;
}

// error_code may be a number or a numeric string. 0 accepts. 1009 names the busy printer. Codes
// such as 1009.5 or 1e16 fail the whole-number test and get the generic text, though the code
// itself is still shown.
Status cc2AnswerStatus(const Json& result) {
    auto code = toFloat(member(result, "error_code"));
    if (!code) return fail("CC2 yanıtında error_code yok");
    if (*code == 0) return {};
    // The code is shown as it came; only a whole number that an integer holds names a refusal.
    const bool whole = std::trunc(*code) == *code && std::fabs(*code) < 1e15;
    return fail(strf("yazıcı komutu reddetti (error_code %v: %s)", *code,
                     cc2ErrorText(whole ? static_cast<int64_t>(*code) : -1)));
}

// Takes the discovery and password it is given, with no discovery of its own. elegooControl and
// cc2Upload pass what their own route found. The answer holder is shared between the MQTT handler,
// which offers matching results, and the body, which waits up to 8 s for one.
Result<std::string> cc2Command(const std::string& host, int port, const CC2Discovery& d, const std::string& password,
                               const std::string& verb, const std::string& fileName) {
    auto cmd = cc2ControlCmd(verb, fileName);
    if (!cmd) return fail(cmd.error());
    ElegooRoute route;
    route.d = d;
    route.password = password;
    const int64_t id = 1;
    auto answer = std::make_shared<OnePlace<Json>>();
    return withCC2Session<std::string>(
        host, port, route,
        [answer, id, method = cmd->first](const std::string& topic, const std::string& payload) {
            if (auto result = cc2AnswerResult(topic, payload, method, id)) answer->offer(std::move(*result));
        },
        [&](MqttClient& client, const std::string& requestTopic) -> Result<std::string> {
            Json request = Json::object();
            request["id"] = id;
            request["method"] = cmd->first;
            request["params"] = cmd->second;
            // Sent once: a start repeated would be a second job.
            if (auto pub = client.publish(requestTopic, dumpJson(request), seconds(3)); !pub.ok())
                return fail(errorf("CC2 komutu gönderilemedi: %w",
                                   pub.error ? *pub.error : Error{"yayın tamamlanmadı"}));
            auto result = answer->take(seconds(8));
            // The command went out: the printer may have carried it out without answering.
            if (!result) return fail(Error("CC2 komut yanıtı alınamadı", Error(kSentNoReply)));
            if (auto st = cc2AnswerStatus(*result); !st) return fail(st.error());
            return verb + " uygulandı (CC2)";
        });
}

// n random bytes hex-encoded, giving 2n characters; 16 bytes give a 32-character id.
std::string randHex(size_t n) {
    std::string raw(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
        // Never reached with a working OpenSSL; a fixed id still frames a valid request.
        raw.assign(n, '\0');
    }
    return hexEncode(raw);
}

// Non-object args are replaced by an empty object. RequestID and the frame Id are drawn
// separately. With an empty mainboard ID, as readCC1 and sdcpDial send before the ID is known, the
// topic is just "sdcp/request/".
std::string sdcpRequest(const std::string& mainboardID, int cmd, const std::optional<Json>& args, int64_t unixTime) {
    Json data = Json::object();
    data["Cmd"] = cmd;
    data["Data"] = args && args->is_object() ? *args : Json::object();
    data["From"] = 0;
    data["MainboardID"] = mainboardID;
    data["RequestID"] = randHex(16);
    data["TimeStamp"] = unixTime;
    Json frame = Json::object();
    frame["Data"] = std::move(data);
    frame["Id"] = randHex(16);
    frame["Topic"] = "sdcp/request/" + mainboardID;
    return dumpJson(frame);  // nlohmann's objects keep their keys sorted
}

// The file is named under "/local/", passed through the same safeFileName as sdcpUpload.
// elegooControl also calls this to refuse a verb before any dialling, for both families.
Result<std::pair<int, Json>> sdcpControlCmd(const std::string& verb, const std::string& fileName) {
    if (verb == "pause") return std::make_pair(129, Json::object());
    if (verb == "cancel") return std::make_pair(130, Json::object());
    if (verb == "resume") return std::make_pair(131, Json::object());
    if (verb == "start") {
        if (fileName.empty()) return fail("başlatılacak dosya adı yok");
        Json args = Json::object();
        args["Filename"] = "/local/" + safeFileName(fileName);
        args["StartLayer"] = 0;
        return std::make_pair(128, std::move(args));
    }
    return fail(strf("SDCP için %s desteklenmiyor", verb));
}

// Needs at least three parts with "sdcp" first, in any letter case: "sdcp/status/ABC" gives "ABC",
// and "sdcp/status" gives "".
std::string sdcpMainboardFromTopic(std::string_view topic) {
    auto parts = split(topic, "/");
    if (parts.size() > 2 && equalFold(parts[0], "sdcp")) return parts.back();
    return "";
}

// Looks in order at the top level, then Data, Attributes and Status, and last at the topic's final
// part. The first non-empty ID wins, and a frame that is not JSON gives "".
std::string sdcpMainboardID(std::string_view message) {
    auto j = parseJson(message);
    if (!j || !j->is_object()) return "";
    if (std::string id = anyString(member(*j, "MainboardID")); !id.empty()) return id;
    for (const char* key : {"Data", "Attributes", "Status"})
        if (std::string id = anyString(member(member(*j, key), "MainboardID")); !id.empty()) return id;
    return sdcpMainboardFromTopic(anyString(member(*j, "Topic")));
}

// JSON numbers and numeric strings (spaces trimmed, then parseDouble) are read. Booleans, null and
// other types give an empty optional.
std::optional<double> toFloat(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parseDouble(trimSpace(v.get<std::string>()));
    return std::nullopt;
}

// Dials for up to 5 s and asks for status with an empty ID, then reads for up to 6 s until a frame
// names the mainboard. The websocket then moves into the sdcpConn, and every later request is
// addressed to that ID.
Result<sdcpConn> sdcpDial(const std::string& host) {
    auto ws = WsConn::dial(host, kSdcpPort, "/websocket", seconds(5));
    if (!ws) return fail(errorf("SDCP bağlantısı kurulamadı: %w", ws.error()));
    const Deadline deadline = deadlineIn(seconds(6));
    (void)ws->sendText(sdcpRequest("", 0, std::nullopt, unixMillis() / 1000), deadline);
    while (true) {
        auto msg = ws->read(deadline);
        if (!msg) {
            ws->close();
            return fail(errorf("SDCP anakart kimliği alınamadı: %w", msg.error()));
        }
        if (std::string id = sdcpMainboardID(*msg); !id.empty()) return sdcpConn(std::move(*ws), id);
    }
}

// One 8 s deadline covers the send and all reads. Frames that are not JSON objects, that lack a
// "response" topic, or that answer another Cmd are skipped; a response with no Cmd is taken as
// this one. A missing Ack counts as accepted, and any non-zero Ack as a refusal.
Result<Json> sdcpConn::send(int cmd, const Json& args) {
    const Deadline deadline = deadlineIn(seconds(8));
    if (auto st = ws_.sendText(sdcpRequest(mainboardID_, cmd, args, unixMillis() / 1000), deadline); !st)
        return fail(st.error());
    while (true) {
        auto msg = ws_.read(deadline);
        // The command went out: the printer may have carried it out without answering.
        if (!msg)
            return fail(Error(strf("SDCP yanıtı alınamadı: %v", msg.error()), Error(kSentNoReply, msg.error())));
        auto j = parseJson(*msg);
        if (!j || !j->is_object()) continue;
        const Json& topic = member(*j, "Topic");
        if (!topic.is_string() || !contains(topic.get<std::string>(), "response")) continue;
        const Json& data = member(*j, "Data");
        if (auto c = toFloat(member(data, "Cmd")); c && *c != cmd) continue;
        Json inner = asMap(member(data, "Data"));
        if (auto ack = toFloat(member(inner, "Ack")); ack && *ack != 0)
            return fail(strf("yazıcı komutu reddetti (Ack %v)", *ack));
        return inner;
    }
}

// The do-while loop gives even empty content one part of length 0. Each part records only its
// offset and length; the body bytes are not copied. Every multipart header carries the whole
// file's MD5 and size, the part's offset and the shared upload id.
Result<std::vector<SdcpUploadPart>> sdcpUploadParts(const std::string& name, std::string_view content,
                                                    const std::string& uploadID) {
    const std::string safe = safeFileName(name);
    const std::string md5 = md5Hex(content);
    const std::string total = std::to_string(content.size());
    std::vector<SdcpUploadPart> parts;
    size_t off = 0;
    do {
        const size_t length = std::min(kUploadPiece, content.size() - off);
        auto frame = multipartFrame("File", safe,
                                    {{"S-File-MD5", md5},
                                     {"Check", "1"},
                                     {"Offset", std::to_string(off)},
                                     {"Uuid", uploadID},
                                     {"TotalSize", total}});
        if (!frame) return fail(frame.error());
        parts.push_back({off, length, std::move(frame->head), std::move(frame->tail), std::move(frame->contentType)});
        off += length;
    } while (off < content.size());
    return parts;
}

namespace {
struct UploadReply {
    // The code is a string, and only "000000" accepts a piece.
    std::optional<std::string> code;
};
void decodeFields(JsonIn& in, UploadReply& r) { in.field("code", r.code); }
}  // namespace

namespace {
// What is left of a piecewise upload's one time-out, or its failure once none is left: the whole
// file has the upload's time, as on the roads that send it in one request, not each piece.
Result<std::chrono::milliseconds> timeLeft(Deadline end, size_t sent, size_t total) {
    // An upload whose time has run out fails and names the bytes already sent, which are the
    // offset of the piece that would come next.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() > 0) return left;
    return fail(
        strf("yükleme bitmedi: %s süresi doldu (%d/%d bayt gönderildi)", formatDuration(uploadTimeout()), sent, total));
}
}  // namespace

// A transport error is reported first. A non-empty code other than "000000" is a refusal. Any
// other body is shown, cut to 80 bytes, with the piece's inclusive byte range: the part at offset
// 1048576 with length 1048576 shows 1048576-2097151. A zero-length part shows its offset twice.
Status sdcpUploadAnswer(const PrinterReply& reply, const SdcpUploadPart& part, size_t total) {
    if (reply.error) return fail(*reply.error);
    auto r = decodeJson<UploadReply>(reply.body);
    if (r && r->code && *r->code == "000000") return {};
    if (r && r->code && !r->code->empty()) return fail(strf("SDCP yükleme reddedildi (kod %s)", *r->code));
    const size_t last = part.length ? part.offset + part.length - 1 : part.offset;
    return fail(strf("SDCP yükleme yanıtı anlaşılamadı (bayt %d-%d/%d): %q", part.offset, last, total,
                     truncateUtf8(reply.body, 80)));
}

// One random upload id ties the pieces together, and one deadline covers them all. The first piece
// that fails ends the upload. A failed start is wrapped by printNotStarted unless the command went
// out without an answer, which is passed on as it came.
Status sdcpUpload(const std::string& host, const std::string& name, std::string_view content, bool start) {
    const std::string safe = safeFileName(name);
    auto parts = sdcpUploadParts(safe, content, randHex(16));
    if (!parts) return fail(parts.error());
    const std::string url = strf("http://%s/uploadFile/upload", joinHostPort(host, kSdcpPort));
    const Deadline end = deadlineIn(uploadTimeout());
    for (SdcpUploadPart& p : *parts) {
        auto left = timeLeft(end, p.offset, content.size());
        if (!left) return fail(left.error());
        HttpRequest req;
        req.method = "POST";
        req.url = url;
        req.headers.emplace_back("Content-Type", p.contentType);
        // Each piece goes from where the content is (a command's file is mapped), not copied.
        req.bodyPieces = {{.bytes = std::move(p.head)},
                          {.borrowed = content.substr(p.offset, p.length)},
                          {.bytes = std::move(p.tail)}};
        if (auto st = sdcpUploadAnswer(printerHTTP(std::move(req), *left), p, content.size()); !st) return st;
    }
    if (start) {
        // The file is on the printer whatever the start does.
        if (auto c = sdcpCommand(host, "start", safe); !c)
            return fail(c.error().is(kSentNoReply) ? c.error() : printNotStarted(c.error().message));
    }
    return {};
}

// Each command dials its own connection, and the connection is closed before the answer is
// examined.
Result<std::string> sdcpCommand(const std::string& host, const std::string& verb, const std::string& fileName) {
    auto cmd = sdcpControlCmd(verb, fileName);
    if (!cmd) return fail(cmd.error());
    auto conn = sdcpDial(host);
    if (!conn) return fail(conn.error());
    auto answer = conn->send(cmd->first, cmd->second);
    conn->Close();
    if (!answer) return fail(answer.error());
    return verb + " uygulandı (SDCP)";
}

Result<std::string> sdcpVideoURL(const std::string& host) {
    auto conn = sdcpDial(host);
    if (!conn) return fail(conn.error());
    Json args = Json::object();
    args["Enable"] = 1;
    auto answer = conn->send(386, args);
    conn->Close();
    if (!answer) return fail(answer.error());
    std::string url = anyString(member(*answer, "VideoUrl"));
    if (url.empty()) return fail("VideoUrl yok");
    if (url.find("://") == std::string::npos) url = "http://" + url;
    // The address comes from the network: only the printer's own web camera is fetched.
    if (!sameHostURL(url, host)) return fail("VideoUrl yazıcının kendi http adresi değil");
    return url;
}

// The for loop gives empty content no pieces, unlike sdcpUploadParts. Content-Range is inclusive:
// a piece of length L at offset o covers o to o+L-1 of total. The token sent as X-Token is the
// session password.
std::vector<CC2UploadPiece> cc2UploadPieces(const std::string& name, size_t total, const std::string& md5,
                                            const std::string& token) {
    std::vector<CC2UploadPiece> pieces;
    for (size_t off = 0; off < total; off += kCC2UploadPiece) {
        CC2UploadPiece p;
        p.offset = off;
        p.length = std::min(kCC2UploadPiece, total - off);
        p.headers = {{"Content-Type", "application/octet-stream"},
                     {"Accept", "application/json"},
                     {"Content-Range", strf("bytes %d-%d/%d", off, off + p.length - 1, total)},
                     {"X-File-Name", name},
                     {"X-File-MD5", md5},
                     {"X-Token", token}};
        pieces.push_back(std::move(p));
    }
    return pieces;
}

namespace {
struct CC2UploadReply {
    std::optional<int64_t> error_code;
};
void decodeFields(JsonIn& in, CC2UploadReply& r) { in.field("error_code", r.error_code); }
}  // namespace

// A reply that carries an HTTP status gets its own text for 401, 403 and 429, and the reply's
// error with the byte range for any other status. A body without a readable error_code is reported
// with its first 80 bytes.
Status cc2UploadAnswer(const PrinterReply& reply, const CC2UploadPiece& piece, size_t total) {
    const std::string range = strf("bayt %d-%d/%d", piece.offset, piece.offset + piece.length - 1, total);
    if (reply.status) {
        switch (reply.status->Code) {
            case 401: return fail("CC2 yüklemeyi reddetti: erişim kodu verilmedi ya da süresi doldu (HTTP 401)");
            case 403: return fail("CC2 yüklemeyi reddetti: erişim izni yok (HTTP 403)");
            case 429: return fail("CC2 yüklemeyi reddetti: yazıcı meşgul, çok fazla istek (HTTP 429)");
            default: return fail(errorf("CC2 yüklemesi başarısız (%s): %w", range, *reply.error));
        }
    }
    if (reply.error) return fail(errorf("CC2 yüklemesi başarısız (%s): %w", range, *reply.error));
    // Only an answer that says error_code 0 is an accepted piece.
    auto r = decodeJson<CC2UploadReply>(reply.body);
    if (!r || !r->error_code)
        return fail(strf("CC2 yükleme yanıtı anlaşılamadı (%s): %q", range, truncateUtf8(reply.body, 80)));
    if (*r->error_code == 1000)
        return fail("CC2 yüklemeyi reddetti: erişim kodu doğrulanamadı (error_code 1000)");
    if (*r->error_code != 0) return fail(strf("CC2 yüklemeyi reddetti (error_code %d, %s)", *r->error_code, range));
    return {};
}

// Pieces are PUT to kCC2HttpPort, not the MQTT port, under one deadline for the whole file. The
// MD5 covers the whole content and goes with every piece. Empty content sends no piece, and the
// start is still issued when asked.
Status cc2Upload(const std::string& host, int port, const CC2Discovery& d, const std::string& password,
                 const std::string& name, std::string_view content, bool start) {
    const std::string safe = safeFileName(name);
    const std::string url = strf("http://%s/upload", joinHostPort(host, kCC2HttpPort));
    const Deadline end = deadlineIn(uploadTimeout());
    for (const CC2UploadPiece& piece : cc2UploadPieces(safe, content.size(), md5Hex(content), password)) {
        auto left = timeLeft(end, piece.offset, content.size());
        if (!left) return fail(left.error());
        HttpRequest req;
        req.method = "PUT";
        req.url = url;
        req.headers = piece.headers;
        // Each piece is sent from where the content is (a command's file is mapped), not copied.
        req.bodyPieces = {{.borrowed = content.substr(piece.offset, piece.length)}};
        if (auto st = cc2UploadAnswer(printerHTTP(std::move(req), *left), piece, content.size()); !st) return st;
    }
    if (!start) return {};
    // The file is on the printer whatever the start does.
    auto started = cc2Command(host, port, d, password, "start", safe);
    if (!started)
        return fail(started.error().is(kSentNoReply) ? started.error() : printNotStarted(started.error().message));
    return {};
}

// No discovery answer, or a CC1 answer, sends the file over SDCP. A CC2 takes it over HTTP with
// the password its route chose.
Status elegooUpload(const PrinterSetting& s, const std::string& name, std::string_view content, bool start) {
    auto [host, port] = hostAndPort(s.baseUrl, kCC2MqttPort);
    if (host.empty()) return fail("cihaz adresi tanımlı değil");
    auto route = elegooRoute(host, s.apiKey);
    if (!route) return fail(route.error());
    if (route->undiscovered || route->cc1) return sdcpUpload(host, name, content, start);
    return cc2Upload(host, port, route->d, route->password, name, content, start);
}

// The same road choice as elegooUpload: SDCP for an undiscovered printer or a CC1, MQTT for a CC2.
Result<std::string> elegooControl(const PrinterSetting& s, const std::string& verb, const std::string& fileName) {
    auto [host, port] = hostAndPort(s.baseUrl, kCC2MqttPort);
    if (host.empty()) return fail("cihaz adresi tanımlı değil");
    // Both families take the same verbs: one they do not is refused before anything is dialled.
    if (auto cmd = sdcpControlCmd(verb, fileName); !cmd) return fail(cmd.error());
    auto route = elegooRoute(host, s.apiKey);
    if (!route) return fail(route.error());
    if (route->undiscovered || route->cc1) return sdcpCommand(host, verb, fileName);
    return cc2Command(host, port, route->d, route->password, verb, fileName);
}

}  // namespace kelvora
