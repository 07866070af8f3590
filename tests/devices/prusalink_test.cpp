/*
 * Exercises the reads and job commands for printers of this protocol. They run against
 * FakePrusaLink in its firmware and Pi editions, against a bare RawServer with hand-written
 * routes, and against a ReplayServer that answers recorded replies. readPrusalink and readPrinter
 * take the state from /api/v1/status and, where a job runs, the file and times from /api/v1/job.
 * remoteUpload PUTs a file into a storage, and remoteControl starts, pauses, resumes or cancels.
 * The tests pin which requests go out, which credentials they carry, how a setting picks an API
 * key or a Digest user:password, and the exact message each refusal becomes.
 */
#include "devices/prusalink.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/strings.h"
#include "devices/http.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/peers.h"
#include "tests/peers/recorded.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

// Each case swaps the status on the same running server; the key must match the one required, or
// every read would fail with 401.
TEST(PrusaLink, StatesAndFields) {
    FakePrusaLink dev;
    dev.requireApiKey("pl-key");
    dev.start();
    struct Case {
        std::string state, want;
        std::string wantMessage = "shape.bgcode";
    };
    // ATTENTION counts as an error; FINISHED, READY and STOPPED count as idle, as does an empty
    // state. Lower-case printing is read as printing too.
    const std::vector<Case> cases = {
        {"PRINTING", "printing"},
        {"PAUSED", "paused"},
        {"ERROR", "error"},
        {"ATTENTION", "error"},
        {"FINISHED", "idle"},
        {"IDLE", "idle"},
        {"BUSY", "idle", "yazıcı meşgul"},  // busy runs no job, and says so
        {"READY", "idle"},
        {"STOPPED", "idle"},
        {"printing", "printing"},
        {"", "idle"},
    };
    for (const auto& c : cases) {
        // The job's file name is what lands in Message for every state but BUSY.
        dev.setStatus({{"job", {{"id", 297}, {"progress", 91.5}, {"time_remaining", 540}, {"file", "shape.bgcode"}}},
                       {"printer", {{"state", c.state}, {"temp_nozzle", 215.2}, {"temp_bed", 60.0}}}});
        auto st = readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key"));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.state;
        EXPECT_EQ(st->Progress, 91.5);
        EXPECT_EQ(st->NozzleTemp, 215.2);
        EXPECT_EQ(st->BedTemp, 60.0);
        EXPECT_EQ(st->Message, c.wantMessage) << c.state;
    }
    // A job with an empty file and no progress leaves Message empty and Progress unset rather than
    // 0.
    dev.setStatus({{"job", {{"id", 3}, {"file", ""}}}, {"printer", {{"state", "IDLE"}}}});
    auto idle = readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key"));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->Message, "");
    EXPECT_FALSE(idle->Progress);
}

TEST(PrusaLink, FileAndTimesComeFromTheJob) {
    FakePrusaLink dev;
    dev.requireApiKey("pl-key");
    dev.start();
    struct Case {
        const char* name;
        json status;
        std::string wantMessage;
        std::optional<double> wantRemaining, wantElapsed;
        size_t wantRequests;
    };
    // wantRequests counts the status read plus any job read. In these cases a status with a job,
    // or a PRINTING state, draws the second request, and an IDLE status without a job does not. A
    // job resource that reports no job leaves the name and times unset.
    const std::vector<Case> cases = {
        {"printing: the long name of the job's file",
         {{"job",
           {{"id", 41},
            {"progress", 12.0},
            {"time_remaining", 3000},
            {"time_printing", 420},
            {"file", "Shape Box.bgcode"}}},
          {"printer", {{"state", "PRINTING"}}}},
         "Shape Box.bgcode",
         3000,
         420,
         2},
        {"paused, job times only in the status",
         {{"job", {{"id", 42}, {"progress", 50.0}, {"time_remaining", 900}, {"time_printing", 800}}},
          {"printer", {{"state", "PAUSED"}}}},
         "",
         900,
         800,
         2},
        {"idle without a job: no job request", {{"printer", {{"state", "IDLE"}}}}, "", {}, {}, 1},
        {"printing but the job is gone already (204)", {{"printer", {{"state", "PRINTING"}}}}, "", {}, {}, 2},
    };
    for (const auto& c : cases) {
        // Requests are cleared after setStatus, so the count below holds only the read's own
        // requests.
        dev.setStatus(c.status);
        dev.clearRequests();
        auto st = readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key"));
        ASSERT_TRUE(st) << c.name << ": " << st.error().message;
        EXPECT_EQ(st->Message, c.wantMessage) << c.name;
        EXPECT_EQ(st->RemainingSec, c.wantRemaining) << c.name;
        EXPECT_EQ(st->ElapsedSec, c.wantElapsed) << c.name;
        auto seen = dev.requests();
        ASSERT_EQ(seen.size(), c.wantRequests) << c.name;
        // The second request must go to the job resource and carry the same key header.
        if (c.wantRequests == 2) {
            EXPECT_EQ(seen[1].target, "/api/v1/job");
            EXPECT_EQ(seen[1].header("X-Api-Key"), "pl-key");
        }
    }
    // The status itself never names the file.
    dev.setStatus(cases[0].status);
    // A direct status read, outside the reader, shows that the name in Message can only have come
    // from the job resource.
    HttpResponse status = httpDo({.url = dev.baseUrl() + "/api/v1/status", .headers = {{"X-Api-Key", "pl-key"}}});
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body.find("Shape Box"), std::string::npos);

    // A started job reads with its name, both through the status and the job resource.
    FakePrusaLink started;
    started.start();
    ASSERT_EQ(httpDo({.method = "PUT",
                      .url = started.baseUrl() + "/api/v1/files/usb/cube.gcode",
                      .headers = {{"Content-Type", "application/octet-stream"}, {"Print-After-Upload", "?1"}},
                      .body = "G28\n"})
                  .status,
              201);
    // That started job is expected to read as printing, under the uploaded name, with 600 seconds
    // remaining.
    auto st = readPrusalink(setting("prusalink", started.baseUrl()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Message, "cube.gcode");
    EXPECT_EQ(st->RemainingSec, 600);
}

