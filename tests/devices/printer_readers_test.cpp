/*
 * Drives each printer-family reader (readOctoprint, readMoonraker, readPrusalink, readRrf,
 * readUltimaker, readFormlabs) against an in-process fake HTTP device that records every request
 * it receives. A typical test configures the fake's state, starts it on a loopback port, builds a
 * PrinterSetting with setting(), calls one reader and checks the state word, the optional
 * progress, temperature and time fields, the message and the exact request targets and auth
 * headers. Failure cases compare the reader's error text, using closedURL() for a port with no
 * listener. The last tests go through readPrinter and deviceReaders(), so the type string picks
 * the reader and each result lands in a PrinterStateCache under its printerId.
 */
#include <gtest/gtest.h>

#include "devices/http.h"
#include "devices/readers.h"
#include "tests/peers/fake_duet.h"
#include "tests/peers/fake_formlabs.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/fake_ultimaker.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace kelvora::peers;
using nlohmann::json;

namespace {

// Fills only the three fields these readers consume. printerId keeps its default; only the tests
// that go through readPrinter set it, because the cache is looked up by that id.
PrinterSetting setting(const std::string& type, const std::string& baseUrl, const std::string& apiKey = "") {
    PrinterSetting s;
    s.agentType = type;
    s.baseUrl = baseUrl;
    s.apiKey = apiKey;
    return s;
}

std::string closedURL() { return "http://127.0.0.1:" + std::to_string(freePort()); }

// rfind from position 0 can only match at index 0, so this is a prefix test. An empty prefix
// always matches.
bool startsWithText(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// ---- OctoPrint ----

TEST(OctoPrint, StateTextsAndFields) {
    // The fake is built with this key, and every request it records is checked at the end for the
    // same X-Api-Key value.
    FakeOctoPrint dev("op-key");
    dev.start();
    struct Case {
        std::string text, want;
        // A false value makes the fake report a closed connection whatever text is set. The second
        // "Operational" case below reads as "offline" for that reason.
        bool connected = true;
    };
    // Texts that are not operational get 409 from /api/printer: the state text then comes from
    // /api/job, and no temperatures are known.
    const std::vector<Case> cases = {
        {"Printing from SD", "printing"},
        {"Printing", "printing"},
        {"Pausing", "paused"},
        {"Paused", "paused"},
        {"Operational", "idle"},
        {"Offline after error", "offline"},
        {"Error: serial port", "error"},
        {"Error: Thermal Runaway", "error"},
        {"Offline", "offline", false},
        {"Operational", "offline", false},  // a closed connection reports "Offline"
        {"Cancelling", "idle"},
        {"Closed", "offline"},
        {"Starting", "idle"},
        {"", "idle"},
    };
    // All cases share one running fake. setPrinter replaces the whole printer each time, so no
    // field carries over from the previous case.
    for (const auto& c : cases) {
        FakeOctoPrint::Printer p;
        p.stateText = c.text;
        p.connected = c.connected;
        p.toolActual = 214.8;
        p.bedActual = 60.1;
        p.fileName = "benchy.gcode";
        // The reader passes this percent through unchanged: the printing cases expect exactly
        // 22.456. The Moonraker test below expects rounding to one decimal instead.
        p.completion = 22.456;
        dev.setPrinter(p);
        // The trailing "//" on the base URL must not leak into the paths. The first case's targets
        // are still compared as bare "/api/version", "/api/printer" and "/api/job".
        auto st = readOctoprint(setting("octoprint", dev.baseUrl() + "//", "op-key"));
        ASSERT_TRUE(st) << c.text << ": " << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.text;
        // Mirrors the fake's 409 rule: a closed connection, or a text containing "Error" or
        // "Offline". "Closed" therefore still has temperatures although its state reads "offline",
        // while "Offline after error" has none.
        const bool operational = c.connected && c.text.find("Error") == std::string::npos &&
                                 c.text.find("Offline") == std::string::npos;
        EXPECT_EQ(st->NozzleTemp, operational ? std::optional<double>(214.8) : std::nullopt) << c.text;
        EXPECT_EQ(st->BedTemp, operational ? std::optional<double>(60.1) : std::nullopt) << c.text;
        // The file name comes from /api/job, which answers even when /api/printer gives 409. The
        // message is therefore expected in every case.
        EXPECT_EQ(st->Message, "benchy.gcode");
        // Progress only while printing, the device's percent unchanged.
        if (c.want == "printing") {
            EXPECT_EQ(st->Progress, 22.456) << c.text;
        } else {
            EXPECT_FALSE(st->Progress) << c.text;
        }
    }
    auto seen = dev.requests();
    // Every read makes three requests, non-operational ones included, in the order version,
    // printer, job. Indices 0 to 2 belong to the first case.
    ASSERT_EQ(seen.size(), 3 * cases.size());
    EXPECT_EQ(seen[0].target, "/api/version");
    EXPECT_EQ(seen[1].target, "/api/printer");
    EXPECT_EQ(seen[2].target, "/api/job");
    for (const auto& r : seen) EXPECT_EQ(r.header("X-Api-Key"), "op-key");
}

// A fake with no key and default printer data. Resetting toolActual leaves the nozzle absent while
// the default bed reading of 23.0 remains.
TEST(OctoPrint, NoJobAndMissingTemperatures) {
    FakeOctoPrint dev;
    FakeOctoPrint::Printer p;
    p.toolActual.reset();
    dev.setPrinter(p);
    dev.start();
    auto st = readOctoprint(setting("octoprint", dev.baseUrl()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "idle");
    EXPECT_FALSE(st->NozzleTemp);
    EXPECT_EQ(st->BedTemp, 23.0);
    EXPECT_EQ(st->Message, "");
    // With no key configured, the header is left out entirely rather than sent with an empty
    // value.
    EXPECT_FALSE(dev.requests()[0].hasHeader("X-Api-Key"));
}

TEST(OctoPrint, Failures) {
    FakeOctoPrint dev("right");
    dev.start();
    // The fake answers 403 to /api/version, and the reader returns only the bare status text, not
    // the body.
    auto wrongKey = readOctoprint(setting("octoprint", dev.baseUrl(), "wrong"));
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error().message, "HTTP 403");
    ASSERT_EQ(dev.requests().size(), 1u);  // printer and job are not asked after the version failed

    // A printer that is not operational is a reading, not a failed read.
    FakeOctoPrint::Printer off;
    off.connected = false;
    dev.setPrinter(off);
    // Clearing the log makes the count of three below cover this single read only.
    dev.clearRequests();
    auto notOperational = readOctoprint(setting("octoprint", dev.baseUrl(), "right"));
    ASSERT_TRUE(notOperational) << notOperational.error().message;
    EXPECT_EQ(notOperational->State, "offline");
    EXPECT_EQ(dev.requests().size(), 3u);

    // A refused connection yields a message naming the GET and its host rather than an HTTP
    // status.
    auto refused = readOctoprint(setting("octoprint", closedURL()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWithText(refused.error().message, "GET 127.0.0.1:")) << refused.error().message;

    auto noScheme = readOctoprint(setting("octoprint", dev.baseUrl().substr(7), "right"));
    EXPECT_FALSE(noScheme);
}

// ---- Moonraker and Creality ----

TEST(Moonraker, StatesProgressAndTimes) {
    FakeMoonraker dev;
    dev.start();
    struct Case {
        std::string state, want;
    };
    const std::vector<Case> cases = {
        {"printing", "printing"}, {"paused", "paused"},  {"error", "error"}, {"standby", "idle"},
        {"complete", "idle"},     {"cancelled", "idle"}, {"", "idle"},       {"PRINTING", "printing"},
    };
    // The state word is matched case-insensitively ("PRINTING"). complete, cancelled and an empty
    // state all map to "idle".
    for (const auto& c : cases) {
        dev.setAttribute("print_stats", "state", c.state);
        // The fraction is scaled to a percent and rounded to one decimal: 0.4567 becomes 45.7.
        // Unlike OctoPrint, progress is reported in every state, standby included.
        dev.setM73Progress(0.4567);
        auto st = readMoonraker(setting("moonraker", dev.baseUrl()));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.state;
        EXPECT_EQ(st->Progress, 45.7) << c.state;  // in every state
    }

    // setObject replaces all of print_stats, so the state set by the loop above is overwritten.
    // The empty message here lets the file name fill Message.
    dev.setObject("print_stats", {{"state", "printing"},
                                  {"filename", "cube.gcode"},
                                  {"message", ""},
                                  {"print_duration", 1200.5},
                                  {"total_duration", 1500.25},
                                  {"filament_used", 812.3}});
    dev.setM73Progress(1.0);
    dev.setObject("extruder", {{"temperature", 209.7}, {"target", 210.0}});
    dev.setObject("heater_bed", {{"temperature", 59.9}, {"target", 60.0}});
    auto st = readMoonraker(setting("moonraker", dev.baseUrl() + "/"));
    ASSERT_TRUE(st) << st.error().message;
    // An M73 value of 1.0 scales to exactly 100.
    EXPECT_EQ(st->Progress, 100);
    EXPECT_EQ(st->NozzleTemp, 209.7);
    EXPECT_EQ(st->BedTemp, 59.9);
    EXPECT_EQ(st->Message, "cube.gcode");  // an empty display message gives the file name
    // ElapsedSec takes print_duration (1200.5), not total_duration (1500.25).
    EXPECT_EQ(st->ElapsedSec, 1200.5);
    // total_duration counts the time since the start, pauses included: it is no job length.
    EXPECT_FALSE(st->TotalSec);

    // A display message wins over the file name.
    dev.setAttribute("display_status", "message", "Layer 12/80");
    // The same fake is used again without the trailing slash. Only display_status changed, so
    // Message alone differs from the previous read.
    st = readMoonraker(setting("moonraker", dev.baseUrl()));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Message, "Layer 12/80");

    // The query names every attribute the reader reads.
    auto seen = dev.requestsTo("/printer/objects/query");
    ASSERT_FALSE(seen.empty());
    // The target is compared as a whole string, so the order of objects and attributes in the
    // query is part of the reader's contract.
    EXPECT_EQ(seen.back().target,
              "/printer/objects/query?print_stats=state,message,filename,progress,print_duration"
              "&heater_bed=temperature&extruder=temperature&display_status=message,progress&virtual_sdcard=progress");
}

// In the cases below, with a display section its progress wins: M73 0.5 gives 50 although the file
// is at 0.3333. Without M73 it shows the file's 0.3333, giving 33.3. Without a display section
// only virtual_sdcard counts, so M73 0.5 is ignored and 0.25 gives 25.
TEST(Moonraker, ProgressWithAndWithoutADisplaySection) {
    // Klipper's display_status shows the last M73, else the file's progress; without a [display]
    // section there is no display_status at all and only virtual_sdcard tells the progress.
    struct Case {
        const char* name;
        bool hasDisplay;
        std::optional<double> m73;
        double fileProgress;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"display, no M73", true, {}, 0.3333, 33.3},
        {"display with M73", true, 0.5, 0.3333, 50},
        {"no display", false, {}, 0.6789, 67.9},
        {"no display, M73 unseen", false, 0.5, 0.25, 25},
        {"no display, file done", false, {}, 1.0, 100},
    };
    for (const auto& c : cases) {
        // Each case builds a fresh fake, because whether display_status exists changes what the
        // fake answers. Each fake is started only after it is configured.
        FakeMoonraker dev;
        dev.setHasDisplayStatus(c.hasDisplay);
        dev.setM73Progress(c.m73);
        dev.setAttribute("print_stats", "state", "printing");
        dev.setAttribute("virtual_sdcard", "progress", c.fileProgress);
        dev.start();
        auto st = readMoonraker(setting("moonraker", dev.baseUrl()));
        ASSERT_TRUE(st) << c.name << ": " << st.error().message;
        EXPECT_EQ(st->Progress, c.want) << c.name;
        EXPECT_EQ(st->State, "printing") << c.name;
    }
}

TEST(Moonraker, MissingObjectsLeaveFieldsAbsent) {
    FakeMoonraker dev;
    dev.start();
    dev.setObject("print_stats", {{"state", "printing"}});
    dev.setHasDisplayStatus(false);
    // A string where a number is expected yields no Progress rather than a failed read.
    dev.setObject("virtual_sdcard", {{"progress", "n/a"}});
    // With the extruder temperature removed, NozzleTemp is absent while the fake's default bed
    // value of 22.5 stays. print_stats has only a state, so ElapsedSec and Message stay empty too.
    dev.removeAttribute("extruder", "temperature");
    auto st = readMoonraker(setting("moonraker", dev.baseUrl()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "printing");
    EXPECT_FALSE(st->Progress);
    EXPECT_FALSE(st->NozzleTemp);
    EXPECT_EQ(st->BedTemp, 22.5);
    EXPECT_FALSE(st->ElapsedSec);
    EXPECT_EQ(st->Message, "");
}

// The key contains a space and a plus sign. It must reach the server verbatim, which the header
// check below confirms.
TEST(Moonraker, KeyGoesInTheHeader) {
    FakeMoonraker dev("mr key+1");
    dev.start();
    auto ok = readMoonraker(setting("moonraker", dev.baseUrl(), "mr key+1"));
    ASSERT_TRUE(ok) << ok.error().message;
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Api-Key"), "mr key+1");
    // One query per read, and the key is never copied into the URL as an apikey parameter.
    EXPECT_EQ(seen[0].target.find("apikey"), std::string::npos);

    auto denied = readMoonraker(setting("moonraker", dev.baseUrl(), "wrong"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "HTTP 401");
    // Both a missing key and a wrong key give the same bare "HTTP 401".
    EXPECT_EQ(readMoonraker(setting("moonraker", dev.baseUrl())).error().message, "HTTP 401");

    // The fake answers 503 while not ready, even with the right key, and the reader reports only
    // that status.
    dev.setKlippyReady(false);
    EXPECT_EQ(readMoonraker(setting("moonraker", dev.baseUrl(), "mr key+1")).error().message, "HTTP 503");
}

// The "creality" type is served by the Moonraker fake through the reader table. readPrinter
// returns a PrinterState instead of an expected value.
TEST(Moonraker, CrealityThroughTheReaderTable) {
    FakeMoonraker dev("k1");
    dev.setAttribute("print_stats", "state", "paused");
    dev.start();
    PrinterSetting s = setting("creality", dev.baseUrl(), "k1");
    s.printerId = "creality-k1";
    PrinterStateCache cache;
    // readPrinter stores its result in the cache as well as returning it. The get below finds it
    // under printerId "creality-k1".
    PrinterState st = readPrinter(s, deviceReaders(), cache);
    EXPECT_TRUE(st.OK) << st.Reason;
    EXPECT_TRUE(st.StateKnown);
    EXPECT_EQ(st.State, "paused");
    EXPECT_EQ(cache.get("creality-k1")->State, "paused");
}

// ---- PrusaLink ----

TEST(PrusaLink, StatesAndFields) {
    FakePrusaLink dev;
    dev.requireApiKey("pl-key");
    dev.start();
    struct Case {
        std::string state, want;
    };
    // ATTENTION counts as an error. FINISHED, BUSY, READY and STOPPED all read as idle, and a
    // lowercase state still matches.
    const std::vector<Case> cases = {
        {"PRINTING", "printing"}, {"PAUSED", "paused"},     {"ERROR", "error"}, {"ATTENTION", "error"},
        {"FINISHED", "idle"},     {"IDLE", "idle"},         {"BUSY", "idle"},   {"READY", "idle"},
        {"STOPPED", "idle"},      {"printing", "printing"}, {"", "idle"},
    };
    for (const auto& c : cases) {
        // The job fields do not depend on the printer state: progress 91.5 and the file name are
        // expected even for the idle-mapped states.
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
    // A job with an empty file and no progress gives an empty Message and an absent Progress.
    dev.setStatus({{"job", {{"id", 3}, {"file", ""}}}, {"printer", {{"state", "IDLE"}}}});
    auto idle = readPrusalink(setting("prusalink", dev.baseUrl(), "pl-key"));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->Message, "");
    EXPECT_FALSE(idle->Progress);
}

// The cases show when the job resource is requested. An idle status without a job takes one
// request. A printing status takes a second request to /api/v1/job even when the status has no
// job; that job has gone (204), so remaining and elapsed stay absent. Paused with job times keeps
// 900 and 800 from the status, with no file name.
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
         {{"job", {{"id", 41}, {"progress", 12.0}, {"time_remaining", 3000}, {"time_printing", 420}, {"file", "Shape Box.bgcode"}}},
          {"printer", {{"state", "PRINTING"}}}},
         "Shape Box.bgcode", 3000, 420, 2},
        {"paused, job times only in the status",
         {{"job", {{"id", 42}, {"progress", 50.0}, {"time_remaining", 900}, {"time_printing", 800}}},
          {"printer", {{"state", "PAUSED"}}}},
         "", 900, 800, 2},
        {"idle without a job: no job request",
         {{"printer", {{"state", "IDLE"}}}}, "", {}, {}, 1},
        {"printing but the job is gone already (204)",
         {{"printer", {{"state", "PRINTING"}}}}, "", {}, {}, 2},
    };
    // clearRequests before each read lets wantRequests count only this case's requests.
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
    // Reads the status directly, bypassing the reader. Its body lacks "Shape Box", so the first
    // case's Message can only have come from the job request.
    HttpResponse status = httpDo({.url = dev.baseUrl() + "/api/v1/status", .headers = {{"X-Api-Key", "pl-key"}}});
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body.find("Shape Box"), std::string::npos);

    // A started job reads with its name, both through the status and the job resource.
    FakePrusaLink started;
    started.start();
    // Uploading with Print-After-Upload "?1" makes the fake start a job. 201 is required before
    // reading, and this fake has no key.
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
    // 600 seconds is whatever the fake's started job reports; the test only checks that it passes
    // through.
    EXPECT_EQ(st->RemainingSec, 600);
}

