// Remote upload and control against the in-process printer fakes and, for replies no real
// printer gives on cue, a bare loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <thread>

#include "base/strings.h"
#include "devices/remote_print.h"
#include "tests/peers/fake_duet.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/flashforge_peer.h"

using namespace kelvora;
using namespace kelvora::peers;

namespace {

// Builds a PrinterSetting with fixed name "P" and id "p1"; the key defaults to empty for families
// that need none.
PrinterSetting printerAt(const std::string& type, const std::string& base, const std::string& key = "") {
    return PrinterSetting{.name = "P", .printerId = "p1", .agentType = type, .baseUrl = base, .apiKey = key};
}

// Flattens a fake's job events into "action:file" strings, or just the action when the event names
// no file, e.g. "upload:a.gcode" then "pause".
std::vector<std::string> actions(const FakeHttpDevice& d) {
    std::vector<std::string> out;
    for (const auto& e : d.jobEvents()) out.push_back(e.action + (e.file.empty() ? "" : ":" + e.file));
    return out;
}

// A bare server whose handlers a test writes itself.
struct RawServer {
    httplib::Server srv;
    std::thread t;
    int port = 0;
    void start() {
        // Binds a free loopback port first so base() is known before the listener thread runs,
        // then waits until the server reports running so requests sent right after start() find it
        // listening.
        port = srv.bind_to_any_port("127.0.0.1");
        t = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The server is stopped before the join; listen_after_bind returns only after stop, so joining
    // first would block forever.
    ~RawServer() {
        srv.stop();
        if (t.joinable()) t.join();
    }
};

}  // namespace

TEST(OctoPrintJobs, UploadStartPauseResumeCancel) {
    FakeOctoPrint fake("k3y");
    fake.start();
    // The base URL ends in a slash, and the upload below is still counted under /api/files/local.
    auto p = printerAt("octoprint", fake.baseUrl() + "/", "k3y");
    // 1536 bytes is reported as "1 KB" because the size is divided down to whole kilobytes: 1536 /
    // 1024 = 1.
    std::string content(1536, 'G');

    // Only the last component of the Windows path, "bracket v2.gcode", becomes the file name, with
    // its space kept.
    auto up = remoteUpload("C:\\jobs\\bracket v2.gcode", content, true, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, "bracket v2.gcode yüklendi (1 KB) ve baskı başlatıldı");
    auto events = fake.jobEvents();
    // Two events, upload then start, because the start flag is true.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].file, "bracket v2.gcode");
    EXPECT_EQ(events[0].content, content);
    EXPECT_EQ(fake.printer().stateText, "Printing");
    auto sent = fake.requestsTo("/api/files/local");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Api-Key"), "k3y");
    EXPECT_TRUE(startsWith(sent[0].header("Content-Type"), "multipart/form-data; boundary="));

    struct Step {
        std::string verb, want;
    } steps[] = {{"pause", "pause uygulandı"}, {"resume", "resume uygulandı"}, {"cancel", "cancel uygulandı"}};
    for (const auto& s : steps) {
        // Each verb is sent with no file name, and each reply is the verb followed by the fixed
        // suffix.
        auto r = remoteControl(s.verb, "", p);
        ASSERT_TRUE(r) << s.verb << ": " << r.error().message;
        EXPECT_EQ(*r, s.want);
    }
    auto job = fake.requestsTo("/api/job");
    // One POST to /api/job per verb, three in all; the pause body names the command and the action
    // both as "pause".
    ASSERT_EQ(job.size(), 3u);
    EXPECT_EQ(job[0].body, R"({"command":"pause","action":"pause"})");
    EXPECT_EQ(job[0].header("Content-Type"), "application/json");

    // "start" selects the stored file by its escaped name.
    auto st = remoteControl("start", "bracket v2.gcode", p);
    ASSERT_TRUE(st) << st.error().message;
    // requestsTo matches the decoded path, while the target keeps the escaped form with the space
    // as %20.
    EXPECT_EQ(fake.requestsTo("/api/files/local/bracket v2.gcode").at(0).target, "/api/files/local/bracket%20v2.gcode");
    EXPECT_EQ(actions(fake), (std::vector<std::string>{"upload:bracket v2.gcode", "start:bracket v2.gcode", "pause",
                                                       "resume", "cancel", "start:bracket v2.gcode"}));

    // Without the start flag the file is only stored.
    auto keep = remoteUpload("spare.gcode", std::string(1000, 'x'), false, p);
    ASSERT_TRUE(keep) << keep.error().message;
    // 1000 bytes rounds down to "0 KB", and the reply says the job was not started.
    EXPECT_EQ(*keep, "spare.gcode yüklendi (0 KB, başlatılmadı)");
}

TEST(OctoPrintJobs, RefusalsCarryTheStatusAndBody) {
    FakeOctoPrint fake("right");
    fake.start();
    // The fake expects "right", so this key is refused with 403, and the error begins with the
    // status and the fake's body.
    auto wrong = printerAt("octoprint", fake.baseUrl(), "wrong");
    auto r = remoteUpload("a.gcode", "G28", false, wrong);
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message, "yazıcı HTTP 403: {\"error\":\"Forbidden\"}")) << r.error().message;

    auto right = printerAt("octoprint", fake.baseUrl(), "right");
    auto stored = remoteUpload("a.gcode", std::string(1000, 'x'), false, right);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "a.gcode yüklendi (0 KB, başlatılmadı)");
    // A stored file leaves the printer Operational, so pause gets 409 and starting an unknown file
    // gets 404.
    EXPECT_EQ(fake.printer().stateText, "Operational");
    auto pause = remoteControl("pause", "", right);
    ASSERT_FALSE(pause);
    EXPECT_TRUE(startsWith(pause.error().message, "yazıcı HTTP 409: ")) << pause.error().message;
    auto missing = remoteControl("start", "nope.gcode", right);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(startsWith(missing.error().message, "yazıcı HTTP 404: ")) << missing.error().message;
}

