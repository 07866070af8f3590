// Elegoo printers: the CC2 status, the SDCP frames, states and upload pieces, and the whole roads
// against a Centauri Carbon on the SDCP fake (node, ws) and a CC2 on mosquitto.
#include "devices/elegoo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/elegoo_peer.h"

using namespace kelvora;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

PrinterSetting elegoo(const std::string& baseUrl, const std::string& key = "") {
    PrinterSetting s;
    s.name = "Centauri";
    s.printerId = "p-elegoo";
    s.agentType = "elegoo";
    s.baseUrl = baseUrl;
    s.apiKey = key;
    return s;
}

std::string md5(std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

// A printer's answer to one upload piece, and what the agent must make of it.
struct AnswerCase {
    PrinterReply reply;
    const char* error;  // empty: the piece was taken
};
PrinterReply statusReply(int code, const std::string& body) {
    PrinterReply r;
    r.body = body;
    r.status = httpStatusError{code, body};
    r.error = Error(r.status->Error());
    return r;
}
template <size_t N>
void expectAnswers(const AnswerCase (&cases)[N], const std::function<Status(const PrinterReply&)>& answer) {
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.reply.body + (c.reply.error ? " / " + c.reply.error->message : ""));
        auto st = answer(c.reply);
        if (*c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
        } else {
            EXPECT_TRUE(st) << st.error().message;
        }
    }
}

bool hasEvent(const std::vector<json>& events, const char* key, const json& value) {
    for (const auto& e : events)
        if (e.contains(key) && e[key] == value) return true;
    return false;
}

}  // namespace

