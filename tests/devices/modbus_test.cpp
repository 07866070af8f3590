#include "devices/modbus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/proto_parse.h"
#include "tests/peers/modbus_peer.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using kelvora::peers::ModbusRawPeer;
using kelvora::peers::ModbusRequest;
using kelvora::peers::ModbusServer;

namespace {

// Only baseUrl feeds the read path here; an empty query leaves off the "?" so the missing-mapping
// error can be reached.
MachineSetting modbusMachine(const std::string& address, const std::string& query) {
    MachineSetting m;
    m.name = "PLC";
    m.machineId = "m-plc";
    m.agentType = "modbus";
    m.baseUrl = "modbus://" + address + (query.empty() ? "" : "?" + query);
    return m;
}

// Turns a success into the text "(no error)", so an error-text comparison fails with a readable
// value instead of calling error() on a success.
std::string failure(const Result<MachineState>& r) { return r ? std::string("(no error)") : r.error().message; }

}  // namespace

// Each case presets registers as (address, value) pairs, reads once and checks state, progress,
// message and the request count. The count shows which optional reads were skipped: "idle skips
// progress" makes one request because state 0 is idle, and "alarm wins" makes two because a
// nonzero alarm stops before the spindle read. "progress capped" gives 1234 / 10 = 123.4, reported
// as 100. "optional read fails" still succeeds although the alarm and progress reads hit unmapped
// addresses.
TEST(ReadModbus, RegisterMapsAgainstLibmodbus) {
    struct Case {
        const char* name;
        const char* query;
        std::vector<std::pair<int, uint16_t>> holding, input;
        const char* state;
        std::optional<double> progress;
        const char* message;
        int reads;  // requests the server saw
    } cases[] = {
        {"running", "state=40001", {{0, 1}}, {}, "printing", {}, "", 1},
        {"other value", "state=40001", {{0, 7}}, {}, "idle", {}, "", 1},
        {"paused", "state=400001", {{0, 2}}, {}, "paused", {}, "", 1},
        {"own lists", "state=h:10&run=5&pause=6&error=9", {{10, 9}}, {}, "error", {}, "", 1},
        {"alarm wins, spindle skipped",
         "state=40001&alarm=h:5&spindle=40003",
         {{0, 1}, {5, 12}, {2, 9000}},
         {},
         "error",
         {},
         "alarm kodu 12",
         2},
        {"alarm 0", "state=40001&alarm=h:5", {{0, 1}, {5, 0}}, {}, "printing", {}, "", 2},
        {"progress capped", "state=40001&progress=30001&scale=10", {{0, 1}}, {{0, 1234}}, "printing", 100, "", 2},
        {"progress scaled", "state=40001&progress=i:0&scale=10", {{0, 1}}, {{0, 555}}, "printing", 55.5, "", 2},
        {"idle skips progress", "state=40001&progress=30001&scale=10", {{0, 0}}, {{0, 555}}, "idle", {}, "", 1},
        {"spindle", "state=40001&spindle=40003", {{0, 1}, {2, 12000}}, {}, "printing", {}, "iş mili 12000", 2},
        // NaN or infinity are no divisor: the default 1 stays, so the reading stays finite.
        {"nan scale", "state=40001&progress=30001&scale=nan", {{0, 1}}, {{0, 42}}, "printing", 42, "", 2},
        {"inf scale", "state=40001&progress=30001&scale=-Inf", {{0, 1}}, {{0, 42}}, "printing", 42, "", 2},
        {"optional read fails", "state=40001&alarm=h:5000&progress=h:6000", {{0, 1}}, {}, "printing", {}, "", 3},
    };
    // A new server per case keeps the request and connection counters from carrying over between
    // cases.
    for (const auto& c : cases) {
        ModbusServer server;
        for (auto [a, v] : c.holding) server.setHolding(a, v);
        for (auto [a, v] : c.input) server.setInput(a, v);
        auto r = readModbus(modbusMachine(server.address(), c.query));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_TRUE(r->OK) << c.name;
        EXPECT_EQ(r->State, c.state) << c.name;
        EXPECT_EQ(r->Progress, c.progress) << c.name;
        EXPECT_EQ(r->Message, c.message) << c.name;
        EXPECT_EQ(static_cast<int>(server.requests().size()), c.reads) << c.name;
        // All reads of one call share a single TCP connection, however many registers the query
        // names.
        EXPECT_EQ(server.connections(), 1) << c.name;
    }
}

// Transaction ids count up from 1 on the one connection, and the reads go state, alarm, progress,
// spindle: holding 0, holding 5, input 0 with function 4, then holding 2. Each request asks for
// one register and carries unit 2 from the query.
TEST(ReadModbus, OneConnectionCountsTransactionsInRegisterOrder) {
    ModbusServer server;
    server.setHolding(0, 1);
    server.setInput(0, 50);
    server.setHolding(2, 3000);
    auto r = readModbus(modbusMachine(server.address(), "state=40001&alarm=h:5&progress=30001&spindle=40003&unit=2"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Message, "iş mili 3000");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    struct Want {
        uint16_t tid;
        uint8_t fn;
        uint16_t addr;
    } want[] = {{1, 3, 0}, {2, 3, 5}, {3, 4, 0}, {4, 3, 2}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reqs[i].transaction, want[i].tid) << i;
        EXPECT_EQ(reqs[i].function, want[i].fn) << i;
        EXPECT_EQ(reqs[i].address, want[i].addr) << i;
        EXPECT_EQ(reqs[i].quantity, 1) << i;
        EXPECT_EQ(reqs[i].unit, 2) << i;
    }
    EXPECT_EQ(server.connections(), 1);
}