// A keyed read needs a single status request, which carries X-Api-Key and no Authorization header.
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

    // A wrong key and an empty key both get a bare 401. The "maker:pw" case then shows that a key
    // containing a colon is taken as user and password. When that 401 has no Digest challenge, the
    // reader returns its own message instead of the HTTP status.
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "other")).error().message, "HTTP 401");
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "")).error().message, "HTTP 401");
    // A user and password for a printer that only knows keys: its 401 carries no Digest challenge.
    EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "maker:pw")).error().message,
              "PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
}

TEST(PrusaLink, DigestChallengeIsAnsweredOnce) {
    for (bool qop : {false, true}) {
        // Runs the whole block once without qop and once with qop=auth. SCOPED_TRACE names which
        // pass a failure came from.
        SCOPED_TRACE(qop ? "qop=auth" : "RFC 2069");
        FakePrusaLink dev;
        // The password itself contains a colon, a space and a non-ASCII letter. The key
        // "maker:p:ss wörd" only works if it is split at its first colon.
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
        // A wrong password gets two requests: the unauthenticated one and a single answer to the
        // challenge. The reader does not retry after the second 401.
        auto wrong = readPrusalink(setting("prusalink", dev.baseUrl(), "maker:nope"));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message, "HTTP 401");
        EXPECT_EQ(dev.requests().size(), 2u);

        // A plain key never answers a challenge.
        dev.clearRequests();
        // A key without a colon makes one request and is never turned into a challenge answer or a
        // Bearer token.
        EXPECT_EQ(readPrusalink(setting("prusalink", dev.baseUrl(), "plainkey")).error().message, "HTTP 401");
        EXPECT_EQ(dev.requests().size(), 1u);
        for (const auto& r : dev.requests()) EXPECT_EQ(r.header("Authorization").find("Bearer"), std::string::npos);
    }
}

