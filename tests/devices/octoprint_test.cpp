/*
 * Tests drive the OctoPrint reader and the remote job calls against a fake OctoPrint server on a
 * local port. The fake records each request, its printer state, job events and stored files. Tests
 * check both the parsed result and what was sent. Each read issues three GETs in a fixed order:
 * version, printer, then job. The reading tests cover how state texts map to printing, paused,
 * idle, error and offline, and show that a lost printer drops the job and heaters even through the
 * cache that readPrinter uses.
 */
#include "devices/octoprint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/strings.h"
#include "devices/http.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

TEST(OctoPrint, StateTextsAndFields) {
    FakeOctoPrint dev("op-key");
    dev.start();
    // This one text serves as the halted printer's error text and also as the message expected
    // back, so the test can check that it passes through unchanged.
    const std::string runaway = "Thermal Runaway, system stopped! Heater_ID: bed - Printer halted. kill() called!";
    struct Case {
        std::string text, want;
        bool connected = true;
        // The message defaults to the selected file name. Cases for a closed port or a halted
        // printer override both error and message.
        std::string error, message = "benchy.gcode";
    };
    // Texts that are not operational get 409 from /api/printer: the state text then comes from
    // /api/job, and no temperatures are known. A closed port has no selected file; a halted
    // printer's reading is its error text.
    const std::vector<Case> cases = {
        {"Printing from SD", "printing"},
        {"Printing", "printing"},
        {"Pausing", "paused"},
        {"Paused", "paused"},
        {"Operational", "idle"},
        {"Offline after error", "error", true, runaway, runaway},
        {"Offline after error", "error", true, "", ""},
        {"Error", "error", true, runaway, runaway},
        {"Error: serial port", "error"},
        {"Error: Thermal Runaway", "error"},
        {"Offline", "offline", false, "", ""},
        {"Operational", "offline", false, "", ""},  // a closed connection reports "Offline"
        {"Cancelling", "idle"},
        {"Closed", "offline"},
        {"Starting", "idle"},
        {"", "idle"},
    };
    for (const auto& c : cases) {
        FakeOctoPrint::Printer p;
        p.stateText = c.text;
        p.connected = c.connected;
        p.errorText = c.error;
        p.toolActual = 214.8;
        p.bedActual = 60.1;
        p.fileName = "benchy.gcode";
        p.completion = 22.456;
        dev.setPrinter(p);
        // The trailing "//" checks that extra slashes on the base URL are absorbed. The request
        // targets checked after the loop are still single-slash paths such as "/api/version".
        auto st = readOctoprint(setting("octoprint", dev.baseUrl() + "//", "op-key"));
        ASSERT_TRUE(st) << c.text << ": " << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.text;
        // The test recomputes which cases count as operational: connected, and the text contains
        // neither "Error" nor "Offline". For example, "Closed" is connected and matches neither
        // word, so temperatures 214.8 and 60.1 are still expected even though the state is
        // offline.
        const bool operational =
            c.connected && c.text.find("Error") == std::string::npos && c.text.find("Offline") == std::string::npos;
        EXPECT_EQ(st->NozzleTemp, operational ? std::optional<double>(214.8) : std::nullopt) << c.text;
        EXPECT_EQ(st->BedTemp, operational ? std::optional<double>(60.1) : std::nullopt) << c.text;
        EXPECT_EQ(st->Message, c.message) << c.text;
        // Progress only while printing, the device's percent unchanged.
        if (c.want == "printing") {
            EXPECT_EQ(st->Progress, 22.456) << c.text;
        } else {
            EXPECT_FALSE(st->Progress) << c.text;
        }
    }
    auto seen = dev.requests();
    // Every case makes exactly three requests, so an early stop or a retry would change the count.
    // Only the first case's order is checked here.
    ASSERT_EQ(seen.size(), 3 * cases.size());
    EXPECT_EQ(seen[0].target, "/api/version");
    EXPECT_EQ(seen[1].target, "/api/printer");
    EXPECT_EQ(seen[2].target, "/api/job");
    // The key from the setting is sent on every request, not only on the version check.
    for (const auto& r : seen) EXPECT_EQ(r.header("X-Api-Key"), "op-key");
}

