#include "camera/camera_detect.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "app/core.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "camera/camera.h"
#include "camera/camera_vendor.h"
#include "devices/camera_url.h"
#include "devices/http.h"
#include "platform/log.h"
#include "service/app_api.h"

namespace kelvora {
namespace {

std::mutex cameraDetectMu;
std::set<std::string> cameraDetectTried;

constexpr auto kDetectTimeout = std::chrono::seconds(6);
// A device's own webcam list can name any number of addresses (a 1 MiB reply holds thousands),
// each tried for up to the detection time-out: only the first few distinct ones are tried.
constexpr size_t kMaxListedCameras = 8;
// WS-Discovery answers come from anything on the network: only so many, each only so long, and
// only printable text reaches the log.
constexpr size_t kMaxOnvifAddresses = 64;
constexpr size_t kMaxOnvifAddressLen = 256;

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string randomHex16() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::string(32, '0');
    return hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

bool printableAddress(std::string_view a) {
    if (a.empty() || a.size() > kMaxOnvifAddressLen) return false;
    for (unsigned char c : a)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

struct Webcam {
    std::string snapshot_url, stream_url;
    std::optional<bool> enabled;
};
void decodeFields(JsonIn& in, Webcam& w) {
    in.field("snapshot_url", w.snapshot_url).field("stream_url", w.stream_url).field("enabled", w.enabled);
}
struct WebcamList {
    std::vector<Webcam> webcams;
};
void decodeFields(JsonIn& in, WebcamList& l) { in.field("webcams", l.webcams); }
struct WebcamReply {
    WebcamList result;
};
void decodeFields(JsonIn& in, WebcamReply& r) { in.field("result", r.result); }

struct OctoWebcam {
    std::string snapshotUrl, streamUrl;
};
void decodeFields(JsonIn& in, OctoWebcam& w) { in.field("snapshotUrl", w.snapshotUrl).field("streamUrl", w.streamUrl); }
struct OctoSettings {
    OctoWebcam webcam;
};
void decodeFields(JsonIn& in, OctoSettings& s) { in.field("webcam", s.webcam); }

void pushAbs(std::vector<std::string>& out, const std::string& base, const std::string& ref) {
    std::string a = absolutize(base, ref);
    if (!a.empty()) out.push_back(std::move(a));
}

}  // namespace

std::string absolutize(const std::string& base, const std::string& ref) {
    std::string r = trimSpace(ref);
    if (r.empty()) return "";
    CURLU* u = curl_url();
    if (!u) return "";
    std::string out;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host &&
        curl_url_set(u, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
        curl_free(full);
    }
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

std::vector<std::string> moonrakerSnapshotURLs(const std::string& base, std::string_view body) {
    WebcamReply reply;
    if (!decodeJsonInto(body, reply)) return {};
    std::vector<std::string> out;
    for (const auto& w : reply.result.webcams) {
        if (w.enabled && !*w.enabled) continue;
        pushAbs(out, base, w.snapshot_url);
        pushAbs(out, base, w.stream_url);
    }
    return out;
}

std::vector<std::string> octoprintSnapshotURLs(const std::string& base, std::string_view body) {
    OctoSettings s;
    if (!decodeJsonInto(body, s)) return {};
    std::vector<std::string> out;
    pushAbs(out, base, s.webcam.snapshotUrl);
    pushAbs(out, base, s.webcam.streamUrl);
    return out;
}

std::vector<std::string> cameraCandidates(const std::string& agentType, const std::string& baseUrl) {
    std::string h = hostAndPort(baseUrl, 80).first;
    if (h.empty() || hasPrefixFold(baseUrl, "serial:")) return {};
    const std::string S = "http://" + h + ":8080/?action=snapshot", M = "http://" + h + ":8080/?action=stream",
                      W = "http://" + h + "/webcam/?action=snapshot", V = "http://" + h + ":3031/video";
    if (agentType == "rrf" || agentType == "prusalink" || agentType == "snapmaker") return {S};
    if (agentType == "elegoo") return {M, V};
    if (agentType == "creality" || agentType == "moonraker") return {S, W};
    if (agentType == "octoprint") return {W, S};
    if (agentType == "flashforge") return {M, S};
    return {};
}

std::string fetchBody(const std::string& url, const std::string& apiKey) {
    HttpRequest req;
    req.url = url;
    req.timeout = kDetectTimeout;
    req.maxBytes = 1u << 20;
    req.failOverLimit = false;
    if (!apiKey.empty()) req.headers.emplace_back("X-Api-Key", apiKey);
    HttpResponse resp = httpDo(req);
    if (resp.status != 200 || (resp.error && !resp.overLimit)) return "";
    return resp.body;
}

bool validateCameraURL(const std::string& url) {
    if (!validCameraURL(url)) return false;
    JpegFetch got = getFirstJpeg(url, kDetectTimeout);
    if (!got.resp.gotStatus || got.resp.status != 200) return false;
    std::string type = asciiLower(got.resp.header("Content-Type").value_or(""));
    if (!contains(type, "image/jpeg") && !contains(type, "multipart")) return false;
    return got.image && got.image->size() > 1024;
}

std::string detectCamera(const std::string& agentType, const std::string& baseUrl, const std::string& apiKey,
                         const std::string& deviceId) {
    const std::string B = trimSlashes(baseUrl);
    if (agentType == "bambu") {
        std::string host = hostAndPort(baseUrl, 8883).first;
        if (host.empty() || apiKey.empty()) return "";
        std::string candidate = "bambu://" + host;
        auto img = fetchBambuSnapshot(candidate, apiKey, deviceId);
        return img && img->size() > 1024 ? candidate : "";
    }
    std::vector<std::string> candidates;
    size_t listed = 0;
    auto addListed = [&](const std::vector<std::string>& urls) {
        for (const auto& u : urls) {
            if (listed >= kMaxListedCameras) return;
            if (std::find(candidates.begin(), candidates.end(), u) != candidates.end()) continue;
            candidates.push_back(u);
            ++listed;
        }
    };
    if (agentType == "elegoo") {
        std::string video = elegooEnableVideo(hostAndPort(baseUrl, 3030).first, apiKey);
        if (!video.empty() && validCameraURL(video)) candidates.push_back(video);
    }
    if (agentType == "creality" || agentType == "moonraker") {
        addListed(moonrakerSnapshotURLs(B + "/", fetchBody(B + "/server/webcams/list", apiKey)));
    }
    if (agentType == "octoprint") addListed(octoprintSnapshotURLs(B + "/", fetchBody(B + "/api/settings", apiKey)));
    for (auto& u : cameraCandidates(agentType, baseUrl)) candidates.push_back(u);
    for (const auto& c : candidates)
        if (validateCameraURL(c)) return c;
    return "";
}

void AutoDetectCameras(DesktopApp& app) {
    Json items = Json::array();
    auto step = [&](const char* target, const std::string& id, const std::string& agentType,
                    const std::string& baseUrl, const std::string& apiKey, const std::string& cameraUrl) {
        bool seen;
        {
            std::lock_guard<std::mutex> lock(cameraDetectMu);
            seen = !cameraDetectTried.insert(id).second;
        }
        if (seen || !cameraUrl.empty() || id.empty()) return;
        std::string url = detectCamera(agentType, baseUrl, apiKey, id);
        if (url.empty()) return;
        Json s = {{"target", target}, {"id", id}, {"url", url}};
        if (!agentType.empty()) s["source"] = agentType;
        items.push_back(std::move(s));
    };
    for (const auto& p : app.printersSnapshot()) step("printer", p.printerId, p.agentType, p.baseUrl, p.apiKey, p.cameraUrl);
    for (const auto& m : app.machinesSnapshot()) step("machine", m.machineId, m.agentType, m.baseUrl, m.apiKey, m.cameraUrl);
    if (items.empty()) return;
    size_t n = items.size();
    auto r = appPost(app, "/api/agent/app/camera", Json{{"items", std::move(items)}});
    if (!r) {
        logf("kamera önerisi gönderilemedi: %v", r.error());
        return;
    }
    logf("%d kamera otomatik bulundu ve panele bildirildi", static_cast<int64_t>(n));
}

std::string onvifProbe(const std::string& messageId) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
           "<e:Header><w:MessageID>uuid:" +
           messageId +
           "</w:MessageID>"
           "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
           "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
           "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
           "</e:Envelope>";
}

std::vector<std::string> parseOnvifXAddrs(std::string_view reply) {
    static const RE2 pattern("<[^>]*XAddrs>([^<]+)<");
    std::vector<std::string> out;
    re2::StringPiece input(reply.data(), reply.size());
    std::string group;
    while (RE2::FindAndConsume(&input, pattern, &group)) {
        for (auto& piece : split(replaceAll(replaceAll(replaceAll(group, "\t", " "), "\r", " "), "\n", " "), " "))
            if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

std::vector<std::string> onvifDiscover(std::chrono::milliseconds listen) {
    auto sock = UdpSocket::bind(AF_INET, 0);
    if (!sock) return {};
    auto to = resolveHost("239.255.255.250", 3702, AF_INET, deadlineIn(std::chrono::seconds(1)));
    if (!to || to->empty()) return {};
    if (!sock->sendTo(to->front(), onvifProbe(randomHex16()), deadlineIn(std::chrono::seconds(1)))) return {};
    Deadline end = deadlineIn(listen);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (;;) {
        auto d = sock->recvFrom(end, 65535);
        if (!d) break;
        for (auto& a : parseOnvifXAddrs(d->data)) {
            if (out.size() >= kMaxOnvifAddresses) break;
            if (printableAddress(a) && seen.insert(a).second) out.push_back(a);
        }
    }
    return out;
}

}  // namespace kelvora