// ---- Duet ----

TEST(Duet, FlatShapeReadsAsGiven) {
    // In the flat shape "processing" reads as idle, unlike the object model below. Progress
    // appears only for the printing state when position and a nonzero size are both given:
    // 512/2048 gives 25, and 1/3 gives 33.3 at one decimal.
    FakeDuet dev(FakeDuet::Shape::Flat);
    dev.start();
    struct Case {
        std::string status, want;
        std::optional<double> position, size, progress;
    };
    const std::vector<Case> cases = {
        {"processing", "idle", 512, 2048, {}},   {"halted", "error", {}, {}, {}},
        {"pausing", "paused", 512, 2048, {}},    {"paused", "paused", {}, {}, {}},
        {"printing", "printing", 512, 2048, 25}, {"printing", "printing", 512, 0, {}},
        {"printing", "printing", {}, 2048, {}},  {"busy", "idle", {}, {}, {}},
        {"simulating", "idle", 1, 3, {}},        {"Printing", "printing", 1, 3, 33.3},
    };
    for (const auto& c : cases) {
        FakeDuet::Machine m;
        m.status = c.status;
        m.bed = 60.5;
        m.nozzle = 205.25;
        m.fileName = "0:/gcodes/bracket.gcode";
        m.filePosition = c.position;
        m.fileSize = c.size;
        dev.setMachine(m);
        // The message is the file name exactly as the machine reports it, drive prefix included.
        auto st = readRrf(setting("rrf", dev.baseUrl()));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.status;
        EXPECT_EQ(st->Progress, c.progress) << c.status;
        EXPECT_EQ(st->BedTemp, 60.5);
        EXPECT_EQ(st->NozzleTemp, 205.25);
        EXPECT_EQ(st->Message, "0:/gcodes/bracket.gcode");
    }
}