TEST(CC2Status, StatesProgressAndValues) {
    struct Case {
        const char* result;
        const char* state;  // "" when no state is known
        std::optional<double> progress;
    } cases[] = {
        {R"({"print_status":{"state":"printing_and_pausing"}})", "printing", {}},
        {R"({"print_status":{"state":"Paused"}})", "paused", {}},
        {R"({"print_status":{"state":"Finished"}})", "idle", {}},
        {R"({"print_status":{"state":"complete"}})", "idle", {}},
        {R"({"print_status":{"state":"ready"}})", "idle", {}},
        {R"({"print_status":{"state":"heater error"}})", "error", {}},
        {R"({"print_status":{"state":"odd"},"machine_status":{"status":2}})", "printing", {}},
        {R"({"print_status":{"state":""},"machine_status":{"status":2,"sub_status":2501}})", "paused", {}},
        {R"({"machine_status":{"status":2,"sub_status":2077}})", "idle", {}},
        {R"({"machine_status":{"status":2,"sub_status":1045}})", "printing", {}},
        {R"({"machine_status":{"status":1}})", "idle", {}},
        {R"({"machine_status":{"status":15}})", "error", {}},
        {R"({"machine_status":{"status":3}})", "", {}},
        {R"({"machine_status":{"status":-1}})", "", {}},
        {R"({"print_status":{"progress":0.456}})", "", 45.6},
        {R"({"print_status":{"progress":1}})", "", 100},
        {R"({"print_status":{"progress":57}})", "", 57},
        {R"({"print_status":{"progress":140}})", "", {}},
        {R"({"machine_status":{"progress":30}})", "", 30},
        {R"({"print_status":{"progress":20},"machine_status":{"progress":30}})", "", 20},
    };
    for (const auto& c : cases) {
        auto st = parseCC2Status(c.result);
        ASSERT_TRUE(st) << c.result << ": " << st.error().message;
        EXPECT_TRUE(st->OK);
        EXPECT_EQ(st->State, c.state) << c.result;
        EXPECT_EQ(st->StateKnown, std::string(c.state) != "") << c.result;
        EXPECT_EQ(st->Progress, c.progress) << c.result;
    }
    auto full = parseCC2Status(
        R"({"extruder":{"temperature":219.5,"target":220,"filament_detected":0},"heater_bed":{"temperature":59.9,)"
        R"("target":60},"print_status":{"filename":"benchy.gcode","print_duration":600,"remaining_time_sec":1200,)"
        R"("total_duration":1800,"current_layer":42}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->NozzleTemp, 219.5);
    EXPECT_EQ(full->NozzleTarget, 220);
    EXPECT_EQ(full->BedTemp, 59.9);
    EXPECT_EQ(full->BedTarget, 60);
    EXPECT_EQ(full->FilamentDetected, false);
    EXPECT_EQ(full->Message, "benchy.gcode");
    EXPECT_EQ(full->ElapsedSec, 600);
    EXPECT_EQ(full->RemainingSec, 1200);
    EXPECT_EQ(full->TotalSec, 1800);
    EXPECT_EQ(full->LayerCurrent, 42);
    EXPECT_FALSE(parseCC2Status(R"({"extruder":{"temperature":20}})")->FilamentDetected.has_value());
    EXPECT_EQ(parseCC2Status(R"({"extruder":{"filament_detected":1}})")->FilamentDetected, true);
    // Not an object, or a part of the wrong type: the decode fails.
    EXPECT_FALSE(parseCC2Status("[1,2]"));
    EXPECT_FALSE(parseCC2Status(R"({"machine_status":"busy"})"));
    EXPECT_FALSE(parseCC2Status(R"({"print_status":{"progress":"half"}})"));
}

// The Centauri Carbon reports its states as numbers that the generic parser cannot read as words.
TEST(SdcpStatus, NumericStatesOfTheCentauriCarbon) {
    struct Case {
        const char* current;  // CurrentStatus
        int print;            // PrintInfo.Status, -1 for none
        const char* state;
    } cases[] = {
        {"[0]", 0, "idle"},
        {"[1]", 13, "printing"},
        {"[1]", 1, "printing"},
        {"[1]", 5, "paused"},
        {"[1]", 6, "paused"},
        {"[0]", 6, "paused"},
        {"[0]", 9, "idle"},
        {"[0]", 8, "idle"},
        {"[1]", 9, "printing"},
        {"[1]", 99, "printing"},
        {"[0]", 99, "idle"},
        {"[1]", 14, "error"},
        {"1", -1, "printing"},
        {"[2,1]", 13, "printing"},
        {"[2]", -1, "idle"},
        {"[]", 12, "printing"},
        // File checking as a print begins (Elegoo's own CC adapter), not a pause.
        {"[1]", 10, "printing"},
    };
    for (const auto& c : cases) {
        json status = {{"CurrentStatus", json::parse(c.current)},
                       {"TempOfNozzle", 215.5},
                       {"TempOfHotbed", 60.25},
                       {"TempTargetNozzle", 220},
                       {"TempTargetHotbed", 60}};
        if (c.print >= 0)
            status["PrintInfo"] = {{"Status", c.print},  {"Progress", 45},     {"CurrentTicks", 600},
                                   {"TotalTicks", 3600}, {"CurrentLayer", 12}, {"Filename", "part.gcode"}};
        json msg = {{"Status", status}, {"MainboardID", "abc"}, {"Topic", "sdcp/status/abc"}};
        PrinterState st = parseSDCPStatus(msg);
        EXPECT_EQ(st.State, c.state) << c.current << " " << c.print;
        EXPECT_EQ(st.NozzleTemp, 215.5);
        EXPECT_EQ(st.BedTemp, 60.25);
        EXPECT_EQ(st.NozzleTarget, 220);
        EXPECT_EQ(st.BedTarget, 60);
        if (c.print >= 0) {
            EXPECT_EQ(st.Progress, 45);
            EXPECT_EQ(st.ElapsedSec, 600);
            EXPECT_EQ(st.TotalSec, 3600);
            EXPECT_EQ(st.RemainingSec, 3000);
            EXPECT_EQ(st.LayerCurrent, 12);
            EXPECT_EQ(st.Message, "part.gcode");
        }
    }
    // Without numbers the words of the generic parser stand.
    EXPECT_EQ(parseSDCPStatus(json{{"Status", {{"State", "Printing"}}}}).State, "printing");
}

TEST(SdcpFrames, RequestCommandsMainboardAndNumbers) {
    std::string frame = sdcpRequest("MB1", 129, std::nullopt, 1752339395);
    std::regex shape(
        R"(\{"Data":\{"Cmd":129,"Data":\{\},"From":0,"MainboardID":"MB1","RequestID":"[0-9a-f]{32}","TimeStamp":1752339395\},"Id":"[0-9a-f]{32}","Topic":"sdcp/request/MB1"\})");
    EXPECT_TRUE(std::regex_match(frame, shape)) << frame;
    EXPECT_NE(frame, sdcpRequest("MB1", 129, std::nullopt, 1752339395));  // fresh ids each time
    EXPECT_TRUE(contains(sdcpRequest("", 386, json{{"Enable", 1}}, 1), R"("Data":{"Enable":1})"));

    struct Verb {
        const char* verb;
        const char* file;
        int cmd;
        const char* args;  // "" for a refusal
        const char* error;
    } verbs[] = {
        {"pause", "", 129, "{}", ""},
        {"cancel", "", 130, "{}", ""},
        {"resume", "", 131, "{}", ""},
        {"start", "../a b.gcode", 128, R"({"Filename":"/local/a b.gcode","StartLayer":0})", ""},
        {"start", "", 0, "", "başlatılacak dosya adı yok"},
        {"home", "", 0, "", "SDCP için home desteklenmiyor"},
    };
    for (const auto& v : verbs) {
        auto c = sdcpControlCmd(v.verb, v.file);
        if (std::string(v.args).empty()) {
            ASSERT_FALSE(c) << v.verb;
            EXPECT_EQ(c.error().message, v.error);
            continue;
        }
        ASSERT_TRUE(c) << v.verb;
        EXPECT_EQ(c->first, v.cmd);
        EXPECT_EQ(c->second.dump(), v.args) << v.verb;
    }

    struct Id {
        const char* message;
        const char* id;
    } ids[] = {
        {R"({"MainboardID":"top","Data":{"MainboardID":"inner"}})", "top"},
        {R"({"Data":{"MainboardID":"data"},"Status":{"MainboardID":"status"}})", "data"},
        {R"({"Attributes":{"MainboardID":"attr"}})", "attr"},
        {R"({"Status":{"MainboardID":"st"}})", "st"},
        {R"({"Topic":"SDCP/status/fromtopic"})", "fromtopic"},
        {R"({"Topic":"sdcp/status"})", ""},
        {R"({"Topic":"mqtt/status/x"})", ""},
        {R"("text")", ""},
        {"not json", ""},
    };
    for (const auto& i : ids) EXPECT_EQ(sdcpMainboardID(i.message), i.id) << i.message;

    EXPECT_EQ(toFloat(json(3)), 3);
    EXPECT_EQ(toFloat(json(2.5)), 2.5);
    EXPECT_EQ(toFloat(json("7")), 7);
    EXPECT_FALSE(toFloat(json("seven")));
    EXPECT_FALSE(toFloat(json(true)));
    EXPECT_FALSE(toFloat(json()));

    std::regex cid("0cli[0-9a-f]{6}");
    EXPECT_TRUE(std::regex_match(randomClientID(), cid)) << randomClientID();
    EXPECT_TRUE(std::regex_match(randHex(16), std::regex("[0-9a-f]{32}")));
}

TEST(SdcpUpload, PiecesOfOneMebibyte) {
    const std::string content = bytes(2621440);  // 2.5 MiB
    auto parts = sdcpUploadParts("../dir/part.gcode", content, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    const std::string sum = md5(content);
    const size_t offsets[] = {0, 1048576, 2097152};
    const size_t sizes[] = {1048576, 1048576, 524288};
    for (size_t i = 0; i < 3; ++i) {
        const SdcpUploadPart& part = (*parts)[i];
        EXPECT_EQ(part.offset, offsets[i]);
        EXPECT_EQ(part.length, sizes[i]);
        // What goes on the wire: the frame around the piece.
        const std::string b = part.head + content.substr(part.offset, part.length) + part.tail;
        EXPECT_TRUE(startsWith((*parts)[i].contentType, "multipart/form-data; boundary="));
        size_t md5At = b.find("name=\"S-File-MD5\"\r\n\r\n" + sum);
        size_t checkAt = b.find("name=\"Check\"\r\n\r\n1\r\n");
        size_t offAt = b.find("name=\"Offset\"\r\n\r\n" + std::to_string(offsets[i]) + "\r\n");
        size_t uuidAt = b.find("name=\"Uuid\"\r\n\r\n0123456789abcdef0123456789abcdef\r\n");
        size_t totalAt = b.find("name=\"TotalSize\"\r\n\r\n2621440\r\n");
        size_t fileAt = b.find("name=\"File\"; filename=\"part.gcode\"");
        ASSERT_NE(md5At, std::string::npos) << i;
        ASSERT_NE(fileAt, std::string::npos) << i;
        // The plain fields in their order, then the file.
        EXPECT_LT(md5At, checkAt);
        EXPECT_LT(checkAt, offAt);
        EXPECT_LT(offAt, uuidAt);
        EXPECT_LT(uuidAt, totalAt);
        EXPECT_LT(totalAt, fileAt);
        EXPECT_NE(b.find(content.substr(offsets[i], sizes[i])), std::string::npos) << i;
    }
    auto one = sdcpUploadParts("x.gcode", "G28\n", "u");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
}

// Elegoo's own CC transfer takes a piece only on code "000000"; everything else is a refusal the
// user can read.
TEST(SdcpUpload, OnlyCodeZeroTakesAPiece) {
    const SdcpUploadPart last{2097152, 524288, "", "", ""};
    const AnswerCase cases[] = {
        {{R"({"code":"000000","messages":null,"data":{},"success":true})", {}, {}}, ""},
        {{R"({"code":"000000"})", {}, {}}, ""},
        {{R"({"code":"111111","messages":[{"field":"common_field","message":-2}],"success":false})", {}, {}},
         "SDCP yükleme reddedildi (kod 111111)"},
        // A "success" without the code is no acceptance, nor is a code the printer never gives.
        {{R"({"code":"111111","success":true})", {}, {}}, "SDCP yükleme reddedildi (kod 111111)"},
        {{R"({"success":true})", {}, {}},
         "SDCP yükleme yanıtı anlaşılamadı (bayt 2097152-2621439/2621440): \"{\\\"success\\\":true}\""},
        {{"", {}, {}}, "SDCP yükleme yanıtı anlaşılamadı (bayt 2097152-2621439/2621440): \"\""},
        {{"<html>busy</html>", {}, {}},
         "SDCP yükleme yanıtı anlaşılamadı (bayt 2097152-2621439/2621440): \"<html>busy</html>\""},
        {{R"({"code":0})", {}, {}},
         "SDCP yükleme yanıtı anlaşılamadı (bayt 2097152-2621439/2621440): \"{\\\"code\\\":0}\""},
        {{R"({"code":""})", {}, {}},
         "SDCP yükleme yanıtı anlaşılamadı (bayt 2097152-2621439/2621440): \"{\\\"code\\\":\\\"\\\"}\""},
        {statusReply(500, "boom"), "yazıcı HTTP 500: boom"},
        {{"", Error("dial tcp 127.0.0.9:3030: Connection refused"), {}}, "dial tcp 127.0.0.9:3030: Connection refused"},
    };
    expectAnswers(cases, [&](const PrinterReply& r) { return sdcpUploadAnswer(r, last, 2621440); });
}

// A CC2 takes its files as elegoo-link's CC2 HTTP transfer sends them: raw pieces of 1 MiB with
// their byte range, the name, the whole file's MD5 and the access code.
TEST(CC2Upload, PiecesAndThePrintersAnswers) {
    const auto pieces = cc2UploadPieces("part.gcode", 2621457, "00112233445566778899aabbccddeeff", "123456");
    ASSERT_EQ(pieces.size(), 3u);
    const char* ranges[] = {"bytes 0-1048575/2621457", "bytes 1048576-2097151/2621457",
                            "bytes 2097152-2621456/2621457"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].offset, i * 1048576);
        EXPECT_EQ(pieces[i].length, i < 2 ? 1048576u : 524305u);
        EXPECT_EQ(pieces[i].headers, (HttpHeaders{{"Content-Type", "application/octet-stream"},
                                                  {"Accept", "application/json"},
                                                  {"Content-Range", ranges[i]},
                                                  {"X-File-Name", "part.gcode"},
                                                  {"X-File-MD5", "00112233445566778899aabbccddeeff"},
                                                  {"X-Token", "123456"}}));
    }
    EXPECT_EQ(cc2UploadPieces("a", 1048576, "m", "t").size(), 1u);
    EXPECT_EQ(cc2UploadPieces("a", 1048577, "m", "t").size(), 2u);

    const CC2UploadPiece& last = pieces[2];
    const AnswerCase cases[] = {
        {{R"({"error_code":0})", {}, {}}, ""},
        {{R"({"error_code":1000})", {}, {}}, "CC2 yüklemeyi reddetti: erişim kodu doğrulanamadı (error_code 1000)"},
        {{R"({"error_code":1003})", {}, {}}, "CC2 yüklemeyi reddetti (error_code 1003, bayt 2097152-2621456/2621457)"},
        // An answer without its code is no acceptance.
        {{"", {}, {}}, "CC2 yükleme yanıtı anlaşılamadı (bayt 2097152-2621456/2621457): \"\""},
        {{"{}", {}, {}}, "CC2 yükleme yanıtı anlaşılamadı (bayt 2097152-2621456/2621457): \"{}\""},
        {{R"({"error_code":"x"})", {}, {}},
         "CC2 yükleme yanıtı anlaşılamadı (bayt 2097152-2621456/2621457): \"{\\\"error_code\\\":\\\"x\\\"}\""},
        {statusReply(401, ""), "CC2 yüklemeyi reddetti: erişim kodu verilmedi ya da süresi doldu (HTTP 401)"},
        {statusReply(403, ""), "CC2 yüklemeyi reddetti: erişim izni yok (HTTP 403)"},
        {statusReply(429, ""), "CC2 yüklemeyi reddetti: yazıcı meşgul, çok fazla istek (HTTP 429)"},
        {statusReply(500, "boom"), "CC2 yüklemesi başarısız (bayt 2097152-2621456/2621457): yazıcı HTTP 500: boom"},
        {{"", Error("dial tcp 127.0.0.9:80: Connection refused"), {}},
         "CC2 yüklemesi başarısız (bayt 2097152-2621456/2621457): dial tcp 127.0.0.9:80: Connection refused"},
    };
    expectAnswers(cases, [&](const PrinterReply& r) { return cc2UploadAnswer(r, last, 2621457); });
}