// A printer that OctoPrint lost (disconnected, halted by its firmware, or OctoPrint restarted with
// the port closed) is read as OctoPrint has it: nothing of the job and the heaters of before.
TEST(OctoPrint, LostPrinterKeepsNothingOfTheJobBefore) {
    const std::string runaway = "Thermal Runaway, system stopped! Heater_ID: bed - Printer halted. kill() called!";
    FakeOctoPrint dev;
    dev.start();
    PrinterSetting s = setting("octoprint", dev.baseUrl());
    s.printerId = "octo-1";
    PrinterStateCache cache;
    FakeOctoPrint::Printer job;
    job.stateText = "Printing";
    job.toolActual = 210;
    job.bedActual = 60;
    job.fileName = "bracket.gcode";
    job.completion = 11.3;
    // This helper restores the printing job and reads it through the same cache. Each later
    // scenario therefore starts from a cached reading that has progress 11.3 and nozzle 210.
    auto printingAgain = [&] {
        dev.setPrinter(job);
        PrinterState st = readPrinter(s, deviceReaders(), cache);
        ASSERT_EQ(st.State, "printing") << st.Reason;
        ASSERT_EQ(st.Progress, 11.3);
        ASSERT_EQ(st.NozzleTemp, 210);
    };

    printingAgain();
    FakeOctoPrint::Printer gone = job;
    gone.connected = false;
    dev.setPrinter(gone);
    // The printer is polled twice. This shows that a repeated offline read, after the cache has
    // already seen one, still carries no file, progress or temperatures.
    for (int poll = 0; poll < 2; ++poll) {
        PrinterState st = readPrinter(s, deviceReaders(), cache);
        EXPECT_TRUE(st.OK) << st.Reason;
        EXPECT_EQ(st.State, "offline");
        EXPECT_EQ(st.Message, "");
        EXPECT_FALSE(st.Progress);
        EXPECT_FALSE(st.NozzleTemp);
        EXPECT_FALSE(st.BedTemp);
    }

    printingAgain();
    FakeOctoPrint::Printer halted = job;
    halted.stateText = "Offline after error";
    halted.errorText = runaway;
    dev.setPrinter(halted);
    PrinterState st = readPrinter(s, deviceReaders(), cache);
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Message, runaway);
    EXPECT_FALSE(st.Progress);
    EXPECT_FALSE(st.NozzleTemp);

    // OctoPrint restarted with the port still closed: a fresh server at the same printer.
    printingAgain();
    // A new fake gets a new port, but the printerId and the cache stay the same. Only the address
    // differs from the printer that was printing.
    FakeOctoPrint restarted;
    restarted.setPrinter(gone);
    restarted.start();
    PrinterSetting again = s;
    again.baseUrl = restarted.baseUrl();
    st = readPrinter(again, deviceReaders(), cache);
    EXPECT_EQ(st.State, "offline");
    EXPECT_EQ(st.Message, "");
    EXPECT_FALSE(st.Progress);
    EXPECT_FALSE(st.NozzleTemp);
}