TEST(MoonrakerJobs, UploadAndControlRequests) {
    FakeMoonraker fake("mk");
    fake.start();
    // The creality type is served by the Moonraker fake, so both family names go through the same
    // upload and control requests.
    auto p = printerAt("creality", fake.baseUrl(), "mk");
    auto up = remoteUpload("part one.gcode", "G1 X1\n", false, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, "part one.gcode yüklendi (0 KB, başlatılmadı)");
    auto st = remoteControl("start", "part one.gcode", p);
    ASSERT_TRUE(st) << st.error().message;
    auto starts = fake.requestsTo("/printer/print/start");
    ASSERT_EQ(starts.size(), 1u);
    // The file name goes into the query with the space as '+', unlike the %20 used in OctoPrint
    // paths.
    EXPECT_EQ(starts[0].target, "/printer/print/start?filename=part+one.gcode");
    ASSERT_TRUE(remoteControl("pause", "", p));
    auto pauses = fake.requestsTo("/printer/print/pause");
    ASSERT_EQ(pauses.size(), 1u);
    // Pause sends an empty body yet still carries a JSON Content-Type and the X-Api-Key header.
    EXPECT_EQ(pauses[0].body, "");
    EXPECT_EQ(pauses[0].header("Content-Type"), "application/json");
    EXPECT_EQ(pauses[0].header("X-Api-Key"), "mk");
    EXPECT_EQ(fake.object("print_stats")["state"], "paused");
    EXPECT_EQ(actions(fake),
              (std::vector<std::string>{"upload:part one.gcode", "start:part one.gcode", "pause"}));

    // The same fake, reached as type "moonraker", uploads and starts in one call.
    auto started = remoteUpload("next.gcode", "G28", true, printerAt("moonraker", fake.baseUrl(), "mk"));
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, "next.gcode yüklendi (0 KB) ve baskı başlatıldı");
}

TEST(PrusaLinkJobs, ApiKeyNeverAnswersAChallenge) {
    FakePrusaLink fake;
    fake.requireApiKey("pk");
    fake.start();
    auto p = printerAt("prusalink", fake.baseUrl(), "pk");
    auto up = remoteUpload("box.bgcode", "data", true, p);
    ASSERT_TRUE(up) << up.error().message;
    // With an API key the upload is a single PUT to the usb storage, flagged to overwrite and to
    // print after upload.
    auto puts = fake.requestsTo("/api/v1/files/usb/box.bgcode");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("X-Api-Key"), "pk");
    EXPECT_EQ(puts[0].header("Overwrite"), "?1");
    EXPECT_EQ(puts[0].header("Print-After-Upload"), "?1");
    EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");

    auto bad = remoteControl("pause", "", printerAt("prusalink", fake.baseUrl(), "wrong"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "yazıcı HTTP 401: Unauthorized");
    // A wrong key ends at the 401 reply: the last request carries no Authorization header, so the
    // API key is never turned into a digest answer.
    EXPECT_FALSE(fake.requests().back().hasHeader("Authorization"));
}

