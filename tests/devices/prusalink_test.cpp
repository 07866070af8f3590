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

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

TEST(PrusaLink, StatesAndFields) {
    FakePrusaLink dev;
    dev.requireApiKey("pl-key");
    dev.start();
    struct Case {
        std::string state, want;
    };
    const std::vector<Case> cases = {
        {"PRINTING", "printing"}, {"PAUSED", "paused"},     {"ERROR", "error"}, {"ATTENTION", "error"},
        {"FINISHED", "idle"},     {"IDLE", "idle"},         {"BUSY", "idle"},   {"READY", "idle"},
        {"STOPPED", "idle"},      {"printing", "printing"}, {"", "idle"},
    };
    for (const auto& c : cases) {
        dev.setStatus({{"job", {{"id", 297}, {"progress", 91.5}, {"time_remaining", 540}, {"file", "shape.bgcode"}}},
                       {"printer", {{"state", c.state}, {"temp_nozzle", 215.2}, {"temp_bed", 60.0}}}});
        auto st = readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key"));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.state;
        EXPECT_EQ(st->Progress, 91.5);
        EXPECT_EQ(st->NozzleTemp, 215.2);
        EXPECT_EQ(st->BedTemp, 60.0);
        EXPECT_EQ(st->Message, "shape.bgcode");
    }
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
        dev.setStatus(c.status);
        dev.clearRequests();
        auto st = readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key"));
        ASSERT_TRUE(st) << c.name << ": " << st.error().message;
        EXPECT_EQ(st->Message, c.wantMessage) << c.name;
        EXPECT_EQ(st->RemainingSec, c.wantRemaining) << c.name;
        EXPECT_EQ(st->ElapsedSec, c.wantElapsed) << c.name;
        auto seen = dev.requests();
        ASSERT_EQ(seen.size(), c.wantRequests) << c.name;
        if (c.wantRequests == 2) {
            EXPECT_EQ(seen[1].target, "/api/v1/job");
            EXPECT_EQ(seen[1].header("X-Api-Key"), "pl-key");
        }
    }
    // The status itself never names the file.
    dev.setStatus(cases[0].status);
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
    ASSERT_TRUE(readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key")));
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v1/status");
    EXPECT_EQ(seen[0].header("X-Api-Key"), "pl-key");
    EXPECT_FALSE(seen[0].hasHeader("Authorization"));

    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "other")).error().message, "HTTP 401");
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "")).error().message, "HTTP 401");
    // A user and password for a printer that only knows keys: its 401 carries no Digest challenge.
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "maker:pw")).error().message,
              "PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
}

TEST(PrusaLink, DigestChallengeIsAnsweredOnce) {
    for (bool qop : {false, true}) {
        SCOPED_TRACE(qop ? "qop=auth" : "RFC 2069");
        FakePrusaLink dev;
        dev.requireDigest("maker", "p:ss wörd", qop);
        dev.setStatus({{"printer", {{"state", "PRINTING"}}}, {"job", {{"progress", 12}}}});
        dev.start();

        auto st = readPrusalink(setting("prusalink", dev.baseUrl() + "/", "maker:p:ss wörd"));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, "printing");
        // The status and then the running job: each answers its own challenge once.
        EXPECT_EQ(dev.digestAccepted(), 2);
        auto seen = dev.requests();
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_FALSE(seen[0].hasHeader("Authorization"));
        EXPECT_FALSE(seen[0].hasHeader("X-Api-Key"));
        EXPECT_TRUE(startsWithText(seen[1].header("Authorization"), "Digest username=\"maker\""));
        EXPECT_EQ(seen[3].target, "/api/v1/job");
        EXPECT_TRUE(startsWithText(seen[3].header("Authorization"), "Digest username=\"maker\""));

        // A wrong password: the second answer counts, there is no third request.
        dev.clearRequests();
        auto wrong = readPrusalink(setting("prusalink", dev.baseUrl(), "maker:nope"));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message, "HTTP 401");
        EXPECT_EQ(dev.requests().size(), 2u);

        // A plain key never answers a challenge.
        dev.clearRequests();
        EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "plainkey")).error().message, "HTTP 401");
        EXPECT_EQ(dev.requests().size(), 1u);
        for (const auto& r : dev.requests()) EXPECT_EQ(r.header("Authorization").find("Bearer"), std::string::npos);
    }
}