// In the object model, processing, resuming, busy and changingTool all read as printing with
// 512/2048 = 25. Paused states carry no progress, off and disconnected read as offline, and
// everything else reads as idle.
TEST(Duet, ObjectModelOfTheFirmware) {
    FakeDuet dev(FakeDuet::Shape::ObjectModel);
    dev.start();
    struct Case {
        std::string status, want;
        std::optional<double> progress;
    };
    const std::vector<Case> cases = {
        {"processing", "printing", 25}, {"resuming", "printing", 25},
        {"pausing", "paused", {}},      {"paused", "paused", {}},
        {"halted", "error", {}},        {"idle", "idle", {}},
        {"busy", "printing", 25},       {"changingTool", "printing", 25},
        {"simulating", "idle", {}},     {"cancelling", "idle", {}},
        {"off", "offline", {}},         {"disconnected", "offline", {}},
        {"starting", "idle", {}},       {"updating", "idle", {}},
    };
    for (const auto& c : cases) {
        FakeDuet::Machine m;
        m.status = c.status;
        m.bed = 59.8;
        m.nozzle = 214.6;
        m.fileName = "0:/gcodes/bracket.gcode";
        m.filePosition = 512;
        m.fileSize = 2048;
        dev.setMachine(m);
        auto st = readRrf(setting("rrf", dev.baseUrl() + "/"));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.status;
        EXPECT_EQ(st->Progress, c.progress) << c.status;
        EXPECT_EQ(st->BedTemp, 59.8) << c.status;
        EXPECT_EQ(st->NozzleTemp, 214.6) << c.status;
        EXPECT_EQ(st->Message, "0:/gcodes/bracket.gcode");
    }

    // No job: no file, no message, no progress; busy or changing tools outside a job is idle.
    for (const char* word : {"idle", "busy", "changingTool"}) {
        // Only a status is set, so there is no file. busy and changingTool then read as idle, and
        // the bed shows the fake's default 21.5.
        dev.setMachine({.status = word});
        auto idle = readRrf(setting("rrf", dev.baseUrl()));
        ASSERT_TRUE(idle);
        EXPECT_EQ(idle->State, "idle") << word;
        EXPECT_EQ(idle->Message, "");
        EXPECT_FALSE(idle->Progress);
        EXPECT_EQ(idle->BedTemp, 21.5);
    }
}