TEST(PrusaLink, ApiKey) {
    FakePrusaLink dev;
    dev.requireApiKey("pl-key");
    dev.start();
    // A plain key is sent only as X-Api-Key on a single status request, with no Authorization
    // header and no job request after it.
    ASSERT_TRUE(readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key")));
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v1/status");
    EXPECT_EQ(seen[0].header("X-Api-Key"), "pl-key");
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));

    // A key that differs is refused as a key: it reads as such, not as a printer that is down.
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "other")).error().message,
              "cihaz ayardaki API anahtarını reddetti (HTTP 401)");
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "")).error().message, "HTTP 401");
    // The firmware's key is also the password of its user "maker" (Digest): a wrong one is refused
    // as a password.
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "maker:pw")).error().message,
              "cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)");
    EXPECT_TRUE(readPrusalink(setting("prusalink", dev.baseUrl(), "maker:pl-key")));
}

TEST(PrusaLink, DigestChallengeIsAnsweredOnce) {
    // Runs once with qop=auth in the challenge and once without it.
    for (bool qop : {false, true}) {
        SCOPED_TRACE(qop ? "qop=auth" : "RFC 2069");
        FakePrusaLink dev;
        dev.requireDigest("maker", "p:ss wörd", qop);
        dev.setStatus({{"printer", {{"state", "PRINTING"}}}, {"job", {{"progress", 12}}}});
        dev.start();

        // The trailing slash on the base URL, and the colon, space and non-ASCII letter in the
        // password, must still give a working path and Digest answer.
        auto st = readPrusalink(setting("prusalink", dev.baseUrl() + "/", "maker:p:ss wörd"));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, "printing");
        // The status and then the running job: each answers its own challenge once.
        EXPECT_EQ(dev.digestAccepted(), 2);
        auto seen = dev.requests();
        // Four requests: the status without credentials, its Digest answer, then the job without
        // credentials and its answer. The first request of each pair draws the challenge.
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_FALSE(seen[0].hasHeader("Authorization"));
        EXPECT_FALSE(seen[0].hasHeader("X-Api-Key"));
        EXPECT_TRUE(startsWithText(seen[1].header("Authorization"), "Digest username=\"maker\""));
        EXPECT_EQ(seen[3].target, "/api/v1/job");
        EXPECT_TRUE(startsWithText(seen[3].header("Authorization"), "Digest username=\"maker\""));

        // A wrong password: the second answer counts, there is no third request.
        dev.clearRequests();
        // With a wrong password the 401 to the answered request is final: two requests, then the
        // password-refused message.
        auto wrong = readPrusalink(setting("prusalink", dev.baseUrl(), "maker:nope"));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message, "cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)");
        EXPECT_EQ(dev.requests().size(), 2u);

        // A plain key never answers a challenge.
        dev.clearRequests();
        // A setting without a colon never takes part in Digest: one request, the key-refused
        // message, and no Bearer token tried.
        EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "plainkey")).error().message,
                  "cihaz ayardaki API anahtarını reddetti (HTTP 401)");
        EXPECT_EQ(dev.requests().size(), 1u);
        for (const auto& r : dev.requests()) EXPECT_EQ(r.header("Authorization").find("Bearer"), std::string::npos);
    }
}

