/*
 * Tests the Flashforge printer readers over both of their channels. flashforgeHTTPState and
 * parseFlashforgeLegacy are checked first as pure functions. readFlashforge is then run against a
 * fake JSON HTTP printer, given a key, and against a fake line-protocol printer, given an empty
 * key; the tests check state, temperatures, progress, the exact command sequence and the error
 * texts. The last group drives remoteUpload and remoteControl against the HTTP fake and checks the
 * headers, bodies and job events it records. It also checks the key parser flashforgeKey and the
 * reply checker flashforgeCheck.
 */
#include "devices/flashforge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "devices/remote_print.h"
#include "devices/snapmaker.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/flashforge_peer.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using kelvora::peers::FlashforgeLinePeer;
using namespace kelvora::peers;
using namespace kelvora::devicetest;

// Words are trimmed and matched without case, and blank input gives an empty state from both
// mappings. flashforgeHTTPState reads busy, heating, printing and calibrate_doing as printing, and
// RUNNING or starting as idle. snapmakerState maps only RUNNING and starting to printing. Both map
// paused and pausing to paused.
TEST(FlashforgeStates, StatusWords) {
    struct Case {
        const char* in;
        const char* http;
        const char* snap;
    } cases[] = {
        {"", "", ""},
        {"  ", "", ""},
        {"busy", "printing", "idle"},
        {"HEATING", "printing", "idle"},
        {"printing", "printing", "idle"},
        {"calibrate_doing", "printing", "idle"},
        {"paused", "paused", "paused"},
        {"pausing", "paused", "paused"},
        {"error", "error", "idle"},
        {"ready", "idle", "idle"},
        {"completed", "idle", "idle"},
        {"RUNNING", "idle", "printing"},
        {"starting", "idle", "printing"},
        {"IDLE", "idle", "idle"},
        {"FINISHED", "idle", "idle"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flashforgeHTTPState(c.in), c.http) << c.in;
        EXPECT_EQ(snapmakerState(c.in), c.snap) << c.in;
    }
}

