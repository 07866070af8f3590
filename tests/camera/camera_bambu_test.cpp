// The Bambu camera stream: addresses, the login packet, frames, and snapshots from a camera played
// by socat (TLS) in front of the printer's stream protocol, with the printer's certificate pin.
#include "camera/camera_bambu.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "camera/camera.h"
#include "camera/camera_detect.h"
#include "camera/camera_vendor.h"
#include "devices/bambu.h"
#include "tests/peers/bambu_camera_peer.h"
#include "tests/peers/fake_camera.h"
#include "tests/peers/test_agent.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using peers::FakeBambuCamera;
using peers::testJpeg;

const std::string kModelRefused = "Bambu X1/H2 kamerası (RTSPS 322, H.264) desteklenmiyor — yalnız P1/A1 serisi";
const std::string kUnreachable = "Bambu kameraya ulaşılamadı (TLS 6000): ";

TEST(BambuCameraURL, HostPortAndModel) {
    struct Case {
        const char* url;
        const char* address;  // empty: the error
        const char* error;
    } cases[] = {
        {"bambu://127.0.0.5", "127.0.0.5:6000", ""},
        {"  BAMBU://printer.local:6001/  ", "printer.local:6001", ""},
        {"bambu://[::1]", "[::1]:6000", ""},
        {"bambu://127.0.0.5?model=P1S", "127.0.0.5:6000", ""},
        {"bambu://127.0.0.5?model=p1s&model=x1c", "127.0.0.5:6000", ""},
        {"bambu://127.0.0.5?model=X1C", "", kModelRefused.c_str()},
        {"bambu://127.0.0.5?serial=1&model=H2d", "", kModelRefused.c_str()},
        {"bambu://127.0.0.5?model=%70%32s", "", kModelRefused.c_str()},
        {"http://127.0.0.5/", "", "geçersiz Bambu kamera adresi"},
        {"bambu://", "", "geçersiz Bambu kamera adresi"},
        {"", "", "geçersiz Bambu kamera adresi"},
    };
    for (const auto& c : cases) {
        auto a = parseBambuCameraURL(c.url);
        if (*c.address) {
            ASSERT_TRUE(a) << c.url << ": " << a.error().message;
            EXPECT_EQ(*a, c.address) << c.url;
        } else {
            ASSERT_FALSE(a) << c.url;
            EXPECT_EQ(a.error().message, c.error) << c.url;
        }
    }
}

TEST(BambuCameraLogin, PacketBytesAndLimits) {
    auto p = bambuAuthPacket("bblp", "12345678");
    ASSERT_TRUE(p);
    std::string want("\x40\0\0\0\0\x30\0\0", 8);
    want += std::string(8, '\0') + "bblp" + std::string(28, '\0') + "12345678" + std::string(24, '\0');
    EXPECT_EQ(*p, want);
    EXPECT_TRUE(bambuAuthPacket(std::string(32, 'u'), std::string(32, 'c')));
    for (auto [user, code] : {std::pair{std::string(33, 'u'), std::string("c")}, {"bblp", std::string(33, 'c')}}) {
        auto tooLong = bambuAuthPacket(user, code);
        ASSERT_FALSE(tooLong);
        EXPECT_EQ(tooLong.error().message, "kullanıcı/erişim kodu 32 bayttan uzun");
    }
}

