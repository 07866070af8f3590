#include "camera/camera.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "service/diagnostics.h"
#include "tests/peers/fake_camera.h"
#include "tests/peers/test_agent.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using peers::FakeCamera;
using peers::Reply;
using peers::TestAgent;
using peers::TestService;
using peers::testJpeg;

TEST(CameraShouldCapture, TheEndOfAJobAndEveryIntervalWhilePrinting) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        const char *prev, *now;
        std::optional<std::chrono::minutes> since;
        int64_t interval;
        bool want;
    };
    for (const Case& c : {
             Case{"", "printing", std::nullopt, 10, true},
             Case{"printing", "printing", 9min, 10, false},
             Case{"printing", "printing", 10min, 10, true},
             Case{"printing", "printing", 4min, 0, false},
             Case{"printing", "printing", 5min, -3, true},
             Case{"printing", "idle", 0min, 10, true},
             Case{"printing", "paused", 0min, 10, true},
             Case{"printing", "error", 0min, 10, true},
             Case{"printing", "offline", std::nullopt, 10, false},
             Case{"idle", "idle", std::nullopt, 10, false},
             Case{"paused", "idle", std::nullopt, 10, false},
         }) {
        std::optional<std::chrono::steady_clock::time_point> last;
        if (c.since) last = t0 - *c.since;
        EXPECT_EQ(cameraShouldCapture(c.prev, c.now, last, c.interval, t0), c.want)
            << c.prev << " -> " << c.now << " interval " << c.interval;
    }
}

TEST(ValidCameraTarget, HttpAndBambuWithAHostOnly) {
    for (auto [text, want] : std::vector<std::pair<const char*, bool>>{{"http://198.51.100.7/snap", true},
                                                                          {"  HTTPS://cam.example/x ", true},
                                                                          {"rtsp://198.51.100.7/live", false},
                                                                          {"bambu://198.51.100.9", true},
                                                                          {" bambu://198.51.100.9 ", true},
                                                                          {"bambu://", false},
                                                                          {"", false},
                                                                          {"file:///etc/passwd", false}})
        EXPECT_EQ(validCameraTarget(text), want) << text;
}

TEST(FirstJPEGFrame, FindsTheWholeImage) {
    const std::string plain = testJpeg(3000);
    EXPECT_EQ(firstJPEGFrame("junk" + plain + "\xFF\xD8more").value_or(""), plain);
    // The thumbnail inside the EXIF segment has its own end marker: the image does not end there.
    const std::string thumb = testJpeg(3000, true);
    EXPECT_EQ(firstJPEGFrame(thumb).value_or("").size(), thumb.size());
    // Bytes that are no marker sequence: the first end marker after the start, as before.
    EXPECT_EQ(firstJPEGFrame(std::string("\xFF\xD8garbage\xFF\xD9tail")).value_or(""), "\xFF\xD8garbage\xFF\xD9");
    EXPECT_FALSE(firstJPEGFrame(std::string("\xFF\xD8") + std::string(100, 'x')));
    EXPECT_FALSE(firstJPEGFrame("no markers at all"));
    EXPECT_FALSE(firstJPEGFrame(plain.substr(0, plain.size() - 1)));

    // Fed in pieces of any size, the finder gives the same image.
    for (size_t piece : {1u, 7u, 1000u}) {
        JpegFrameFinder f;
        std::string buf = "xx" + thumb + "yy";
        std::optional<std::pair<size_t, size_t>> got;
        for (size_t n = 0; n < buf.size() && !got; n += piece) got = f.find(std::string_view(buf).substr(0, n + piece));
        ASSERT_TRUE(got) << piece;
        EXPECT_EQ(got->first, 2u);
        EXPECT_EQ(got->second, 2 + thumb.size()) << piece;
    }
}

TEST(FirstJPEGFrame, ARunOfFillBytesInOneBytePiecesIsLookedAtOnce) {
    // A camera (or anything at its address) can send a start marker and then 0xFF bytes one by
    // one for as long as the fetch lasts; 400 KiB is what arrives in the snapshot's time-out.
    const size_t run = 400u << 10;
    const std::string jpeg = testJpeg(3000);
    const std::string scan = jpeg.substr(0, jpeg.size() - 100);  // ends inside the scan data
    struct Case {
        const char* where;
        std::string before, after;
    };
    for (const Case& c :
         {Case{"before the start", "", "\xD8\xFF\xD9"}, Case{"between markers", "\xFF\xD8", "\xD9"},
          Case{"in the scan data", scan, "\xD9"}, Case{"after broken markers", "\xFF\xD8garbage", "\xD9"}}) {
        const std::string buf = c.before + std::string(run, '\xFF') + c.after;
        JpegFrameFinder f;
        std::optional<std::pair<size_t, size_t>> got;
        size_t n = 0;
        while (n < buf.size() && !got) {
            got = f.find(std::string_view(buf).substr(0, ++n));
            // A few bytes per piece at most, never the run again.
            if (f.examined() > 4 * n + 16) {
                ADD_FAILURE() << c.where << ": " << f.examined() << " bytes looked at for " << n << " received";
                break;
            }
        }
        ASSERT_TRUE(got) << c.where;
        auto whole = firstJPEGFrame(buf);
        ASSERT_TRUE(whole) << c.where;
        EXPECT_EQ(got->second - got->first, whole->size()) << c.where;
        EXPECT_EQ(got->second, buf.size()) << c.where;
    }
}