// A CC2 command's answer: only an api_response of the command's method and id counts, and its
// error_code, a number of any size or a text holding one, is success or a refusal in words.
TEST(CC2Answer, MatchesTheCommandAndWordsAnyCode) {
    const std::string topic = "elegoo/F01PXT8B2K1A0042/0cli1a2b3c/api_response";
    EXPECT_EQ(cc2AnswerResult(topic, R"({"id":1,"method":1021,"result":{"error_code":0}})", 1021, 1),
              json::parse(R"({"error_code":0})"));
    EXPECT_FALSE(cc2AnswerResult(topic, R"({"id":2,"method":1021,"result":{}})", 1021, 1));
    EXPECT_FALSE(cc2AnswerResult(topic, R"({"id":1,"method":1002,"result":{}})", 1021, 1));
    EXPECT_FALSE(cc2AnswerResult("elegoo/F01/api_status", R"({"id":1,"method":1021,"result":{}})", 1021, 1));
    EXPECT_FALSE(cc2AnswerResult(topic, "not json", 1021, 1));

    struct Case {
        const char* result;
        const char* error;  // empty: success
    } cases[] = {
        {R"({"error_code":0})", ""},
        {R"({"error_code":"0"})", ""},
        {R"({"error_code":1010})", "yazıcı komutu reddetti (error_code 1010: yazıcı baskıda değil)"},
        {R"({"error_code":"1009"})", "yazıcı komutu reddetti (error_code 1009: yazıcı meşgul)"},
        {R"({"error_code":1e300})", "yazıcı komutu reddetti (error_code 1e+300: bilinmeyen hata)"},
        {R"({"error_code":-1e19})", "yazıcı komutu reddetti (error_code -1e+19: bilinmeyen hata)"},
        {R"({"error_code":"inf"})", "yazıcı komutu reddetti (error_code +Inf: bilinmeyen hata)"},
        {R"({"error_code":1000.5})", "yazıcı komutu reddetti (error_code 1000.5: bilinmeyen hata)"},
        {R"({"error_code":null})", "CC2 yanıtında error_code yok"},
        {R"({})", "CC2 yanıtında error_code yok"},
    };
    for (const Case& c : cases) {
        Status st = cc2AnswerStatus(json::parse(c.result));
        if (*c.error) {
            ASSERT_FALSE(st) << c.result;
            EXPECT_EQ(st.error().message, c.error);
        } else {
            EXPECT_TRUE(st) << c.result;
        }
    }
}