TEST(BambuCameraFrame, SizesAndContent) {
    const std::string big = testJpeg(kBambuFrameLimit);
    ASSERT_EQ(big.size(), kBambuFrameLimit);
    struct Case {
        std::string stream;
        std::string error;  // empty: the frame is the result
    } cases[] = {
        {peers::bambuFrameHeader(static_cast<uint32_t>(big.size())) + big, ""},
        {peers::bambuFrameHeader(0), "Bambu kamera kare boyu geçersiz (0)"},
        {peers::bambuFrameHeader(kBambuFrameLimit + 1) + big + "x", "Bambu kamera kare boyu geçersiz (2097153)"},
        {peers::bambuFrameHeader(4000) + big.substr(0, 100), "Bambu kamera karesi eksik: EOF"},
        {std::string(10, '\0'), "Bambu kamera başlığı okunamadı: EOF"},
        {peers::bambuFrameHeader(3) + "\xFF\xD8\xFF", "Bambu kamera JPEG döndürmedi (erişim kodu yanlış olabilir)"},
        {peers::bambuFrameHeader(6) + "<html>", "Bambu kamera JPEG döndürmedi (erişim kodu yanlış olabilir)"},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        auto frame = readBambuFrame([&](size_t n) -> Result<std::string> {
            if (c.stream.size() - pos < n) return fail("EOF");
            pos += n;
            return c.stream.substr(pos - n, n);
        });
        if (c.error.empty()) {
            ASSERT_TRUE(frame) << frame.error().message;
            EXPECT_TRUE(*frame == big);
        } else {
            ASSERT_FALSE(frame) << c.error;
            EXPECT_EQ(frame.error().message, c.error);
        }
    }
}

// Pins kept in a folder of the test's own.
struct PinFolder {
    peers::TempDir dir;
    PinFolder() {
        BambuConfig c;
        c.configFolder = dir.path();
        setBambuConfig(c);
    }
    ~PinFolder() { setBambuConfig({}); }
    std::string file() const { return dir.file(kBambuPinFile); }
    Json pins() const {
        auto t = readFile(file());
        auto j = t ? parseJson(*t) : std::nullopt;
        return j ? *j : Json();
    }
};

class BambuCameraPeer : public ::testing::Test {
protected:
    void SetUp() override {
        cert = peers::makeSelfSignedCert(dir.path(), "printer", "01P00A123400001", "127.0.0.1");
        other = peers::makeSelfSignedCert(dir.path(), "other", "01P00A123400001", "127.0.0.1");
        ASSERT_FALSE(cert.sha256.empty() || other.sha256.empty());
    }
    // A camera on 127.0.0.N:6000, or the test is skipped.
    std::unique_ptr<FakeBambuCamera> camera(const peers::PeerCert& c, FakeBambuCamera::Options o = {}) {
        auto cam = std::make_unique<FakeBambuCamera>(code, c, std::move(o));
        if (!cam->ok()) return nullptr;
        return cam;
    }
    const std::string code = "12345678";
    peers::TempDir dir;
    peers::PeerCert cert, other;
    PinFolder pins;
};

TEST_F(BambuCameraPeer, SnapshotOfTheFirstFrame) {
    FakeBambuCamera::Options o;
    o.frames = {testJpeg(kBambuFrameLimit), testJpeg(3000)};  // the largest frame allowed, then a small one
    auto cam = camera(cert, o);
    if (!cam) GTEST_SKIP() << "socat did not listen on 6000";
    const std::string url = "bambu://" + cam->host();
    auto jpeg = fetchBambuSnapshot(url, code, "p-bambu");
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    EXPECT_TRUE(*jpeg == o.frames[0]);
    ASSERT_EQ(cam->logins().size(), 1u);
    EXPECT_EQ(cam->logins()[0], *bambuAuthPacket("bblp", code));

    // Through the camera's kinds of target: a printer's capture and camera detection.
    cameraTarget t;
    t.ID = "p-bambu";
    t.URL = url + "?model=P1S";
    t.APIKey = code;
    t.AgentType = "bambu";
    auto viaTarget = fetchTargetSnapshot(t);
    ASSERT_TRUE(viaTarget) << viaTarget.error().message;
    EXPECT_EQ(detectCamera("bambu", cam->host(), code, "p-bambu"), url);
    EXPECT_EQ(detectCamera("bambu", cam->host(), "", "p-bambu"), "");
}