TEST(OctoPrint, NoJobAndMissingTemperatures) {
    FakeOctoPrint dev;
    FakeOctoPrint::Printer p;
    // Clearing the tool reading leaves only the fake's default bed reading of 23.0. The default
    // printer has no file, so the message is empty.
    p.toolActual.reset();
    dev.setPrinter(p);
    dev.start();
    auto st = readOctoprint(setting("octoprint", dev.baseUrl()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "idle");
    EXPECT_FALSE(st->NozzleTemp);
    EXPECT_EQ(st->BedTemp, 23.0);
    EXPECT_EQ(st->Message, "");
    // The setting has no key, so no X-Api-Key header is sent at all, rather than an empty one.
    EXPECT_FALSE(dev.requests()[0].hasHeader("X-Api-Key"));
}

TEST(OctoPrint, Failures) {
    FakeOctoPrint dev("right");
    dev.start();
    // The version request is answered 403 for a key the fake does not hold. The read fails with
    // the status in its message.
    auto wrongKey = readOctoprint(setting("octoprint", dev.baseUrl(), "wrong"));
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error().message, "cihaz ayardaki API anahtarını reddetti (HTTP 403)");
    ASSERT_EQ(dev.requests().size(), 1u);  // printer and job are not asked after the version failed

    // A printer that is not operational is a reading, not a failed read.
    FakeOctoPrint::Printer off;
    off.connected = false;
    dev.setPrinter(off);
    // Requests are cleared so the count below covers only this read.
    dev.clearRequests();
    auto notOperational = readOctoprint(setting("octoprint", dev.baseUrl(), "right"));
    ASSERT_TRUE(notOperational) << notOperational.error().message;
    EXPECT_EQ(notOperational->State, "offline");
    // All three requests are made even though the printer is not operational. Only a failed
    // version stops the sequence.
    EXPECT_EQ(dev.requests().size(), 3u);

    // Nothing listens on this URL, so the failure comes from the connection. Its message starts
    // with the method and host.
    auto refused = readOctoprint(setting("octoprint", closedURL()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWithText(refused.error().message, "GET 127.0.0.1:")) << refused.error().message;

    auto noScheme = readOctoprint(setting("octoprint", dev.baseUrl().substr(7), "right"));
    EXPECT_FALSE(noScheme);
}

TEST(OctoPrintJobs, UploadStartPauseResumeCancel) {
    FakeOctoPrint fake("k3y");
    fake.start();
    auto p = printerAt("octoprint", fake.baseUrl() + "/", "k3y");
    // The content is 1536 bytes. Integer kilobytes make 1536 / 1024 = 1, which is why the message
    // below reports "1 KB".
    std::string content(1536, 'G');

    // The name is taken after the last backslash of the Windows path, and its space is kept as is.
    auto up = remoteUpload("C:\\jobs\\bracket v2.gcode", content, true, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, "bracket v2.gcode yüklendi (1 KB) ve baskı başlatıldı");
    auto events = fake.jobEvents();
    // With the start flag set, one upload produces two events, an upload and a start. The printer
    // then reports "Printing".
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].file, "bracket v2.gcode");
    EXPECT_EQ(events[0].content, content);
    EXPECT_EQ(fake.printer().stateText, "Printing");
    auto sent = fake.requestsTo("/api/files/local");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Api-Key"), "k3y");
    // The upload is sent as a multipart form, and each request carries its own boundary.
    EXPECT_TRUE(startsWith(sent[0].header("Content-Type"), "multipart/form-data; boundary="));

    struct Step {
        std::string verb, want;
    } steps[] = {{"pause", "pause uygulandı"}, {"resume", "resume uygulandı"}, {"cancel", "cancel uygulandı"}};
    for (const auto& s : steps) {
        auto r = remoteControl(s.verb, "", p);
        ASSERT_TRUE(r) << s.verb << ": " << r.error().message;
        EXPECT_EQ(*r, s.want);
    }
    auto job = fake.requestsTo("/api/job");
    ASSERT_EQ(job.size(), 3u);
    // Each control verb is posted as JSON to the job endpoint. The pause request sends both a
    // command and an action.
    EXPECT_EQ(job[0].body, R"({"command":"pause","action":"pause"})");
    EXPECT_EQ(job[0].header("Content-Type"), "application/json");

    // "start" selects the stored file by its escaped name.
    auto st = remoteControl("start", "bracket v2.gcode", p);
    ASSERT_TRUE(st) << st.error().message;
    // The file is looked up by its plain name, but the target that went out has the space escaped
    // as %20.
    EXPECT_EQ(fake.requestsTo("/api/files/local/bracket v2.gcode").at(0).target, "/api/files/local/bracket%20v2.gcode");
    EXPECT_EQ(actions(fake), (std::vector<std::string>{"upload:bracket v2.gcode", "start:bracket v2.gcode", "pause",
                                                       "resume", "cancel", "start:bracket v2.gcode"}));

    // Without the start flag the file is only stored.
    auto keep = remoteUpload("spare.gcode", std::string(1000, 'x'), false, p);
    ASSERT_TRUE(keep) << keep.error().message;
    EXPECT_EQ(*keep, "spare.gcode yüklendi (1000 B, başlatılmadı)");
}