TEST(SdcpVideoAddress, OnlyThePrintersOwnHttpAddress) {
    struct Case {
        const char* videoUrl;
        bool ok;
        const char* want;  // "{host}" is the printer's host
    } cases[] = {
        {"{host}:3031/video", true, "http://{host}:3031/video"},
        {"http://{host}:3031/video", true, "http://{host}:3031/video"},
        {"HTTPS://{host}/cam", true, "HTTPS://{host}/cam"},
        {"http://203.0.113.9:3031/video", false, ""},
        {"http://{host}.evil.example/video", false, ""},
        {"http://203.0.113.9@{host}:3031/video", true, "http://203.0.113.9@{host}:3031/video"},
        {"http://{host}@203.0.113.9/video", false, ""},
        {"file:///etc/passwd", false, ""},
        {"rtsp://{host}/live", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        peers::SdcpPrinter p(json{{"videoUrl", c.videoUrl}});  // the fake puts its own host for {host}
        if (!p.ok()) GTEST_SKIP() << p.skipReason();
        auto url = sdcpVideoURL(p.host());
        if (!c.ok) {
            ASSERT_FALSE(url) << c.videoUrl << " gave " << *url;
            EXPECT_EQ(url.error().message,
                      std::string(c.videoUrl).empty() ? "VideoUrl yok" : "VideoUrl yazıcının kendi http adresi değil");
            continue;
        }
        ASSERT_TRUE(url) << c.videoUrl << ": " << url.error().message;
        EXPECT_EQ(*url, std::regex_replace(c.want, std::regex("\\{host\\}"), p.host()));
    }
}

// A Centauri Carbon that does not answer the CC2 query is read over SDCP; it takes a chunked
// upload, starts it, pauses, resumes and cancels, and every connection ends with a Close frame.
TEST(ElegooCC1, ReadsUploadsAndControlsOverSdcp) {
    peers::SdcpPrinter p;
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    const PrinterSetting s = elegoo(p.host());

    // Idle, it pushes nothing unless asked.
    PrinterState idle = readPrinter(s, defaultDeviceReaders(), *std::make_unique<PrinterStateCache>());
    ASSERT_TRUE(idle.OK) << idle.Reason;
    EXPECT_EQ(idle.State, "idle");
    EXPECT_EQ(idle.NozzleTemp, 26.25);
    EXPECT_EQ(idle.BedTemp, 24.5);

    const std::string content = bytes(2621440 + 17);
    auto up = remoteUpload("benchy.gcode", content, true, s);
    ASSERT_TRUE(up) << up.error().message;
    auto ev = p.waitFor([](const json& e) { return e.value("action", "") == "start"; });
    ASSERT_TRUE(hasEvent(ev, "action", "upload")) << p.log();
    for (const auto& e : ev) {
        if (e.value("action", "") == "upload") {
            EXPECT_EQ(e["file"], "benchy.gcode");
            EXPECT_EQ(e["size"], content.size());
            EXPECT_EQ(e["md5"], md5(content));
        }
        if (e.contains("piece")) {
            EXPECT_EQ(e["piece"]["order"], json({"S-File-MD5", "Check", "Offset", "Uuid", "TotalSize"}));
        }
    }
    EXPECT_TRUE(hasEvent(ev, "action", "start"));
    EXPECT_TRUE(hasEvent(ev, "file", "/local/benchy.gcode"));

    auto printing = readCC1(p.host());
    ASSERT_TRUE(printing) << printing.error().message;
    EXPECT_EQ(printing->State, "printing");
    EXPECT_EQ(printing->Message, "benchy.gcode");
    EXPECT_EQ(printing->Progress, 0);
    EXPECT_EQ(printing->TotalSec, 3600);
    EXPECT_EQ(printing->NozzleTarget, 220);

    struct Step {
        const char* verb;
        const char* state;
    } steps[] = {{"pause", "paused"}, {"resume", "printing"}, {"cancel", "idle"}};
    for (const auto& step : steps) {
        auto r = remoteControl(step.verb, "", s);
        ASSERT_TRUE(r) << step.verb << ": " << r.error().message;
        EXPECT_EQ(*r, std::string(step.verb) + " uygulandı (SDCP)");
        auto st = readCC1(p.host());
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, step.state) << step.verb;
    }

    // The printer refuses what it cannot do; the refusal reaches the caller with its Ack.
    auto missing = remoteControl("start", "nothere.gcode", s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "yazıcı komutu reddetti (Ack 2)");

    // Every WebSocket the agent opened was closed with a Close frame (normal closure). The closes
    // are counted in the events that were waited for, not in an earlier look at them.
    auto count = [](const std::vector<json>& events, const char* key) {
        size_t n = 0;
        for (const auto& e : events)
            if (e.contains(key) && (std::string_view(key) != "closed" || e[key] == 1000)) ++n;
        return n;
    };
    const size_t opened = count(p.events(), "connected");
    EXPECT_GT(opened, 5u);
    ev = p.waitUntil([&](const std::vector<json>& events) { return count(events, "closed") >= opened; });
    EXPECT_EQ(count(ev, "closed"), opened) << p.log();
    EXPECT_EQ(count(ev, "connected"), opened) << "no connection opened after the last request";
}