// m119 supplies the machine state, the move state and the file name; m27 supplies the byte
// position and size; m105 supplies the temperatures. Progress is position over size, e.g.
// 1024/4096 = 25 and 1/3 = 33.3, and there is none when the size is 0. The file name is trimmed.
// Without an M119 reply the state stays empty, yet progress is still read from an upper-case M27
// line. When m105 holds several lines the later match wins, and an unreadable number leaves only
// its own field empty.
TEST(FlashforgeLegacy, ParsesReplies) {
    struct Case {
        const char* name;
        std::string m119, m27, m105;
        const char* state;
        std::optional<double> progress, nozzle, nozzleTarget, bed, bedTarget;
        const char* file;
    } cases[] = {
        {"idle printer",
         FlashforgeLinePeer::m119("READY", "READY", ""),
         FlashforgeLinePeer::m27(0, 0),
         FlashforgeLinePeer::m105("T0:24 /0 B:23 /0"),
         "idle",
         {},
         24,
         0,
         23,
         0,
         ""},
        {"building", FlashforgeLinePeer::m119("BUILDING_FROM_SD", "MOVING", "benchy.gx"),
         FlashforgeLinePeer::m27(1024, 4096), FlashforgeLinePeer::m105("T0:210 /215 B:60/60"), "printing", 25, 210, 215,
         60, 60, "benchy.gx"},
        {"paused",
         FlashforgeLinePeer::m119("BUILDING_FROM_SD", "PAUSED", " part 2.gx "),
         FlashforgeLinePeer::m27(1, 3),
         "",
         "paused",
         33.3,
         {},
         {},
         {},
         {},
         "part 2.gx"},
        {"upper-case progress line", "", "SD PRINTING BYTE 50 / 200", "", "", 25, {}, {}, {}, {}, ""},
        {"later match wins",
         "",
         "",
         "T0:200 /210 B:50 /55\r\nT0:201.5 /210 B:-1.5 /55",
         "",
         {},
         201.5,
         210,
         -1.5,
         55,
         ""},
        {"unreadable numbers skipped", "", "", "T0:. /210 B:60 /60", "", {}, {}, {}, 60, 60, ""},
        {"no size",
         FlashforgeLinePeer::m119("READY", "READY", ""),
         "SD printing byte 10/0",
         "",
         "idle",
         {},
         {},
         {},
         {},
         {},
         ""},
        {"nothing", "", "", "", "", {}, {}, {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        FlashforgeLegacyStatus st = parseFlashforgeLegacy(c.m119, c.m27, c.m105);
        EXPECT_EQ(st.state, c.state) << c.name;
        EXPECT_EQ(st.progress, c.progress) << c.name;
        EXPECT_EQ(st.nozzle, c.nozzle) << c.name;
        EXPECT_EQ(st.nozzleTarget, c.nozzleTarget) << c.name;
        EXPECT_EQ(st.bed, c.bed) << c.name;
        EXPECT_EQ(st.bedTarget, c.bedTarget) << c.name;
        EXPECT_EQ(st.file, c.file) << c.name;
    }
}

namespace {

using kelvora::peers::FlashforgeHttpPeer;

// Builds a Flashforge setting whose key carries the serial and check code for the HTTP channel;
// the line-protocol tests leave the key empty.
PrinterSetting flashforge(const std::string& baseUrl, const std::string& key) {
    PrinterSetting s;
    s.name = "AD5M";
    s.printerId = "p-ff";
    s.agentType = "flashforge";
    s.baseUrl = baseUrl;
    s.apiKey = key;
    return s;
}

// Collapses a read result to its error text, with a fixed marker for success, so that expectations
// compare one string.
std::string failure(const Result<PrinterState>& r) { return r ? std::string("(no error)") : r.error().message; }

// A busy /detail reply with every field set. DetailReadings patches single keys of it, and a null
// patch value removes the key.
nlohmann::json busyDetail() {
    return {
        {"status", "busy"}, {"printProgress", 0.42},        {"rightTemp", 210.4},      {"rightTargetTemp", 215},
        {"platTemp", 59.8}, {"platTargetTemp", 60},         {"printDuration", 600},    {"estimatedTime", 1200},
        {"printLayer", 12}, {"printFileName", "benchy.gx"}, {"ipAddr", "203.0.113.9"}, {"firmwareVersion", "3.1.3"}};
}

}  // namespace

// A printProgress such as 0.42 reads as a fraction (42 %), while 57.25 is already a percent and
// rounds to 57.3; a non-number gives no progress. A ready status hides progress, and a missing
// status leaves the state empty but keeps progress. Temperatures, times, layer and file name come
// through unchanged in every row.
TEST(ReadFlashforgeHTTP, DetailReadings) {
    FlashforgeHttpPeer printer("SN123", "ABC");
    struct Case {
        const char* name;
        nlohmann::json patch;
        const char* state;
        std::optional<double> progress;
    } cases[] = {
        {"busy", {}, "printing", 42},
        {"ready keeps no progress", {{"status", "ready"}}, "idle", {}},
        {"no status still reads progress", {{"status", nullptr}}, "", 42},
        {"paused", {{"status", "Pausing"}}, "paused", 42},
        {"percent as is", {{"printProgress", 57.25}}, "printing", 57.3},
        {"progress not a number", {{"printProgress", "0.5"}}, "printing", {}},
        {"error", {{"status", "error"}}, "error", 42},
    };
    for (const auto& c : cases) {
        nlohmann::json d = busyDetail();
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) {
            if (it.value().is_null())
                d.erase(it.key());
            else
                d[it.key()] = it.value();
        }
        printer.setDetail(d);
        auto r = readFlashforge(flashforge(printer.base(), "SN123|ABC"));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->State, c.state) << c.name;
        EXPECT_EQ(r->Progress, c.progress) << c.name;
        EXPECT_EQ(r->NozzleTemp, 210.4) << c.name;
        EXPECT_EQ(r->NozzleTarget, 215) << c.name;
        EXPECT_EQ(r->BedTemp, 59.8) << c.name;
        EXPECT_EQ(r->BedTarget, 60) << c.name;
        EXPECT_EQ(r->ElapsedSec, 600) << c.name;
        EXPECT_EQ(r->RemainingSec, 1200) << c.name;
        EXPECT_EQ(r->LayerCurrent, 12) << c.name;
        EXPECT_EQ(r->Message, "benchy.gx") << c.name;
    }
    // The serial and check code go out as a JSON body with a JSON content type, and the keys
    // appear in sorted order.
    auto seen = printer.requests().back();
    EXPECT_EQ(printer.lastBody(), R"({"checkCode":"ABC","serialNumber":"SN123"})");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
}

