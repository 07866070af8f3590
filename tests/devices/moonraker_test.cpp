#include "devices/moonraker.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "devices/http.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/peers.h"
#include "tests/peers/recorded.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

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
    for (const auto& c : cases) {
        dev.setAttribute("print_stats", "state", c.state);
        dev.setM73Progress(0.4567);
        auto st = readMoonraker(setting("moonraker", dev.baseUrl()));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.state;
        EXPECT_EQ(st->Progress, 45.7) << c.state;  // in every state
    }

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
    EXPECT_EQ(st->Progress, 100);
    EXPECT_EQ(st->NozzleTemp, 209.7);
    EXPECT_EQ(st->BedTemp, 59.9);
    EXPECT_EQ(st->Message, "cube.gcode");  // an empty display message gives the file name
    EXPECT_EQ(st->ElapsedSec, 1200.5);
    // total_duration counts the time since the start, pauses included: it is no job length.
    EXPECT_FALSE(st->TotalSec);

    // A display message follows the file name.
    dev.setAttribute("display_status", "message", "Layer 12/80");
    st = readMoonraker(setting("moonraker", dev.baseUrl()));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Message, "cube.gcode · Layer 12/80");

    // The query names every attribute the reader reads.
    auto seen = dev.requestsTo("/printer/objects/query");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target,
              "/printer/objects/query?webhooks=state,state_message"
              "&print_stats=state,message,filename,progress,print_duration"
              "&heater_bed=temperature&extruder=temperature&display_status=message,progress&virtual_sdcard=progress");
}

// Klipper's own state outranks print_stats: after a shutdown print_stats still says "paused" with
// its progress and the heaters their last values, and a printer that never got ready has no job.
TEST(Moonraker, KlipperThatIsNotReadyIsNoJob) {
    const std::string lost =
        "Lost communication with MCU 'mcu'\nOnce the underlying issue is corrected, use the\n"
        "\"FIRMWARE_RESTART\" command to reset the firmware, reload the\nconfig, and restart the host "
        "software.\nPrinter is shutdown\n";
    const std::string configError =
        "Option 'rotation_distance' in section 'extruder' must be specified\nOnce the underlying issue is "
        "corrected, use the \"RESTART\"\ncommand to reload the config and restart the host software.\n"
        "Printer is halted\n";
    const std::string startup =
        "\nPrinter is not ready\nThe klippy host software is attempting to connect.  Please\n"
        "retry in a few moments.\n";
    struct Case {
        std::string klippy, message, want, wantMessage;
    };
    const std::vector<Case> cases = {
        {"shutdown", lost, "error",
         "Lost communication with MCU 'mcu' Once the underlying issue is corrected, use the \"FIRMWARE_RESTART\" "
         "command to reset the firmware, reload the config, and restart the host software. Printer is shutdown"},
        {"error", configError, "error",
         "Option 'rotation_distance' in section 'extruder' must be specified Once the underlying issue is "
         "corrected, use the \"RESTART\" command to reload the config and restart the host software. Printer is "
         "halted"},
        {"startup", startup, "offline",
         "Printer is not ready The klippy host software is attempting to connect. Please retry in a few moments."},
    };
    for (const auto& c : cases) {
        FakeMoonraker dev("mk");
        dev.start();
        PrinterSetting s = setting("moonraker", dev.baseUrl(), "mk");
        s.printerId = "klipper-" + c.klippy;
        PrinterStateCache cache;
        // A job at 30.7 % with hot heaters, read once while Klipper is ready.
        ASSERT_TRUE(remoteUpload("bracket.gcode", "G28\n", true, printerAt("moonraker", dev.baseUrl(), "mk")));
        dev.setAttribute("virtual_sdcard", "progress", 0.307);
        dev.setAttribute("extruder", "temperature", 210.2);
        dev.setAttribute("display_status", "message", "Layer 3/40");
        PrinterState printing = readPrinter(s, deviceReaders(), cache);
        ASSERT_EQ(printing.State, "printing") << printing.Reason;
        ASSERT_EQ(printing.Progress, 30.7);

        dev.setKlippyState(c.klippy, c.message);
        PrinterState st = readPrinter(s, deviceReaders(), cache);
        EXPECT_TRUE(st.OK) << c.klippy << ": " << st.Reason;
        EXPECT_EQ(st.State, c.want) << c.klippy;
        EXPECT_EQ(st.Message, c.wantMessage) << c.klippy;
        EXPECT_FALSE(st.Progress) << c.klippy;
        EXPECT_FALSE(st.NozzleTemp) << c.klippy;
        EXPECT_FALSE(st.BedTemp) << c.klippy;
        EXPECT_FALSE(st.ElapsedSec) << c.klippy;
        if (c.klippy == "shutdown") {
            EXPECT_EQ(dev.object("print_stats")["state"], "paused");  // as Klipper has it
        }

        // Ready again: print_stats is read as before.
        dev.setKlippyState("ready", "Printer is ready");
        EXPECT_EQ(readPrinter(s, deviceReaders(), cache).State, c.klippy == "shutdown" ? "paused" : "printing");
    }
}