// A standalone board makes /machine/status fail, so the reader moves on to /rr_model. wantTargets
// records the exact request paths in each case, including when the read stops.
TEST(Duet, StandaloneBoardAnswersTheObjectModel) {
    struct Case {
        const char* name;
        std::string boardPassword, agentKey;
        std::string wantError;  // empty: reads
        std::vector<std::string> wantTargets;
    };
    // A successful read takes four /rr_model requests.
    const std::vector<std::string> model(4, "/rr_model");
    // a and c are taken by value so that brace lists can be passed in directly. The result is a,
    // then b, then c.
    auto targets = [](std::vector<std::string> a, const std::vector<std::string>& b, std::vector<std::string> c) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    // A board password adds /rr_connect before the model and /rr_disconnect after it. A wrong
    // password stops right after rr_connect. Without a key from the agent, the first /rr_model
    // gets 401 and the read ends there.
    const std::vector<Case> cases = {
        {"no password", "", "", "", targets({"/machine/status"}, model, {})},
        {"password", "s3cret&1", "s3cret&1", "",
         targets({"/machine/status", "/rr_connect"}, model, {"/rr_disconnect"})},
        {"wrong password",
         "s3cret&1",
         "guess",
         "Duet parolayı reddetti (rr_connect err=1)",
         {"/machine/status", "/rr_connect"}},
        {"password unknown to the agent", "s3cret&1", "", "Duet /rr_model alınamadı (HTTP 401)",
         {"/machine/status", "/rr_model"}},
    };
    for (const auto& c : cases) {
        FakeDuet dev;
        // setPassword with an empty string leaves the board open, as the first case's targets
        // show.
        dev.setStandalone(true);
        dev.setPassword(c.boardPassword);
        dev.setMachine({.status = "processing",
                        .bed = 60.2,
                        .nozzle = 215.4,
                        .fileName = "0:/gcodes/clip.gcode",
                        .filePosition = 300,
                        .fileSize = 1200});
        dev.start();
        auto st = readRrf(setting("rrf", dev.baseUrl(), c.agentKey));
        if (c.wantError.empty()) {
            ASSERT_TRUE(st) << c.name << ": " << st.error().message;
            EXPECT_EQ(st->State, "printing") << c.name;
            EXPECT_EQ(st->Progress, 25) << c.name;
            EXPECT_EQ(st->BedTemp, 60.2) << c.name;
            EXPECT_EQ(st->NozzleTemp, 215.4) << c.name;
            EXPECT_EQ(st->Message, "0:/gcodes/clip.gcode") << c.name;
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message, c.wantError) << c.name;
        }
        std::vector<std::string> paths;
        for (const auto& r : dev.requests()) paths.push_back(r.path);
        EXPECT_EQ(paths, c.wantTargets) << c.name;
        // openSessions counts sessions the fake still holds. It must be zero even in the failing
        // cases.
        EXPECT_EQ(dev.openSessions(), 0) << c.name;  // a session the agent opened is closed again
        for (const auto& r : dev.requests()) {
            // The firmware leaves every member not marked as changing often out of an "f" answer.
            if (r.path == "/rr_model") {
                // find("flags") is dereferenced without a check, so every /rr_model request must
                // carry a flags parameter.
                EXPECT_EQ(r.params.find("flags")->second.find('f'), std::string::npos);
            }
            if (r.path == "/rr_connect") {
                // The password goes as the agent's key verbatim, together with a time parameter.
                EXPECT_EQ(r.params.find("password")->second, c.agentKey);
                EXPECT_TRUE(r.params.count("time"));
            }
            // The password never travels anywhere else.
            if (r.path != "/rr_connect" && !c.agentKey.empty()) {
                // Only checked when the agent holds a key. In the "guess" case the search for
                // "s3cret" simply finds nothing.
                EXPECT_EQ(r.target.find("s3cret"), std::string::npos) << r.target;
            }
        }
    }
}

