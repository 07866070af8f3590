/*
 * Turns user-written text and raw device replies into readings. parseIndustrialURL splits a
 * machine address into host:port and query settings; the resulting industrialMap then classifies
 * values read from its points and picks OPC UA security names. modbusRegister and
 * modbusParseResponse cover one register read over Modbus TCP, and parseGenericStatus walks any
 * JSON status document recursively, filling a PrinterState from key names.
 */
#include "devices/proto_parse.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {
namespace {

// Trims, lower-cases and drops empty parts: " Run , BUSY,," gives run and busy.
std::vector<std::string> valueList(std::string_view v) {
    std::vector<std::string> out;
    for (const std::string& part : split(v, ",")) {
        std::string p = asciiLower(trimSpace(part));
        if (!p.empty()) out.push_back(std::move(p));
    }
    return out;
}

bool inList(const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (contains(s, n)) return true;
    return false;
}

// Deeper documents are not status documents; the bound keeps a hostile reply from exhausting the stack.
constexpr int kMaxStatusDepth = 64;

// Carries the lower-cased dotted key path. Each field of st is set only while unset (State only
// while idle), so the first match in visit order wins.
void walkStatus(const Json& v, const std::string& path, int depth, PrinterState& st) {
    if (depth > kMaxStatusDepth) return;
    if (v.is_array()) {
        for (const Json& item : v) walkStatus(item, path, depth + 1, st);
        return;
    }
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string k = asciiLower(it.key());
        const std::string memberPath = path.empty() ? k : path + "." + k;
        const Json& value = it.value();
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            const std::string low = asciiLower(text);
            // Word tests run in order: "printing" gives printing, "printing paused" gives paused
            // because of "paus", "stopped" gives error, and anything else leaves idle.
            if (st.State == "idle" &&
                (k == "status" || k == "state" || k == "printstatus" || endsWith(memberPath, ".state"))) {
                if (contains(low, "print") && !contains(low, "paus")) {
                    st.State = "printing";
                } else if (contains(low, "paus")) {
                    st.State = "paused";
                } else if (containsAny(low, {"error", "alarm", "stop"})) {
                    st.State = "error";
                }
                // "finish", "idle" and "ready" mean idle, which it already is.
            }
            // A name containing ".g" replaces an earlier one; any other name is taken only when
            // none was found yet.
            if ((contains(k, "filename") || contains(k, "modelname")) && (contains(low, ".g") || st.Message.empty()))
                st.Message = text;
        } else if (auto n = numberAny(value)) {
            const double x = *n;
            auto near = [&](std::string_view what) { return contains(path, what) || contains(k, what); };
            // A number is a temperature when temp is in the key or path or cur in the key; nozzle
            // keeps only 0 to 500, bed 0 to 300.
            const bool tempKey = contains(k, "temp") || contains(path, "temp") || contains(k, "cur");
            if (!st.NozzleTemp && near("nozzle") && tempKey && x >= 0 && x <= 500) st.NozzleTemp = x;
            if (!st.BedTemp && near("bed") && tempKey && x >= 0 && x <= 300) st.BedTemp = x;
            if (!st.Progress && (contains(k, "progress") || contains(k, "percent"))) {
                // Values up to 1 are ratios: 0.42 becomes 42 through round1, and 1 itself becomes
                // 100; larger values are kept only up to 100.
                double p = x <= 1 ? round1(x * 100) : x;
                if (p >= 0 && p <= 100) st.Progress = p;
            }
        }
        walkStatus(value, memberPath, depth + 1, st);
    }
}

}  // namespace

PrinterState parseGenericStatus(const Json& object) {
    PrinterState st;
    st.OK = true;
    st.State = "idle";
    walkStatus(object, "", 0, st);
    // A non-idle state without a file name gets a fixed message, so it is never blank.
    if (st.State != "idle" && st.Message.empty()) st.Message = "aktif baskı";
    return st;
}

std::optional<industrialMap> parseIndustrialURL(std::string_view address, int defaultPort) {
    std::string rest = trimSpace(address);
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest.erase(0, scheme + 3);
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (auto slash = rest.find('/'); slash != std::string::npos) rest.erase(slash);
    if (rest.empty()) return std::nullopt;

    industrialMap m;
    // A port is added when the host has no colon or ends in ]: with defaultPort 502, plc becomes
    // plc:502 and [::1] becomes [::1]:502.
    if (rest.find(':') == std::string::npos || rest.back() == ']') rest += ":" + std::to_string(defaultPort);
    m.address = rest;

    for (const std::string& piece : split(query, "&")) {
        auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string key = asciiLower(trimSpace(std::string_view(piece).substr(0, eq)));
        std::string value = trimSpace(std::string_view(piece).substr(eq + 1));
        if (key == "state") {
            m.statePoint = value;
        } else if (key == "progress") {
            m.progressPoint = value;
        } else if (key == "spindle") {
            m.spindlePoint = value;
        } else if (key == "alarm") {
            m.alarmPoint = value;
        } else if (key == "unit" || key == "slave") {
            if (auto n = parseInt(value); n && *n >= INT32_MIN && *n <= INT32_MAX) m.unitId = static_cast<int>(*n);
        } else if (key == "scale" || key == "progressscale") {
            // NaN or infinity would put a non-finite progress into a reading: unreadable too.
            if (auto d = parseDouble(value); d && *d != 0 && std::isfinite(*d)) m.progressDivisor = *d;
        } else if (key == "run" || key == "running") {
            m.runningValues = valueList(value);
        } else if (key == "pause" || key == "paused") {
            m.pausedValues = valueList(value);
        } else if (key == "error") {
            m.errorValues = valueList(value);
        } else if (key == "mode" || key == "security") {
            std::string v = asciiLower(value);
            // Any other word, the empty one included, becomes none.
            m.securityMode = v == "sign" ? "sign" : (v == "encrypt" || v == "signandencrypt") ? "encrypt" : "none";
        } else if (key == "policy") {
            m.securityPolicy = value;
        }
    }
    return m;
}