TEST(Moonraker, TheJobsFileLeadsTheDisplayText) {
    FakeMoonraker dev;
    dev.start();
    const PrinterSetting p = printerAt("moonraker", dev.baseUrl());
    // The job before ends with an M117 that stays on the display.
    ASSERT_TRUE(remoteUpload("first.gcode", "M117 fertig\n", true, p));
    dev.setAttribute("display_status", "message", "fertig");
    dev.setAttribute("print_stats", "state", "complete");
    auto done = readMoonraker(setting("moonraker", dev.baseUrl()));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->State, "idle");
    EXPECT_EQ(done->Message, "first.gcode · fertig");

    // A job without an M117 of its own: its file, the text left on the display after it.
    ASSERT_TRUE(remoteUpload("second.gcode", "G28\n", true, p));
    auto st = readMoonraker(setting("moonraker", dev.baseUrl()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Message, "second.gcode · fertig");
    dev.setAttribute("display_status", "message", "Layer 2/9");
    EXPECT_EQ(readMoonraker(setting("moonraker", dev.baseUrl()))->Message, "second.gcode · Layer 2/9");
    // SET_DISPLAY_TEXT without MSG clears the text: the file alone.
    dev.setAttribute("display_status", "message", nullptr);
    EXPECT_EQ(readMoonraker(setting("moonraker", dev.baseUrl()))->Message, "second.gcode");

    // A job that Klipper ends in error carries print_stats' message before the file's name.
    dev.setAttribute("print_stats", "state", "error");
    dev.setAttribute("print_stats", "message", "SD busy");
    auto failed = readMoonraker(setting("moonraker", dev.baseUrl()));
    ASSERT_TRUE(failed) << failed.error().message;
    EXPECT_EQ(failed->State, "error");
    EXPECT_EQ(failed->Message, "SD busy · second.gcode");
}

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
        {"display, no M73", true, {}, 0.3333, 33.3},    {"display with M73", true, 0.5, 0.3333, 50},
        {"no display", false, {}, 0.6789, 67.9},        {"no display, M73 unseen", false, 0.5, 0.25, 25},
        {"no display, file done", false, {}, 1.0, 100},
    };
    for (const auto& c : cases) {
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
    dev.setObject("virtual_sdcard", {{"progress", "n/a"}});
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

TEST(Moonraker, KeyGoesInTheHeader) {
    FakeMoonraker dev("mr key+1");
    dev.start();
    auto ok = readMoonraker(setting("moonraker", dev.baseUrl(), "mr key+1"));
    ASSERT_TRUE(ok) << ok.error().message;
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Api-Key"), "mr key+1");
    EXPECT_EQ(seen[0].target.find("apikey"), std::string::npos);

    auto denied = readMoonraker(setting("moonraker", dev.baseUrl(), "wrong"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "cihaz ayardaki API anahtarını reddetti (HTTP 401)");
    EXPECT_EQ(readMoonraker(setting("moonraker", dev.baseUrl())).error().message, "HTTP 401");

    // Moonraker says why it cannot answer: the reading carries its words.
    dev.setKlippyReady(false);
    EXPECT_EQ(readMoonraker(setting("moonraker", dev.baseUrl(), "mr key+1")).error().message,
              "Klippy Host not connected (HTTP 503)");
}

TEST(Moonraker, CrealityThroughTheReaderTable) {
    FakeMoonraker dev("k1");
    dev.setAttribute("print_stats", "state", "paused");
    dev.start();
    PrinterSetting s = setting("creality", dev.baseUrl(), "k1");
    s.printerId = "creality-k1";
    PrinterStateCache cache;
    PrinterState st = readPrinter(s, deviceReaders(), cache);
    EXPECT_TRUE(st.OK) << st.Reason;
    EXPECT_TRUE(st.StateKnown);
    EXPECT_EQ(st.State, "paused");
    EXPECT_EQ(cache.get("creality-k1")->State, "paused");
}

TEST(MoonrakerJobs, UploadAndControlRequests) {
    FakeMoonraker fake("mk");
    fake.start();
    auto p = printerAt("creality", fake.baseUrl(), "mk");
    auto up = remoteUpload("part one.gcode", "G1 X1\n", false, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, "part one.gcode yüklendi (6 B, başlatılmadı)");
    auto st = remoteControl("start", "part one.gcode", p);
    ASSERT_TRUE(st) << st.error().message;
    auto starts = fake.requestsTo("/printer/print/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].target, "/printer/print/start?filename=part+one.gcode");
    ASSERT_TRUE(remoteControl("pause", "", p));
    auto pauses = fake.requestsTo("/printer/print/pause");
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].body, "");
    EXPECT_EQ(pauses[0].header("Content-Type"), "application/json");
    EXPECT_EQ(pauses[0].header("X-Api-Key"), "mk");
    EXPECT_EQ(fake.object("print_stats")["state"], "paused");
    EXPECT_EQ(actions(fake), (std::vector<std::string>{"upload:part one.gcode", "start:part one.gcode", "pause"}));

    // Klipper starts nothing while a job is paused: Moonraker keeps the file and says so.
    auto paused = remoteUpload("next.gcode", "G28", true, printerAt("moonraker", fake.baseUrl(), "mk"));
    ASSERT_FALSE(paused) << *paused;
    EXPECT_EQ(paused.error().message,
              "next.gcode yüklendi ama baskı başlamadı (yazıcı durumu: paused (part one.gcode))");
    ASSERT_TRUE(remoteControl("cancel", "", p));
    auto started = remoteUpload("next.gcode", "G28", true, printerAt("moonraker", fake.baseUrl(), "mk"));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(*started, "next.gcode yüklendi (3 B) ve baskı başlatıldı");
}

// Moonraker answers an upload to print with 201 whether or not Klipper started it; print_started
// and print_queued tell. A file that did not start stays where it landed.
TEST(MoonrakerJobs, AnUploadSaysWhetherThePrintStarted) {
    struct Case {
        std::string name;
        bool printing, klippyReady, queue;
        bool ok;
        std::string want;
        json webhooks = nullptr;
    } cases[] = {
        {"Klipper shut down",
         false,
         true,
         false,
         false,
         "new.gcode yüklendi ama baskı başlamadı (Klipper shutdown: Lost communication with MCU 'mcu')",
         {{"state", "shutdown"},
          {"state_message",
           "Lost communication with MCU 'mcu'\nOnce the underlying issue is corrected, use the\n\"FIRMWARE_RESTART\" "
           "command to reset the firmware, reload the\nconfig, and restart the host software.\nPrinter is "
           "shutdown\n"}}},
        {"another job prints", true, true, false, false,
         "new.gcode yüklendi ama baskı başlamadı (yazıcı durumu: printing (other.gcode))"},
        {"Klipper not connected", false, false, false, false,
         "new.gcode yüklendi ama baskı başlamadı (yazıcı HTTP 503: Klippy Host not connected)"},
        {"queued behind the running job", true, true, true, true, "new.gcode yüklendi (2 KB) ve baskı kuyruğa alındı"},
        {"idle", false, true, true, true, "new.gcode yüklendi (2 KB) ve baskı başlatıldı"},
    };
    for (const auto& c : cases) {
        FakeMoonraker fake;
        if (c.printing) {
            fake.setAttribute("print_stats", "state", "printing");
            fake.setAttribute("print_stats", "filename", "other.gcode");
        }
        fake.setKlippyReady(c.klippyReady);
        fake.setQueueUploads(c.queue);
        if (!c.webhooks.is_null()) fake.setObject("webhooks", c.webhooks);
        fake.start();
        auto up = remoteUpload("new.gcode", std::string(2048, 'G'), true, printerAt("moonraker", fake.baseUrl()));
        EXPECT_EQ(up.has_value(), c.ok) << c.name;
        EXPECT_EQ(up ? *up : up.error().message, c.want) << c.name;
        EXPECT_EQ(fake.files(), std::vector<std::string>{"new.gcode"}) << c.name;
        EXPECT_EQ(fake.queuedJobs().size(), c.queue && c.printing ? 1u : 0u) << c.name;
    }
}

// Moonraker's error replies carry a Python traceback; the result carries the message, or where
// the message is only the status's phrase, the traceback's last line.
TEST(MoonrakerJobs, RefusalsCarryThePrintersOwnWords) {
    FakeMoonraker fake;
    fake.start();
    auto p = printerAt("moonraker", fake.baseUrl());
    ASSERT_TRUE(remoteUpload("part.gcode", "G28", true, p));
    auto busy = remoteControl("start", "part.gcode", p);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "yazıcı HTTP 400: SD busy");
    auto loaded = remoteUpload("part.gcode", "G28", false, p);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "yazıcı HTTP 403: tornado.web.HTTPError: HTTP 403: Forbidden (File is loaded, upload not permitted)");
}