TEST(FetchSnapshot, StillsStreamsAndBrokenCameras) {
    FakeCamera cam;
    EXPECT_EQ(fetchSnapshot(cam.snapshotUrl()).value_or(""), cam.frame());
    EXPECT_EQ(fetchSnapshot(cam.streamUrl()).value_or(""), cam.frame()) << "the first frame of an endless stream";
    EXPECT_EQ(fetchSnapshot(cam.baseUrl() + "/thumb").value_or("").size(), cam.thumbStill().size());
    struct Case {
        std::string path, want;
    };
    for (const Case& c : {Case{"/nomarkers", "kamera JPEG döndürmedi (URL)"},
                          Case{"/big", "görüntü 2 MB'tan büyük (URL)"},
                          Case{"/missing", "kamera HTTP 404 (URL)"}}) {
        auto r = fetchSnapshot(cam.baseUrl() + c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, replaceAll(c.want, "URL", cam.baseUrl() + c.path)) << c.path;
    }
    // The address's password never reaches a failure text.
    const std::string refused = "http://admin:CAMPW@127.0.0.1:" + std::to_string(peers::freePort()) + "/snap";
    auto r = fetchSnapshot(refused);
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message, "kameraya ulaşılamadı (http://***@127.0.0.1:")) << r.error().message;
    EXPECT_FALSE(contains(r.error().message, "CAMPW"));
}

// ffmpeg's own HTTP server as a real MJPEG camera: its mpjpeg muxer (boundary "ffmpeg", a part
// header with Content-type and Content-length, chunked transfer) fed by its test source, the way
// a webcam is shared with `ffmpeg -f v4l2 … -f mpjpeg -listen 1`. It serves one client only, so its
// port is never probed: a refused fetch is tried again until it listens.
TEST(FetchSnapshot, FfmpegStreamingAsACamera) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string url = "http://127.0.0.1:" + std::to_string(peers::freePort()) + "/stream.mjpg";
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                  "-i", "testsrc=size=640x480:rate=10", "-c:v", "mjpeg", "-q:v", "4", "-f", "mpjpeg",
                                  "-content_type", "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);
    Result<std::string> r = fail(Error("not fetched"));
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        r = fetchSnapshot(url, 10s);
        if (r || !contains(r.error().message, "kameraya ulaşılamadı")) break;
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(r) << r.error().message;
    const std::string& jpeg = *r;
    ASSERT_GT(jpeg.size(), 1000u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    // One whole image: nothing of the next part's header or frame.
    EXPECT_EQ(firstJPEGFrame(jpeg).value_or(""), jpeg);
    EXPECT_FALSE(contains(jpeg, "--ffmpeg"));
}

