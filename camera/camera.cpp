#include "camera/camera.h"

#include <curl/curl.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/core.h"
#include "app/service_client.h"
#include "base/format.h"
#include "base/http.h"
#include "base/redact.h"
#include "base/strings.h"
#include "camera/camera_detect.h"
#include "camera/camera_vendor.h"
#include "devices/camera_url.h"
#include "platform/log.h"

namespace kelvora {
namespace {

std::mutex cameraMu;
std::set<std::string> cameraInFlight;
std::map<std::string, std::chrono::steady_clock::time_point> cameraLastCapture;

// The scheme and host of a URL as libcurl parses it (letter case of the scheme kept as written).
bool schemeAndHost(std::string_view text, std::string& scheme, std::string& host) {
    CURLU* u = curl_url();
    if (!u) return false;
    std::string s(text);
    bool ok = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char* sc = nullptr;
    char* h = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &sc, 0) == CURLUE_OK && sc) scheme = sc;
    if (ok && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
    curl_free(sc);
    curl_free(h);
    curl_url_cleanup(u);
    return ok;
}

bool isStandalone(unsigned char m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

}  // namespace

cameraTarget printerCameraTarget(const PrinterSetting& p) {
    return {.ID = p.printerId,
            .Name = p.name,
            .URL = p.cameraUrl,
            .IntervalMin = p.cameraIntervalMin,
            .UploadPath = "/api/agent/camera/" + pathEscape(p.printerId),
            .APIKey = p.apiKey,
            .AgentType = p.agentType,
            .BaseURL = p.baseUrl};
}

cameraTarget machineCameraTarget(const MachineSetting& m) {
    return {.ID = "m:" + m.machineId,
            .Name = m.name,
            .URL = m.cameraUrl,
            .IntervalMin = m.cameraIntervalMin,
            .UploadPath = "/api/agent/camera/machine/" + pathEscape(m.machineId)};
}

bool cameraShouldCapture(const std::string& previous, const std::string& now,
                         std::optional<std::chrono::steady_clock::time_point> lastCapture, int64_t intervalMin,
                         std::chrono::steady_clock::time_point at) {
    if (previous == "printing" && now != "printing" && now != "offline") return true;
    if (now != "printing") return false;
    if (!lastCapture) return true;
    auto interval = std::chrono::minutes(intervalMin > 0 ? intervalMin : 5);
    return at - *lastCapture >= interval;
}

bool validCameraTarget(std::string_view text) {
    if (validCameraURL(text)) return true;
    std::string scheme, host;
    std::string t = trimSpace(text);
    return schemeAndHost(t, scheme, host) && equalFold(scheme, "bambu") && !host.empty();
}

void DesktopApp::maybeCaptureCamera(const std::string& previous, const std::string& now,
                        const PrinterSetting& setting) {
    maybeCaptureTarget(*this, previous, now, printerCameraTarget(setting));
}

void DesktopApp::maybeCaptureMachineCamera(const std::string& previous, const std::string& now,
                               const MachineSetting& setting) {
    maybeCaptureTarget(*this, previous, now, machineCameraTarget(setting));
}

void maybeCaptureTarget(DesktopApp& app, const std::string& previous, const std::string& now, const cameraTarget& t) {
    if (t.URL.empty() || !validCameraTarget(t.URL)) return;
    auto at = app.clock->now();
    {
        std::lock_guard<std::mutex> lock(cameraMu);
        if (cameraInFlight.count(t.ID)) return;
        std::optional<std::chrono::steady_clock::time_point> last;
        if (auto it = cameraLastCapture.find(t.ID); it != cameraLastCapture.end()) last = it->second;
        if (!cameraShouldCapture(previous, now, last, t.IntervalMin, at)) return;
        cameraInFlight.insert(t.ID);
        cameraLastCapture[t.ID] = at;
    }
    // Counted with the agent's tasks: the capture uses the agent object to its end.
    // The camera is free again however the capture ends, and when it never starts.
    struct Release {
        std::string id;
        ~Release() {
            std::lock_guard<std::mutex> lock(cameraMu);
            cameraInFlight.erase(id);
        }
    };
    bool started = app.startTask([&app, t] {
        Release done{t.ID};
        if (auto r = captureAndUpload(app, t); !r) {
            logf("kamera %s: %v", t.Name, r.error());
        } else {
            logf("kamera karesi yüklendi: %s", t.Name);
        }
    });
    if (!started) Release unused{t.ID};
}

std::optional<std::pair<size_t, size_t>> JpegFrameFinder::find(std::string_view buf) {
    const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
    const size_t n = buf.size();
    for (;;) {
        switch (stage_) {
        case Stage::Start: {
            for (size_t i = pos_; i + 1 < n; ++i) {
                const void* ff = std::memchr(b + i, 0xFF, n - 1 - i);
                if (!ff) break;
                i = static_cast<const unsigned char*>(ff) - b;
                if (b[i + 1] == 0xD8) {
                    soi_ = i;
                    examined_ += i + 2 - pos_;
                    pos_ = i + 2;
                    stage_ = Stage::Markers;
                    break;
                }
            }
            if (stage_ == Stage::Start) {
                size_t next = n > 0 ? n - 1 : 0;
                examined_ += next > pos_ ? next - pos_ : 0;
                pos_ = std::max(pos_, next);
                return std::nullopt;
            }
            break;
        }
        case Stage::Markers: {
            if (pos_ >= n) return std::nullopt;
            if (b[pos_] != 0xFF) {
                stage_ = Stage::Plain;
                pos_ = soi_ + 2;
                break;
            }
            // Any number of fill bytes may come before a marker: the place is kept at the last
            // one, so a run that arrives byte by byte is looked at once.
            size_t q = pos_;
            while (q < n && b[q] == 0xFF) ++q;
            examined_ += q - pos_;
            pos_ = q - 1;
            if (q >= n) return std::nullopt;
            unsigned char m = b[q];
            if (m == 0xD9) return std::make_pair(soi_, q + 1);
            if (m == 0x00 || m == 0xD8) {
                stage_ = Stage::Plain;
                pos_ = soi_ + 2;
                break;
            }
            if (isStandalone(m)) {
                pos_ = q + 1;
                break;
            }
            if (q + 2 >= n) return std::nullopt;
            examined_ += 3;
            size_t len = (static_cast<size_t>(b[q + 1]) << 8) | b[q + 2];
            if (len < 2) {
                stage_ = Stage::Plain;
                pos_ = soi_ + 2;
                break;
            }
            pos_ = q + 1 + len;
            if (m == 0xDA) stage_ = Stage::Entropy;
            break;
        }
        case Stage::Entropy: {
            if (pos_ >= n) return std::nullopt;
            const void* ff = std::memchr(b + pos_, 0xFF, n - pos_);
            if (!ff) {
                examined_ += n - pos_;
                pos_ = n;
                return std::nullopt;
            }
            size_t f = static_cast<const unsigned char*>(ff) - b;
            examined_ += f + 1 - pos_;
            if (f + 1 >= n) {
                pos_ = f;
                return std::nullopt;
            }
            unsigned char next = b[f + 1];
            if (next == 0x00 || isStandalone(next)) {
                pos_ = f + 2;  // a stuffed byte or a restart marker: still scan data
            } else if (next == 0xFF) {
                pos_ = f + 1;
            } else {
                pos_ = f;
                stage_ = Stage::Markers;
            }
            break;
        }
        case Stage::Plain: {
            for (size_t i = pos_; i + 1 < n; ++i) {
                const void* ff = std::memchr(b + i, 0xFF, n - 1 - i);
                if (!ff) break;
                i = static_cast<const unsigned char*>(ff) - b;
                if (b[i + 1] == 0xD9) {
                    examined_ += i + 2 - pos_;
                    return std::make_pair(soi_, i + 2);
                }
            }
            size_t next = n > 0 ? n - 1 : 0;
            examined_ += next > pos_ ? next - pos_ : 0;
            pos_ = std::max(pos_, next);
            return std::nullopt;
        }
        }
    }
}

std::optional<std::string> firstJPEGFrame(std::string_view bytes) {
    JpegFrameFinder f;
    auto r = f.find(bytes);
    if (!r) return std::nullopt;
    return std::string(bytes.substr(r->first, r->second - r->first));
}

bool FirstJpegReader::add(std::string_view piece) {
    buf_.append(piece);
    frame_ = finder_.find(buf_);
    return !frame_ && buf_.size() <= limit_;
}

Result<std::string> FirstJpegReader::finish(const std::optional<Error>& readError) {
    if (frame_) return buf_.substr(frame_->first, frame_->second - frame_->first);
    if (buf_.size() > limit_) return fail("görüntü 2 MB'tan büyük");
    if (readError) return fail(*readError);
    return fail("kamera JPEG döndürmedi");
}

JpegFetch getFirstJpeg(const std::string& url, std::chrono::milliseconds timeout) {
    FirstJpegReader reader;
    bool stopped = false;
    HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    req.maxBytes = kSnapshotLimit + (1u << 20);
    req.failOverLimit = false;
    req.bodyWriter = [&](long status, std::string_view piece) {
        if (status != 200) return false;
        if (!reader.add(piece)) {
            stopped = true;
            return false;
        }
        return true;
    };
    JpegFetch out{httpDo(req), fail("kamera JPEG döndürmedi")};
    std::optional<Error> readError;
    if (out.resp.error && !stopped) readError = out.resp.error;
    out.image = reader.finish(readError);
    return out;
}

Result<std::string> fetchSnapshot(const std::string& url, std::chrono::milliseconds timeout) {
    const std::string shown = redactURL(url);
    JpegFetch got = getFirstJpeg(url, timeout);
    if (got.resp.error && !got.resp.gotStatus) return fail(strf("kameraya ulaşılamadı (%s): %v", shown, *got.resp.error));
    if (got.resp.status != 200) return fail(strf("kamera HTTP %d (%s)", got.resp.status, shown));
    if (!got.image) return fail(strf("%v (%s)", got.image.error(), shown));
    return got.image;
}

Result<std::string> fetchTargetSnapshot(const cameraTarget& t) {
    if (t.AgentType == "elegoo") return elegooSnapshot(t.URL, t.BaseURL, t.APIKey);
    if (startsWith(asciiLower(trimSpace(t.URL)), "bambu:")) return fetchBambuSnapshot(t.URL, t.APIKey, t.ID);
    return fetchSnapshot(t.URL);
}

Status captureAndUpload(DesktopApp& app, const cameraTarget& t) {
    auto jpeg = fetchTargetSnapshot(t);
    if (!jpeg) return fail(jpeg.error());
    HttpRequest req;
    req.method = "POST";
    req.url = app.server() + t.UploadPath;
    req.headers = {{"Content-Type", "image/jpeg"}};
    app.setAuth(req.headers);
    req.body = std::move(*jpeg);
    req.maxBytes = 4096;
    req.failOverLimit = false;
    HttpResponse resp = serviceDo(app.http, std::move(req));
    if (resp.error && !resp.gotStatus) return fail(strf("yükleme hatası: %v", *resp.error));
    if (resp.status != 200) return fail(strf("yükleme reddedildi HTTP %d: %s", resp.status, truncate(resp.body, 120)));
    return {};
}

Result<std::string> TestCamera(DesktopApp& app, const std::string& target, const std::string& id) {
    std::optional<cameraTarget> t;
    if (target == "printer") {
        for (const auto& p : app.printersSnapshot())
            if (p.printerId == id) t = printerCameraTarget(p);
    } else {
        for (const auto& m : app.machinesSnapshot()) {
            if (m.machineId != id) continue;
            t = machineCameraTarget(m);
            t->AgentType = m.agentType;
            t->BaseURL = m.baseUrl;
            t->APIKey = m.apiKey;
        }
    }
    if (!t) return fail("cihaz bu ajanda takipli değil");
    if (t->URL.empty()) {
        t->URL = detectCamera(t->AgentType, t->BaseURL, t->APIKey, t->ID);
        if (t->URL.empty() && t->AgentType != "elegoo") return fail("kamera adresi yok ve otomatik bulunamadı");
    }
    auto jpeg = fetchTargetSnapshot(*t);
    if (!jpeg) return fail(jpeg.error());
    return strf("%s · %d KB JPEG", redactURL(t->URL), static_cast<int64_t>(jpeg->size() / 1024));
}

}  // namespace kelvora