// Moonraker's upload handler answers with the file manager's result as it stands: the flags at the
// top level beside "item" and "action" (FileUploadHandler.post, _finish_gcode_upload), not wrapped
// in "result" as its other replies are. The replies are the real Moonraker's; a reply that wraps
// the flags is read too.
TEST(MoonrakerJobs, UploadFlagsAreReadWhereMoonrakerSendsThem) {
    struct Case {
        std::string upload, stateNow;
        bool ok;
        std::string want;
    } cases[] = {
        {"upload-print-while-printing", "statenow-printing", false,
         "other.gcode yüklendi ama baskı başlamadı (yazıcı durumu: printing (long.gcode))"},
        {"upload-print-shutdown", "statenow-shutdown", false,
         "other.gcode yüklendi ama baskı başlamadı (Klipper shutdown: Shutdown due to webhooks request)"},
        {"queue-upload-print-while-printing", "statenow-printing", true,
         "other.gcode yüklendi (2 KB) ve baskı kuyruğa alındı"},
        {"queue-upload-print-shutdown", "statenow-shutdown", true, "other.gcode yüklendi (2 KB) ve baskı kuyruğa alındı"},
        {"queue-upload-print-no-klippy", "statenow-shutdown", true,
         "other.gcode yüklendi (2 KB) ve baskı kuyruğa alındı"},
        {"upload-print-idle", "statenow-printing", true, "other.gcode yüklendi (2 KB) ve baskı başlatıldı"},
    };
    for (const auto& c : cases) {
        ReplayServer srv(kRecordedMoonraker);
        srv.answer("POST", "/server/files/upload", c.upload);
        srv.answer("GET", "/printer/objects/query", c.stateNow);
        srv.start();
        auto up = remoteUpload("other.gcode", std::string(2048, 'G'), true, printerAt("moonraker", srv.base(), "k"));
        EXPECT_EQ(up.has_value(), c.ok) << c.upload;
        EXPECT_EQ(up ? *up : up.error().message, c.want) << c.upload;
    }

    // The same reply wrapped in "result".
    json wrapped = {{"result", recordedReply(kRecordedMoonraker, "upload-print-while-printing").json()}};
    ReplayServer srv(kRecordedMoonraker);
    srv.srv.Post("/server/files/upload", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content(wrapped.dump(), "application/json; charset=UTF-8");
    });
    srv.answer("GET", "/printer/objects/query", "statenow-printing");
    srv.start();
    auto up = remoteUpload("other.gcode", std::string(2048, 'G'), true, printerAt("moonraker", srv.base(), "k"));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, "other.gcode yüklendi ama baskı başlamadı (yazıcı durumu: printing (long.gcode))");
}

