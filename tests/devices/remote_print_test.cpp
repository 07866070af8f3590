#include "devices/remote_print.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mman.h>

#include "base/strings.h"
#include "devices/elegoo.h"
#include "devices/http.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/peers.h"
#include "tests/peers/socket_peer.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

TEST(PrinterControlRequest, MethodUrlAndBodyPerFamily) {
    struct Case {
        std::string type, verb, file, method, url, body;
    } cases[] = {
        {"moonraker", "pause", "", "POST", "http://m/printer/print/pause", ""},
        {"creality", "resume", "", "POST", "http://m/printer/print/resume", ""},
        {"moonraker", "cancel", "", "POST", "http://m/printer/print/cancel", ""},
        {"moonraker", "start", "my part (2).gcode", "POST", "http://m/printer/print/start?filename=my+part+_2_.gcode",
         ""},
        {"octoprint", "pause", "", "POST", "http://m/api/job", R"({"command":"pause","action":"pause"})"},
        {"octoprint", "resume", "", "POST", "http://m/api/job", R"({"command":"pause","action":"resume"})"},
        {"octoprint", "cancel", "", "POST", "http://m/api/job", R"({"command":"cancel"})"},
        {"octoprint", "start", "..\\a b.gcode", "POST", "http://m/api/files/local/a%20b.gcode",
         R"({"command":"select","print":true})"},
    };
    for (const auto& c : cases) {
        auto r = printerControlRequest(c.type, "http://m//", c.verb, c.file);
        ASSERT_TRUE(r) << c.type << " " << c.verb;
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->url, c.url);
        EXPECT_EQ(r->body, c.body);
    }
    auto bad = printerControlRequest("octoprint", "http://m", "home", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "octoprint için home desteklenmiyor");
    EXPECT_EQ(printerControlRequest("prusalink", "http://m", "pause", "").error().message,
              "prusalink için pause desteklenmiyor");
}