// The configured lists win over keywords, checked error, paused, running. With the defaults "3"
// gives error and "1" printing; "holding" gives paused by keyword and "stopped" gives idle.
std::string industrialMap::classify(std::string_view value) const {
    std::string v = asciiLower(trimSpace(value));
    if (inList(errorValues, v)) return "error";
    if (inList(pausedValues, v)) return "paused";
    if (inList(runningValues, v)) return "printing";
    if (containsAny(v, {"alarm", "error", "fault"})) return "error";
    if (containsAny(v, {"pause", "hold", "interrupt"})) return "paused";
    if (containsAny(v, {"run", "active", "busy"}) || v == "true") return "printing";
    return "idle";
}

std::pair<std::string, std::string> industrialMap::opcuaSecurity() const {
    if (securityMode != "sign" && securityMode != "encrypt") return {"None", "None"};
    std::string policy = securityPolicy;
    // Signing or encrypting without a policy, or with policy none, uses Basic256Sha256.
    if (policy.empty() || equalFold(policy, "none")) policy = "Basic256Sha256";
    return {securityMode == "sign" ? "Sign" : "SignAndEncrypt", policy};
}

// h: and i: take the number as a zero-based address. Otherwise six-digit references come before
// five-digit ones and raw numbers last: 400010 gives function 3 address 9, 30005 gives function 4
// address 4, and 40001 is holding address 0, never raw register 40001.
std::optional<ModbusRegister> modbusRegister(std::string_view text) {
    std::string t = asciiLower(trimSpace(text));
    auto reg = [](int code, int64_t addr) { return ModbusRegister{code, static_cast<uint16_t>(addr)}; };
    if (startsWith(t, "h:") || startsWith(t, "i:")) {
        auto n = parseInt(std::string_view(t).substr(2));
        if (!n || *n < 0 || *n > 65535) return std::nullopt;
        return reg(t[0] == 'h' ? 3 : 4, *n);
    }
    auto n = parseInt(t);
    if (!n) return std::nullopt;
    int64_t v = *n;
    if (v >= 400001 && v <= 465536) return reg(3, v - 400001);
    if (v >= 300001 && v <= 365536) return reg(4, v - 300001);
    if (v >= 40001 && v <= 49999) return reg(3, v - 40001);
    if (v >= 30001 && v <= 39999) return reg(4, v - 30001);
    if (v >= 0 && v <= 65535) return reg(3, v);
    return std::nullopt;
}

Error errModbus(std::string_view text) { return Error("modbus: " + std::string(text)); }

// Bytes 0 and 1 hold the transaction id, byte 7 the function (with 0x80 set for an exception),
// byte 8 the byte count or exception code, bytes 9 and 10 the first register: 00 01 00 00 00 05 01
// 03 02 00 2A for transaction 1, function 3 gives 42.
Result<uint16_t> modbusParseResponse(uint16_t transactionId, int functionCode, std::string_view reply) {
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(reply[i])); };
    if (reply.size() < 9) return fail(errModbus("yanıt kısa"));
    if (((byte(0) << 8) | byte(1)) != transactionId) return fail(errModbus("işlem kimliği uyuşmuyor"));
    if (byte(7) == static_cast<unsigned>(functionCode | 0x80))
        return fail(errModbus("istisna kodu " + std::to_string(byte(8))));
    // A value needs a byte count above 1 and at least 11 bytes, so a 9- or 10-byte reply for the
    // right function is unexpected.
    if (byte(7) == static_cast<unsigned>(functionCode) && byte(8) > 1 && reply.size() > 10)
        return static_cast<uint16_t>((byte(9) << 8) | byte(10));
    return fail(errModbus("beklenmeyen yanıt"));
}

std::optional<std::pair<std::string, std::string>> splitCredentials(std::string_view text) {
    std::string t = trimSpace(text);
    auto colon = t.find(':');
    // Only the first colon splits, so the password may hold colons; a leading colon means an empty
    // user and is refused.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    return std::make_pair(t.substr(0, colon), t.substr(colon + 1));
}

}  // namespace kelvora