// A command that reached a board which then answered nothing may still be carried out: its
// outcome is unknown, not failed; a start after an upload likewise.
TEST(ElegooCC1, ACommandThatGotNoAnswerHasAnUnknownOutcome) {
    peers::SdcpPrinter p(json{{"silent", {129, 128}}});
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    auto pause = remoteControl("pause", "", elegoo(p.host()));
    ASSERT_FALSE(pause);
    EXPECT_TRUE(startsWith(pause.error().message, "pause yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor"))
        << pause.error().message;
    auto up = remoteUpload("part.gcode", "G28\n", true, elegoo(p.host()));
    ASSERT_FALSE(up);
    EXPECT_TRUE(startsWith(up.error().message, "part.gcode yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor"))
        << up.error().message;
    const auto ev = p.events();
    EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const json& e) { return e.value("request", -1) == 129; }));
}

// What the printer answers to an upload it does not take reaches the user in words, and nothing
// is started after a refused piece.
TEST(ElegooCC1, UploadRefusalsReachTheUser) {
    struct Case {
        json options;
        const char* error;
    } cases[] = {
        {{{"uploadFaults", {{"refusePiece", 1}}}}, "SDCP yükleme reddedildi (kod 111111)"},
        {{{"uploadFaults", {{"body", ""}}}}, "SDCP yükleme yanıtı anlaşılamadı (bayt 0-1048575/2621457): \"\""},
        {{{"uploadFaults", {{"body", "<html>Bad Gateway</html>"}}}},
         "SDCP yükleme yanıtı anlaşılamadı (bayt 0-1048575/2621457): \"<html>Bad Gateway</html>\""},
        {{{"uploadFaults", {{"status", 500}, {"body", "internal"}}}}, "yazıcı HTTP 500: internal"},
        // Every piece taken, the start refused: the upload says so.
        {{{"acks", {{"128", 1}}}}, "yazıcı komutu reddetti (Ack 1)"},
        // An Ack that no integer holds is still a refusal in words.
        {{{"acks", {{"128", 1e300}}}}, "yazıcı komutu reddetti (Ack 1e+300)"},
    };
    const std::string content = bytes(2621440 + 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        peers::SdcpPrinter p(c.options);
        if (!p.ok()) GTEST_SKIP() << p.skipReason();
        auto up = sdcpUpload(p.host(), "benchy.gcode", content, true);
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().message, c.error);
        const auto ev = p.events();
        const bool startAsked =
            std::any_of(ev.begin(), ev.end(), [](const json& e) { return e.value("request", -1) == 128; });
        EXPECT_EQ(startAsked, std::string(c.error).find("Ack") != std::string::npos) << p.log();
    }
}

// The whole file has the upload's one time-out, not each 1 MiB piece its own: a board that takes
// every piece, slowly enough never to count as stalled, still ends the upload when that time is
// over, and nothing is started.
TEST(ElegooCC1, AllPiecesShareTheUploadsTime) {
    setUploadTimeout(std::chrono::milliseconds(1500));
    peers::SdcpPrinter p(json{{"uploadFaults", {{"pieceDelayMs", 1000}}}});
    if (!p.ok()) {
        setUploadTimeout(std::chrono::seconds(600));
        GTEST_SKIP() << p.skipReason();
    }
    // Two pieces: the second starts with half a second left and is answered after a second.
    auto up = sdcpUpload(p.host(), "slow.gcode", bytes(2u << 20), true);
    setUploadTimeout(std::chrono::seconds(600));
    ASSERT_FALSE(up);
    const auto ev = p.events();
    EXPECT_FALSE(std::any_of(ev.begin(), ev.end(), [](const json& e) { return e.value("request", -1) == 128; }))
        << p.log();
    EXPECT_FALSE(std::any_of(ev.begin(), ev.end(), [](const json& e) { return e.contains("action"); })) << p.log();
}