TEST(PrusaLinkJobs, ApiKeyNeverAnswersAChallenge) {
    FakePrusaLink fake;
    fake.requireApiKey("pk");
    fake.start();
    // With print=true the upload goes out as a single PUT into the usb storage, authorised by the
    // key alone.
    auto p = printerAt("prusalink", fake.baseUrl(), "pk");
    auto up = remoteUpload("box.bgcode", "data", true, p);
    ASSERT_TRUE(up) << up.error().message;
    auto puts = fake.requestsTo("/api/v1/files/usb/box.bgcode");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("X-Api-Key"), "pk");
    // Overwrite and Print-After-Upload use the structured-header true value ?1, and a .bgcode file
    // still goes as text/x.gcode.
    EXPECT_EQ(puts[0].header("Overwrite"), "?1");
    EXPECT_EQ(puts[0].header("Print-After-Upload"), "?1");
    EXPECT_EQ(puts[0].header("Content-Type"), "text/x.gcode");

    // A control with a wrong key fails on its first request with the key-refused message and never
    // retries with an Authorization header.
    auto bad = remoteControl("pause", "", printerAt("prusalink", fake.baseUrl(), "wrong"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "cihaz ayardaki API anahtarını reddetti (HTTP 401)");
    EXPECT_FALSE(fake.requests().back().hasHeader("Authorization"));
}

TEST(PrusaLinkJobs, DigestAnsweredOnceWithAndWithoutQop) {
    for (bool qop : {false, true}) {
        FakePrusaLink fake;
        // The password contains colons; only the setting's first colon separates the user.
        fake.requireDigest("maker", "s3cret:with:colons", qop);
        fake.setStorage("local");  // Prusa-Link on an MK3: "usb" gives 404, "local" takes the file
        fake.start();
        auto p = printerAt("prusalink", fake.baseUrl(), "maker:s3cret:with:colons");
        // The explicit length 11 keeps the embedded NUL byte, which a plain C string would cut
        // off.
        const std::string binary("G28\n\0\xff\x80 end", 11);  // a binary .bgcode is sent as it is
        auto up = remoteUpload("ğüş part.gcode", binary, false, p);
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(fake.files(), std::vector<std::string>{"local/ğüş part.gcode"});
        auto reqs = fake.requests();
        // usb: challenge, answer (404); local: challenge, answer (201). The file goes only with
        // the answers, not with the request that draws the challenge.
        ASSERT_EQ(reqs.size(), 4u);
        // Even-indexed requests are the unanswered ones that draw a challenge and carry no body;
        // odd-indexed ones are the Digest answers and carry the whole file.
        for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].body, i % 2 ? binary : "") << i;
        EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
        EXPECT_TRUE(startsWith(reqs[1].header("Authorization"), "Digest username=\"maker\""));
        // The name in the target is percent-encoded as UTF-8 bytes, with the space as %20.
        EXPECT_EQ(reqs[1].target, "/api/v1/files/usb/%C4%9F%C3%BC%C5%9F%20part.gcode");
        // The answer carries qop=auth only when the challenge offered it.
        EXPECT_EQ(contains(reqs[1].header("Authorization"), "qop=auth"), qop);
        EXPECT_EQ(fake.digestAccepted(), 2);  // one answer per storage tried

        // Start names the uploaded file; pause, resume and cancel act on the running job, whose id
        // is 1 here, as the DELETE target below shows.
        ASSERT_TRUE(remoteControl("start", "ğüş part.gcode", p));
        ASSERT_TRUE(remoteControl("pause", "", p)) << "pause";
        ASSERT_TRUE(remoteControl("resume", "", p)) << "resume";
        ASSERT_TRUE(remoteControl("cancel", "", p)) << "cancel";
        EXPECT_EQ(actions(fake), (std::vector<std::string>{"upload:ğüş part.gcode", "start:ğüş part.gcode", "pause",
                                                           "resume", "cancel"}));
        EXPECT_EQ(fake.requestsTo("/api/v1/job/1").back().method, "DELETE");
        // After the cancel no job runs, so a pause fails with the no-active-job message.
        auto idle = remoteControl("pause", "", p);
        ASSERT_FALSE(idle);
        EXPECT_EQ(idle.error().message, "PrusaLink: aktif iş yok");
    }
}

TEST(PrusaLinkJobs, StorageFallbacksAndForeignChallenges) {
    RawServer raw;
    int usbStatus = 500;
    std::vector<std::string> seen;
    // Each PUT records its storage segment and answers usbStatus for usb and 201 elsewhere, always
    // with the same text body that a failure message quotes.
    raw.srv.Put(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back(req.matches[1]);
        res.status = req.matches[1] == "usb" ? usbStatus : 201;
        res.set_content("storage says no", "text/plain");
    });
    // Every start is refused with 409, so the start below shows whether a refusal on usb goes on
    // to local.
    raw.srv.Post(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back("start-" + std::string(req.matches[1]));
        res.status = 409;
    });
    // The job resource asks for Basic, a scheme other than Digest, so a user:password setting
    // meets a challenge it does not answer.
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
            EXPECT_EQ(r.error().message, "yazıcı HTTP 500: storage says no");
        }
    }
    seen.clear();
    auto start = remoteControl("start", "a.gcode", p);  // 409 on usb ends the start
    ASSERT_FALSE(start);
    EXPECT_EQ(seen, std::vector<std::string>{"start-usb"});
    // The pause first reads the job, and that job read's Basic challenge is reported as a refused
    // authentication that expected Digest.
    auto basic = remoteControl("pause", "", printerAt("prusalink", raw.base(), "u:p"));
    ASSERT_FALSE(basic);
    EXPECT_EQ(basic.error().message, "PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
}