// The key is trimmed and split at ':', '|' or ';'. An empty serial or a missing separator fails
// with the key-format message. An empty check code is still sent, and the printer's refusal comes
// back with its code and message. A code-0 reply without usable detail is also reported as a
// refusal. A string code or a non-JSON body is undecodable, and a non-200 status names /detail.
TEST(ReadFlashforgeHTTP, KeysAndRefusals) {
    FlashforgeHttpPeer printer("SN123", "ABC");
    printer.setDetail(busyDetail());
    const std::string keyFormat = "Flashforge anahtarı 'SeriNo:KontrolKodu' biçiminde olmalı";
    EXPECT_EQ(failure(readFlashforge(flashforge(printer.base(), " SN123:ABC "))), "(no error)");
    EXPECT_EQ(failure(readFlashforge(flashforge(printer.base(), "SN123;ABC"))), "(no error)");
    EXPECT_EQ(failure(readFlashforge(flashforge(printer.base(), ":ABC"))), keyFormat);
    EXPECT_EQ(failure(readFlashforge(flashforge(printer.base(), "SN123"))), keyFormat);
    // A separator at the end sends an empty check code, which this printer refuses.
    EXPECT_EQ(failure(readFlashforge(flashforge(printer.base(), "SN123;"))),
              "Flashforge reddetti (kod 1: check code error) — seri no/kontrol kodunu doğrula");
    EXPECT_EQ(printer.lastBody(), R"({"checkCode":"","serialNumber":"SN123"})");
    // An empty address fails on its own, whatever the key.
    EXPECT_EQ(failure(readFlashforge(flashforge("", "SN123:ABC"))), "cihaz adresi tanımlı değil");

    printer.setRawReply(200, R"({"code":0,"message":"Success"})");
    EXPECT_EQ(failure(readFlashforge(flashforge(printer.base(), "SN123:ABC"))),
              "Flashforge reddetti (kod 0: Success) — seri no/kontrol kodunu doğrula");
    printer.setRawReply(200, "<html>not the printer</html>");
    std::string undecodable = failure(readFlashforge(flashforge(printer.base(), "SN123:ABC")));
    EXPECT_EQ(undecodable.rfind("Flashforge yanıtı çözülemedi: ", 0), 0u) << undecodable;
    printer.setRawReply(200, R"({"code":"0","detail":{}})");
    undecodable = failure(readFlashforge(flashforge(printer.base(), "SN123:ABC")));
    EXPECT_EQ(undecodable.rfind("Flashforge yanıtı çözülemedi: ", 0), 0u) << undecodable;
    printer.setRawReply(404, "Not Found");
    EXPECT_EQ(failure(readFlashforge(flashforge(printer.base(), "SN123:ABC"))), "Flashforge /detail HTTP 404");

    int dead = kelvora::peers::freePort();
    // The refused connection's message names the host and port that were tried.
    std::string refused = failure(readFlashforge(flashforge("127.0.0.1:" + std::to_string(dead), "SN123:ABC")));
    EXPECT_NE(refused.find("127.0.0.1:" + std::to_string(dead)), std::string::npos) << refused;
}