TEST(PrusaLinkJobs, ApiKeyNeverAnswersAChallenge) {
    FakePrusaLink fake;
    fake.requireApiKey("pk");
    fake.start();
    auto p = printerAt("prusalink", fake.baseUrl(), "pk");
    auto up = remoteUpload("box.bgcode", "data", true, p);
    ASSERT_TRUE(up) << up.error().message;
    auto puts = fake.requestsTo("/api/v1/files/usb/box.bgcode");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("X-Api-Key"), "pk");
    EXPECT_EQ(puts[0].header("Overwrite"), "?1");
    EXPECT_EQ(puts[0].header("Print-After-Upload"), "?1");
    EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");

    auto bad = remoteControl("pause", "", printerAt("prusalink", fake.baseUrl(), "wrong"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "yazıcı HTTP 401: Unauthorized");
    EXPECT_FALSE(fake.requests().back().hasHeader("Authorization"));
}

TEST(PrusaLinkJobs, DigestAnsweredOnceWithAndWithoutQop) {
    for (bool qop : {false, true}) {
        FakePrusaLink fake;
        fake.requireDigest("maker", "s3cret:with:colons", qop);
        fake.setStorage("local");  // Prusa-Link on an MK3: "usb" gives 404, "local" takes the file
        fake.start();
        auto p = printerAt("prusalink", fake.baseUrl(), "maker:s3cret:with:colons");
        const std::string binary("G28\n\0\xff\x80 end", 11);  // a binary .bgcode is sent as it is
        auto up = remoteUpload("ğüş part.gcode", binary, false, p);
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(fake.files(), std::vector<std::string>{"local/ğüş part.gcode"});
        auto reqs = fake.requests();
        // usb: challenge, answer (404); local: challenge, answer (201).
        ASSERT_EQ(reqs.size(), 4u);
        for (const auto& r : reqs) EXPECT_EQ(r.body, binary);
        EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
        EXPECT_TRUE(startsWith(reqs[1].header("Authorization"), "Digest username=\"maker\""));
        EXPECT_EQ(reqs[1].target, "/api/v1/files/usb/%C4%9F%C3%BC%C5%9F%20part.gcode");
        EXPECT_EQ(contains(reqs[1].header("Authorization"), "qop=auth"), qop);
        EXPECT_EQ(fake.digestAccepted(), 2);  // one answer per storage tried

        ASSERT_TRUE(remoteControl("start", "ğüş part.gcode", p));
        ASSERT_TRUE(remoteControl("pause", "", p)) << "pause";
        ASSERT_TRUE(remoteControl("resume", "", p)) << "resume";
        ASSERT_TRUE(remoteControl("cancel", "", p)) << "cancel";
        EXPECT_EQ(actions(fake), (std::vector<std::string>{"upload:ğüş part.gcode", "start:ğüş part.gcode", "pause",
                                                           "resume", "cancel"}));
        EXPECT_EQ(fake.requestsTo("/api/v1/job/1").back().method, "DELETE");
        auto idle = remoteControl("pause", "", p);
        ASSERT_FALSE(idle);
        EXPECT_EQ(idle.error().message, "PrusaLink: aktif iş yok");
    }
}

TEST(PrusaLinkJobs, StorageFallbacksAndForeignChallenges) {
    RawServer raw;
    int usbStatus = 500;
    std::vector<std::string> seen;
    raw.srv.Put(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back(req.matches[1]);
        res.status = req.matches[1] == "usb" ? usbStatus : 201;
        res.set_content("storage says no", "text/plain");
    });
    raw.srv.Post(R"(/api/v1/files/(\w+)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back("start-" + std::string(req.matches[1]));
        res.status = 409;
    });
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
    auto basic = remoteControl("pause", "", printerAt("prusalink", raw.base(), "u:p"));
    ASSERT_FALSE(basic);
    EXPECT_EQ(basic.error().message, "PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
}