namespace {

// The Digest answer of a request as a map of its parameters.
std::map<std::string, std::string> answerOf(const SeenRequest& r) {
    std::map<std::string, std::string> out;
    std::string v = r.header("Authorization");
    if (!startsWith(v, "Digest ")) return out;
    // Drops the 7-character Digest prefix and splits on comma-space. A value that starts with a
    // quote loses its first and last characters, while an unquoted one such as qop=auth or nc
    // stays as is. A header that is not Digest yields an empty map.
    for (const auto& piece : split(v.substr(7), ", ")) {
        auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string value = piece.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        out[piece.substr(0, eq)] = value;
    }
    return out;
}

}  // namespace

TEST(PrusaLinkPi, DigestAsTheServerAsksIt) {
    // The Pi edition is asked for each plain and session form of MD5 and SHA-256, and the answer
    // must echo the algorithm it was given.
    for (const char* algorithm : {"MD5-sess", "MD5", "SHA-256", "SHA-256-sess"}) {
        SCOPED_TRACE(algorithm);
        FakePrusaLink pi;
        pi.runAsPrusaLinkPi("maker", "s3cret pass", "", algorithm);
        pi.start();
        const auto p = printerAt("prusalink", pi.baseUrl(), "maker:s3cret pass");

        auto st = readPrinter(p);
        ASSERT_TRUE(st.OK) << st.Reason;
        EXPECT_EQ(st.State, "idle");
        auto seen = pi.requests();
        // Two requests: the status challenge and its answer. The answer must echo the algorithm,
        // the opaque, qop auth and the realm the server named.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_FALSE(seen[0].hasHeader("Authorization"));
        auto answer = answerOf(seen[1]);
        EXPECT_EQ(answer["algorithm"], algorithm);
        EXPECT_FALSE(answer["opaque"].empty());
        EXPECT_EQ(answer["qop"], "auth");
        EXPECT_EQ(answer["realm"], "Administrator");

        // The upload and the job control go through the same answer.
        auto up = remoteUpload("cube.gcode", "G28\nG1 X10\n", true, p);
        ASSERT_TRUE(up) << up.error().message;
        ASSERT_TRUE(remoteControl("pause", "", p));
        ASSERT_TRUE(remoteControl("cancel", "", p));
        EXPECT_EQ(actions(pi), (std::vector<std::string>{"upload:cube.gcode", "start:cube.gcode", "pause", "cancel"}));

        // A wrong password is the second answer's 401, said as a refused password.
        auto wrong = readPrinter(printerAt("prusalink", pi.baseUrl(), "maker:nope"));
        EXPECT_FALSE(wrong.OK);
        EXPECT_EQ(wrong.Reason, "cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)");
    }
}