// With no key the reader uses the line protocol over one connection. It sends M601 S1 to take
// control, then M119, M27 and M105, and finally M602 to release control. The port in the address
// does not change where it connects, whether that port is 8898, not a number or absent. A PAUSED
// machine state reads as paused even while the head moves, and a completed build reads as idle.
// The idle rows get no progress even when M27 reports 1024/4096.
TEST(ReadFlashforgeLegacy, LineProtocol) {
    struct Case {
        const char* name;
        std::string m119, m27, m105;
        const char* state;
        std::optional<double> progress, nozzle, nozzleTarget, bed, bedTarget;
        const char* message;
        const char* port = ":8898/";  // the JSON API's port in the address: the line protocol still goes to 8899
    } cases[] = {
        {"idle",
         FlashforgeLinePeer::m119("READY", "READY", ""),
         FlashforgeLinePeer::m27(1024, 4096),
         FlashforgeLinePeer::m105("T0:24 /0 B:23 /0"),
         "idle",
         {},
         24,
         0,
         23,
         0,
         ""},
        {"printing", FlashforgeLinePeer::m119("BUILDING_FROM_SD", "MOVING", "cube.g"),
         FlashforgeLinePeer::m27(1024, 4096), FlashforgeLinePeer::m105("T0:210 /215 B:60/60"), "printing", 25, 210, 215,
         60, 60, "cube.g"},
        {"paused", FlashforgeLinePeer::m119("BUILDING_FROM_SD", "PAUSED", "cube.g"),
         FlashforgeLinePeer::m27(2048, 4096), FlashforgeLinePeer::m105("T0:180 /215 B:58 /60"), "paused", 50, 180, 215,
         58, 60, "cube.g"},
        {"paused while the head parks", FlashforgeLinePeer::m119("PAUSED", "MOVING", "cube.g"),
         FlashforgeLinePeer::m27(2048, 4096), FlashforgeLinePeer::m105("T0:180 /215 B:58 /60"), "paused", 50, 180, 215,
         58, 60, "cube.g"},
        {"finished print",
         FlashforgeLinePeer::m119("BUILDING_COMPLETED", "READY", "cube.g"),
         FlashforgeLinePeer::m27(4096, 4096),
         FlashforgeLinePeer::m105("T0:120 /0 B:55 /0"),
         "idle",
         {},
         120,
         0,
         55,
         0,
         "cube.g"},
        {"a port that is no number", FlashforgeLinePeer::m119("BUILDING_FROM_SD", "MOVING", "cube.g"),
         FlashforgeLinePeer::m27(1024, 4096), FlashforgeLinePeer::m105("T0:210 /215 B:60/60"), "printing", 25, 210, 215,
         60, 60, "cube.g", ":88x98"},
        {"no port",
         FlashforgeLinePeer::m119("BUSY", "HOMING", ""),
         FlashforgeLinePeer::m27(0, 0),
         FlashforgeLinePeer::m105("T0:24 /0 B:23 /0"),
         "idle",
         {},
         24,
         0,
         23,
         0,
         "",
         ""},
    };
    // A fresh fake for each row keeps the command and connection counts separate per case.
    for (const auto& c : cases) {
        FlashforgeLinePeer printer;
        printer.setReply("M119", c.m119);
        printer.setReply("M27", c.m27);
        printer.setReply("M105", c.m105);
        auto r = readFlashforge(flashforge("http://" + printer.host() + c.port, ""));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->State, c.state) << c.name;
        EXPECT_EQ(r->Progress, c.progress) << c.name;
        EXPECT_EQ(r->NozzleTemp, c.nozzle) << c.name;
        EXPECT_EQ(r->NozzleTarget, c.nozzleTarget) << c.name;
        EXPECT_EQ(r->BedTemp, c.bed) << c.name;
        EXPECT_EQ(r->BedTarget, c.bedTarget) << c.name;
        EXPECT_EQ(r->Message, c.message) << c.name;
        EXPECT_EQ(printer.commands(), (std::vector<std::string>{"M601 S1", "M119", "M27", "M105", "M602"})) << c.name;
        EXPECT_EQ(printer.connections(), 1) << c.name;
    }
}

// When the printer hangs up, the failure names the step, either the control request on 8899 or the
// status command. The command list shows that nothing, not even the release, is sent after the
// failed M119.
TEST(ReadFlashforgeLegacy, ControlAndStatusFailures) {
    {
        FlashforgeLinePeer printer;
        printer.setHangUp("M601");
        auto r = readFlashforge(flashforge(printer.host(), ""));
        EXPECT_EQ(failure(r), "Flashforge 8899 kontrol alınamadı: EOF");
    }
    {
        FlashforgeLinePeer printer;
        printer.setHangUp("M119");
        auto r = readFlashforge(flashforge(printer.host(), ""));
        EXPECT_EQ(failure(r), "Flashforge M119: EOF");
        EXPECT_EQ(printer.commands(), (std::vector<std::string>{"M601 S1", "M119"}));
    }
}