TEST(RemoteUpload, RefusalsBeforeAnyTraffic) {
    PrinterSetting p{.name = "P", .printerId = "p1", .agentType = "octoprint", .baseUrl = "http://127.0.0.1:1"};
    EXPECT_EQ(remoteUpload("a.gcode", "", true, p).error().message, "dosya boş");

    // Sizes are tested on untouched reserved memory, so no half-gigabyte is ever written.
    const size_t limit = 536870912;
    void* mem = mmap(nullptr, limit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::string_view huge(static_cast<const char*>(mem), limit + 1);
    EXPECT_EQ(remoteUpload("a.gcode", huge, false, p).error().message, "dosya çok büyük (en fazla 512 MB)");
    PrinterSetting odd = p;
    odd.agentType = "ultimaker";
    EXPECT_EQ(remoteUpload("a.gcode", huge.substr(0, limit), false, odd).error().message,
              "ultimaker için yükleme desteklenmiyor");
    munmap(mem, limit + 1);

    PrinterSetting marlin = p;
    marlin.agentType = "marlin";
    EXPECT_EQ(remoteUpload("a.gcode", "G28", false, marlin).error().message,
              "Marlin USB: dosya saklanmaz; “Yükle ve başlat” kullanın");
    EXPECT_EQ(remoteControl("pause", "", odd).error().message, "ultimaker için pause desteklenmiyor");
    PrinterSetting ff = p;
    ff.agentType = "flashforge";
    ff.apiKey = "no-separator";
    EXPECT_EQ(remoteControl("pause", "", ff).error().message,
              "Flashforge uzaktan komut için anahtar 'SeriNo:KontrolKodu' biçiminde olmalı (beta)");
    // No scheme: the HTTP layer refuses to build the request.
    PrinterSetting bare = p;
    bare.baseUrl = "127.0.0.1:1";
    auto r = remoteControl("pause", "", bare);
    ASSERT_FALSE(r);
    EXPECT_TRUE(contains(r.error().message, "unsupported protocol scheme")) << r.error().message;
}

TEST(RemoteUpload, ATimeOutAfterTheFileWentOutLeavesItsOutcomeUnknown) {
    // OctoPrint answers an upload only once it has stored the file; a slow card keeps the reply
    // back past the agent's time-out although the file may have arrived.
    RawServer slow;
    slow.srv.Post("/api/files/local", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("{}", "application/json");
    });
    slow.srv.Post("/api/files/local/refuse", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    slow.start();
    setUploadTimeout(std::chrono::milliseconds(400));
    auto up = remoteUpload("part.gcode", std::string(4096, 'G'), false, printerAt("octoprint", slow.base()));
    ASSERT_FALSE(up);
    EXPECT_TRUE(startsWith(up.error().message, "part.gcode yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor"))
        << up.error().message;

    // A file that never left, or that the printer refused, is a plain failure.
    auto refused = remoteUpload("part.gcode", "G1", false, printerAt("octoprint", "http://127.0.0.1:1"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(contains(refused.error().message, "sonucu bilinmiyor")) << refused.error().message;
    setUploadTimeout(std::chrono::seconds(600));
}

namespace {
// A printer that stops in the middle of an HTTP upload (its storage hangs, its Wi-Fi drops): it
// reads the request head and, after `body` bytes of the body (all of it when negative), reads no
// more and never answers, until the test lets it go or 20 s have passed.
struct StallingPrinter {
    explicit StallingPrinter(long body, int fixedPort = 0) : peer(makePeer(body, fixedPort)) {}
    ~StallingPrinter() { release = true; }
    TcpPeer::Handler handler(long body) {
        return [this, body](PeerConn& c) {
            std::string head;
            if (!c.readUntil('\n', head, std::chrono::seconds(5))) return;
            std::string line = head;
            size_t length = 0;
            while (line != "\r\n" && line != "\n") {
                line.clear();
                if (!c.readUntil('\n', line, std::chrono::seconds(5))) return;
                if (hasPrefixFold(line, "content-length:")) length = std::stoul(trimSpace(line.substr(15)));
            }
            std::string got;
            const size_t take = body < 0 ? length : std::min(length, static_cast<size_t>(body));
            if (!c.readExact(take, got, std::chrono::seconds(10))) return;
            ++stalled;
            for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
    }
    std::unique_ptr<TcpPeer> makePeer(long body, int fixedPort) {
        return fixedPort ? std::make_unique<TcpPeer>(fixedPort, handler(body))
                         : std::make_unique<TcpPeer>(handler(body));
    }
    std::atomic<bool> release{false};
    std::atomic<int> stalled{0};
    std::unique_ptr<TcpPeer> peer;
};
}  // namespace

// An upload that stops moving ends after one stall window with a text that says so, not when
// its 600 s are over: mid-file, or after the whole file when the printer then never answers.
TEST(RemoteUpload, AnUploadThatStopsMovingEnds) {
    ShortStallWindow window;
    {
        StallingPrinter printer(64 * 1024);
        // Larger than what the kernel buffers on both ends, so the sender waits on the printer.
        const std::string content(32u << 20, 'G');
        auto up =
            remoteUpload("part.gcode", content, false, printerAt("octoprint", "http://" + printer.peer->address()));
        ASSERT_FALSE(up);
        EXPECT_TRUE(endedStalled(up.error())) << up.error().message;
        EXPECT_EQ(printer.stalled.load(), 1);
    }
    {
        StallingPrinter printer(-1);
        auto up = remoteUpload("part.gcode", std::string(20000, 'G'), true,
                               printerAt("moonraker", "http://" + printer.peer->address()));
        ASSERT_FALSE(up);
        // The whole file went out: whether the printer keeps it is unknown, and the text says so.
        EXPECT_TRUE(
            startsWith(up.error().message, "part.gcode yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor"))
            << up.error().message;
        EXPECT_TRUE(endedStalled(up.error())) << up.error().message;
    }
}

// A control request that went out whole and got no answer may have been carried out (a frozen
// Moonraker runs the pause when it wakes): its outcome is unknown, as for an upload.
TEST(RemoteControl, AVerbThatGotNoAnswerHasAnUnknownOutcome) {
    ShortStallWindow window;
    struct Case {
        std::string type, verb;
    } cases[] = {{"moonraker", "pause"}, {"moonraker", "cancel"}, {"octoprint", "pause"}, {"octoprint", "resume"}};
    for (const auto& c : cases) {
        StallingPrinter printer(-1);
        auto r = remoteControl(c.verb, "", printerAt(c.type, "http://" + printer.peer->address()));
        ASSERT_FALSE(r) << c.type << " " << c.verb;
        EXPECT_EQ(printer.stalled.load(), 1) << c.type << " " << c.verb;
        EXPECT_TRUE(
            startsWith(r.error().message, c.verb + " yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor (yeniden "
                                                   "göndermeden önce yazıcıyı kontrol edin)"))
            << r.error().message;
    }
    // A request that never reached the printer failed, and says so plainly.
    auto refused = remoteControl("pause", "", printerAt("moonraker", closedURL()));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(contains(refused.error().message, "sonucu bilinmiyor")) << refused.error().message;
}

// The Elegoo SDCP road sends the file in pieces of 1 MiB, each a request of its own: a printer
// that takes the first piece and never answers ends the upload there.
TEST(RemoteUpload, AnSdcpPrinterThatHangsOnAPieceEndsTheUpload) {
    ShortStallWindow window;
    StallingPrinter printer(-1, 3030);
    auto up = sdcpUpload(printer.peer->host(), "part.gcode", std::string((5u << 20) / 2, 'G'), false);
    ASSERT_FALSE(up);
    EXPECT_TRUE(endedStalled(up.error())) << up.error().message;
    EXPECT_EQ(printer.peer->connections(), 1) << "a piece after the one that hung was sent";
}

// A key or password that the printer refuses reads as that in a command's result, as it does in a
// reading, whatever words the printer puts in its refusal (Moonraker's traceback of a 401,
// PrusaLink's "Bad X-Api-Key." or its HTML page): a wrong key must never look like a printer that
// failed the job. The refusals are the real printers'.
TEST(RemoteControl, ARefusedCredentialSaysSo) {
    const std::string key = "cihaz ayardaki API anahtarını reddetti";
    const std::string password = "cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)";
    ReplayServer moonraker(kRecordedMoonraker);
    for (const char* verb : {"start", "pause", "resume", "cancel"})
        moonraker.answer("POST", std::string("/printer/print/") + verb, "start-wrong-key");
    moonraker.answer("POST", "/server/files/upload", "upload-wrong-key");
    moonraker.start();
    // PrusaLink answers every request of a wrong login alike: 401 with a fresh Digest challenge
    // (which libcurl answers once), 403 for a key it does not have.
    ReplayServer digest(kRecordedPrusaLink), apiKey(kRecordedPrusaLink);
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        digest.answer(method, R"(/api/.*)", "status-wrong-password");
        apiKey.answer(method, R"(/api/.*)", "status-wrong-api-key");
    }
    digest.start();
    apiKey.start();
    struct Case {
        std::string name;
        PrinterSetting p;
        std::string want;
    } cases[] = {
        {"Moonraker", printerAt("moonraker", moonraker.base(), "wrong"), key + " (HTTP 401)"},
        {"Creality", printerAt("creality", moonraker.base(), "wrong"), key + " (HTTP 401)"},
        {"PrusaLink Digest", printerAt("prusalink", digest.base(), "maker:wrong"), password},
        {"PrusaLink key", printerAt("prusalink", apiKey.base(), "0000"), key + " (HTTP 403)"},
    };
    for (const auto& c : cases) {
        for (const std::string verb : {"start", "pause", "cancel"}) {
            auto r = remoteControl(verb, "part.gcode", c.p);
            ASSERT_FALSE(r) << c.name << " " << verb;
            EXPECT_EQ(r.error().message, c.want) << c.name << " " << verb;
        }
        auto up = remoteUpload("part.gcode", "G28", true, c.p);
        ASSERT_FALSE(up) << c.name;
        EXPECT_EQ(up.error().message, c.want) << c.name << " upload";
    }
}

// OctoPrint takes a request with a key it does not know as an anonymous one, and an anonymous POST
// fails its CSRF check before any permission is looked at (server/util/csrf.py, answered through the
// API's error handler as {"error": ...}): with a key sent, that 400 is the key refused. The replies
// are the real OctoPrint's to a key it does not know.
TEST(RemoteControl, OctoPrintsCsrfRefusalOfAnUnknownKeyIsTheKeyRefused) {
    ReplayServer octoprint(kRecordedOctoPrint);
    octoprint.answer("POST", "/api/job", "job-cancel-wrong-key");
    octoprint.answer("POST", "/api/files/local", "upload-wrong-key");
    octoprint.answer("POST", R"(/api/files/local/.*)", "job-cancel-wrong-key");
    octoprint.start();
    const std::string refused = "cihaz ayardaki API anahtarını reddetti (HTTP 400)";
    for (const std::string verb : {"pause", "cancel"}) {
        auto r = remoteControl(verb, "", printerAt("octoprint", octoprint.base(), "unknown"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, refused) << verb;
    }
    auto start = remoteControl("start", "part.gcode", printerAt("octoprint", octoprint.base(), "unknown"));
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, refused);
    auto up = remoteUpload("part.gcode", "G28", true, printerAt("octoprint", octoprint.base(), "unknown"));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, refused);
    // Without a key, the refusal is OctoPrint's own: no key was refused.
    auto anonymous = remoteControl("pause", "", printerAt("octoprint", octoprint.base()));
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().message, "yazıcı HTTP 400: CSRF validation failed");
}

// A long name reaches every printer cut to 120 characters with its type kept: PrusaLink stores a
// name without ".gcode" as a plain file, whose job it cannot describe; OctoPrint refuses it.
TEST(RemoteUpload, ALongNameKeepsItsTypeOnEveryFamily) {
    const std::string name = std::string(250, 'a') + ".gcode";
    const std::string want = std::string(114, 'a') + ".gcode";
    FakeOctoPrint octoprint;
    octoprint.start();
    FakeMoonraker moonraker;
    moonraker.start();
    FakePrusaLink prusalink;
    prusalink.start();
    struct Case {
        PrinterSetting p;
        FakeHttpDevice& device;
    } cases[] = {
        {printerAt("octoprint", octoprint.baseUrl()), octoprint},
        {printerAt("moonraker", moonraker.baseUrl()), moonraker},
        {printerAt("prusalink", prusalink.baseUrl()), prusalink},
    };
    for (const auto& c : cases) {
        auto up = remoteUpload(name, "G28", false, c.p);
        ASSERT_TRUE(up) << c.p.agentType << ": " << up.error().message;
        EXPECT_EQ(*up, want + " yüklendi (3 B, başlatılmadı)") << c.p.agentType;
        auto events = c.device.jobEvents();
        ASSERT_FALSE(events.empty()) << c.p.agentType;
        EXPECT_EQ(events.back().file, want) << c.p.agentType;
    }
}