TEST(PrusaLinkPi, TheFakeRefusesAnswersAsPoorWSGIDoes) {
    FakePrusaLink pi;
    pi.runAsPrusaLinkPi("maker", "pw");
    pi.start();
    const std::string url = pi.baseUrl() + "/api/v1/status";
    HttpResponse challenge = httpDo({.url = url});
    ASSERT_EQ(challenge.status, 401);
    std::map<std::string, std::string> c;
    // Skips the Digest prefix and splits on bare commas. In each key="value" piece, eq + 2 skips
    // the equals sign and the opening quote, and the length drops the closing quote. This takes
    // every value to be quoted, with no space after a comma.
    for (const auto& piece : split(challenge.header("WWW-Authenticate").value_or("").substr(7), ",")) {
        auto eq = piece.find('=');
        c[piece.substr(0, eq)] = piece.substr(eq + 2, piece.size() - eq - 3);
    }
    EXPECT_EQ(c["realm"], "Administrator");
    EXPECT_EQ(c["algorithm"], "MD5-sess");
    EXPECT_EQ(c["qop"], "auth");
    ASSERT_FALSE(c["opaque"].empty());
    // The answer the agent's Digest gives: HA1 of MD5-sess, the algorithm and the opaque echoed.
    const std::string cnonce = "0a4f113b", nc = "00000001";
    // Builds the answer by hand. HA1 hashes user, realm and password, and the session form hashes
    // it again with nonce and cnonce. HA2 hashes method and URI, and the response hashes HA1,
    // nonce, nc, cnonce, qop and HA2. extra appends the algorithm and opaque parts under test.
    auto answer = [&](bool sess, const std::string& extra) {
        std::string ha1 = md5Hex("maker:Administrator:pw");
        if (sess) ha1 = md5Hex(ha1 + ":" + c["nonce"] + ":" + cnonce);
        const std::string ha2 = md5Hex("GET:/api/v1/status");
        const std::string response = md5Hex(ha1 + ":" + c["nonce"] + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        return R"(Digest username="maker", realm="Administrator", nonce=")" + c["nonce"] +
               R"(", uri="/api/v1/status", qop=auth, nc=)" + nc + R"(, cnonce=")" + cnonce + R"(", response=")" +
               response + "\"" + extra;
    };
    struct Case {
        const char* name;
        std::string authorization;
        long want;
    } cases[] = {
        {"as asked", answer(true, R"(, algorithm=MD5-sess, opaque=")" + c["opaque"] + "\""), 200},
        {"without the opaque", answer(true, ", algorithm=MD5-sess"), 401},
        {"without the algorithm", answer(true, R"(, opaque=")" + c["opaque"] + "\""), 401},
        {"plain MD5 named MD5", answer(false, R"(, algorithm=MD5, opaque=")" + c["opaque"] + "\""), 401},
        {"plain MD5's HA1 named MD5-sess", answer(false, R"(, algorithm=MD5-sess, opaque=")" + c["opaque"] + "\""),
         401},
    };
    // Only the exact answer passes. A missing opaque or algorithm, a plain MD5 answer to an
    // MD5-sess challenge, and a plain HA1 labelled MD5-sess each get 401.
    for (const auto& k : cases)
        EXPECT_EQ(httpDo({.url = url, .headers = {{"Authorization", k.authorization}}}).status, k.want) << k.name;
    // A nonce it never issued is answered with a fresh one and stale=true.
    HttpResponse stale = httpDo({.url = url, .headers = {{"Authorization", R"(Digest username="maker", nonce="x")"}}});
    EXPECT_EQ(stale.status, 401);
    EXPECT_TRUE(contains(stale.header("WWW-Authenticate").value_or(""), ",stale=true"));
    // A wrong key is refused with 403.
    EXPECT_EQ(httpDo({.url = url, .headers = {{"X-Api-Key", "nope"}}}).status, 403);
}

TEST(PrusaLinkPi, GcodeGoesAsItsOwnType) {
    FakePrusaLink pi;
    pi.runAsPrusaLinkPi("maker", "pw");
    pi.start();
    const auto p = printerAt("prusalink", pi.baseUrl(), "maker:pw");
    const std::string gcode = "; sliced\nG28\nG1 X10 Y10\n";
    // A .gcode upload without print is stored under local with its name unescaped and sent as
    // text/x.gcode, and its bytes arrive unchanged in the job events.
    auto up = remoteUpload("Box 1.gcode", gcode, false, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(pi.files(), std::vector<std::string>{"local/Box 1.gcode"});
    auto puts = pi.requestsTo("/api/v1/files/local/Box 1.gcode");
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.back().header("Content-Type"), "text/x.gcode");
    EXPECT_EQ(pi.jobEvents().back().content, gcode);
    // Binary G-code goes the same way, and starts.
    const std::string bgcode("GCDE\x01\0\0\0\xff", 9);
    // A .bgcode upload with print=true takes the same route and starts, so the printer then reads
    // as printing.
    ASSERT_TRUE(remoteUpload("Box 2.bgcode", bgcode, true, p));
    EXPECT_EQ(pi.jobEvents().back().action, "start");
    EXPECT_EQ(readPrinter(p).State, "printing");

    // What an octet-stream upload meets there: libmagic asked of the final path.
    const std::string key = "maker:pw";
    // Sends an octet-stream PUT, the content type remoteUpload does not use, with Digest
    // credentials set on the request itself.
    auto put = [&](const std::string& name) {
        HttpRequest req{.method = "PUT",
                        .url = pi.baseUrl() + "/api/v1/files/local/" + pathEscape(name),
                        .headers = {{"Content-Type", "application/octet-stream"}, {"Overwrite", "?1"}},
                        .body = gcode};
        req.authUser = "maker";
        req.authPassword = "pw";
        req.digestAuth = true;
        return httpDo(req);
    };
    // A new name sent as octet-stream gets 500 and leaves only a hidden .part file. An existing
    // name gets 415 and also loses the stored file, which is why uploads go as text/x.gcode.
    EXPECT_EQ(put("new.gcode").status, 500);
    EXPECT_TRUE(listHas(pi.files(), "local/.new.gcode.part"));
    EXPECT_FALSE(listHas(pi.files(), "local/new.gcode"));
    HttpResponse there = put("Box 1.gcode");
    EXPECT_EQ(there.status, 415);
    EXPECT_TRUE(contains(there.body, "Only G-Code for FDM printer can be uploaded."));
    EXPECT_FALSE(listHas(pi.files(), "local/Box 1.gcode"));  // the file that was there is gone
}