// Klipper's refusals run over several lines (the cause, what to do, the state). Tornado sends a
// reason that cannot stand in a status line as "Unknown", and Moonraker's error body carries that as
// its message; the traceback still ends with the HTTPError that holds the reason whole
// (application.py _process_http_request raises it from Klipper's ServerError). The cause is its
// first line. The replies are the real Moonraker's while Klipper was shut down.
TEST(MoonrakerJobs, KlippersRefusalsThatTornadoSendsAsUnknownSayTheirCause) {
    ReplayServer srv(kRecordedMoonraker);
    srv.answer("POST", "/printer/print/start", "start-shutdown");
    srv.answer("POST", "/printer/print/pause", "pause-shutdown");
    srv.answer("POST", "/printer/print/resume", "resume-shutdown");
    srv.answer("POST", "/printer/print/cancel", "cancel-shutdown");
    srv.start();
    for (const std::string verb : {"start", "pause", "resume", "cancel"}) {
        ASSERT_EQ(recordedReply(kRecordedMoonraker, verb + "-shutdown").json()["error"]["message"], "Unknown");
        auto r = remoteControl(verb, "other.gcode", printerAt("moonraker", srv.base(), "k"));
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().message, "yazıcı HTTP 400: Shutdown due to webhooks request") << verb;
    }
}