TEST(ElegooCC1, FailuresAndTheModelChoice) {
    // Nothing at the address: both ways fail, the query's cause kept.
    auto none = readElegoo(elegoo("127.0.0.1:1"));
    ASSERT_FALSE(none);
    EXPECT_TRUE(startsWith(none.error().message, "CC2 keşfedilemedi (yazıcıyla aynı ağda olmalı; UDP 52700 açık): "))
        << none.error().message;
    EXPECT_EQ(readElegoo(elegoo("")).error().message, "CC2 adresi tanımlı değil (IP gerekli)");
    EXPECT_EQ(readCC1("").error().message, "CC1 adresi tanımlı değil (IP gerekli)");
    // Refusals come before any connection.
    EXPECT_EQ(remoteControl("home", "", elegoo("127.0.0.1:1")).error().message, "SDCP için home desteklenmiyor");

    // A printer that answers the query with a model without a 2 and no LAN-only mode is a CC1.
    peers::SdcpPrinter cc1(json{{"udp", {{"sn", "CC1SN"}, {"machine_model", "Centauri Carbon"}, {"lan_status", 0}}}});
    if (!cc1.ok()) GTEST_SKIP() << cc1.skipReason();
    auto st = readElegoo(elegoo(cc1.host()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "idle");

    // A model with a 2 that is not in LAN-only mode is a CC2 in cloud mode.
    peers::SdcpPrinter cloud(
        json{{"udp", {{"sn", "CC2SN"}, {"machine_model", "Centauri Carbon 2"}, {"lan_status", 0}}}});
    if (!cloud.ok()) GTEST_SKIP() << cloud.skipReason();
    auto c = readElegoo(elegoo(cloud.host()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "CC2 bulut modunda (CC2SN) — yazıcı ekranından Ağ → LAN Only modunu AÇ");

    // An answer without a serial number.
    peers::SdcpPrinter nosn(json{{"udp", {{"machine_model", "Centauri Carbon 2"}, {"lan_status", 1}}}});
    if (!nosn.ok()) GTEST_SKIP() << nosn.skipReason();
    auto d = cc2Discover(nosn.host(), 3s);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "keşif yanıtında sn yok");
}

namespace {
const json kCC2Printing = json::parse(R"({
  "machine_status": {"status": 2, "sub_status": 2075, "progress": 37},
  "extruder": {"temperature": 218.4, "target": 220, "filament_detected": 1},
  "heater_bed": {"temperature": 59.8, "target": 60},
  "print_status": {"filename": "cube.gcode", "state": "printing", "progress": 0.375, "print_duration": 900,
                   "remaining_time_sec": 1500, "total_duration": 2400, "current_layer": 30}
})");
}  // namespace

// A CC2 takes files over HTTP on port 80: each test runs in a network namespace of its own, where
// the fake may listen there even without root.
class ElegooCC2 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!peers::enterNamespaceForPrivilegedPorts(&why)) GTEST_SKIP() << why;
    }
};

// Where the fake may not listen on port 80 (a user outside a namespace of the test's own), it says
// so rather than blaming its broker.
TEST(ElegooCC2Fake, SaysWhenItMayNotListenOnPort80) {
    if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
    std::string why;
    const int status = peers::runInChildSaying(
        [](std::string& said) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
            if (peers::mayListenOnPrivilegedPorts()) return 77;  // the system lets every user listen there
            peers::CC2Printer p(peers::CC2Options{});
            said = p.skipReason();
            return p.ok() ? 1 : 0;
        },
        std::chrono::seconds(60), &why);
    ASSERT_GE(status, 0) << "the child did not run to its end";
    if (status == 77) GTEST_SKIP() << "every user may listen on port 80 here";
    ASSERT_EQ(status, 0) << "the fake started without port 80";
    EXPECT_TRUE(contains(why, "port 80")) << why;
}

TEST_F(ElegooCC2, ReadsOverItsBroker) {
    peers::CC2Options o;
    o.status = kCC2Printing;
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    auto st = readElegoo(elegoo(p.host()));
    ASSERT_TRUE(st) << st.error().message << "\n" << p.brokerLog();
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Progress, 37.5);
    EXPECT_EQ(st->NozzleTemp, 218.4);
    EXPECT_EQ(st->BedTarget, 60);
    EXPECT_EQ(st->FilamentDetected, true);
    EXPECT_EQ(st->ElapsedSec, 900);
    EXPECT_EQ(st->RemainingSec, 1500);
    EXPECT_EQ(st->TotalSec, 2400);
    EXPECT_EQ(st->LayerCurrent, 30);
    EXPECT_EQ(st->Message, "cube.gcode");

    // The registration came first, with client_id and request_id in this order.
    auto got = p.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].first, "elegoo/F01CC2A1B2C3D4E5/api_register");
    EXPECT_TRUE(
        std::regex_match(got[0].second, std::regex(R"(\{"client_id":"0cli[0-9a-f]{6}","request_id":"[0-9a-f]+"\})")))
        << got[0].second;
    EXPECT_EQ(got[1].second, R"({"id":1,"method":1002,"params":{}})");
}