TEST(PrusaLink, ThePrintersReasonIsTheMessage) {
    FakePrusaLink pi;
    pi.runAsPrusaLinkPi("maker", "pw", "pk");
    pi.start();
    // Conditions as the status reports them: two that are ok (plain OK, and Connect not
    // configured) and two that fail, one for the serial line and one for the network.
    const json ok = {{"ok", true}, {"message", "OK"}};
    const json noConnect = {{"ok", true}, {"message", "Connect isn't configured"}};
    const json serialGone = {{"ok", false}, {"message", "Serial device does not exist"}};
    const json noLan = {{"ok", false}, {"message", "Eth|WLAN has no IP address"}};
    struct Case {
        const char* name;
        std::string state;
        json printerCond, connectCond, job;
        std::string wantState, wantMessage;
    };
    // Only the printer condition's message counts as a reason. In an error it replaces the file as
    // Message, and when busy it is appended after a colon to the busy text; a failing network
    // condition is ignored in every state.
    const std::vector<Case> cases = {
        {"serial line gone", "ERROR", serialGone, noConnect, nullptr, "error", "Serial device does not exist"},
        // The network's condition never puts the printer in ERROR or BUSY (Prusa-Link's state
        // follows only the printer's conditions): it is no reason of either.
        {"both conditions", "ERROR", serialGone, noLan, nullptr, "error", "Serial device does not exist"},
        {"an error and no LAN address", "ERROR", ok, noLan, {{"id", 5}, {"file", "cube.gcode"}}, "error",
         "cube.gcode"},
        {"busy and no LAN address", "BUSY", ok, noLan, nullptr, "idle", "yazıcı meşgul"},
        {"the reason outranks the job's file",
         "ERROR",
         serialGone,
         ok,
         {{"id", 5}, {"file", "cube.gcode"}},
         "error",
         "Serial device does not exist"},
        {"an error without a reason keeps the file",
         "ATTENTION",
         ok,
         ok,
         {{"id", 6}, {"file", "cube.gcode"}},
         "error",
         "cube.gcode"},
        {"starting up", "BUSY", ok, noConnect, nullptr, "idle", "yazıcı meşgul"},
        {"busy with a reason",
         "BUSY",
         {{"ok", false}, {"message", "Firmware is not up-to-date"}},
         ok,
         nullptr,
         "idle",
         "yazıcı meşgul: Firmware is not up-to-date"},
        {"idle says nothing of OK conditions", "IDLE", ok, noConnect, nullptr, "idle", ""},
    };
    for (const auto& c : cases) {
        json status = {{"printer",
                        {{"state", c.state},
                         {"temp_nozzle", 24.5},
                         {"status_printer", c.printerCond},
                         {"status_connect", c.connectCond}}}};
        // Cases with a null job get no job key at all, so the status names no job.
        if (!c.job.is_null()) status["job"] = c.job;
        pi.setStatus(status);
        auto st = readPrusalink(setting("prusalink", pi.baseUrl(), "pk"));
        ASSERT_TRUE(st) << c.name << ": " << st.error().message;
        EXPECT_EQ(st->State, c.wantState) << c.name;
        EXPECT_EQ(st->Message, c.wantMessage) << c.name;
    }
}

TEST(PrusaLink, ARefusedKeyOrPasswordReadsAsSuch) {
    FakePrusaLink pi;
    pi.runAsPrusaLinkPi("maker", "pw", "pk");
    pi.start();
    struct Case {
        std::string key, want;
    } cases[] = {
        {"wrong-key", "cihaz ayardaki API anahtarını reddetti (HTTP 403)"},
        {"maker:wrong", "cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)"},
        {"someone:pw", "cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)"},
        {"", "HTTP 401"},  // no credential in the setting: the printer asks for one
    };
    for (const auto& c : cases) {
        PrinterState st = readPrinter(printerAt("prusalink", pi.baseUrl(), c.key));
        EXPECT_FALSE(st.OK) << c.key;
        EXPECT_EQ(st.Reason, c.want) << c.key;
    }
    EXPECT_TRUE(readPrinter(printerAt("prusalink", pi.baseUrl(), "pk")).OK);
    EXPECT_TRUE(readPrinter(printerAt("prusalink", pi.baseUrl(), "maker:pw")).OK);
}

