// The Elegoo camera: SDCP command 386 on a Centauri Carbon, MQTT method 1042 on a CC2 (Elegoo's
// elegoo-link, its CC2 adapter), then the stream on port 8080 or the address the printer gave.
#include "camera/camera_elegoo.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "camera/camera.h"
#include "camera/camera_detect.h"
#include "camera/camera_vendor.h"
#include "devices/camera_url.h"
#include "devices/elegoo.h"
#include "devices/http.h"
#include "devices/mqtt.h"

namespace kelvora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

void addUnique(std::vector<std::string>& list, const std::string& url) {
    if (!validCameraURL(url)) return;
    for (const auto& u : list)
        if (u == url) return;
    list.push_back(url);
}

}  // namespace

std::string cc2VideoRequest(bool enable) {
    OrderedJson params = OrderedJson::object();
    params["enable"] = enable;
    OrderedJson req = OrderedJson::object();
    req["id"] = 1;
    req["method"] = 1042;
    req["params"] = std::move(params);
    return dumpJson(req);
}

Status cc2EnableVideo(const std::string& host, const std::string& accessCode) {
    auto d = cc2Discover(host, seconds(3));
    if (!d) return fail(strf("CC2 keşfedilemedi: %v", d.error()));
    const std::string password = cc2Password(*d, accessCode);
    if (password.empty()) return fail("CC2 erişim kodu girilmemiş");
    const std::string cid = randomClientID();
    const std::string rid = strf("%x", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 std::chrono::system_clock::now().time_since_epoch())
                                                                 .count()));
    auto replied = std::make_shared<OnePlace<bool>>();
    MqttClient client(cc2MqttOptions(host, kCC2MqttPort, cid, password),
                      [replied](const std::string&, const std::string& payload) {
                          auto j = parseJson(payload);
                          if (j && j->is_object() && member(*j, "method") == Json(1042)) replied->offer(true);
                      });
    // Every way out below leaves the broker: the printer takes only a few clients.
    struct Disconnect {
        MqttClient& c;
        ~Disconnect() { c.disconnect(milliseconds(50)); }
    } disconnectOnReturn{client};
    auto conn = client.connect(seconds(5));
    if (!conn.ok()) return fail(strf("CC2 MQTT bağlantısı kurulamadı: %v", *conn.error));
    const std::string base = "elegoo/" + d->sn + "/";
    (void)client.subscribe(base + rid + "/register_response", seconds(2));
    (void)client.publish(base + "api_register", cc2Registration(cid, rid), seconds(3));
    (void)client.subscribe(base + cid + "/api_response", seconds(2));
    if (auto pub = client.publish(base + cid + "/api_request", cc2VideoRequest(true), seconds(3));
        pub.completed && pub.error)
        return fail(strf("CC2 kamera komutu gönderilemedi: %v", *pub.error));
    (void)replied->take(seconds(3));
    return {};
}

Result<std::string> elegooVideoSwitch(const std::string& host, const std::string& accessCode) {
    if (host.empty()) return fail("cihaz adresi tanımlı değil");
    auto sdcp = sdcpVideoURL(host);
    if (sdcp) return sdcp;
    auto cc2 = cc2EnableVideo(host, accessCode);
    if (cc2) return strf("http://%s/?action=stream", joinHostPort(host, 8080));
    return fail(strf("kamera akışı açılamadı — SDCP: %v; CC2 MQTT: %v", sdcp.error(), cc2.error()));
}

std::string elegooEnableVideo(const std::string& host, const std::string& password) {
    auto url = elegooVideoSwitch(host, password);
    return url ? *url : "";
}

Result<std::string> elegooSnapshotOn(Clock& clock, const std::string& url, const std::string& baseUrl,
                                     const std::string& accessCode) {
    const std::string host = hostAndPort(baseUrl, kSdcpPort).first;
    std::vector<std::string> urls;
    addUnique(urls, trimSpace(url));
    std::vector<std::string> failures;
    const seconds waits[] = {seconds(0), seconds(2), seconds(5)};
    for (int pass = 0; pass < 3; ++pass) {
        if (waits[pass].count() > 0) clock.sleepFor(waits[pass]);
        if (pass == 1 && !host.empty()) {
            auto video = elegooVideoSwitch(host, accessCode);
            if (!video) {
                failures.push_back(video.error().message);
            } else {
                std::vector<std::string> next;
                addUnique(next, *video);
                for (const auto& u : urls) addUnique(next, u);
                urls = std::move(next);
            }
            for (const auto& u : cameraCandidates("elegoo", baseUrl)) addUnique(urls, u);
        }
        for (const auto& u : urls) {
            auto img = fetchSnapshot(u);
            if (img) return img;
            failures.push_back(img.error().message);
        }
        if (urls.empty() && host.empty()) break;
    }
    if (failures.empty()) return fail("kamera adresi yok");
    size_t from = failures.size() > 4 ? failures.size() - 4 : 0;
    std::vector<std::string> last(failures.begin() + static_cast<std::ptrdiff_t>(from), failures.end());
    return fail(strf("Elegoo kamerası kare vermedi: %s", join(last, " | ")));
}

Result<std::string> elegooSnapshot(const std::string& url, const std::string& baseUrl, const std::string& password) {
    return elegooSnapshotOn(systemClock(), url, baseUrl, password);
}

}  // namespace kelvora
