#include "devices/readers_machine.h"

#include <re2/re2.h>

#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "devices/http.h"
#include "devices/proto_parse.h"

namespace kelvora {
namespace {

std::string grblWord(std::string_view raw) {
    std::string head = asciiLower(raw.substr(0, raw.find(':')));
    if (head == "run" || head == "jog" || head == "home") return "printing";
    if (head == "hold" || head == "door") return "paused";
    if (head == "alarm") return "error";
    return "idle";
}

}  // namespace

GrblStatus parseGrblStatus(std::string_view text) {
    static const RE2 report(R"(<([^>|]+)((?:\|[^>]*)?)>)");
    GrblStatus st;
    std::string field, rest;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), report, &field, &rest)) return st;
    // The 0.9 form puts the positions after commas in the same field.
    if (auto comma = field.find(','); comma != std::string::npos) {
        rest = "|" + field.substr(comma + 1);
        field = field.substr(0, comma);
    }
    st.found = true;
    st.raw = field;
    st.state = grblWord(field);
    for (const std::string& part : split(rest, "|")) {
        auto colon = part.find(':');
        if (colon == std::string::npos || part.substr(0, colon) != "FS") continue;
        auto speeds = split(part.substr(colon + 1), ",");
        if (speeds.size() < 2) continue;
        auto v = parseDouble(speeds[1]);
        // "inf" or "nan" from a garbled line is no speed.
        if (v && std::isfinite(*v)) st.spindle = *v;
    }
    return st;
}

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(6);
constexpr auto kModbusExchange = std::chrono::seconds(3);
constexpr auto kGrblWindow = std::chrono::seconds(4);
constexpr auto kGrblTry = std::chrono::milliseconds(1200);
constexpr int kGrblTries = 3;
constexpr size_t kGrblBufferMax = 8192;

// Dials a "host:port" address as the address grammar writes it.
Result<TcpConn> dialAddress(const std::string& address) {
    auto hp = splitHostPort(address);
    if (!hp) return fail("dial tcp " + address + ": invalid port");
    return TcpConn::dial(hp->first, hp->second, kDialTimeout);
}

}  // namespace

Result<MachineState> readGrblTCP(const MachineSetting& s) {
    auto hostPort = endpointHost(s.baseUrl, 23);
    if (!hostPort) return fail(hostPort.error());
    auto conn = dialAddress(*hostPort);
    if (!conn) return fail(conn.error());
    const Deadline window = deadlineIn(kGrblWindow);
    // One buffer for the whole exchange: a report split over two tries still reads.
    std::string buf;
    GrblStatus st;
    for (int i = 0; i < kGrblTries && !st.found && std::chrono::steady_clock::now() < window; ++i) {
        if (auto w = conn->writeAll("?", window); !w) return fail(w.error());
        const Deadline tryEnd = deadlineIn(kGrblTry);
        while (true) {
            auto piece = conn->readSome(512, tryEnd);
            if (!piece) break;
            buf += *piece;
            st = parseGrblStatus(buf);
            if (st.found || buf.size() > kGrblBufferMax) break;
        }
    }
    conn->close();
    if (!st.found) return fail(strf("GRBL durum raporu alınamadı (%s)", *hostPort));
    MachineState m;
    m.OK = true;
    m.State = st.state;
    m.Message = "GRBL " + st.raw;
    if (st.spindle && *st.spindle > 0) m.Message += strf(" · iş mili %.0f", *st.spindle);
    return m;
}

Result<uint16_t> modbusRead(TcpConn& conn, uint16_t& counter, int unitId, const std::string& reg) {
    auto r = modbusRegister(reg);
    if (!r) return fail(strf("geçersiz register: %q", reg));
    counter = static_cast<uint16_t>(counter + 1);
    const Deadline deadline = deadlineIn(kModbusExchange);
    std::string request;
    auto put16 = [&request](unsigned v) {
        request += static_cast<char>((v >> 8) & 0xFF);
        request += static_cast<char>(v & 0xFF);
    };
    put16(counter);  // transaction
    put16(0);        // protocol
    put16(6);        // bytes that follow
    request += static_cast<char>(unitId & 0xFF);
    request += static_cast<char>(r->functionCode);
    put16(r->address);
    put16(1);  // one register
    if (auto w = conn.writeAll(request, deadline); !w) return fail(w.error());
    auto header = conn.readExact(7, deadline);
    if (!header) return fail(header.error());
    const unsigned len =
        static_cast<unsigned>(static_cast<uint8_t>((*header)[4])) << 8 | static_cast<uint8_t>((*header)[5]);
    if (len < 2 || len > 260) return fail(errModbus("uzunluk geçersiz"));
    auto rest = conn.readExact(len - 1, deadline);
    if (!rest) return fail(rest.error());
    return modbusParseResponse(counter, r->functionCode, *header + *rest);
}

Result<MachineState> readModbus(const MachineSetting& s) {
    auto m = parseIndustrialURL(s.baseUrl, 502);
    if (!m) return fail("Modbus adresi tanımlı değil (ör. modbus://192.168.1.50:502?state=40001)");
    if (m->statePoint.empty()) return fail("Modbus eşlemesi eksik: adreste ?state=<register> gerekli");
    auto conn = dialAddress(m->address);
    if (!conn) return fail(conn.error());
    uint16_t counter = 0;

    auto state = modbusRead(*conn, counter, m->unitId, m->statePoint);
    if (!state) return fail(errorf("durum register'ı: %w", state.error()));
    MachineState out;
    out.OK = true;
    out.State = m->classify(std::to_string(*state));

    if (!m->alarmPoint.empty()) {
        if (auto alarm = modbusRead(*conn, counter, m->unitId, m->alarmPoint); alarm && *alarm != 0) {
            out.State = "error";
            out.Message = strf("alarm kodu %d", *alarm);
        }
    }
    if (!m->progressPoint.empty() && out.State != "idle") {
        if (auto p = modbusRead(*conn, counter, m->unitId, m->progressPoint))
            out.Progress = std::min(round1(*p / m->progressDivisor), 100.0);
    }
    if (!m->spindlePoint.empty() && out.Message.empty()) {
        if (auto sp = modbusRead(*conn, counter, m->unitId, m->spindlePoint)) out.Message = strf("iş mili %d", *sp);
    }
    conn->close();
    return out;
}

}  // namespace kelvora