TEST(PrusaLinkJobs, DigestAnsweredOnceWithAndWithoutQop) {
    for (bool qop : {false, true}) {
        FakePrusaLink fake;
        fake.requireDigest("maker", "s3cret:with:colons", qop);
        fake.setStorage("local");  // Prusa-Link on an MK3: "usb" gives 404, "local" takes the file
        fake.start();
        // The key splits at its first colon into user "maker" and password "s3cret:with:colons",
        // the colons kept as the fake requires.
        auto p = printerAt("prusalink", fake.baseUrl(), "maker:s3cret:with:colons");
        // The length 11 is given explicitly so the embedded NUL byte is not treated as the end of
        // the string: 4 + 1 + 1 + 1 + 4 = 11.
        const std::string binary("G28\n\0\xff\x80 end", 11);  // a binary .bgcode is sent as it is
        auto up = remoteUpload("ğüş part.gcode", binary, false, p);
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(fake.files(), std::vector<std::string>{"local/ğüş part.gcode"});
        auto reqs = fake.requests();
        // usb: challenge, answer (404); local: challenge, answer (201).
        ASSERT_EQ(reqs.size(), 4u);
        // Every retry sends the whole binary body again, including the unanswered challenge
        // requests.
        for (const auto& r : reqs) EXPECT_EQ(r.body, binary);
        EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
        EXPECT_TRUE(startsWith(reqs[1].header("Authorization"), "Digest username=\"maker\""));
        // The name's UTF-8 bytes and its space are percent-escaped in the target.
        EXPECT_EQ(reqs[1].target, "/api/v1/files/usb/%C4%9F%C3%BC%C5%9F%20part.gcode");
        // qop=auth appears in the answer only when the fake's challenge offered it.
        EXPECT_EQ(contains(reqs[1].header("Authorization"), "qop=auth"), qop);
        EXPECT_EQ(fake.digestAccepted(), 2);  // one answer per storage tried

        ASSERT_TRUE(remoteControl("start", "ğüş part.gcode", p));
        ASSERT_TRUE(remoteControl("pause", "", p)) << "pause";
        ASSERT_TRUE(remoteControl("resume", "", p)) << "resume";
        ASSERT_TRUE(remoteControl("cancel", "", p)) << "cancel";
        EXPECT_EQ(actions(fake), (std::vector<std::string>{"upload:ğüş part.gcode", "start:ğüş part.gcode", "pause",
                                                           "resume", "cancel"}));
        // Cancel is a DELETE on the job resource /api/v1/job/1.
        EXPECT_EQ(fake.requestsTo("/api/v1/job/1").back().method, "DELETE");
        auto idle = remoteControl("pause", "", p);
        ASSERT_FALSE(idle);
        // With no active job after cancel, pause fails with the client's own message instead of an
        // HTTP status.
        EXPECT_EQ(idle.error().message, "PrusaLink: aktif iş yok");
    }
}

TEST(PrusaLinkJobs, StorageFallbacksAndForeignChallenges) {
    RawServer raw;
    int usbStatus = 500;
    std::vector<std::string> seen;
    // Upload PUTs record the storage name and answer usbStatus for "usb" and 201 for any other,
    // always with the same text body.
    raw.srv.Put(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back(req.matches[1]);
        res.status = req.matches[1] == "usb" ? usbStatus : 201;
        res.set_content("storage says no", "text/plain");
    });
    // Start POSTs record "start-" plus the storage and are always refused with 409.
    raw.srv.Post(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back("start-" + std::string(req.matches[1]));
        res.status = 409;
    });
    // The job endpoint offers only a Basic challenge, to check how the client handles a scheme it
    // did not expect.
    raw.srv.Get("/api/v1/job", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"PrusaLink\"");
    });
    raw.start();
    auto p = printerAt("prusalink", raw.base(), "pk");
    struct Case {
        int usb;
        bool ok;
        std::vector<std::string> tried;
    } cases[] = {{500, false, {"usb"}}, {404, true, {"usb", "local"}}, {409, true, {"usb", "local"}}};
    for (const auto& c : cases) {
        usbStatus = c.usb;
        seen.clear();
        auto r = remoteUpload("a.gcode", "G28", false, p);
        EXPECT_EQ(bool(r), c.ok) << c.usb;
        EXPECT_EQ(seen, c.tried) << c.usb;
        if (!r) {
            // The failure keeps the status and the server's body text.
            EXPECT_EQ(r.error().message, "yazıcı HTTP 500: storage says no");
        }
    }
    seen.clear();
    auto start = remoteControl("start", "a.gcode", p);  // 409 on usb ends the start
    ASSERT_FALSE(start);
    EXPECT_EQ(seen, std::vector<std::string>{"start-usb"});
    // A "u:p" key means digest credentials, so the Basic-only challenge is refused with a message
    // saying Digest was expected.
    auto basic = remoteControl("pause", "", printerAt("prusalink", raw.base(), "u:p"));
    ASSERT_FALSE(basic);
    EXPECT_EQ(basic.error().message, "PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
}