// What the standalone fake answers to rr_model, flag by flag, as the firmware's object model
// explorer does.
TEST(Duet, StandaloneModelIsFilteredByItsFlags) {
    FakeDuet dev;
    dev.setStandalone(true);
    // The bed is left unset so that the null handling of flag "n" can be seen on heater 0.
    dev.setMachine({.status = "processing",
                    .bed = std::nullopt,
                    .nozzle = 215.4,
                    .fileName = "0:/gcodes/clip.gcode",
                    .filePosition = 300,
                    .fileSize = 1200});
    dev.start();
    // Fetches the raw reply for a key and flags, checks that the reply echoes the key, and returns
    // only "result".
    auto model = [&](const std::string& key, const std::string& flags) {
        JSONReply r = jsonHTTPGetFull(dev.baseUrl() + "/rr_model?key=" + key + "&flags=" + flags, kDeviceReadTimeout);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.object["key"], key);
        return r.object["result"];
    };
    // Live members only: the job's position but not its file, the heaters but not which is the bed,
    // the tools' state but not their heaters; nulls only with "n".
    json live = model("", "d99fn");
    EXPECT_EQ(live["job"]["filePosition"], 300);
    EXPECT_FALSE(live["job"].contains("file"));
    EXPECT_FALSE(live["heat"].contains("bedHeaters"));
    EXPECT_TRUE(live["heat"]["heaters"][0].contains("current"));
    EXPECT_TRUE(live["heat"]["heaters"][0]["current"].is_null());
    EXPECT_EQ(live["heat"]["heaters"][1]["current"], 215.4);
    EXPECT_FALSE(live["heat"]["heaters"][1].contains("sensor"));
    EXPECT_FALSE(live["tools"][0].contains("heaters"));
    EXPECT_EQ(live["tools"][0]["state"], "active");
    EXPECT_FALSE(live.contains("limits"));
    // The same query without "n" drops the null current altogether.
    EXPECT_FALSE(model("", "d99f")["heat"]["heaters"][0].contains("current"));

    // Without "f" everything but the verbose members; "v" adds them.
    json job = model("job", "d99vn");
    EXPECT_EQ(job["file"]["fileName"], "0:/gcodes/clip.gcode");
    EXPECT_EQ(job["file"]["size"], 1200);
    EXPECT_EQ(model("heat", "d99n")["bedHeaters"][0], 0);
    EXPECT_EQ(model("tools", "d99n")[0]["heaters"][0], 1);
    // limits is verbose: null without "v", and with "v" its heaters count is 32. It is also absent
    // from a root query without "v".
    EXPECT_TRUE(model("limits", "d99").is_null());
    EXPECT_EQ(model("limits", "d99v")["heaters"], 32);
    EXPECT_FALSE(model("", "d99n").contains("limits"));

    // Depth: objects below it come back empty; the root alone is one level deep.
    EXPECT_EQ(model("", "")["heat"], json::object());
    EXPECT_EQ(model("", "d2")["heat"]["heaters"][1], json::object());
    EXPECT_EQ(model("heat", "d0"), json::object());
    EXPECT_EQ(model("heat", "d1")["heaters"][1], json::object());
    EXPECT_EQ(model("heat", "d2")["heaters"][1]["current"], 215.4);
}

TEST(Duet, Failures) {
    // A refused connection is reported at /machine/status with HTTP 0.
    EXPECT_EQ(readRrf(setting("rrf", closedURL())).error().message, "Duet /machine/status alınamadı (HTTP 0)");

    // Neither the computer's API nor a board's object model: a web server that is no Duet.
    FakeJsonStatus other("/somewhere");
    other.start();
    EXPECT_EQ(readRrf(setting("rrf", other.baseUrl())).error().message, "Duet /rr_model alınamadı (HTTP 404)");

    FakeJsonStatus empty("/machine/status");
    empty.setDocument(json::object());
    empty.start();
    // A 200 whose body is an empty object still fails the read, and the message names
    // /machine/status with status 200.
    EXPECT_EQ(readRrf(setting("rrf", empty.baseUrl())).error().message, "Duet /machine/status alınamadı (HTTP 200)");
    empty.setReply(200, "<html/>", "text/html");
    // The same holds for an HTML body.
    EXPECT_EQ(readRrf(setting("rrf", empty.baseUrl())).error().message, "Duet /machine/status alınamadı (HTTP 200)");
    // With an empty key the header is left off, not sent with an empty value.
    EXPECT_FALSE(empty.requests()[0].hasHeader("X-Api-Key"));
}

// ---- UltiMaker ----

TEST(UltiMaker, JobStateTable) {
    // Tests the pure mapping from the printer status and the job state, with no device involved.
    struct Case {
        std::string printer, job, want;
    };
    // A job state that is present and not "none" decides the result: pre_print, resuming,
    // post_print and wait_cleanup mean printing, even over an "error" printer. Otherwise the
    // printer status decides: error reads as error, and maintenance and booting read as idle.
    // Matching ignores case.
    const std::vector<Case> cases = {
        {"printing", "pre_print", "printing"},
        {"error", "", "error"},
        {"idle", "paused", "paused"},
        {"printing", "pausing", "paused"},
        {"idle", "resuming", "printing"},
        {"idle", "post_print", "printing"},
        {"idle", "PRINTING", "printing"},
        {"printing", "wait_cleanup", "printing"},
        {"ERROR", "none", "error"},
        {"maintenance", "", "idle"},
        {"booting", "", "idle"},
        {"error", "printing", "printing"},
    };
    for (const auto& c : cases) EXPECT_EQ(ultimakerJobState(c.printer, c.job), c.want) << c.printer << "/" << c.job;
}

