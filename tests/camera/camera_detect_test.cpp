#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "camera/camera_detect.h"
#include "tests/peers/fake_camera.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_agent.h"

namespace kelvora {
namespace {

using peers::FakeCamera;
using peers::Reply;

TEST(CameraCandidates, WellKnownAddressesPerFamily) {
    using V = std::vector<std::string>;
    const std::string S = "http://198.51.100.4:8080/?action=snapshot", M = "http://198.51.100.4:8080/?action=stream",
                      W = "http://198.51.100.4/webcam/?action=snapshot", Vd = "http://198.51.100.4:3031/video";
    struct Case {
        const char *type, *base;
        V want;
    };
    for (const Case& c : {Case{"rrf", "http://198.51.100.4", V{S}}, Case{"elegoo", "198.51.100.4", V{M, Vd}},
                          Case{"moonraker", "http://198.51.100.4:7125/", V{S, W}},
                          Case{"creality", "http://198.51.100.4", V{S, W}},
                          Case{"prusalink", "http://198.51.100.4", V{S}}, Case{"snapmaker", "http://198.51.100.4", V{S}},
                          Case{"octoprint", "http://198.51.100.4:5000", V{W, S}},
                          Case{"flashforge", "http://198.51.100.4:8898", V{M, S}},
                          Case{"bambu", "198.51.100.4", V{}}, Case{"octoprint", "SERIAL:/dev/ttyACM0", V{}},
                          Case{"octoprint", "", V{}}}) {
        EXPECT_EQ(cameraCandidates(c.type, c.base), c.want) << c.type << " " << c.base;
    }
}

TEST(CameraLists, WebcamListsMadeAbsolute) {
    EXPECT_EQ(absolutize("http://198.51.100.4:7125/", "/webcam/?action=snapshot"),
              "http://198.51.100.4:7125/webcam/?action=snapshot");
    EXPECT_EQ(absolutize("http://198.51.100.4/", "http://198.51.100.9:8080/x"), "http://198.51.100.9:8080/x");
    EXPECT_EQ(absolutize("http://198.51.100.4/", "  "), "");
    EXPECT_EQ(absolutize("not a url", "/x"), "");
    // Moonraker's /server/webcams/list as its API documents it.
    std::string moon = R"({"result":{"webcams":[
        {"name":"off","enabled":false,"snapshot_url":"/off/snap","stream_url":"/off/stream"},
        {"name":"cam","snapshot_url":"/webcam/?action=snapshot","stream_url":"/webcam/?action=stream"},
        {"name":"ext","enabled":true,"snapshot_url":"","stream_url":"http://198.51.100.9/s"}]}})";
    EXPECT_EQ(moonrakerSnapshotURLs("http://198.51.100.4/", moon),
              (std::vector<std::string>{"http://198.51.100.4/webcam/?action=snapshot",
                                        "http://198.51.100.4/webcam/?action=stream", "http://198.51.100.9/s"}));
    EXPECT_TRUE(moonrakerSnapshotURLs("http://198.51.100.4/", "not json").empty());
    EXPECT_EQ(octoprintSnapshotURLs("http://198.51.100.4/",
                                    R"({"webcam":{"streamUrl":"/webcam/?action=stream","snapshotUrl":"http://198.51.100.4:8080/?action=snapshot"}})"),
              (std::vector<std::string>{"http://198.51.100.4:8080/?action=snapshot",
                                        "http://198.51.100.4/webcam/?action=stream"}));
}

TEST(ValidateCameraURL, AJpegOfMoreThanOneKiBWithTheRightType) {
    FakeCamera cam;
    EXPECT_TRUE(validateCameraURL(cam.snapshotUrl()));
    EXPECT_TRUE(validateCameraURL(cam.streamUrl()));
    EXPECT_FALSE(validateCameraURL(cam.baseUrl() + "/html")) << "a JPEG labelled text/html";
    EXPECT_FALSE(validateCameraURL(cam.baseUrl() + "/tiny")) << "frames of 1 KiB or less";
    EXPECT_FALSE(validateCameraURL(cam.baseUrl() + "/missing"));
    EXPECT_FALSE(validateCameraURL("rtsp://127.0.0.1/live"));
}