namespace {

// A printer of either edition with "cube.gcode" stored and another job printing.
struct BusyPrusa {
    const char* name;
    // Selects the Pi edition, which runEdition sets up with key pk and user maker with password
    // pw.
    bool pi;
    // The storage an upload lands in: usb on the firmware, local on the Pi edition.
    std::string storage;
    std::string uploadReason;  // its own words for an upload it stored but did not start
    std::string startRefusal;  // the result of a start it refused
};

// The two editions word the same refusal differently: the firmware's start refusal carries only
// the state, the Pi's carries the reason followed by the state.
const BusyPrusa kBusyEditions[] = {
    {"the printer's firmware", false, "usb", "Can't print right now", "yazıcı HTTP 409: yazıcı durumu: PRINTING"},
    {"Prusa-Link on a Pi", true, "local", "Printer is not in state to print.",
     "yazıcı HTTP 409: Printer is not in state to print.; yazıcı durumu: PRINTING"},
};

// Only the Pi edition is given credentials; the firmware edition runs without a key, so the tests
// pass an empty key for it.
void runEdition(FakePrusaLink& fake, const BusyPrusa& e) {
    if (e.pi) fake.runAsPrusaLinkPi("maker", "pw", "pk");
    fake.start();
}

// Puts another job, other.gcode with id 7, in the printing state, so uploads that ask to print are
// refused.
void makeBusy(FakePrusaLink& fake) {
    fake.setStatus({{"printer", {{"state", "PRINTING"}, {"temp_nozzle", 215.0}}},
                    {"job", {{"id", 7}, {"progress", 40}, {"file", "other.gcode"}}}});
}

// Counts upload events for one file name, to show that a refused start did not make the upload
// repeat.
size_t uploadsOf(const FakePrusaLink& fake, const std::string& name) {
    size_t n = 0;
    for (const auto& ev : fake.jobEvents())
        if (ev.action == "upload" && ev.file == name) ++n;
    return n;
}

}  // namespace

TEST(PrusaLinkJobs, AnUploadThatDidNotStartSaysSo) {
    for (const auto& e : kBusyEditions) {
        FakePrusaLink fake;
        runEdition(fake, e);
        makeBusy(fake);
        const auto p = printerAt("prusalink", fake.baseUrl(), e.pi ? "pk" : "");
        // Upload with print while busy: the store succeeds but the start does not. The error is
        // tagged kPrintNotStarted, so it can be told apart from a failed transfer.
        auto r = remoteUpload("cube.gcode", "G28\nG1 X10\n", true, p);
        ASSERT_FALSE(r) << e.name;
        EXPECT_TRUE(r.error().is(kPrintNotStarted)) << e.name;
        EXPECT_EQ(r.error().message,
                  "cube.gcode yüklendi ama baskı başlamadı (" + e.uploadReason + "; yazıcı durumu: PRINTING)")
            << e.name;
        // The file stays where it landed, and is not sent again.
        EXPECT_EQ(fake.files(), std::vector<std::string>{e.storage + "/cube.gcode"}) << e.name;
        EXPECT_EQ(uploadsOf(fake, "cube.gcode"), 1u) << e.name;
        // On the firmware edition the file already landed on usb, so no fallback to local may
        // follow.
        if (e.storage == "usb") {
            EXPECT_TRUE(fake.requestsTo("/api/v1/files/local/cube.gcode").empty()) << e.name;
        }
        // The running job is untouched and still names its own file.
        EXPECT_EQ(readPrinter(p).Message, "other.gcode") << e.name;
    }
}

TEST(PrusaLinkJobs, AStartThePrinterRefusesSaysWhy) {
    for (const auto& e : kBusyEditions) {
        FakePrusaLink fake;
        runEdition(fake, e);
        const auto p = printerAt("prusalink", fake.baseUrl(), e.pi ? "pk" : "");
        // The file is stored without print before the printer turns busy, so only the later start
        // meets the 409.
        ASSERT_TRUE(remoteUpload("cube.gcode", "G28\n", false, p)) << e.name;
        makeBusy(fake);
        auto r = remoteControl("start", "cube.gcode", p);
        ASSERT_FALSE(r) << e.name;
        EXPECT_EQ(r.error().message, e.startRefusal) << e.name;
    }
}

// A server that answers its errors as text (no JSON asked or none given) is read the same way.
TEST(PrusaLinkJobs, TheRefusalsTextFormIsReadToo) {
    RawServer raw;
    std::string refusal;
    std::vector<std::string> puts;
    // Both uploads and starts get 409 with the text body under test. There is no status route, so
    // the expected messages carry no state part.
    raw.srv.Put(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        puts.push_back(req.matches[1]);
        res.status = 409;
        res.set_content(refusal, "text/plain");
    });
    raw.srv.Post(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 409;
        res.set_content(refusal, "text/plain");
    });
    raw.start();
    const auto p = printerAt("prusalink", raw.base(), "pk");
    struct Case {
        const char* name;
        std::string body, upload, start;
    } cases[] = {
        {"Prusa-Link",
         "Not in state to print\nPrinter is not in state to print.\n\n\nSee: http://pi/error/not-state-to-print",
         "a.gcode yüklendi ama baskı başlamadı (Printer is not in state to print.)",
         "yazıcı HTTP 409: Printer is not in state to print."},
        {"the firmware", "409: Conflict\n\nCan't print right now\n",
         "a.gcode yüklendi ama baskı başlamadı (Can't print right now)", "yazıcı HTTP 409: Can't print right now"},
    };
    // The message takes the body's sentence and skips a title line, a status line such as 409:
    // Conflict, and a trailing See: link, as the two bodies show.
    for (const auto& c : cases) {
        refusal = c.body;
        puts.clear();
        // With print=true a 409 on usb means the file was stored but not started, so, unlike the
        // print=false case above, there is no fallback to local.
        auto up = remoteUpload("a.gcode", "G28\n", true, p);
        ASSERT_FALSE(up) << c.name;
        EXPECT_EQ(up.error().message, c.upload) << c.name;
        EXPECT_EQ(puts, std::vector<std::string>{"usb"}) << c.name;
        auto st = remoteControl("start", "a.gcode", p);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().message, c.start) << c.name;
    }
}