TEST(OctoPrintJobs, RefusalsCarryTheStatusAndBody) {
    FakeOctoPrint fake("right");
    fake.start();
    auto wrong = printerAt("octoprint", fake.baseUrl(), "wrong");
    // The wrong key is only noticed on the POST. The fake answers 400, and the message still
    // reports a refused key with that status.
    auto r = remoteUpload("a.gcode", "G28", false, wrong);
    ASSERT_FALSE(r);
    // A key that the printer refuses reads as that, not as the printer's words about the request:
    // OctoPrint takes an unknown key as an anonymous request, whose POST fails its CSRF check
    // (recorded/octoprint-1.11.8/upload-wrong-key).
    EXPECT_EQ(r.error().message, "cihaz ayardaki API anahtarını reddetti (HTTP 400)");

    auto right = printerAt("octoprint", fake.baseUrl(), "right");
    auto stored = remoteUpload("a.gcode", std::string(1000, 'x'), false, right);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "a.gcode yüklendi (1000 B, başlatılmadı)");
    // An upload without the start flag leaves the printer Operational. This is why the pause that
    // follows is refused.
    EXPECT_EQ(fake.printer().stateText, "Operational");
    auto pause = remoteControl("pause", "", right);
    ASSERT_FALSE(pause);
    // A 409 carries the device's own explanation after the status, taken from the response body.
    EXPECT_EQ(pause.error().message,
              "yazıcı HTTP 409: Printer is neither printing nor paused, 'pause' command cannot be performed");
    auto missing = remoteControl("start", "nope.gcode", right);
    ASSERT_FALSE(missing);
    // An unknown file gives a 404. Only the prefix is fixed, because the body after it is the
    // device's text.
    EXPECT_TRUE(startsWith(missing.error().message, "yazıcı HTTP 404: ")) << missing.error().message;
}

// OctoPrint keeps a file that it cannot start and answers 201 all the same, with effectivePrint
// false: the result says the print did not start, and why, and the file stays on the printer.
TEST(OctoPrintJobs, AnUploadThatDidNotStartSaysSo) {
    struct Case {
        std::string name;
        FakeOctoPrint::Printer printer;
        std::string want;
    };
    FakeOctoPrint::Printer busy;
    busy.stateText = "Printing";
    busy.fileName = "other.gcode";
    FakeOctoPrint::Printer offline;
    offline.connected = false;
    const Case cases[] = {
        {"another job prints", busy, "new.gcode yüklendi ama baskı başlamadı (yazıcı durumu: Printing)"},
        {"no printer connected", offline, "new.gcode yüklendi ama baskı başlamadı (yazıcı durumu: Offline)"},
    };
    for (const auto& c : cases) {
        FakeOctoPrint fake("k");
        fake.setPrinter(c.printer);
        fake.start();
        auto up = remoteUpload("new.gcode", std::string(2048, 'G'), true, printerAt("octoprint", fake.baseUrl(), "k"));
        // The upload returns an error even though the device stored the file. The value is
        // streamed only if the call unexpectedly succeeded.
        ASSERT_FALSE(up) << c.name << ": " << *up;
        EXPECT_EQ(up.error().message, c.want) << c.name;
        // The file stays on the printer. Only the upload action happened, and the printer's
        // current file is unchanged, whether it was another job's or none.
        EXPECT_EQ(fake.files(), std::vector<std::string>{"new.gcode"}) << c.name;
        EXPECT_EQ(actions(fake), std::vector<std::string>{"upload:new.gcode"}) << c.name;
        EXPECT_EQ(fake.printer().fileName, c.printer.fileName) << c.name;
    }
}