TEST(AutoDetectCameras, EachDeviceOnceAndTheFindsReported) {
    FakeCamera cam;
    peers::FakeOctoPrint octo("octo-key");
    // OctoPrint names its webcam in /api/settings ("webcam": snapshotUrl, streamUrl).
    octo.server().Get("/api/settings", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("X-Api-Key") != "octo-key") {
            res.status = 403;
            return;
        }
        res.set_content(R"({"webcam":{"snapshotUrl":")" + cam.snapshotUrl() + R"(","streamUrl":"/webcam/?action=stream"}})",
                        "application/json");
    });
    octo.start();
    peers::TestService svc;
    peers::TestAgent agent(svc.origin(), R"({"key":"k","server":")" + svc.origin() + R"(","printers":[
        {"printerId":"p1","agentType":"octoprint","baseUrl":")" + octo.baseUrl() + R"(","apiKey":"octo-key"},
        {"printerId":"p2","agentType":"octoprint","baseUrl":")" + octo.baseUrl() + R"(","cameraUrl":"http://x/y"},
        {"printerId":"p3","agentType":"bambu","baseUrl":"127.0.0.1"}],
      "machines":[{"machineId":"p1","agentType":"octoprint","baseUrl":"http://127.0.0.1:9"}]})");
    AutoDetectCameras(*agent);
    ASSERT_EQ(svc.count("POST", "/api/agent/app/camera"), 1u);
    Json sent = svc.last("POST", "/api/agent/app/camera").json();
    EXPECT_EQ(sent, Json::parse(R"({"items":[{"target":"printer","id":"p1","url":")" + cam.snapshotUrl() +
                                R"(","source":"octoprint"}]})"));
    EXPECT_TRUE(contains(agent.runLog(), "1 kamera otomatik bulundu ve panele bildirildi"));
    AutoDetectCameras(*agent);
    EXPECT_EQ(svc.count("POST", "/api/agent/app/camera"), 1u) << "every device is looked at once per process";
}

TEST(DetectCamera, TriesABoundedNumberOfTheAddressesADeviceLists) {
    // A Moonraker whose webcam list (GET /server/webcams/list, as Moonraker's API documents it)
    // fills the whole 1 MiB that detection reads, thousands of webcams on its own host, none of
    // which serves an image: detection must not try them all, 6 s each when they are silent.
    std::string said, why;
    const int status = peers::runInOwnNetworkNamespaceSaying(
        [](std::string& out) {
            peers::FakeJsonStatus moon("/server/webcams/list");
            std::string body = R"({"result":{"webcams":[)";
            size_t n = 0;
            while (body.size() < (1u << 20) - 200) {
                if (n) body += ",";
                body += strf(R"({"name":"c%d","snapshot_url":"/cam/%d/snap","stream_url":"/cam/%d/stream"})", n, n, n);
                ++n;
            }
            body += "]}}";
            moon.setReply(200, body);
            moon.start();
            const std::string found = detectCamera("moonraker", moon.baseUrl(), "");
            size_t tried = 0;
            for (const auto& r : moon.requests()) tried += r.path.rfind("/cam/", 0) == 0;
            out = strf("%d %d %s", n, tried, found);
            return 0;
        },
        std::chrono::seconds(240), &said, &why);
    if (status == -1) GTEST_SKIP() << why;
    ASSERT_EQ(status, 0) << said;
    auto parts = split(said, " ");
    ASSERT_GE(parts.size(), 2u) << said;
    EXPECT_GT(std::stoul(parts[0]), 10000u) << "the list fills the reply";
    const unsigned long tried = std::stoul(parts[1]);
    EXPECT_GE(tried, 2u) << "the listed addresses come first";
    EXPECT_LE(tried, 8u) << said;
    EXPECT_EQ(parts.size() > 2 ? parts[2] : "", "") << "nothing serves an image";
}