TEST(UltiMaker, Reads) {
    FakeUltiMaker dev;
    dev.start();
    dev.setPrinterStatus("printing");
    // The expectations show the arguments: state, fraction 0.5 giving 50, name, 600 elapsed and
    // 3600 total. Remaining is 3600 - 600 = 3000.
    dev.setJob(FakeUltiMaker::job("pre_print", 0.5, "UM_bracket", 600, 3600));
    auto st = readUltimaker(setting("ultimaker", dev.baseUrl() + "/"));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Progress, 50);
    EXPECT_EQ(st->Message, "UM_bracket");
    EXPECT_EQ(st->ElapsedSec, 600);
    EXPECT_EQ(st->TotalSec, 3600);
    EXPECT_EQ(st->RemainingSec, 3000);

    // With 700 elapsed exceeding the 600 total, RemainingSec is left absent rather than negative.
    // The fraction 0.123456 becomes 12.3456 with no rounding.
    dev.setJob(FakeUltiMaker::job("printing", 0.123456, "late", 700, 600));
    st = readUltimaker(setting("ultimaker", dev.baseUrl()));
    ASSERT_TRUE(st);
    EXPECT_DOUBLE_EQ(*st->Progress, 12.3456);  // not rounded
    EXPECT_FALSE(st->RemainingSec);

    // No job: 404, the state from the printer status alone, no job fields.
    dev.setPrinterStatus("error");
    // With no job the fake answers 404, which is not an error: only the printer status is used.
    dev.setJob(std::nullopt);
    st = readUltimaker(setting("ultimaker", dev.baseUrl()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "error");
    EXPECT_FALSE(st->Progress);
    EXPECT_FALSE(st->ElapsedSec);
    EXPECT_EQ(st->Message, "");
    dev.setPrinterStatus("idle");
    EXPECT_EQ(readUltimaker(setting("ultimaker", dev.baseUrl()))->State, "idle");
}