// A reply that streams without end is cut after 16384 bytes, both during the control handshake and
// during a status command.
TEST(ReadFlashforgeLegacy, AnExchangeThatNeverEndsIsCutAt16KiB) {
    for (const char* code : {"M601", "M119"}) {
        FlashforgeLinePeer printer;
        printer.setFlood(code);
        std::string f = failure(readFlashforge(flashforge(printer.host(), "")));
        EXPECT_NE(f.find("yanıt 16384 baytı aştı"), std::string::npos) << code << ": " << f;
    }
}

// The body stays under the reply size cap, so only its nesting depth of 200000 arrays makes
// parsing fail, and the message carries the parser's own text.
TEST(ReadFlashforgeHTTP, DeeplyNestedReplyIsAParseFailure) {
    FlashforgeHttpPeer printer("SN123", "ABC");
    // Within the reply cap, nested far deeper than any reply of the printer.
    std::string body = R"({"code":0,"detail":)";
    body += std::string(200000, '[') + std::string(200000, ']') + "}";
    printer.setRawReply(200, body);
    std::string f = failure(readFlashforge(flashforge(printer.base(), "SN123:ABC")));
    EXPECT_EQ(f, "Flashforge yanıtı çözülemedi: invalid character in JSON reply");
}

// A command that never answers costs its 4 s wait and leaves its field empty, and then the
// exchange goes on. M105 and M602 are still sent, and the rest of the reading is kept. The 3900 ms
// bound allows 100 ms of timer slack.
TEST(ReadFlashforgeLegacy, SilentProgressCommandWaitsFourSecondsThenGoesOn) {
    FlashforgeLinePeer printer;
    printer.setReply("M119", FlashforgeLinePeer::m119("BUILDING_FROM_SD", "MOVING", "cube.g"));
    printer.setReply("M105", FlashforgeLinePeer::m105("T0:210 /215 B:60/60"));
    printer.setSilent("M27");
    auto started = std::chrono::steady_clock::now();
    auto r = readFlashforge(flashforge(printer.host(), ""));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->State, "printing");
    EXPECT_EQ(r->Progress, std::nullopt);
    EXPECT_EQ(r->NozzleTemp, 210);
    EXPECT_EQ(r->BedTarget, 60);
    EXPECT_EQ(r->Message, "cube.g");
    EXPECT_EQ(printer.commands(), (std::vector<std::string>{"M601 S1", "M119", "M27", "M105", "M602"}));
    EXPECT_GE(took, std::chrono::milliseconds(3900));
}

// ---- Upload and job control ----

