// The identification probes of one open port: HTTP printer and machine replies, Modbus TCP and
// the OPC UA Hello.
#include <algorithm>
#include <cstring>

#include "base/net.h"
#include "base/strings.h"
#include "devices/duet.h"
#include "devices/elegoo.h"
#include "devices/http.h"
#include "devices/websocket.h"
#include "discovery/scan.h"

namespace kelvora {
namespace {

// A device kind and the path, under the device's base URL, whose JSON reply can identify it.
struct HttpFingerprint {
    const char* kind;
    const char* path;
};
// fingerprintHostPort tries these in order and stops at the first match, so a device that answers
// several paths gets the earliest kind. rrf comes last, so the extra standalone-Duet attempt runs
// only after every other path has failed.
constexpr HttpFingerprint kHttpFingerprints[] = {{"octoprint", "api/version"},
                                                 {"creality", "printer/info"},
                                                 {"moonraker", "server/info"},
                                                 {"prusalink", "api/v1/info"},
                                                 {"rrf", "machine/status"}};

std::string baseOf(const std::string& host, int port) { return "http://" + formatHost(host) + ":" + std::to_string(port); }

// A non-empty string member, made printable and cut.
std::optional<std::string> textField(const Json& obj, std::string_view key, size_t max) {
    const Json& v = member(obj, key);
    // A missing, non-string or empty value gives nullopt, so callers can fall back to another
    // source for the name.
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
    return truncateUtf8(printableText(v.get_ref<const std::string&>()), max);
}

bool has(const Json& obj, std::string_view key) { return obj.is_object() && obj.find(key) != obj.end(); }

// The "result" object when it is a non-empty object, else the whole reply.
const Json& resultOrWhole(const Json& reply) {
    const Json& r = member(reply, "result");
    return r.is_object() && !r.empty() ? r : reply;
}

// Only Duet Software Framework answers machine/status with the object model. A standalone board
// answers it with its web interface's index page (any name without a '.' that is no file), or 404
// when its card holds no web files; it is known by its rr_connect. A board without a password
// takes the empty one and opens a session, given back at once so that the scan holds none of the
// board's few; one with a password refuses it, and one whose sessions are all taken says so: both
// are Duets all the same.
bool standaloneDuet(const std::string& base, std::chrono::milliseconds t) {
    // The session result is thrown away; only the out-flag counts, and it is set when the board
    // replied to rr_connect in the Duet way, whether or not the login succeeded.
    bool answered = false;
    (void)RrfSession::open(base, "", t, answered);
    return answered;
}

}  // namespace

bool looksLike(const Json& reply, const std::string& kind) {
    // An empty or non-object reply, such as "{}" or a JSON array, never matches any kind.
    if (!reply.is_object() || reply.empty()) return false;
    // The word is matched anywhere in the lower-cased dump, keys and values alike.
    if (kind == "octoprint") return contains(asciiLower(dumpJson(reply)), "octoprint");
    if (kind == "creality") {
        const Json& r = resultOrWhole(reply);
        // A brand word anywhere in the dump of "result" (or of the whole reply) is enough.
        std::string text = asciiLower(dumpJson(r));
        for (const char* w : {"creality", "sparkx", "hi combo", "ender", "halot", "sermoon", "cr-10"})
            if (contains(text, w)) return true;
        // The prefixes are checked only at the start of model + " " + hostname. For example, an
        // empty model and hostname "K2-Plus" trim to "k2-plus", which matches "k2".
        std::string mh = asciiLower(trimSpace(anyString(member(r, "model")) + " " + anyString(member(r, "hostname"))));
        for (const char* p : {"k1", "k2", "creality", "sparkx"})
            if (startsWith(mh, p)) return true;
        return false;
    }
    if (kind == "moonraker") {
        // Moonraker nests its data in a non-empty "result" object, which must hold at least one of
        // its keys.
        const Json& r = member(reply, "result");
        return r.is_object() && !r.empty() &&
               (has(r, "klippy_state") || has(r, "moonraker_version") || has(r, "klipper_version"));
    }
    if (kind == "prusalink") {
        if (contains(asciiLower(anyString(member(member(reply, "vendor"), "name"))), "prusa")) return true;
        // Without a Prusa vendor name, the three keys must all be present together.
        return has(reply, "hostname") && has(reply, "firmware") && has(reply, "vendor");
    }
    // An object-model reply: "state" is an object with "status", and a "heat" member sits beside
    // it.
    if (kind == "rrf") return member(reply, "state").is_object() && has(member(reply, "state"), "status") && has(reply, "heat");
    return false;
}

std::pair<std::optional<std::string>, std::optional<std::string>> moonrakerExtra(const std::string& host, int port,
                                                                                 std::chrono::milliseconds t) {
    std::string base = baseOf(host, port);
    JSONReply info = jsonHTTPGetFull(base + "/server/info", t);
    // Any status other than 200 gives {nullopt, nullopt}.
    if (info.status != 200) return {};
    const Json& r = member(info.object, "result");
    std::optional<std::string> name = textField(r, "hostname", 200), model;
    const Json& state = member(r, "klippy_state");
    // printer/info is asked for only while Klippy reports "ready"; otherwise only the server/info
    // host name can be used.
    if (state.is_string() && state.get_ref<const std::string&>() == "ready") {
        JSONReply pi = jsonHTTPGetFull(base + "/printer/info", t);
        if (pi.status == 200) {
            const Json& info = member(pi.object, "result");
            model = textField(info, "model", 120);
            // Moonraker's server/info carries no host name; Klipper's printer/info does.
            if (!name) name = textField(info, "hostname", 200);
        }
    }
    return {name, model};
}

std::optional<DiscoverEntry> fingerprintHostPort(const std::string& host, int port, std::chrono::milliseconds t) {
    std::string base = baseOf(host, port);
    for (const auto& fp : kHttpFingerprints) {
        // Each path is one GET bounded by t, so a host that matches nothing costs up to five
        // requests plus one Duet session attempt.
        JSONReply reply = jsonHTTPGetFull(base + "/" + fp.path, t);
        bool hit = reply.status == 200 && looksLike(reply.object, fp.kind);
        // Any answered path that did not match, such as a 404 or an HTML index page, leads to the
        // standalone-Duet check; a status of 0 skips it.
        if (!hit && reply.status != 0 && std::string_view(fp.kind) == "rrf") hit = standaloneDuet(base, t);
        if (!hit) continue;
        std::string kind = fp.kind;
        DiscoverEntry e{.host = host, .port = port, .kind = kind, .deviceClass = deviceClassForKind(kind),
                        .apiKeyRequired = apiKeyRequired(kind)};
        if (kind == "creality") {
            e.manufacturer = "Creality";
            // Creality fields may sit inside "result" or at the top level.
            const Json& r = resultOrWhole(reply.object);
            e.name = textField(r, "hostname", 200);
            e.model = textField(r, "model", 120);
        } else if (kind == "moonraker") {
            // Moonraker needs extra requests for its name and model. octoprint and rrf leave both
            // empty here.
            std::tie(e.name, e.model) = moonrakerExtra(host, port, t);
        } else if (kind == "prusalink") {
            const Json& vendor = member(reply.object, "vendor");
            e.manufacturer = textField(vendor, "name", 120);
            e.model = textField(vendor, "text", 120);
            e.name = textField(reply.object, "hostname", 200);
        }
        return e;
    }
    return std::nullopt;
}

std::optional<DiscoverEntry> machineHTTPFingerprint(const std::string& host, int port, std::chrono::milliseconds t) {
    std::string base = baseOf(host, port);
    // Every machine entry has a fixed display name and needs no API key.
    auto entry = [&](const char* kind, const char* cls, const char* name) {
        return DiscoverEntry{.host = host, .port = port, .kind = kind, .deviceClass = cls, .name = name,
                             .apiKeyRequired = false};
    };
    TextReply probe = httpGetText(base + "/probe", t);
    // The /probe path is tried first; a 200 reply that contains "mtconnect" in any case identifies
    // an MTConnect agent.
    if (probe.status == 200 && !probe.text.empty() && contains(asciiLower(probe.text), "mtconnect"))
        return entry("mtconnect", "cnc", "MTConnect ajanı");
    TextReply root = httpGetText(base + "/", t);
    // The remaining checks need a non-empty 200 root page.
    if (root.status != 200 || root.text.empty()) return std::nullopt;
    std::string text = asciiLower(root.text);
    if (contains(text, "cncjs")) return entry("cncjs", "cnc", "cncjs (CNC/lazer)");
    if (contains(text, "lightburn") || contains(text, "light burn"))
        return entry("lightburn", "laser", "LightBurn Bridge (Ruida lazer)");
    return std::nullopt;
}

std::optional<DiscoverEntry> industrialFingerprint(const std::string& host, int port, std::chrono::milliseconds t) {
    std::string kind;
    // Only the standard ports are probed, so a Modbus or OPC UA server on any other port is not
    // recognised here.
    if (port == 502 && probeModbus(host, 502, t)) kind = "modbus";
    if (port == 4840 && probeOPCUA(host, 4840, t)) kind = "opcua";
    if (kind.empty()) return std::nullopt;
    return DiscoverEntry{.host = host, .port = port, .kind = kind, .deviceClass = "other", .apiKeyRequired = false};
}

bool probeModbus(const std::string& host, int port, std::chrono::milliseconds t) {
    auto conn = TcpConn::dial(host, port, t);
    if (!conn) return false;
    Deadline until = deadlineIn(t);
    // A Modbus TCP header (transaction 1, protocol 0, length 6, unit 1) followed by function 3,
    // which reads one holding register at address 0.
    static const char request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    if (!conn->writeAll(std::string_view(request, sizeof request), until)) return false;
    auto reply = conn->readSome(16, until);
    // Byte 7 is the function code, the first byte after the 7-byte header. Both 3 (a normal reply)
    // and 0x83 (an exception reply) show that a Modbus server answered.
    if (!reply || reply->size() < 8) return false;
    unsigned char fn = static_cast<unsigned char>((*reply)[7]);
    return fn == 3 || fn == 0x83;
}

std::string opcuaHello(const std::string& endpoint) {
    std::string m;
    auto u32 = [&m](uint32_t v) {
        for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 255));
    };
    m += "HELF";
    u32(static_cast<uint32_t>(32 + endpoint.size()));
    // The fields are protocol version 0, receive and send buffers of 65535, and 0 for both the
    // maximum message size and the maximum chunk count.
    u32(0);
    u32(65535);
    u32(65535);
    u32(0);
    u32(0);
    u32(static_cast<uint32_t>(endpoint.size()));
    m += endpoint;
    return m;
}