TEST(UltiMaker, Failures) {
    // An empty address fails with the reader's own message.
    EXPECT_EQ(readUltimaker(setting("ultimaker", "")).error().message, "UltiMaker adresi gerekli");
    // "///" counts as an empty address too.
    EXPECT_EQ(readUltimaker(setting("ultimaker", "///")).error().message, "UltiMaker adresi gerekli");

    FakeUltiMaker dev;
    dev.start();
    // A 503 is reported with its code and status line; the JSON body is not shown.
    dev.setRawPrinterStatus(503, "{\"message\":\"booting\"}");
    EXPECT_EQ(readUltimaker(setting("ultimaker", dev.baseUrl())).error().message,
              "UltiMaker yerel API yanıt vermedi (HTTP 503): 503 Service Unavailable");
    // A 200 with this object body still fails, with a JSON decoding error after the status.
    dev.setRawPrinterStatus(200, "{\"status\":\"idle\"}");
    auto notText = readUltimaker(setting("ultimaker", dev.baseUrl()));
    ASSERT_FALSE(notText);
    EXPECT_TRUE(startsWithText(notText.error().message, "UltiMaker yerel API yanıt vermedi (HTTP 200): json: "))
        << notText.error().message;
    // A refused connection reports HTTP 0 followed by the GET error text.
    auto refused = readUltimaker(setting("ultimaker", closedURL()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWithText(refused.error().message, "UltiMaker yerel API yanıt vermedi (HTTP 0): GET 127.0.0.1:"))
        << refused.error().message;
}

// ---- Formlabs ----

TEST(Formlabs, Endpoint) {
    using P = std::pair<std::string, std::string>;
    // An empty address means the local default on port 44388, with no device name.
    EXPECT_EQ(*formlabsEndpoint(""), (P{"http://localhost:44388/devices/", ""}));
    EXPECT_EQ(*formlabsEndpoint("http://127.0.0.1:44388/#Form4-CapableLizard"),
              (P{"http://127.0.0.1:44388/devices/", "Form4-CapableLizard"}));
    // The name after "#" is percent-decoded ("Form%204" gives "Form 4"). The path before it is
    // always rebuilt as /devices/, with or without a slash before the "#".
    EXPECT_EQ(*formlabsEndpoint("http://127.0.0.1:44388#Form%204"), (P{"http://127.0.0.1:44388/devices/", "Form 4"}));
    EXPECT_EQ(*formlabsEndpoint("http://127.0.0.1:44388#"), (P{"http://127.0.0.1:44388/devices/", ""}));
    // Rejected: no host, a bad escape ("%zz"), a cut-off escape ("%4"), a newline, and no scheme.
    for (const char* bad :
         {":44388", "http://127.0.0.1:44388#%zz", "http://127.0.0.1:44388#%4", "http://a\nb", "127.0.0.1:44388"}) {
        EXPECT_FALSE(formlabsEndpoint(bad)) << bad;
    }
}

TEST(Formlabs, PickDevice) {
    // The result points into the given JSON, so it is compared by address. Only string fields take
    // part in the match, which is why the number id 5 is not found by "5". Matching ignores case.
    json list =
        json::array({"junk", {{"id", 5}, {"serial", "S1"}}, {{"serial_name", "Form3-Quick"}}, {{"name", "Lab"}}});
    EXPECT_EQ(formlabsPickDevice(list, "s1"), &list[1]);  // a number id is skipped, the serial matches
    EXPECT_EQ(formlabsPickDevice(list, "FORM3-quick"), &list[2]);
    EXPECT_EQ(formlabsPickDevice(list, "lab"), &list[3]);
    EXPECT_EQ(formlabsPickDevice(list, "5"), nullptr);
    EXPECT_EQ(formlabsPickDevice(list, ""), nullptr);  // the first candidate is not an object

    // A wrapper object can hold the list under "printers" or "items". Here "devices" is not an
    // array, and the empty string picks the first printer.
    json printers = {{"devices", "none"}, {"printers", json::array({{{"id", "A"}}})}, {"items", json::array()}};
    EXPECT_EQ(formlabsPickDevice(printers, ""), &printers["printers"][0]);
    json items = {{"items", json::array({{{"id", "B"}}})}};
    EXPECT_EQ(formlabsPickDevice(items, "b"), &items["items"][0]);
    // An empty object, a bare string and an empty array all give no device.
    EXPECT_EQ(formlabsPickDevice(json::object(), ""), nullptr);
    EXPECT_EQ(formlabsPickDevice(json("text"), ""), nullptr);
    EXPECT_EQ(formlabsPickDevice(json::array(), ""), nullptr);
}

// The third argument of device() is not checked by any expectation here.
TEST(Formlabs, Reads) {
    FakeFormlabs dev;
    json first = FakeFormlabs::device("Form4-CapableLizard", "IDLE");
    json second = FakeFormlabs::device("Form3-QuickOwl", "PRINTING", "Form 3+");
    dev.setDevices(json::array({first, second}));
    dev.start();

    // "form3-quickowl" picks the second device despite the different case. A printing device
    // carries the reader's fixed message.
    auto chosen = readFormlabs(setting("formlabs", dev.baseUrl() + "/#form3-quickowl"));
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen->State, "printing");
    EXPECT_EQ(chosen->Message, "aktif baskı");
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A single request to /devices/ fetches the whole list; the fragment is never sent.
    EXPECT_EQ(seen[0].target, "/devices/");

    // Without a name the first device is used, and its IDLE state reads as idle.
    auto firstOne = readFormlabs(setting("formlabs", dev.baseUrl()));
    ASSERT_TRUE(firstOne);
    EXPECT_EQ(firstOne->State, "idle");

    // An unknown name and an empty list give the same not-found message.
    EXPECT_EQ(readFormlabs(setting("formlabs", dev.baseUrl() + "#Form2-Nobody")).error().message,
              "PreForm'da yazıcı bulunamadı");
    dev.setDevices(json::array());
    EXPECT_EQ(readFormlabs(setting("formlabs", dev.baseUrl())).error().message, "PreForm'da yazıcı bulunamadı");
    // A 500 is reported with its status line, not with the JSON body.
    dev.setReply(500, {{"error", "internal"}});
    EXPECT_EQ(readFormlabs(setting("formlabs", dev.baseUrl())).error().message,
              "PreFormServer yanıt vermedi (PreForm açık mı? HTTP 500): 500 Internal Server Error");
    auto refused = readFormlabs(setting("formlabs", closedURL()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWithText(refused.error().message, "PreFormServer yanıt vermedi (PreForm açık mı? HTTP 0): "));
    // An address with no host fails here too, as formlabsEndpoint rejects it.
    EXPECT_FALSE(readFormlabs(setting("formlabs", ":44388")));
}

// ---- Every family over IPv6, through the reader table ----

TEST(HttpPrinters, EveryFamilyOnIPv6) {
    // The completion of 10 is not checked; this test only needs the state word.
    FakeOctoPrint octo("k");
    FakeOctoPrint::Printer printing;
    printing.stateText = "Printing";
    printing.completion = 10;
    octo.setPrinter(printing);
    // One Moonraker fake serves both "moonraker" and "creality". That is why start is guarded
    // below.
    FakeMoonraker moon("k");
    moon.setAttribute("print_stats", "state", "printing");
    FakePrusaLink prusa;
    // Digest with qop is required, answered by the key "u:p".
    prusa.requireDigest("u", "p", true);
    prusa.setStatus({{"printer", {{"state", "PRINTING"}}}});
    FakeDuet duet;
    duet.setMachine({.status = "processing"});
    FakeUltiMaker um;
    um.setPrinterStatus("printing");
    FakeFormlabs form;
    form.setDevices(json::array({FakeFormlabs::device("F", "PRINTING")}));

    struct Family {
        // Every fake converts to FakeHttpDevice*, so one loop can start them and read their base
        // URLs.
        FakeHttpDevice* dev;
        std::string type, key;
    };
    const std::vector<Family> families = {
        {&octo, "octoprint", "k"}, {&moon, "moonraker", "k"}, {&moon, "creality", "k"}, {&prusa, "prusalink", "u:p"},
        {&duet, "rrf", ""},        {&um, "ultimaker", ""},    {&form, "formlabs", ""},
    };
    // port() is 0 until a fake is started, so the shared Moonraker fake starts only once, on the
    // IPv6 loopback.
    for (const auto& f : families)
        if (f.dev->port() == 0) f.dev->start(Loopback::V6);
    // Each family gets the distinct id "v6-" plus its type, so even the two sharing a fake get
    // separate cache entries.
    PrinterStateCache cache;
    for (const auto& f : families) {
        PrinterSetting s = setting(f.type, f.dev->baseUrl(), f.key);
        s.printerId = "v6-" + f.type;
        PrinterState st = readPrinter(s, deviceReaders(), cache);
        EXPECT_TRUE(st.OK) << f.type << ": " << st.Reason;
        EXPECT_EQ(st.State, "printing") << f.type;
    }
    // Seven families make seven entries, one per printerId.
    EXPECT_EQ(cache.size(), families.size());
}