TEST(FlashforgeJobs, UploadStartAndJobControl) {
    // An upload that also starts the print sends the serial, check code, size and flags as
    // headers. The fake then records an upload event followed by a start for the same file, and
    // 2048 bytes are reported as 2 KB. Each of pause, resume, cancel and start replies with the
    // verb plus 'uygulandı', and only start carries the file name.
    FlashforgeHttpPeer fake("SNFF01", "chk9");
    // Only host and port of the address count; the scheme and path are dropped.
    auto p = printerAt("flashforge", "http://127.0.0.1:" + std::to_string(fake.port()) + "/ignored", " SNFF01|chk9 ");
    std::string content(2048, ';');
    auto up = remoteUpload("Çerçeve.gcode", content, true, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, "Çerçeve.gcode yüklendi (2 KB) ve baskı başlatıldı");
    auto headers = fake.lastUploadHeaders();
    std::map<std::string, std::string> sent(headers.begin(), headers.end());
    EXPECT_EQ(sent["Serialnumber"], "SNFF01");
    EXPECT_EQ(sent["Checkcode"], "chk9");
    EXPECT_EQ(sent["Filesize"], "2048");
    EXPECT_EQ(sent["Printnow"], "true");
    EXPECT_EQ(sent["Levelingbeforeprint"], "true");

    for (const char* verb : {"pause", "resume", "cancel", "start"}) {
        auto r = remoteControl(verb, "Çerçeve.gcode", p);
        ASSERT_TRUE(r) << verb << ": " << r.error().message;
        EXPECT_EQ(*r, std::string(verb) + " uygulandı");
    }
    std::vector<std::string> got;
    for (const auto& e : fake.jobEvents()) got.push_back(e.action + (e.file.empty() ? "" : ":" + e.file));
    EXPECT_EQ(got, (std::vector<std::string>{"upload:Çerçeve.gcode", "start:Çerçeve.gcode", "pause", "resume", "cancel",
                                             "start:Çerçeve.gcode"}));
    EXPECT_EQ(fake.jobEvents()[0].content, content);

    // Same address, but with a check code the fake refuses, so the printer's code and message come
    // back. An unsupported verb such as home and an empty address each fail with their own
    // message.
    auto wrongKey = printerAt("flashforge", p.baseUrl, "SNFF01:nope");
    auto refused = remoteControl("pause", "", wrongKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Flashforge reddetti (kod 1: check code error)");
    EXPECT_EQ(remoteControl("home", "", p).error().message, "flashforge için home desteklenmiyor");
    EXPECT_EQ(remoteControl("pause", "", printerAt("flashforge", "", "a:b")).error().message,
              "cihaz adresi tanımlı değil");
}

// A non-JSON reply counts as success, so the test sees only the request bodies. Keys come out in
// alphabetical order, including inside the nested payload. resume is sent as the action continue
// with an empty jobID, and start sends the file name with levelling turned on.
TEST(FlashforgeJobs, ControlBodiesKeepTheirKeyOrder) {
    RawServer raw;
    std::vector<std::string> bodies;
    raw.srv.Post(R"(/(control|printGcode))", [&](const httplib::Request& req, httplib::Response& res) {
        bodies.push_back(req.body);
        res.set_content("<html>not json</html>", "text/html");  // counts as success
    });
    raw.start();
    auto p = printerAt("flashforge", "127.0.0.1:" + std::to_string(raw.port), "S:C");
    ASSERT_TRUE(remoteControl("resume", "", p));
    ASSERT_TRUE(remoteControl("start", "a b.gcode", p));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(
        bodies[0],
        R"({"checkCode":"C","payload":{"args":{"action":"continue","jobID":""},"cmd":"jobCtl_cmd"},"serialNumber":"S"})");
    EXPECT_EQ(bodies[1], R"({"checkCode":"C","fileName":"a b.gcode","levelingBeforePrint":true,"serialNumber":"S"})");
}

// flashforgeKey trims the key and splits it at the first separator, so 'a;b:c' yields serial a and
// check code b:c. Unlike readFlashforge, it rejects an empty check code. flashforgeCheck treats an
// empty reply, a non-JSON reply and code 0 as success. A non-zero code such as 3 becomes a refusal
// quoting that code and its message.
TEST(FlashforgeJobs, KeysAndCommandReplies) {
    struct KeyCase {
        std::string key;
        bool ok;
        std::string serial, code;
    } keys[] = {
        {"SN123:abcd", true, "SN123", "abcd"},
        {" SN|99 ", true, "SN", "99"},
        {"a;b:c", true, "a", "b:c"},
        {":abcd", false, "", ""},
        {"SN123:", false, "", ""},
        {"SN123", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& k : keys) {
        auto r = flashforgeKey(k.key);
        ASSERT_EQ(bool(r), k.ok) << k.key;
        if (r) {
            EXPECT_EQ(r->serial, k.serial);
            EXPECT_EQ(r->checkCode, k.code);
        } else {
            EXPECT_EQ(r.error().message,
                      "Flashforge uzaktan komut için anahtar 'SeriNo:KontrolKodu' biçiminde olmalı (beta)");
        }
    }

    EXPECT_TRUE(flashforgeCheck("not json"));
    EXPECT_TRUE(flashforgeCheck(R"({"code":0,"message":"Success"})"));
    EXPECT_TRUE(flashforgeCheck(""));
    auto refused = flashforgeCheck(R"({"code":3,"message":"busy"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Flashforge reddetti (kod 3: busy)");
}