// Prusa-Link's job resource fails for a job whose file it cannot describe (500 while a file without
// a G-code ending prints); its status names the job's id all the same, and a cancel with it works.
// The replies are the real Prusa-Link's.
TEST(PrusaLinkJobs, PauseAndCancelTakeTheJobIdFromTheStatusWhereTheJobFails) {
    // The job resource fails with 500 while the status names job 10, so cancel and pause must use
    // the id from the status.
    ReplayServer srv(kRecordedPrusaLink);
    srv.answer("GET", "/api/v1/job", "job-printing-no-ext");
    srv.answer("GET", "/api/v1/status", "status-printing-no-ext");
    srv.answer("DELETE", "/api/v1/job/10", "cancel-no-ext");
    srv.answer("PUT", "/api/v1/job/10/pause", "pause");
    srv.start();
    const auto p = printerAt("prusalink", srv.base(), "pk");
    auto cancelled = remoteControl("cancel", "", p);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ(*cancelled, "cancel uygulandı");
    auto paused = remoteControl("pause", "", p);
    ASSERT_TRUE(paused) << paused.error().message;

    // Where the status names no job either, the job resource's failure stands.
    ReplayServer idle(kRecordedPrusaLink);
    idle.answer("GET", "/api/v1/job", "job-printing-no-ext");
    idle.answer("GET", "/api/v1/status", "status-idle");
    idle.start();
    // With an idle status there is no id to fall back on, so the job resource's 500 is reported.
    auto none = remoteControl("cancel", "", printerAt("prusalink", idle.base(), "pk"));
    ASSERT_FALSE(none);
    EXPECT_TRUE(startsWithText(none.error().message, "yazıcı HTTP 500: Internal Server Error")) << none.error().message;
    // A job resource that says there is no job (204) is believed.
    ReplayServer finished(kRecordedPrusaLink);
    finished.answer("GET", "/api/v1/job", "job-finished");
    finished.answer("GET", "/api/v1/status", "status-printing");
    finished.start();
    // A job resource that reports no job ends the pause, even though the status says printing.
    auto noJob = remoteControl("pause", "", printerAt("prusalink", finished.base(), "pk"));
    ASSERT_FALSE(noJob);
    EXPECT_EQ(noJob.error().message, "PrusaLink: aktif iş yok");
}

// A printer that cannot reach the network reports so in its Connect condition on every status
// ("Eth|WLAN has no IP address", while the agent talks to it over the network): that is no reason
// of a start it refused. The replies are the real Prusa-Link's while another job printed; a small
// file's size reads in bytes.
TEST(PrusaLinkJobs, ARefusalSaysThePrintersReasonNotTheNetworks) {
    ReplayServer srv(kRecordedPrusaLink);
    srv.answer("POST", "/api/v1/files/local/small.gcode", "start-while-printing");
    srv.answer("PUT", "/api/v1/files/local/other.gcode", "upload-print-while-printing");
    srv.answer("PUT", "/api/v1/files/local/small.gcode", "upload-small");
    srv.answer("GET", "/api/v1/status", "status-printing");
    srv.start();
    // Guards the recording: the status reply does contain the network condition that must stay out
    // of the message.
    ASSERT_TRUE(contains(recordedReply(kRecordedPrusaLink, "status-printing").body, "Eth|WLAN has no IP address"));
    const auto p = printerAt("prusalink", srv.base(), "pk");
    // The start refusal carries the printer's reason and state, with no trace of the network
    // condition.
    auto start = remoteControl("start", "small.gcode", p);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, "yazıcı HTTP 409: Printer is not in state to print.; yazıcı durumu: PRINTING");
    auto up = remoteUpload("other.gcode", "G28\n", true, p);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message,
              "other.gcode yüklendi ama baskı başlamadı (Printer is not in state to print.; yazıcı durumu: PRINTING)");
    // A 27-byte upload without print is reported with its size in bytes and as not started.
    auto small = remoteUpload("small.gcode", std::string(27, 'G'), false, p);
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(*small, "small.gcode yüklendi (27 B, başlatılmadı)");
}