// A CC2 has no SDCP: its job commands go over the same broker session as its reads, each in a
// registered session of its own, and the printer's error codes come back as refusals.
TEST_F(ElegooCC2, TakesJobCommandsOverItsBroker) {
    peers::CC2Options o;
    o.tokenStatus = 1;
    o.password = "123456";
    o.files = {"cube.gcode"};
    o.status = json::parse(R"({"machine_status": {"status": 1, "sub_status": 0},
                               "print_status": {"filename": "", "state": "idle", "progress": 0}})");
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    const PrinterSetting s = elegoo(p.host(), "123456");
    auto state = [&] {
        auto st = readElegoo(s);
        return st ? st->State : "read failed: " + st.error().message;
    };

    struct Step {
        const char* verb;
        const char* file;
        const char* error;  // empty: applied
        const char* after;  // the state read afterwards, empty: not read
    };
    const Step steps[] = {
        {"pause", "", "yazıcı komutu reddetti (error_code 1010: yazıcı baskıda değil)", ""},
        {"start", "missing.gcode", "yazıcı komutu reddetti (error_code 1021: dosya yazıcıda yok)", ""},
        {"start", "cube.gcode", "", "printing"},
        {"start", "cube.gcode", "yazıcı komutu reddetti (error_code 1009: yazıcı meşgul)", ""},
        {"pause", "", "", "paused"},
        {"resume", "", "", "printing"},
        {"cancel", "", "", "idle"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.verb) + " " + step.file);
        auto r = remoteControl(step.verb, step.file, s);
        if (*step.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, step.error);
        } else {
            ASSERT_TRUE(r) << r.error().message << "\n" << p.brokerLog();
            EXPECT_EQ(*r, std::string(step.verb) + " uygulandı (CC2)");
        }
        if (*step.after) {
            EXPECT_EQ(state(), step.after);
        }
    }

    // The requests as the firmware received them: one per command, in elegoo-link's form.
    std::vector<json> jobs;
    for (const auto& [topic, payload] : p.received()) {
        if (!endsWith(topic, "/api_request")) continue;
        json j = json::parse(payload);
        if (j["method"] != 1002) jobs.push_back(j);
    }
    ASSERT_EQ(jobs.size(), std::size(steps));
    EXPECT_EQ(jobs[0], json::parse(R"({"id":1,"method":1021,"params":{}})"));
    EXPECT_EQ(jobs[2], json::parse(R"({"id":1,"method":1020,"params":{"storage_media":"local","filename":"cube.gcode",
        "config":{"bedlevel_force":false,"delay_video":false,"print_layout":"A","printer_check":false,"slot_map":[]}}})"));
    EXPECT_EQ(jobs[5]["method"], 1023);
    EXPECT_EQ(jobs[6]["method"], 1022);

    // A verb the printer has no method for is refused before anything is sent.
    const size_t before = p.received().size();
    EXPECT_FALSE(remoteControl("home", "", s));
    EXPECT_EQ(p.received().size(), before);
}

// A job command that reached the printer over its broker and got no answer may still have been
// carried out: its outcome is unknown, not failed.
TEST_F(ElegooCC2, ACommandThatGotNoAnswerHasAnUnknownOutcome) {
    peers::CC2Options o;
    o.answerJobs = false;
    o.status = kCC2Printing;
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    auto pause = remoteControl("pause", "", elegoo(p.host()));
    ASSERT_FALSE(pause);
    EXPECT_TRUE(startsWith(pause.error().message, "pause yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor"))
        << pause.error().message;
    auto state = readElegoo(elegoo(p.host()));
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->State, "paused");  // the printer did pause
}

// The route choice sends a CC2's file the CC2 way: over its HTTP transfer in pieces, then the
// print started over its broker.
TEST_F(ElegooCC2, UploadsInPiecesAndStartsOverItsBroker) {
    peers::CC2Options o;
    o.tokenStatus = 1;
    o.password = "123456";
    o.status = json::parse(R"({"machine_status": {"status": 1, "sub_status": 0},
                               "print_status": {"filename": "", "state": "idle", "progress": 0}})");
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    const PrinterSetting s = elegoo(p.host(), "123456");
    const std::string content = bytes(2621440 + 17);

    auto up = remoteUpload("benchy.gcode", content, true, s);
    ASSERT_TRUE(up) << up.error().message << "\n" << p.brokerLog();
    EXPECT_EQ(*up, "benchy.gcode yüklendi (2560 KB) ve baskı başlatıldı");
    auto stored = p.storedFile("benchy.gcode");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), content.size());
    EXPECT_EQ(md5(*stored), md5(content));
    auto seen = p.uploads();
    ASSERT_EQ(seen.size(), 3u);
    const char* ranges[] = {"bytes 0-1048575/2621457", "bytes 1048576-2097151/2621457",
                            "bytes 2097152-2621456/2621457"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].range, ranges[i]);
        EXPECT_EQ(seen[i].fileName, "benchy.gcode");
        EXPECT_EQ(seen[i].md5, md5(content));
        EXPECT_EQ(seen[i].token, "123456");
        EXPECT_EQ(seen[i].contentType, "application/octet-stream");
        EXPECT_EQ(seen[i].errorCode, 0);
    }
    auto starts = [&] {
        std::vector<json> out;
        for (const auto& [topic, payload] : p.received()) {
            if (!endsWith(topic, "/api_request")) continue;
            json j = json::parse(payload);
            if (j["method"] == 1020) out.push_back(j);
        }
        return out;
    };
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0]["params"]["filename"], "benchy.gcode");
    EXPECT_EQ(starts()[0]["params"]["storage_media"], "local");
    auto st = readElegoo(s);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Message, "benchy.gcode");

    // Stored only; then a start refused by the busy printer, after its file did arrive.
    auto kept = remoteUpload("small.gcode", "G28\n", false, s);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, "small.gcode yüklendi (4 B, başlatılmadı)");
    EXPECT_EQ(p.storedFile("small.gcode"), "G28\n");
    EXPECT_EQ(starts().size(), 1u);
    auto busy = remoteUpload("next.gcode", "G1 X1\n", true, s);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message,
              "next.gcode yüklendi ama baskı başlamadı (yazıcı komutu reddetti (error_code 1009: yazıcı meşgul))");
    EXPECT_TRUE(p.storedFile("next.gcode"));
}

// The printer's refusals of a transfer reach the command as texts, and no print is started.
TEST_F(ElegooCC2, UploadRefusalsReachTheCommand) {
    peers::CC2Options o;
    o.tokenStatus = 1;
    o.password = "123456";
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    const std::string content = bytes(2621440 + 17);
    struct Case {
        const char* name;
        const char* key;
        peers::CC2UploadFaults faults;
        const char* error;
    } cases[] = {
        {"wrong-code", "000000", {}, "CC2 yüklemeyi reddetti: erişim kodu doğrulanamadı (error_code 1000)"},
        {"lost-piece",
         "123456",
         {.forgetPiece = 1},
         "CC2 yüklemeyi reddetti (error_code 1003, bayt 2097152-2621456/2621457)"},
        {"bad-md5",
         "123456",
         {.corruptPiece = 0},
         "CC2 yüklemeyi reddetti (error_code 1003, bayt 2097152-2621456/2621457)"},
        {"busy", "123456", {.httpStatus = 429}, "CC2 yüklemeyi reddetti: yazıcı meşgul, çok fazla istek (HTTP 429)"},
        {"no-code", "123456", {.body = "{}"}, "CC2 yükleme yanıtı anlaşılamadı (bayt 0-1048575/2621457): \"{}\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.setUploadFaults(c.faults);
        const std::string name = std::string(c.name) + ".gcode";
        auto up = remoteUpload(name, content, true, elegoo(p.host(), c.key));
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().message, c.error);
        EXPECT_FALSE(p.storedFile(name));
    }
    for (const auto& [topic, payload] : p.received()) EXPECT_FALSE(contains(payload, "\"method\":1020")) << payload;
}