TEST(DuetJobs, FrameworkAndStandaloneBoards) {
    FakeDuet fake;
    fake.start();
    auto p = printerAt("rrf", fake.baseUrl());
    const std::string binary("G28\nG1 X10\n\0\xff", 13);
    // The "../x/" part is dropped; only the base name is placed under 0:/gcodes.
    auto up = remoteUpload("../x/benchy.gcode", binary, true, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(fake.requests().at(0).target, "/machine/status");  // what the board is
    // On a board with a framework, the upload is a PUT whose path has its slashes escaped as %2F.
    EXPECT_EQ(fake.requests().at(1).target, "/machine/file/0:%2Fgcodes%2Fbenchy.gcode");
    EXPECT_EQ(fake.requests().at(1).body, binary);
    // Starting is one M32 G-code with the quoted card path.
    EXPECT_EQ(fake.gcode(), std::vector<std::string>{"M32 \"0:/gcodes/benchy.gcode\""});
    EXPECT_EQ(fake.machine().status, "processing");

    fake.setStandalone(true);
    fake.clearRequests();
    // In standalone mode /machine/status answers 404, so the client uses the legacy rr_ endpoints.
    auto legacy = remoteUpload("cube.gcode", binary, true, p);
    ASSERT_TRUE(legacy) << legacy.error().message;
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);  // GET /machine/status 404, rr_upload, rr_gcode
    EXPECT_EQ(reqs[0].target, "/machine/status");
    EXPECT_EQ(reqs[1].path, "/rr_upload");
    EXPECT_EQ(reqs[1].body, binary);
    EXPECT_EQ(reqs[1].params.find("name")->second, "0:/gcodes/cube.gcode");
    EXPECT_EQ(reqs[1].params.find("time")->second.size(), 19u);  // 2026-12-16T03:04:05
    // The M32 command is form-encoded into the gcode query parameter.
    EXPECT_EQ(reqs[2].target, "/rr_gcode?gcode=M32+%220%3A%2Fgcodes%2Fcube.gcode%22");

    fake.clearRequests();
    ASSERT_TRUE(remoteControl("cancel", "", p));
    auto cancel = fake.requests();
    // Cancel is a status probe, then M25 to pause, then M0 to stop.
    ASSERT_EQ(cancel.size(), 3u);
    EXPECT_EQ(cancel[1].target, "/rr_gcode?gcode=M25");
    EXPECT_EQ(cancel[2].target, "/rr_gcode?gcode=M0");
    EXPECT_EQ(fake.machine().status, "idle");
}

