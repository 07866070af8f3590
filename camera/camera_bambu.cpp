// The camera of Bambu P1 and A1 printers: after a login packet, the printer streams JPEG frames
// over TLS on port 6000, each after a 16-byte header. X1, X1E, P2S and H2 printers serve RTSPS with
// H.264 on port 322 instead, which is refused by model.
#include "camera/camera_bambu.h"

#include <curl/curl.h>

#include <chrono>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/tls.h"
#include "camera/camera_vendor.h"
#include "devices/bambu.h"

namespace kelvora {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(8);
constexpr auto kExchangeTimeout = std::chrono::seconds(8);
const char* const kRefusedModels[] = {"h2", "x1", "p2s", "x1c", "x1e", "h2d", "h2s"};

std::string urlPart(CURLU* u, CURLUPart part) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
}

// The first "model" value of a query, percent-decoded.
std::string firstModel(const std::string& query) {
    for (const auto& pair : split(query, "&")) {
        auto eq = pair.find('=');
        if (pair.substr(0, eq) != "model") continue;
        if (eq == std::string::npos) return "";
        std::string raw = pair.substr(eq + 1);
        int len = 0;
        char* dec = curl_easy_unescape(nullptr, raw.c_str(), static_cast<int>(raw.size()), &len);
        std::string out = dec ? std::string(dec, static_cast<size_t>(len)) : raw;
        curl_free(dec);
        return out;
    }
    return "";
}

uint32_t littleEndian32(std::string_view b) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

}  // namespace

Result<std::string> parseBambuCameraURL(const std::string& url) {
    const char* invalid = "geçersiz Bambu kamera adresi";
    CURLU* u = curl_url();
    if (!u) return fail(invalid);
    std::string text = trimSpace(url);
    bool parsed = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    std::string scheme = parsed ? urlPart(u, CURLUPART_SCHEME) : "";
    std::string host = parsed ? urlPart(u, CURLUPART_HOST) : "";
    std::string port = parsed ? urlPart(u, CURLUPART_PORT) : "";
    std::string query = parsed ? urlPart(u, CURLUPART_QUERY) : "";
    curl_url_cleanup(u);
    if (!parsed || !equalFold(scheme, "bambu") || host.empty()) return fail(invalid);
    std::string model = asciiLower(firstModel(query));
    for (const char* m : kRefusedModels)
        if (model == m) return fail("Bambu X1/H2 kamerası (RTSPS 322, H.264) desteklenmiyor — yalnız P1/A1 serisi");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int p = kBambuCameraPort;
    if (!port.empty()) {
        auto n = parseInt(port);
        if (!n || *n <= 0 || *n > 65535) return fail(invalid);
        p = static_cast<int>(*n);
    }
    return joinHostPort(host, p);
}

Result<std::string> bambuAuthPacket(const std::string& user, const std::string& accessCode) {
    if (user.size() > 32 || accessCode.size() > 32) return fail("kullanıcı/erişim kodu 32 bayttan uzun");
    std::string p(80, '\0');
    p[0] = 0x40;
    p[5] = 0x30;  // 0x3000, little-endian
    user.copy(p.data() + 16, user.size());
    accessCode.copy(p.data() + 48, accessCode.size());
    return p;
}

Result<std::string> readBambuFrame(const std::function<Result<std::string>(size_t)>& readExact) {
    auto header = readExact(16);
    if (!header) return fail(strf("Bambu kamera başlığı okunamadı: %v", header.error()));
    uint32_t size = littleEndian32(*header);
    if (size == 0 || size > kBambuFrameLimit) return fail(strf("Bambu kamera kare boyu geçersiz (%d)", size));
    auto jpeg = readExact(size);
    if (!jpeg) return fail(strf("Bambu kamera karesi eksik: %v", jpeg.error()));
    const std::string& j = *jpeg;
    bool isJpeg = j.size() > 3 && static_cast<unsigned char>(j[0]) == 0xFF &&
                  static_cast<unsigned char>(j[1]) == 0xD8 && static_cast<unsigned char>(j[2]) == 0xFF &&
                  static_cast<unsigned char>(j[j.size() - 2]) == 0xFF &&
                  static_cast<unsigned char>(j[j.size() - 1]) == 0xD9;
    if (!isJpeg) return fail("Bambu kamera JPEG döndürmedi (erişim kodu yanlış olabilir)");
    return jpeg;
}

Result<std::string> fetchBambuSnapshot(const std::string& url, const std::string& accessCode,
                                       const std::string& deviceId) {
    auto address = parseBambuCameraURL(url);
    if (!address) return address;
    if (accessCode.empty()) return fail("Bambu erişim kodu (yazıcı API anahtarı) tanımlı değil");
    auto packet = bambuAuthPacket("bblp", accessCode);
    if (!packet) return packet;
    auto hp = splitHostPort(*address);
    if (!hp) return fail("geçersiz Bambu kamera adresi");
    const auto& [host, port] = *hp;
    // The camera's server takes TLS 1.2 at most.
    auto setup = TlsSetup::make(host, 1);
    setup->limitToTls12();
    auto conn = TlsConn::dial(host, port, kConnectTimeout, setup);
    if (!conn) return fail(strf("Bambu kameraya ulaşılamadı (TLS 6000): %v", conn.error()));
    // The access code goes only to the printer whose certificate is pinned.
    if (auto pinned = bambuCameraPinCheck(deviceId, host, port, conn->peerCertSha256()); !pinned)
        return fail(pinned.error());
    Deadline deadline = deadlineIn(kExchangeTimeout);
    if (auto w = conn->writeAll(*packet, deadline); !w) return fail(w.error());
    auto frame = readBambuFrame([&](size_t n) { return conn->readExact(n, deadline); });
    conn->close();
    return frame;
}

}  // namespace kelvora