TEST_F(BambuCameraPeer, FailuresAsTheCameraGivesThem) {
    auto cam = camera(cert);
    if (!cam) GTEST_SKIP() << "socat did not listen on 6000";
    const std::string url = "bambu://" + cam->host();
    struct Case {
        std::string url, code, error;
    } cases[] = {
        // A wrong access code: the printer sends no frame.
        {url, "87654321", "Bambu kamera başlığı okunamadı: EOF"},
        {url, "", "Bambu erişim kodu (yazıcı API anahtarı) tanımlı değil"},
        {url + "?model=x1c", code, kModelRefused},
        {url, std::string(40, '1'), "kullanıcı/erişim kodu 32 bayttan uzun"},
    };
    for (const auto& c : cases) {
        auto r = fetchBambuSnapshot(c.url, c.code, "p-bambu");
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(cam->logins().size(), 1u) << "only the wrong code reached the camera";
    // Another port is dialled as given; the text still names the camera's port 6000.
    int closed = peers::freePort();
    auto refused = fetchBambuSnapshot("bambu://127.0.0.1:" + std::to_string(closed), code, "p-bambu");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWith(refused.error().message, kUnreachable + "dial tcp 127.0.0.1:" + std::to_string(closed)))
        << refused.error().message;
}

TEST_F(BambuCameraPeer, ACameraThatTakesOnlyTls13IsNotReached) {
    FakeBambuCamera::Options o;
    o.tls13Only = true;
    auto cam = camera(cert, o);
    if (!cam) GTEST_SKIP() << "socat did not listen on 6000";
    auto r = fetchBambuSnapshot("bambu://" + cam->host(), code, "p-bambu");
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message, kUnreachable + "tls handshake ")) << r.error().message;
    EXPECT_TRUE(cam->logins().empty());
}

TEST_F(BambuCameraPeer, TheCertificateIsThePrintersPin) {
    // The printer's broker was pinned first (port 8883); its camera shows the same certificate.
    ASSERT_TRUE(writeFileAtomic(pins.file(), Json{{"p-bambu", {{"8883", cert.sha256}}}}.dump(), 0600));
    {
        auto swapped = camera(other);
        if (!swapped) GTEST_SKIP() << "socat did not listen on 6000";
        auto r = fetchBambuSnapshot("bambu://" + swapped->host(), code, "p-bambu");
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().message,
            "Bambu sertifikası değişti; yeni yazıcıysa kabul için bambu-pins.json içinden \"p-bambu\" kaydını silin");
        EXPECT_TRUE(swapped->logins().empty()) << "the access code went to another device";
    }
    auto cam = camera(cert);
    if (!cam) GTEST_SKIP() << "socat did not listen on 6000";
    auto ok = fetchBambuSnapshot("bambu://" + cam->host(), code, "p-bambu");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(pins.pins()["p-bambu"]["6000"], cert.sha256);

    // A printer seen first by its camera: pinned by host on first use, refused once it changes.
    const std::string host = cam->host();
    auto first = fetchBambuSnapshot("bambu://" + host, code);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(pins.pins()["host:" + host]["6000"], cert.sha256);
    cam.reset();
    FakeBambuCamera::Options same;
    auto again = camera(other, same);
    if (!again || again->host() != host) GTEST_SKIP() << "the camera's address was taken meanwhile";
    auto refused = fetchBambuSnapshot("bambu://" + host, code);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(contains(refused.error().message, "\"host:" + host + "\"")) << refused.error().message;
    EXPECT_TRUE(again->logins().empty());
}

TEST_F(BambuCameraPeer, TheCameraTestOfABambuPrinter) {
    auto cam = camera(cert);
    if (!cam) GTEST_SKIP() << "socat did not listen on 6000";
    peers::TestService svc;
    // One printer with its camera address, one whose camera is found by detection.
    peers::TestAgent agent(svc.origin(), R"({"key":"k","server":")" + svc.origin() + R"(","printers":[
        {"printerId":"b1","name":"P1S","agentType":"bambu","baseUrl":")" +
                                             cam->host() + R"(","apiKey":")" + code + R"(","cameraUrl":"bambu://)" +
                                             cam->host() + R"("},
        {"printerId":"b2","name":"A1","agentType":"bambu","baseUrl":")" +
                                             cam->host() + R"(","apiKey":")" + code + R"("}]})");
    for (const char* id : {"b1", "b2"}) {
        auto r = TestCamera(*agent, "printer", id);
        ASSERT_TRUE(r) << id << ": " << r.error().message;
        EXPECT_EQ(*r, "bambu://" + cam->host() + " · 19 KB JPEG") << id;
    }
}

}  // namespace
}  // namespace kelvora
