// The Elegoo camera: the video switch over SDCP (Cmd 386) and over the CC2's broker (method 1042),
// and the snapshot passes, against the SDCP fake and the CC2 fake.
#include "camera/camera_elegoo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "camera/camera_vendor.h"
#include "devices/elegoo.h"
#include "tests/peers/elegoo_peer.h"
#include "tests/peers/fake_camera.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records the waits between passes and lets them pass at once.
class WaitRecorder : public Clock {
public:
    Steady now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::nanoseconds d) override {
        std::lock_guard<std::mutex> lock(mu);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    bool sleepFor(std::chrono::nanoseconds d, Wakeup&) override {
        sleepFor(d);
        return true;
    }
    std::vector<std::chrono::seconds> recorded() {
        std::lock_guard<std::mutex> lock(mu);
        return waits;
    }

private:
    std::mutex mu;
    std::vector<std::chrono::seconds> waits;
};

TEST(ElegooCamera, CentauriCarbonSwitchesItsStreamOnOverSdcp) {
    peers::TempDir dir;
    const std::string jpeg = peers::testJpeg(30000);
    std::ofstream(dir.file("frame.jpg"), std::ios::binary) << jpeg;
    peers::SdcpPrinter p(json{{"jpegFile", dir.file("frame.jpg")}});
    if (!p.ok()) GTEST_SKIP() << p.skipReason();

    // No configured camera: the first pass has nothing to try, the second switches the video on.
    WaitRecorder clock;
    auto img = elegooSnapshotOn(clock, "", p.host(), "");
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(*img, jpeg);
    EXPECT_EQ(clock.recorded(), std::vector<std::chrono::seconds>{2s});
    auto ev = p.events();
    bool asked = false;
    for (const auto& e : ev)
        if (e.value("request", -1) == 386) asked = e["data"] == json{{"Enable", 1}};
    EXPECT_TRUE(asked) << p.log();
    EXPECT_EQ(elegooEnableVideo(p.host(), ""), "http://" + p.host() + ":3031/video");
}

TEST(ElegooCamera, ConfiguredAddressNoAddressAndTheLastFourCauses) {
    peers::FakeCamera cam;
    WaitRecorder quick;
    auto first = elegooSnapshotOn(quick, cam.snapshotUrl(), "127.0.0.1:1", "");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, cam.frame());
    EXPECT_TRUE(quick.recorded().empty());  // no wait, no switch

    WaitRecorder none;
    auto empty = elegooSnapshotOn(none, "", "", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "kamera adresi yok");
    EXPECT_TRUE(none.recorded().empty());

    // A camera that fails every time, no printer behind the base address: ten failures, four shown.
    WaitRecorder all;
    auto broken = elegooSnapshotOn(all, cam.baseUrl() + "/missing", "127.0.0.1:1", "");
    ASSERT_FALSE(broken);
    const std::string& m = broken.error().message;
    ASSERT_TRUE(startsWith(m, "Elegoo kamerası kare vermedi: ")) << m;
    EXPECT_EQ(split(m.substr(std::string("Elegoo kamerası kare vermedi: ").size()), " | ").size(), 4u) << m;
    EXPECT_EQ(all.recorded(), (std::vector<std::chrono::seconds>{2s, 5s}));
}

TEST(ElegooCamera, CC2SwitchesItsStreamOnOverItsBroker) {
    std::string why;  // the CC2 fake listens on port 80, as the printer does
    if (!peers::enterNamespaceForPrivilegedPorts(&why)) GTEST_SKIP() << why;
    for (bool answers : {true, false}) {
        peers::CC2Options o;
        o.answerVideo = answers;  // a printer that never answers still counts as switched on
        peers::CC2Printer p(o);
        if (!p.ok()) GTEST_SKIP() << p.skipReason();
        auto url = elegooVideoSwitch(p.host(), "");
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(*url, "http://" + p.host() + ":8080/?action=stream");
        bool sent = false;
        for (const auto& [topic, payload] : p.received())
            if (endsWith(topic, "/api_request")) sent = payload == R"({"id":1,"method":1042,"params":{"enable":true}})";
        EXPECT_TRUE(sent);
    }
    EXPECT_EQ(cc2VideoRequest(true), R"({"id":1,"method":1042,"params":{"enable":true}})");
}

TEST(ElegooCamera, CC2AccessCodesAndAStalledBroker) {
    std::string why;  // the CC2 fake listens on port 80, as the printer does
    if (!peers::enterNamespaceForPrivilegedPorts(&why)) GTEST_SKIP() << why;
    {
        peers::CC2Options o;
        o.tokenStatus = 1;
        peers::CC2Printer p(o);
        if (!p.ok()) GTEST_SKIP() << p.skipReason();
        auto st = cc2EnableVideo(p.host(), "  ");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "CC2 erişim kodu girilmemiş");
        EXPECT_FALSE(contains(p.brokerLog(), "0cli"));
    }
    {
        // A broker that takes the connection and never answers: the switch gives up after its
        // wait and leaves no connection behind.
        peers::CC2Options o;
        o.silentBroker = true;
        peers::CC2Printer p(o);
        if (!p.ok()) GTEST_SKIP() << p.skipReason();
        auto st = cc2EnableVideo(p.host(), "");
        ASSERT_FALSE(st);
        EXPECT_TRUE(startsWith(st.error().message, "CC2 MQTT bağlantısı kurulamadı: ")) << st.error().message;
        EXPECT_EQ(p.accepted(), 1);
        for (int i = 0; i < 200 && p.stillOpen() > 0; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(p.stillOpen(), 0);

        auto both = elegooVideoSwitch(p.host(), "");
        ASSERT_FALSE(both);
        EXPECT_TRUE(startsWith(both.error().message, "kamera akışı açılamadı — SDCP: SDCP bağlantısı kurulamadı: "))
            << both.error().message;
        EXPECT_TRUE(contains(both.error().message, "; CC2 MQTT: CC2 MQTT bağlantısı kurulamadı: "))
            << both.error().message;
    }
    EXPECT_EQ(elegooVideoSwitch("", "").error().message, "cihaz adresi tanımlı değil");
}

}  // namespace
}  // namespace kelvora