bool probeOPCUA(const std::string& host, int port, std::chrono::milliseconds t) {
    auto conn = TcpConn::dial(host, port, t);
    if (!conn) return false;
    Deadline until = deadlineIn(t);
    if (!conn->writeAll(opcuaHello("opc.tcp://" + formatHost(host) + ":" + std::to_string(port)), until)) return false;
    // An OPC UA server answers a Hello with an 8-byte header starting "ACK"; an "ERR" reply or a
    // short read fails the probe.
    auto reply = conn->readExact(8, until);
    return reply && startsWith(*reply, "ACK");
}

bool sdcpProbe(const std::string& host, std::chrono::milliseconds t) {
    // The span is never below 2 s: a t of 1500 ms still gives 2 s for the connect and the reply
    // together.
    const auto span = std::max<std::chrono::milliseconds>(t, std::chrono::seconds(2));
    auto ws = WsConn::dial(host, kSdcpPort, "/websocket", span);
    if (!ws) return false;
    Deadline until = deadlineIn(span);
    // The printer reports its status only when it changes or is asked (SDCP V3.0.0, Cmd 0): an
    // idle one says nothing until then.
    bool sdcp = false;
    // The request carries the current Unix time in seconds, and only the first message read back
    // decides the result.
    if (ws->sendText(sdcpRequest("", 0, std::nullopt, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()), until)) {
        auto msg = ws->read(until);
        if (msg) {
            auto j = parseJson(*msg);
            const Json& topic = j ? member(*j, "Topic") : Json();
            // The reply counts when its "Topic" string contains "sdcp" in any case.
            sdcp = topic.is_string() && contains(asciiLower(topic.get<std::string>()), "sdcp");
        }
    }
    ws->close();
    return sdcp;
}

}  // namespace kelvora