// With klippy's host not running, Moonraker answers 503 and says so: the reading and the commands
// carry its words, not only the status. Its other refusals keep their message.
TEST(MoonrakerJobs, MoonrakersOwnWordsForKlipperNotConnected) {
    ReplayServer srv(kRecordedMoonraker);
    srv.answer("GET", "/printer/objects/query", "query-no-klippy");
    srv.answer("POST", "/printer/print/start", "start-no-klippy");
    srv.answer("POST", "/printer/print/pause", "pause-no-klippy");
    srv.start();
    auto st = readMoonraker(setting("moonraker", srv.base(), "k"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Klippy Host not connected (HTTP 503)");
    PrinterState reading = readPrinter(printerAt("moonraker", srv.base(), "k"));
    EXPECT_FALSE(reading.OK);
    EXPECT_EQ(reading.Reason, "Klippy Host not connected (HTTP 503)");
    for (const std::string verb : {"start", "pause"}) {
        auto r = remoteControl(verb, "other.gcode", printerAt("moonraker", srv.base(), "k"));
        ASSERT_FALSE(r) << verb;
        EXPECT_EQ(r.error().message, "yazıcı HTTP 503: Klippy Host not connected") << verb;
    }

    ReplayServer busy(kRecordedMoonraker);
    busy.answer("POST", "/printer/print/start", "start-while-printing");
    busy.start();
    auto r = remoteControl("start", "other.gcode", printerAt("moonraker", busy.base(), "k"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "yazıcı HTTP 400: SD busy");
}