TEST(ParseOnvifXAddrs, EveryAddressOfEveryXAddrsElement) {
    EXPECT_EQ(parseOnvifXAddrs("<d:XAddrs>http://198.51.100.10/onvif/device_service http://[2001:db8::1]/onvif</d:XAddrs>"
                               "<x><wsdd:XAddrs>\n  http://198.51.100.11/ds\n</wsdd:XAddrs>"),
              (std::vector<std::string>{"http://198.51.100.10/onvif/device_service", "http://[2001:db8::1]/onvif",
                                        "http://198.51.100.11/ds"}));
    EXPECT_TRUE(parseOnvifXAddrs("<XAddrs></XAddrs>").empty());
}

// A WS-Discovery responder: joins the group on loopback and answers each probe for network video
// transmitters with a ProbeMatches message (WS-Discovery 2005/04, as ONVIF cameras answer).
class OnvifResponder {
public:
    explicit OnvifResponder(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3702);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            char buf[65536];
            while (!stop_) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                std::string probe(buf, static_cast<size_t>(n));
                if (!contains(probe, "dn:NetworkVideoTransmitter") || !contains(probe, "<w:MessageID>uuid:")) continue;
                ++probes;
                ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~OnvifResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::atomic<int> probes{0};

private:
    std::string reply_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string probeMatch(const std::string& xaddrs) {
    return "<?xml version=\"1.0\"?><e:Envelope><e:Body><d:ProbeMatches><d:ProbeMatch><d:XAddrs>" + xaddrs +
           "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
}

TEST(OnvifDiscover, DistinctAddressesOfEveryCameraThatAnswers) {
    // The probe is multicast: it runs in a child process in a network namespace of its own, so it
    // never leaves the machine; the child sends back the probe count and the addresses, one a line.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::string why;
    const int status = peers::runInOwnNetworkNamespace(
        [&] {
            ::close(out[0]);
            OnvifResponder a(probeMatch("http://198.51.100.10/onvif/device_service http://198.51.100.10:8000/onvif"));
            OnvifResponder b(
                "<?xml version=\"1.0\"?>\n<e:Envelope>\n  <e:Body>\n    <d:ProbeMatches>\n      <d:ProbeMatch>\n"
                "        <d:XAddrs>\n          http://198.51.100.10/onvif/device_service\n        </d:XAddrs>\n"
                "        <d:XAddrs>" + std::string(300, 'A') + " bad\x01text http://198.51.100.11/ds</d:XAddrs>\n"
                "      </d:ProbeMatch>\n    </d:ProbeMatches>\n  </e:Body>\n</e:Envelope>");
            if (!a.ok() || !b.ok()) return 77;
            const std::vector<std::string> found = onvifDiscover(std::chrono::milliseconds(1500));
            std::string text = std::to_string(a.probes + b.probes) + "\n";
            for (const std::string& f : found) text += f + "\n";
            return ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
        },
        std::chrono::seconds(60), &why);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (status == -1) GTEST_SKIP() << why;
    if (status == 77) GTEST_SKIP() << "no multicast on loopback";
    ASSERT_EQ(status, 0) << "the probing child failed";
    std::vector<std::string> found;
    int probes = -1;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = text.substr(at, nl - at);
        if (probes < 0)
            probes = std::stoi(line);
        else
            found.push_back(line);
    }
    EXPECT_EQ(probes, 2);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"http://198.51.100.10/onvif/device_service",
                                               "http://198.51.100.10:8000/onvif", "http://198.51.100.11/ds"}))
        << "each address once; over-long and unprintable pieces dropped";
}

}  // namespace
}  // namespace kelvora
