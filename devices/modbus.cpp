/*
 * Reads a machine's state over Modbus TCP. readModbus parses the device's industrial address and
 * opens one connection. Over it, modbusRead reads the state register and then the optional alarm,
 * progress and spindle registers, sharing one transaction counter. Each modbusRead sends a
 * single-register request, reads the 7-byte header and then as many bytes as the header's length
 * field gives. It then hands the whole frame to modbusParseResponse with the counter and function
 * code it sent.
 */
#include "devices/modbus.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "devices/http.h"
#include "devices/proto_parse.h"

namespace kelvora {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(6);
constexpr auto kModbusExchange = std::chrono::seconds(3);

}  // namespace

Result<uint16_t> modbusRead(TcpConn& conn, uint16_t& counter, int unitId, const std::string& reg) {
    auto r = modbusRegister(reg);
    if (!r) return fail(strf("geçersiz register: %q", reg));
    // The cast wraps 65535 to 0; the parser receives this same value to match the reply's
    // transaction id.
    counter = static_cast<uint16_t>(counter + 1);
    const Deadline deadline = deadlineIn(kModbusExchange);
    std::string request;
    auto put16 = [&request](unsigned v) {
        request += static_cast<char>((v >> 8) & 0xFF);
        request += static_cast<char>(v & 0xFF);
    };
    put16(counter);  // transaction
    put16(0);        // protocol
    // 6 counts the unit id, function code, two address bytes and two count bytes that follow.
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
    // The length includes the unit id already read as the header's last byte, so a one-register
    // reply with length 5 reads 4 more bytes.
    auto rest = conn.readExact(len - 1, deadline);
    if (!rest) return fail(rest.error());
    return modbusParseResponse(counter, r->functionCode, *header + *rest);
}

Result<MachineState> readModbus(const MachineSetting& s) {
    auto m = parseIndustrialURL(s.baseUrl, 502);
    if (!m) return fail("Modbus adresi tanımlı değil (ör. modbus://192.168.1.50:502?state=40001)");
    if (m->statePoint.empty()) return fail("Modbus eşlemesi eksik: adreste ?state=<register> gerekli");
    auto conn = dialHostPort(m->address, kDialTimeout);
    if (!conn) return fail(conn.error());
    uint16_t counter = 0;

    auto state = modbusRead(*conn, counter, m->unitId, m->statePoint);
    if (!state) return fail(errorf("durum register'ı: %w", state.error()));
    MachineState out;
    out.OK = true;
    out.State = m->classify(std::to_string(*state));

    if (!m->alarmPoint.empty()) {
        // A failed alarm read is ignored and the classified state stands.
        if (auto alarm = modbusRead(*conn, counter, m->unitId, m->alarmPoint); alarm && *alarm != 0) {
            out.State = "error";
            out.Message = strf("alarm kodu %d", *alarm);
        }
    }
    if (!m->progressPoint.empty() && out.State != "idle") {
        if (auto p = modbusRead(*conn, counter, m->unitId, m->progressPoint))
            out.Progress = std::min(round1(*p / m->progressDivisor), 100.0);
    }
    // The spindle reading is only shown when no alarm message was set.
    if (!m->spindlePoint.empty() && out.Message.empty()) {
        if (auto sp = modbusRead(*conn, counter, m->unitId, m->spindlePoint)) out.Message = strf("iş mili %d", *sp);
    }
    conn->close();
    return out;
}

}  // namespace kelvora