// A board without a computer: its web server refuses with 500 every POST but rr_upload and every
// PUT, and with a machine password every rr_ request outside a session with 401. Control and
// upload go through rr_ requests only, inside a session opened with the printer's password.
TEST(DuetJobs, StandaloneBoardWithAndWithoutPassword) {
    const std::string content = "G28\nG1 X10 Y10\n";
    for (const std::string password : {"", "s3cret&1"}) {
        SCOPED_TRACE(password.empty() ? "no password" : "password");
        FakeDuet fake;
        fake.setStandalone(true);
        fake.setPassword(password);
        fake.start();
        // The key has spaces around the password; rr_connect must still receive the bare password,
        // as checked below.
        auto p = printerAt("rrf", fake.baseUrl() + "/", password.empty() ? "" : "  " + password + " ");

        auto up = remoteUpload("part.gcode", content, false, p);
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(*up, "part.gcode yüklendi (0 KB, başlatılmadı)");
        EXPECT_EQ(fake.files(), std::vector<std::string>{"0:/gcodes/part.gcode"});
        for (const auto& [verb, state] : std::vector<std::pair<std::string, std::string>>{
                 {"start", "processing"}, {"pause", "paused"}, {"resume", "processing"}, {"cancel", "idle"}}) {
            auto r = remoteControl(verb, "part.gcode", p);
            ASSERT_TRUE(r) << verb << ": " << r.error().message;
            EXPECT_EQ(*r, verb + " uygulandı");
            EXPECT_EQ(fake.machine().status, state) << verb;
        }
        auto again = remoteUpload("two.gcode", content, true, p);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(fake.machine().fileName, "0:/gcodes/two.gcode");
        // Resume is M24; cancel sends M25 before M0, which is why actions shows a second pause.
        EXPECT_EQ(fake.gcode(), (std::vector<std::string>{"M32 \"0:/gcodes/part.gcode\"", "M25", "M24", "M25", "M0",
                                                          "M32 \"0:/gcodes/two.gcode\""}));
        EXPECT_EQ(actions(fake), (std::vector<std::string>{"upload:0:/gcodes/part.gcode", "start:0:/gcodes/part.gcode",
                                                           "pause", "resume", "pause", "cancel",
                                                           "upload:0:/gcodes/two.gcode", "start:0:/gcodes/two.gcode"}));
        // Each rr_connect session is closed again once its request is done.
        EXPECT_EQ(fake.openSessions(), 0);  // every session given back
        int connects = 0;
        for (const auto& r : fake.requests()) {
            // Apart from the rr_upload POST, every request is a GET, because the standalone board
            // refuses other POSTs and PUTs.
            EXPECT_TRUE(r.method == "GET" || r.path == "/rr_upload") << r.method << " " << r.target;
            if (r.path == "/rr_connect") {
                ++connects;
                EXPECT_EQ(r.params.find("password")->second, password);
            } else if (!password.empty()) {
                // The password may appear only in rr_connect, never in any other request target.
                EXPECT_EQ(r.target.find("s3cret"), std::string::npos) << r.target;
            }
        }
        // One session per operation: two uploads and four controls give 6 connects.
        EXPECT_EQ(connects, password.empty() ? 0 : 6);  // two uploads, four controls
    }

    // A password the board does not take: nothing is sent beyond the refused rr_connect.
    FakeDuet fake;
    fake.setStandalone(true);
    fake.setPassword("s3cret&1");
    fake.start();
    // "guess" is a wrong password; an empty key opens no session at all.
    for (const std::string key : {"guess", ""}) {
        fake.clearRequests();
        auto p = printerAt("rrf", fake.baseUrl(), key);
        auto pause = remoteControl("pause", "", p);
        ASSERT_FALSE(pause);
        auto up = remoteUpload("part.gcode", content, true, p);
        ASSERT_FALSE(up);
        if (key.empty()) {  // no session: the firmware's own refusals
            EXPECT_EQ(pause.error().message.rfind("yazıcı HTTP 401", 0), 0u) << pause.error().message;
            EXPECT_EQ(up.error().message.rfind("yazıcı HTTP 500", 0), 0u) << up.error().message;
        } else {
            // A refused rr_connect stops both calls before any upload or G-code is sent.
            EXPECT_EQ(pause.error().message, "Duet parolayı reddetti (rr_connect err=1)");
            EXPECT_EQ(up.error().message, "Duet parolayı reddetti (rr_connect err=1)");
            for (const auto& r : fake.requests())
                EXPECT_TRUE(r.path == "/machine/status" || r.path == "/rr_connect") << r.target;
        }
    }
    EXPECT_TRUE(fake.gcode().empty());
    EXPECT_TRUE(fake.files().empty());
}