class CameraCapture : public ::testing::Test {
protected:
    void SetUp() override {
        agent = std::make_unique<TestAgent>(svc.origin(), R"({"key":"k","server":")" + svc.origin() + R"(",
          "printers":[{"printerId":"p 1","name":"Ender","agentType":"octoprint","baseUrl":"http://127.0.0.1:9",
                       "cameraUrl":")" + cam.snapshotUrl() + R"(","cameraIntervalMin":10,"secret":"s"}],
          "machines":[{"machineId":"m1","name":"CNC","agentType":"grbl","baseUrl":"tcp://127.0.0.1:9",
                       "cameraUrl":")" + cam.streamUrl() + R"("}]})");
        (**agent).clock = &clock;
    }
    PrinterSetting printer() { return (**agent).printersSnapshot().at(0); }
    size_t uploads(const std::string& path) { return svc.count("POST", path); }
    // Waits until n capture tasks of the printer have ended (they log when they do).
    bool capturesEnded(size_t n) {
        for (int i = 0; i < 400; ++i) {
            std::string log = agent->runLog();
            size_t count = 0;
            for (const char* mark : {"kamera karesi yüklendi: Ender", "kamera Ender:"})
                for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
            if (count >= n) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    TestService svc;
    FakeCamera cam;
    ManualClock clock;
    std::unique_ptr<TestAgent> agent;
};

TEST_F(CameraCapture, SnapshotsWhilePrintingAtTheIntervalAndOnceAtTheEnd) {
    const std::string path = "/api/agent/camera/p 1";
    (**agent).maybeCaptureCamera("", "printing", printer());
    ASSERT_TRUE(svc.waitFor("POST", path, 1));
    ASSERT_TRUE(capturesEnded(1));
    auto up = svc.last("POST", path);
    EXPECT_EQ(up.header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(up.header("x-agent-key").value_or(""), "k");
    EXPECT_EQ(up.body, cam.frame());

    // Pushes every 15 s for 9 minutes: nothing; at 10 minutes: the next one.
    for (int i = 0; i < 36; ++i) {
        clock.advance(15s);
        (**agent).maybeCaptureCamera("printing", "printing", printer());
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(uploads(path), 1u);
    clock.advance(60s);
    (**agent).maybeCaptureCamera("printing", "printing", printer());
    ASSERT_TRUE(svc.waitFor("POST", path, 2));
    ASSERT_TRUE(capturesEnded(2));
    // The end of the job, right after: one more; going offline or staying idle: none.
    (**agent).maybeCaptureCamera("printing", "idle", printer());
    ASSERT_TRUE(svc.waitFor("POST", path, 3));
    (**agent).maybeCaptureCamera("printing", "offline", printer());
    (**agent).maybeCaptureCamera("idle", "idle", printer());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(uploads(path), 3u);

    // A machine's camera goes to its own path, the first frame of its stream.
    (**agent).maybeCaptureMachineCamera("", "printing", (**agent).machinesSnapshot().at(0));
    ASSERT_TRUE(svc.waitFor("POST", "/api/agent/camera/machine/m1", 1));
    EXPECT_EQ(svc.last("POST", "/api/agent/camera/machine/m1").body, cam.frame());
}

TEST_F(CameraCapture, ACaptureStillRunningIsNotStartedAgainAndAFailedOneCountsForTheInterval) {
    const std::string path = "/api/agent/camera/p 1";
    svc.on("POST", path, Reply::slow(800ms, Reply::text("created", 201)));
    (**agent).maybeCaptureCamera("", "printing", printer());
    ASSERT_TRUE(svc.waitFor("POST", path, 1));
    (**agent).maybeCaptureCamera("printing", "idle", printer());  // the end of the job, while the first runs
    ASSERT_TRUE(capturesEnded(1));
    EXPECT_EQ(uploads(path), 1u);
    EXPECT_TRUE(contains(agent->runLog(), "kamera Ender: yükleme reddedildi HTTP 201: created"));
    clock.advance(9min);
    (**agent).maybeCaptureCamera("printing", "printing", printer());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(uploads(path), 1u) << "the failed capture still counts for the interval";
}

TEST_F(CameraCapture, TheCameraTest) {
    auto r = TestCamera(**agent, "printer", "p 1");
    ASSERT_TRUE(r) << r.error().message;
    // The address as a person may see it: no query.
    EXPECT_EQ(*r, cam.baseUrl() + "/ · " + std::to_string(cam.frame().size() / 1024) + " KB JPEG");
    auto m = TestCamera(**agent, "machine", "m1");
    ASSERT_TRUE(m) << m.error().message;
    auto none = TestCamera(**agent, "printer", "nope");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "cihaz bu ajanda takipli değil");
    EXPECT_EQ(uploads("/api/agent/camera/p 1"), 0u) << "a test uploads nothing";
}

// Cheap IP cameras take their user and password in the query ("snap.cgi?user=admin&pwd=..."). A
// failed capture names the camera by host, port and path only, in the run log and so in the
// diagnostics report, which also names the devices' addresses without their queries.
TEST_F(CameraCapture, ACredentialInTheCameraQueryReachesNeitherTheLogNorTheReport) {
    {
        std::lock_guard<std::mutex> l((**agent).mu);
        auto& p = (**agent).cfg.printers.at(0);
        p.cameraUrl = "http://127.0.0.1:9/snap.cgi?user=admin&pwd=Kam3raS1fre";
        p.baseUrl = "http://127.0.0.1:9/api?apikey=Yaz1c1Anahtar";
    }
    (**agent).maybeCaptureCamera("", "printing", printer());
    ASSERT_TRUE(capturesEnded(1));
    const std::string log = agent->runLog();
    EXPECT_TRUE(contains(log, "kamera Ender: kameraya ulaşılamadı (http://127.0.0.1:9/snap.cgi): ")) << log;

    auto report = RunDiagnostics(**agent);
    ASSERT_TRUE(report) << report.error().message;
    const std::string text = readFile(*report).value_or("");
    EXPECT_TRUE(contains(text, "http://127.0.0.1:9/snap.cgi")) << text;
    EXPECT_TRUE(contains(text, "http://127.0.0.1:9/api")) << text;
    for (const std::string& where : {agent->runLog(), text}) {
        EXPECT_FALSE(contains(where, "Kam3raS1fre")) << where;
        EXPECT_FALSE(contains(where, "Yaz1c1Anahtar")) << where;
        EXPECT_FALSE(contains(where, "pwd=")) << where;
    }
}

}  // namespace
}  // namespace kelvora