// A CC2 that takes a piece and never answers ends the upload after one stall window; no later
// piece is sent and nothing is started.
TEST_F(ElegooCC2, APrinterThatHangsOnAPieceEndsTheUpload) {
    devicetest::ShortStallWindow window;
    peers::CC2Options o;
    o.tokenStatus = 1;
    o.password = "123456";
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    p.setUploadFaults({.hangPiece = 0});
    auto up = remoteUpload("hang.gcode", bytes(2621440 + 17), true, elegoo(p.host(), "123456"));
    ASSERT_FALSE(up);
    EXPECT_TRUE(devicetest::endedStalled(up.error())) << up.error().message;
    EXPECT_EQ(p.uploads().size(), 1u);
    EXPECT_FALSE(p.storedFile("hang.gcode"));
    for (const auto& [topic, payload] : p.received()) EXPECT_FALSE(contains(payload, "\"method\":1020")) << payload;
}

// As on the CC1: every piece of the file shares the upload's one time-out.
TEST_F(ElegooCC2, AllPiecesShareTheUploadsTime) {
    peers::CC2Options o;
    o.tokenStatus = 1;
    o.password = "123456";
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    p.setUploadFaults({.pieceDelay = std::chrono::milliseconds(1000)});
    setUploadTimeout(std::chrono::milliseconds(1500));
    auto up = remoteUpload("slow.gcode", bytes(2u << 20), true, elegoo(p.host(), "123456"));
    setUploadTimeout(std::chrono::seconds(600));
    ASSERT_FALSE(up);
    EXPECT_FALSE(p.storedFile("slow.gcode"));
    for (const auto& [topic, payload] : p.received()) EXPECT_FALSE(contains(payload, "\"method\":1020")) << payload;
}

TEST_F(ElegooCC2, AccessCodesAndRefusals) {
    {
        peers::CC2Options o;
        o.tokenStatus = 1;
        o.password = "123456";
        o.status = kCC2Printing;
        peers::CC2Printer p(o);
        if (!p.ok()) GTEST_SKIP() << p.skipReason();
        auto blank = readElegoo(elegoo(p.host(), "   "));
        ASSERT_FALSE(blank);
        EXPECT_EQ(blank.error().message,
                  "CC2 erişim kodu istiyor — panelde yazıcının erişim kodunu gir (ekran: Ağ → LAN Only → Erişim kodu)");
        EXPECT_FALSE(contains(p.brokerLog(), "0cli"));  // no MQTT connection was tried
        auto wrong = readElegoo(elegoo(p.host(), "000000"));
        ASSERT_FALSE(wrong);
        EXPECT_TRUE(startsWith(wrong.error().message, "CC2 MQTT bağlantısı kurulamadı (erişim kodu hatalı olabilir): "))
            << wrong.error().message;
        auto right = readElegoo(elegoo(p.host(), " 123456 "));
        ASSERT_TRUE(right) << right.error().message;
        EXPECT_EQ(right->State, "printing");
    }
    {
        // Without an access code the printer takes the default password, which the configuration may change.
        peers::CC2Options o;
        o.password = "654321";
        o.status = kCC2Printing;
        peers::CC2Printer p(o);
        if (!p.ok()) GTEST_SKIP() << p.skipReason();
        auto refused = readElegoo(elegoo(p.host()));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(contains(refused.error().message, "erişim kodu beklenmiyor; yine de reddedildi"))
            << refused.error().message;
        setElegooDefaultPassword([] { return std::string("654321"); });
        auto st = readElegoo(elegoo(p.host()));
        setElegooDefaultPassword({});
        ASSERT_TRUE(st) << st.error().message;
    }
}

// A printer that never answers the status request: its partial pushes, merged, are the reading
// once the ten seconds are over, and the request went out twice.
TEST_F(ElegooCC2, PushesAloneAreEnough) {
    peers::CC2Options o;
    o.answerStatus = false;
    o.pushes = {json::parse(R"({"extruder":{"temperature":200.5}})"),
                json::parse(R"({"machine_status":{"status":2,"sub_status":2502}})"),
                json::parse(R"({"heater_bed":{"temperature":55}})")};
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    auto st = readElegoo(elegoo(p.host()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "paused");
    EXPECT_EQ(st->NozzleTemp, 200.5);
    EXPECT_EQ(st->BedTemp, 55);
    int requests = 0;
    for (const auto& [topic, payload] : p.received())
        if (endsWith(topic, "/api_request")) ++requests;
    EXPECT_EQ(requests, 2);
}

// A push names only what changed: one that turns the printer idle leaves the heaters it did not
// name as the pushes before reported them.
TEST_F(ElegooCC2, APushThatTurnsIdleKeepsTheHeatersItDoesNotName) {
    peers::CC2Options o;
    o.answerStatus = false;
    o.pushes = {json::parse(R"({"extruder":{"temperature":200.5},"heater_bed":{"temperature":55}})"),
                json::parse(R"({"machine_status":{"status":1}})")};
    peers::CC2Printer p(o);
    if (!p.ok()) GTEST_SKIP() << p.skipReason();
    auto st = readElegoo(elegoo(p.host()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "idle");
    EXPECT_EQ(st->NozzleTemp, 200.5);
    EXPECT_EQ(st->BedTemp, 55);
}