TEST(DuetJobs, LegacyUploadReplies) {
    RawServer raw;
    std::string reply;
    // A 404 from the framework PUT sends the upload down the legacy rr_upload path.
    raw.srv.Put(R"(/machine/file/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    raw.srv.Post("/rr_upload", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(reply, "application/json");
    });
    raw.start();
    auto p = printerAt("rrf", raw.base());
    struct Case {
        std::string reply;
        std::string error;  // empty: success
    } cases[] = {{R"({"err":0})", ""}, {"not json", ""}, {R"({"err":2})", "Duet yüklemeyi reddetti (err=2)"}};
    for (const auto& c : cases) {
        reply = c.reply;
        auto r = remoteUpload("a.gcode", "G28", false, p);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.reply;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(PrinterHTTP, RepliesAreCutAt64KiBAndErrorsAt160Bytes) {
    RawServer raw;
    raw.srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100 * 1024, 'b'), "text/plain");
    });
    raw.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(std::string(150, 'n') + "ğğğğğğ" + std::string(100, 'z'), "text/plain");
    });
    raw.start();
    HttpRequest big;
    big.url = raw.base() + "/big";
    auto r = printerHTTP(big, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok()) << r.error->message;
    // The 100 KiB reply is cut to 64 KiB, which is 65536 bytes.
    EXPECT_EQ(r.body.size(), 65536u);
    HttpRequest missing;
    missing.url = raw.base() + "/missing";
    auto m = printerHTTP(missing, std::chrono::seconds(5));
    ASSERT_FALSE(m.ok());
    ASSERT_TRUE(m.status);
    EXPECT_EQ(m.status->Code, 404);
    // The error body is 150 + 6 × 2 + 100 = 262 bytes; only the copy kept in the status is cut, to
    // 160 bytes.
    EXPECT_EQ(m.status->Body.size(), 160u);  // a byte cut, through the middle of a letter
    EXPECT_EQ(m.error->message, "yazıcı HTTP 404: " + m.status->Body);
    // body keeps the whole 262-byte reply, which is well under the 64 KiB limit.
    EXPECT_EQ(m.body.size(), 150u + 12u + 100u);
}

TEST(FlashforgeJobs, UploadStartAndJobControl) {
    FlashforgeHttpPeer fake("SNFF01", "chk9");
    // Only host and port of the address count; the scheme and path are dropped.
    auto p = printerAt("flashforge", "http://127.0.0.1:" + std::to_string(fake.port()) + "/ignored", " SNFF01|chk9 ");
    std::string content(2048, ';');
    auto up = remoteUpload("Çerçeve.gcode", content, true, p);
    ASSERT_TRUE(up) << up.error().message;
    // 2048 / 1024 = 2 KB.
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

    // A ':' separator is read the same way; the peer refuses the wrong check code with code 1.
    auto wrongKey = printerAt("flashforge", p.baseUrl, "SNFF01:nope");
    auto refused = remoteControl("pause", "", wrongKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Flashforge reddetti (kod 1: check code error)");
    EXPECT_EQ(remoteControl("home", "", p).error().message, "flashforge için home desteklenmiyor");
    // An empty base URL fails before any request is made.
    EXPECT_EQ(remoteControl("pause", "", printerAt("flashforge", "", "a:b")).error().message,
              "cihaz adresi tanımlı değil");
}

TEST(FlashforgeJobs, ControlBodiesKeepTheirKeyOrder) {
    RawServer raw;
    std::vector<std::string> bodies;
    // Both control and print requests record their bodies; an HTML reply is still taken as
    // success.
    raw.srv.Post(R"(/(control|printGcode))", [&](const httplib::Request& req, httplib::Response& res) {
        bodies.push_back(req.body);
        res.set_content("<html>not json</html>", "text/html");  // counts as success
    });
    raw.start();
    // The address has no scheme, only host and port.
    auto p = printerAt("flashforge", "127.0.0.1:" + std::to_string(raw.port), "S:C");
    ASSERT_TRUE(remoteControl("resume", "", p));
    ASSERT_TRUE(remoteControl("start", "a b.gcode", p));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0],
              R"({"checkCode":"C","payload":{"args":{"action":"continue","jobID":""},"cmd":"jobCtl_cmd"},"serialNumber":"S"})");
    // A start sends the file name with its space unescaped and always asks for leveling before the
    // print.
    EXPECT_EQ(bodies[1], R"({"checkCode":"C","fileName":"a b.gcode","levelingBeforePrint":true,"serialNumber":"S"})");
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
    // The 400 ms timeout is shorter than the handler's 1500 ms delay, so the client gives up after
    // the whole body was sent.
    setUploadTimeout(std::chrono::milliseconds(400));
    auto up = remoteUpload("part.gcode", std::string(4096, 'G'), false, printerAt("octoprint", slow.base()));
    ASSERT_FALSE(up);
    EXPECT_TRUE(startsWith(up.error().message, "part.gcode yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor"))
        << up.error().message;

    // A file that never left, or that the printer refused, is a plain failure.
    auto refused = remoteUpload("part.gcode", "G1", false, printerAt("octoprint", "http://127.0.0.1:1"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(contains(refused.error().message, "sonucu bilinmiyor")) << refused.error().message;
    // The timeout is set back to 600 s so that tests running later in the process get the longer
    // limit.
    setUploadTimeout(std::chrono::seconds(600));
}