// Covers a missing address, a missing state mapping, an unparsable register, a Modbus exception
// from the server, and a refused connection whose text must name the host and port.
TEST(ReadModbus, AddressFailures) {
    ModbusServer server;
    EXPECT_EQ(failure(readModbus(modbusMachine("", "state=40001"))),
              "Modbus adresi tanımlı değil (ör. modbus://192.168.1.50:502?state=40001)");
    EXPECT_EQ(failure(readModbus(modbusMachine(server.address(), ""))),
              "Modbus eşlemesi eksik: adreste ?state=<register> gerekli");
    EXPECT_EQ(failure(readModbus(modbusMachine(server.address(), "state=abc"))),
              "durum register'ı: geçersiz register: \"abc\"");
    // Past the server's map: libmodbus answers with exception 2 (illegal data address).
    EXPECT_EQ(failure(readModbus(modbusMachine(server.address(), "state=h:5000"))),
              "durum register'ı: modbus: istisna kodu 2");
    // freePort supplies a port with no listener, so the connection is refused. Only the address
    // inside the message is checked, not the full text.
    int dead = kelvora::peers::freePort();
    std::string refused = failure(readModbus(modbusMachine("127.0.0.1:" + std::to_string(dead), "state=1")));
    EXPECT_NE(refused.find("127.0.0.1:" + std::to_string(dead)), std::string::npos) << refused;
}

// The raw peer replies with hand-built Modbus TCP frames, so each header or PDU defect maps to one
// error text. unit=300 in the query also checks how the unit id is truncated.
TEST(ReadModbus, BrokenFrames) {
    using peers::modbusFrame;
    using peers::modbusRegisterPdu;
    struct Case {
        const char* name;
        ModbusRawPeer::Reply reply;
        const char* err;
    } cases[] = {
        {"good", [](const ModbusRequest& q) { return modbusFrame(q.transaction, q.unit, modbusRegisterPdu(3, 1)); },
         ""},
        {"wrong transaction",
         [](const ModbusRequest& q) {
             // Offsetting the transaction id by 7 makes the reply match no outstanding request.
             return modbusFrame(static_cast<uint16_t>(q.transaction + 7), q.unit, modbusRegisterPdu(3, 1));
         },
         "durum register'ı: modbus: işlem kimliği uyuşmuyor"},
        {"short frame", [](const ModbusRequest& q) { return modbusFrame(q.transaction, q.unit, "\x03"); },
         "durum register'ı: modbus: yanıt kısa"},
        {"exception",
         [](const ModbusRequest& q) { return modbusFrame(q.transaction, q.unit, std::string("\x83\x02", 2)); },
         "durum register'ı: modbus: istisna kodu 2"},
        {"one data byte",
         [](const ModbusRequest& q) { return modbusFrame(q.transaction, q.unit, std::string("\x03\x01\x05", 3)); },
         "durum register'ı: modbus: beklenmeyen yanıt"},
        {"other function",
         [](const ModbusRequest& q) { return modbusFrame(q.transaction, q.unit, modbusRegisterPdu(4, 1)); },
         "durum register'ı: modbus: beklenmeyen yanıt"},
        {"length 1",
         [](const ModbusRequest& q) {
             std::string f = modbusFrame(q.transaction, q.unit, modbusRegisterPdu(3, 1));
             // Bytes 4 and 5 of the MBAP header hold the big-endian length; 0x0001 leaves room for
             // the unit byte only and must be rejected.
             f[4] = 0;
             f[5] = 1;
             return f;
         },
         "durum register'ı: modbus: uzunluk geçersiz"},
        {"length 261",
         [](const ModbusRequest& q) {
             std::string f = modbusFrame(q.transaction, q.unit, modbusRegisterPdu(3, 1));
             // 0x0105 is 261, the upper case that must also be rejected as an invalid length.
             f[4] = 1;
             f[5] = 5;
             return f;
         },
         "durum register'ı: modbus: uzunluk geçersiz"},
    };
    for (const auto& c : cases) {
        ModbusRawPeer peer(c.reply);
        auto r = readModbus(modbusMachine(peer.address(), "state=40001&unit=300"));
        // An empty expected error marks the one case that must succeed, and its reply must map to
        // printing.
        if (!*c.err) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->State, "printing");
        } else {
            EXPECT_EQ(failure(r), c.err) << c.name;
        }
        // The unit byte carries the low 8 bits of the unit id.
        ASSERT_FALSE(peer.requests().empty()) << c.name;
        // 300 is 0x12C, so the peer must see 44.
        EXPECT_EQ(peer.requests()[0].unit, 300 & 0xFF) << c.name;
    }
}

TEST(ReadModbus, SilentDeviceEndsAfterThreeSeconds) {
    // An empty reply sends nothing, so the read waits for its deadline. The error must keep the
    // state-register prefix and contain "i/o timeout".
    ModbusRawPeer peer([](const ModbusRequest&) { return std::string(); });
    auto started = std::chrono::steady_clock::now();
    auto r = readModbus(modbusMachine(peer.address(), "state=40001"));
    auto took = std::chrono::steady_clock::now() - started;
    std::string text = failure(r);
    EXPECT_EQ(text.rfind("durum register'ı: ", 0), 0u) << text;
    EXPECT_NE(text.find("i/o timeout"), std::string::npos) << text;
    // 2900 ms leaves slack below the three-second deadline for timer granularity; no upper bound
    // is asserted.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
}
