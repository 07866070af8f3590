#include "devices/remote_print.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <map>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devices/bambu.h"
#include "devices/elegoo.h"
#include "devices/http.h"
#include "devices/marlin.h"

namespace kelvora {

std::string md5Hex(std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

namespace {

using namespace std::chrono_literals;

constexpr size_t kReplyCap = 64 * 1024;
constexpr size_t kMaxUpload = 512u * 1024 * 1024;
constexpr auto kControlTimeout = 30s;
std::atomic<int64_t> uploadTimeoutMs{600000};
std::chrono::milliseconds uploadTimeout() { return std::chrono::milliseconds(uploadTimeoutMs.load()); }

std::string trimSlashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

Status asStatus(const PrinterReply& r) {
    if (r.error) return fail(*r.error);
    return {};
}

std::string escapeQuotes(std::string_view s) { return replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\""); }

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
    return hexEncode(raw);
}

}  // namespace

void setUploadTimeout(std::chrono::milliseconds timeout) { uploadTimeoutMs = timeout.count(); }

std::string httpStatusError::Error() const { return strf("yazıcı HTTP %d: %s", Code, Body); }

namespace {
// A device's reply as the upload and control calls see it: status 300 or more is an httpStatusError.
PrinterReply asPrinterReply(HttpResponse resp) {
    PrinterReply out;
    out.body = std::move(resp.body);
    if (resp.error) {
        out.error = *resp.error;
        return out;
    }
    if (resp.status >= 300) {
        out.status = httpStatusError{static_cast<int>(resp.status), truncate(out.body, 160)};
        out.error = Error(out.status->Error());
    }
    return out;
}

void capReply(HttpRequest& req, std::chrono::milliseconds timeout) {
    req.timeout = timeout;
    req.maxBytes = kReplyCap;
    req.failOverLimit = false;  // a longer reply is read up to the cap and used as it is
}
}  // namespace

PrinterReply printerHTTP(HttpRequest req, std::chrono::milliseconds timeout, bool credentialInBody) {
    capReply(req, timeout);
    deviceRedirects(req, credentialInBody);
    return asPrinterReply(httpDo(req));
}

Result<MultipartFrame> multipartFrame(std::string_view fileField, std::string_view fileName,
                                      const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string boundary = randomHex(30);
    if (boundary.empty()) return fail("multipart: cannot make a boundary");
    MultipartFrame mp;
    auto partStart = [&] {
        mp.head += mp.head.empty() ? "--" : "\r\n--";
        mp.head += boundary;
        mp.head += "\r\n";
    };
    for (const auto& [name, value] : fields) {
        partStart();
        mp.head += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
        mp.head += value;
    }
    partStart();
    mp.head += "Content-Disposition: form-data; name=\"" + escapeQuotes(fileField) + "\"; filename=\"" +
               escapeQuotes(fileName) + "\"\r\n";
    mp.head += "Content-Type: application/octet-stream\r\n\r\n";
    mp.tail = "\r\n--" + boundary + "--\r\n";
    mp.contentType = "multipart/form-data; boundary=" + boundary;
    return mp;
}

Result<MultipartBody> multipartBody(std::string_view fileField, std::string_view fileName, std::string_view content,
                                    const std::vector<std::pair<std::string, std::string>>& fields) {
    auto frame = multipartFrame(fileField, fileName, fields);
    if (!frame) return fail(frame.error());
    MultipartBody mp;
    mp.body.reserve(frame->head.size() + content.size() + frame->tail.size());
    mp.body += frame->head;
    mp.body.append(content.data(), content.size());
    mp.body += frame->tail;
    mp.contentType = std::move(frame->contentType);
    return mp;
}

Result<ControlRequest> printerControlRequest(std::string_view agentType, std::string_view baseUrl,
                                             std::string_view verb, std::string_view fileName) {
    std::string base = trimSlashes(baseUrl);
    if (agentType == "moonraker" || agentType == "creality") {
        if (verb == "pause" || verb == "resume" || verb == "cancel")
            return ControlRequest{"POST", base + "/printer/print/" + std::string(verb), ""};
        if (verb == "start")
            return ControlRequest{"POST", base + "/printer/print/start?filename=" + queryEscape(safeFileName(fileName)),
                                  ""};
    } else if (agentType == "octoprint") {
        if (verb == "pause") return ControlRequest{"POST", base + "/api/job", R"({"command":"pause","action":"pause"})"};
        if (verb == "resume")
            return ControlRequest{"POST", base + "/api/job", R"({"command":"pause","action":"resume"})"};
        if (verb == "cancel") return ControlRequest{"POST", base + "/api/job", R"({"command":"cancel"})"};
        if (verb == "start")
            return ControlRequest{"POST", base + "/api/files/local/" + pathEscape(safeFileName(fileName)),
                                  R"({"command":"select","print":true})"};
    }
    return fail(strf("%s için %s desteklenmiyor", agentType, verb));
}

Result<std::string> digestAuthorizationWithCnonce(std::string_view challenge, std::string_view method,
                                                  std::string_view uri, std::string_view user,
                                                  std::string_view password, std::string_view cnonce) {
    if (!hasPrefixFold(challenge, "digest ")) return fail("PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
    std::map<std::string, std::string> params;
    for (const auto& piece : split(challenge.substr(7), ",")) {
        std::string p = trimSpace(piece);
        auto eq = p.find('=');
        if (eq == std::string::npos) continue;
        std::string name = asciiLower(trimSpace(p.substr(0, eq)));
        std::string_view value = std::string_view(p).substr(eq + 1);
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        params[name] = std::string(value);
    }
    const std::string& realm = params["realm"];
    const std::string& nonce = params["nonce"];
    const std::string& qop = params["qop"];
    std::string ha1 = md5Hex(strf("%s:%s:%s", user, realm, password));
    std::string ha2 = md5Hex(strf("%s:%s", method, uri));
    if (!contains(qop, "auth")) {
        std::string response = md5Hex(ha1 + ":" + nonce + ":" + ha2);
        return strf(R"(Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s")", user, realm, nonce,
                    uri, response);
    }
    std::string response = md5Hex(ha1 + ":" + nonce + ":00000001:" + std::string(cnonce) + ":auth:" + ha2);
    return strf(R"(Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=00000001, cnonce="%s", response="%s")",
                user, realm, nonce, uri, cnonce, response);
}

Result<std::string> digestAuthorization(std::string_view challenge, std::string_view method, std::string_view uri,
                                        std::string_view user, std::string_view password) {
    std::string cnonce = randomHex(8);
    if (cnonce.empty()) return fail("Digest: rastgele sayı üretilemedi");
    return digestAuthorizationWithCnonce(challenge, method, uri, user, password, cnonce);
}

PrinterReply prusalinkDo(const std::string& method, const std::string& url, const std::string& apiKey,
                         std::string_view body, const HttpHeaders& headers, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    if (!body.empty()) req.bodyPieces = {{.borrowed = body}};
    capReply(req, timeout);
    auto resp = prusalinkSend(std::move(req), apiKey);
    if (!resp) return PrinterReply{{}, resp.error(), std::nullopt};
    return asPrinterReply(std::move(*resp));
}

namespace {

Status multipartUpload(const std::string& url, const std::string& apiKey, const std::string& name,
                       std::string_view content, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto mp = multipartFrame("file", name, fields);
    if (!mp) return fail(mp.error());
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", mp->contentType);
    if (!apiKey.empty()) req.headers.emplace_back("X-Api-Key", apiKey);
    // The content is sent from where it is (a command's file is mapped from disk), not copied.
    req.bodyPieces = {{.bytes = std::move(mp->head)}, {.borrowed = content}, {.bytes = std::move(mp->tail)}};
    return asStatus(printerHTTP(std::move(req), uploadTimeout()));
}

}  // namespace

Status octoprintUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start) {
    std::string flag = start ? "true" : "false";
    return multipartUpload(base + "/api/files/local", apiKey, name, content, {{"select", flag}, {"print", flag}});
}

Status moonrakerUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start) {
    return multipartUpload(base + "/server/files/upload", apiKey, name, content,
                           {{"root", "gcodes"}, {"print", start ? "true" : "false"}});
}

Status prusalinkUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start) {
    PrinterReply last;
    for (const char* storage : {"usb", "local"}) {
        HttpHeaders h{{"Content-Type", "application/octet-stream"},
                      {"Overwrite", "?1"},
                      {"Print-After-Upload", start ? "?1" : "?0"}};
        last = prusalinkDo("PUT", base + "/api/v1/files/" + storage + "/" + pathEscape(name), apiKey, content, h,
                           uploadTimeout());
        if (last.ok()) return {};
        if (!last.statusIs(404) && !last.statusIs(409)) break;
    }
    return asStatus(last);
}

namespace {
struct PrusaJob {
    Json id;
};
void decodeFields(JsonIn& in, PrusaJob& j) { in.field("id", j.id); }
}  // namespace

Status prusalinkControl(const std::string& base, const std::string& apiKey, const std::string& verb,
                        const std::string& fileName) {
    if (verb == "start") {
        PrinterReply last;
        for (const char* storage : {"usb", "local"}) {
            last = prusalinkDo("POST", base + "/api/v1/files/" + storage + "/" + pathEscape(safeFileName(fileName)),
                               apiKey, "", {}, kControlTimeout);
            if (last.ok() || !last.statusIs(404)) break;
        }
        return asStatus(last);
    }
    PrinterReply job = prusalinkDo("GET", base + "/api/v1/job", apiKey, "", {{"Accept", "application/json"}},
                                   kControlTimeout);
    if (!job.ok()) return asStatus(job);
    std::string id;
    auto decoded = decodeJson<PrusaJob>(job.body);
    if (decoded && decoded->id.is_number()) id = dumpJson(decoded->id);
    if (trimSpace(job.body).empty() || id.empty()) return fail("PrusaLink: aktif iş yok");
    if (verb == "pause" || verb == "resume")
        return asStatus(prusalinkDo("PUT", base + "/api/v1/job/" + id + "/" + verb, apiKey, "", {}, kControlTimeout));
    if (verb == "cancel") return asStatus(prusalinkDo("DELETE", base + "/api/v1/job/" + id, apiKey, "", {}, kControlTimeout));
    return fail(strf("prusalink için %s desteklenmiyor", verb));
}

Result<std::string> rrfControlGcode(const std::string& verb, const std::string& fileName) {
    if (verb == "pause") return std::string("M25");
    if (verb == "resume") return std::string("M24");
    if (verb == "cancel") return std::string("M25\nM0");
    if (verb == "start") return strf("M32 \"%s\"", "0:/gcodes/" + safeFileName(fileName));
    return fail(strf("rrf için %s desteklenmiyor", verb));
}

Result<bool> rrfIsStandalone(const std::string& base, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.url = base + "/machine/status";
    PrinterReply r = printerHTTP(std::move(req), timeout);
    if (r.statusIs(404)) return true;
    if (!r.ok() && !r.status) return fail(*r.error);  // no reply at all
    return false;
}

namespace {
std::string rrfTimeParam() { return queryEscape(localTimeFormat(systemClock().wallNow(), "%Y-%m-%dT%H:%M:%S")); }
}  // namespace

Result<RrfSession> RrfSession::open(const std::string& base, const std::string& password,
                                    std::chrono::milliseconds timeout) {
    if (password.empty()) return RrfSession(std::string());
    const std::string url = base + "/rr_connect?password=" + queryEscape(password) + "&time=" + rrfTimeParam();
    JSONReply connect = jsonHTTPGetFull(url, timeout);
    if (connect.status != 200 || !member(connect.object, "err").is_number())
        return fail(strf("Duet /rr_connect alınamadı (HTTP %d)", connect.status));
    if (auto err = fptr(member(connect.object, "err")); err && *err != 0)
        return fail(strf("Duet parolayı reddetti (rr_connect err=%d)", static_cast<int>(*err)));
    return RrfSession(base);
}

RrfSession::RrfSession(RrfSession&& other) noexcept : base_(std::move(other.base_)) { other.base_.clear(); }

RrfSession::~RrfSession() {
    // The session is the board's scarce resource; give it back whatever happened inside it.
    if (!base_.empty()) (void)jsonHTTPGetFull(base_ + "/rr_disconnect", kDeviceReadTimeout);
}

namespace {
Status rrfGcodeLines(const std::string& base, const std::string& code) {
    for (const auto& line : split(code, "\n")) {
        HttpRequest get;
        get.url = base + "/rr_gcode?gcode=" + queryEscape(line);
        PrinterReply g = printerHTTP(std::move(get), kControlTimeout);
        if (!g.ok()) return asStatus(g);
    }
    return {};
}
}  // namespace

Status rrfSendGcode(const std::string& base, const std::string& code) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/machine/code";
    req.headers.emplace_back("Content-Type", "text/plain");
    req.body = code;
    PrinterReply r = printerHTTP(std::move(req), kControlTimeout);
    if (!r.statusIs(404)) return asStatus(r);
    // A server without the DSF HTTP API: the older rr_ endpoints take one line each.
    return rrfGcodeLines(base, code);
}

Status rrfControl(const std::string& base, const std::string& password, const std::string& code) {
    auto standalone = rrfIsStandalone(base, kControlTimeout);
    if (!standalone) return fail(standalone.error());
    if (!*standalone) return rrfSendGcode(base, code);
    auto session = RrfSession::open(base, password, kControlTimeout);
    if (!session) return fail(session.error());
    return rrfGcodeLines(base, code);
}

namespace {
struct DuetUploadReply {
    int64_t err = 0;
};
void decodeFields(JsonIn& in, DuetUploadReply& r) { in.field("err", r.err); }
}  // namespace

Status rrfUpload(const std::string& base, const std::string& password, const std::string& name,
                 std::string_view content, bool start) {
    std::string printerPath = "0:/gcodes/" + safeFileName(name);
    auto code = rrfControlGcode("start", name);
    if (!code) return fail(code.error());
    auto standalone = rrfIsStandalone(base, kControlTimeout);
    if (!standalone) return fail(standalone.error());
    if (!*standalone) {
        HttpRequest put;
        put.method = "PUT";
        put.url = base + "/machine/file/" + pathEscape(printerPath);
        put.headers.emplace_back("Content-Type", "application/octet-stream");
        put.bodyPieces = {{.borrowed = content}};  // sent from where it is
        PrinterReply r = printerHTTP(std::move(put), uploadTimeout());
        if (!r.statusIs(404)) {
            if (!r.ok()) return asStatus(r);
            return start ? rrfSendGcode(base, *code) : Status{};
        }
        // A server without the DSF file route: the firmware's own upload below.
    }
    auto session = RrfSession::open(base, password, kControlTimeout);
    if (!session) return fail(session.error());
    HttpRequest post;
    post.method = "POST";
    post.url = base + "/rr_upload?name=" + queryEscape(printerPath) + "&time=" + rrfTimeParam();
    post.headers.emplace_back("Content-Type", "application/octet-stream");
    post.bodyPieces = {{.borrowed = content}};
    PrinterReply r = printerHTTP(std::move(post), uploadTimeout());
    if (!r.ok()) return asStatus(r);
    auto reply = decodeJson<DuetUploadReply>(r.body);
    if (reply && reply->err != 0) return fail(strf("Duet yüklemeyi reddetti (err=%d)", reply->err));
    return start ? rrfGcodeLines(base, *code) : Status{};
}

Result<FlashforgeKey> flashforgeKey(std::string_view apiKey) {
    std::string k = trimSpace(apiKey);
    auto sep = k.find_first_of(":|;");
    if (sep == std::string::npos || sep == 0 || sep == k.size() - 1)
        return fail("Flashforge uzaktan komut için anahtar 'SeriNo:KontrolKodu' biçiminde olmalı (beta)");
    return FlashforgeKey{k.substr(0, sep), k.substr(sep + 1)};
}

namespace {
struct FlashforgeReply {
    int64_t code = 0;
    std::string message;
};
void decodeFields(JsonIn& in, FlashforgeReply& r) { in.field("code", r.code).field("message", r.message); }
}  // namespace

Status flashforgeCheck(std::string_view reply) {
    auto r = decodeJson<FlashforgeReply>(reply);
    if (!r || r->code == 0) return {};
    return fail(strf("Flashforge reddetti (kod %d: %s)", r->code, r->message));
}

Status flashforgeUpload(const std::string& baseUrl, const std::string& serial, const std::string& checkCode,
                        const std::string& name, bool start, std::string_view content) {
    auto host = endpointHost(baseUrl, 8898);
    if (!host) return fail(host.error());
    auto mp = multipartFrame("gcodeFile", name, {});
    if (!mp) return fail(mp.error());
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + *host + "/uploadGcode";
    // The printer's firmware matches the canonical header forms (only the first letter capital).
    req.headers = {{"Content-Type", mp->contentType},
                   {"Serialnumber", serial},
                   {"Checkcode", checkCode},
                   {"Filesize", std::to_string(content.size())},
                   {"Printnow", start ? "true" : "false"},
                   {"Levelingbeforeprint", "true"}};
    req.bodyPieces = {{.bytes = std::move(mp->head)}, {.borrowed = content}, {.bytes = std::move(mp->tail)}};
    PrinterReply r = printerHTTP(std::move(req), uploadTimeout());
    if (!r.ok()) return asStatus(r);
    return flashforgeCheck(r.body);
}

Status flashforgeControl(const std::string& baseUrl, const std::string& serial, const std::string& checkCode,
                         const std::string& verb, const std::string& fileName) {
    // Keys go out in alphabetical order (nlohmann's object is sorted), as the firmware's examples have them.
    Json body;
    std::string path;
    if (verb == "start") {
        path = "/printGcode";
        body = Json{{"serialNumber", serial},
                    {"checkCode", checkCode},
                    {"fileName", safeFileName(fileName)},
                    {"levelingBeforePrint", true}};
    } else if (verb == "pause" || verb == "resume" || verb == "cancel") {
        path = "/control";
        std::string action = verb == "resume" ? "continue" : verb;
        body = Json{{"serialNumber", serial},
                    {"checkCode", checkCode},
                    {"payload", Json{{"cmd", "jobCtl_cmd"}, {"args", Json{{"jobID", ""}, {"action", action}}}}}};
    } else {
        return fail(strf("flashforge için %s desteklenmiyor", verb));
    }
    auto host = endpointHost(baseUrl, 8898);
    if (!host) return fail(host.error());
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + *host + path;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dumpJson(body);
    PrinterReply r = printerHTTP(std::move(req), kControlTimeout, /*credentialInBody=*/true);
    if (!r.ok()) return asStatus(r);
    return flashforgeCheck(r.body);
}

Result<std::string> remoteUpload(const std::string& name, std::string_view content, bool start,
                                 const PrinterSetting& setting) {
    if (content.empty()) return fail("dosya boş");
    if (content.size() > kMaxUpload) return fail(strf("dosya çok büyük (en fazla %d MB)", 512));
    std::string safe = safeFileName(name);
    std::string base = trimSlashes(setting.baseUrl);
    const std::string& type = setting.agentType;
    Status st;
    if (type == "octoprint") {
        st = octoprintUpload(base, setting.apiKey, safe, content, start);
    } else if (type == "moonraker" || type == "creality") {
        st = moonrakerUpload(base, setting.apiKey, safe, content, start);
    } else if (type == "prusalink") {
        st = prusalinkUpload(base, setting.apiKey, safe, content, start);
    } else if (type == "rrf") {
        st = rrfUpload(base, trimSpace(setting.apiKey), safe, content, start);
    } else if (type == "flashforge") {
        auto key = flashforgeKey(setting.apiKey);
        if (!key) return fail(key.error());
        st = flashforgeUpload(setting.baseUrl, key->serial, key->checkCode, safe, start, content);
    } else if (type == "bambu") {
        st = bambuUpload(safe, content, start, setting);
    } else if (type == "elegoo") {
        st = elegooUpload(setting, safe, content, start);
    } else if (type == "marlin") {
        if (!start) return fail("Marlin USB: dosya saklanmaz; “Yükle ve başlat” kullanın");
        return marlinStartStream(safe, content, setting);
    } else {
        return fail(strf("%s için yükleme desteklenmiyor", type));
    }
    if (!st) {
        // A second upload of a file that did arrive could print it twice: say so instead of failing.
        if (st.error().is(kSentNoReply))
            return fail(Error(strf("%s yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor (yeniden "
                                   "göndermeden önce yazıcıyı kontrol edin)",
                                   safe),
                              st.error()));
        return fail(st.error());
    }
    size_t kb = content.size() / 1024;
    if (start) return strf("%s yüklendi (%d KB) ve baskı başlatıldı", safe, kb);
    return strf("%s yüklendi (%d KB, başlatılmadı)", safe, kb);
}

Result<std::string> remoteControl(const std::string& verb, const std::string& fileName,
                                  const PrinterSetting& setting) {
    const std::string& type = setting.agentType;
    std::string base = trimSlashes(setting.baseUrl);
    Status st;
    if (type == "octoprint" || type == "moonraker" || type == "creality") {
        auto cr = printerControlRequest(type, base, verb, fileName);
        if (!cr) return fail(cr.error());
        HttpRequest req;
        req.method = cr->method;
        req.url = cr->url;
        req.body = cr->body;
        req.headers.emplace_back("Content-Type", "application/json");
        if (!setting.apiKey.empty()) req.headers.emplace_back("X-Api-Key", setting.apiKey);
        st = asStatus(printerHTTP(std::move(req), kControlTimeout));
    } else if (type == "prusalink") {
        st = prusalinkControl(base, setting.apiKey, verb, fileName);
    } else if (type == "rrf") {
        auto code = rrfControlGcode(verb, fileName);
        if (!code) return fail(code.error());
        st = rrfControl(base, trimSpace(setting.apiKey), *code);
    } else if (type == "flashforge") {
        auto key = flashforgeKey(setting.apiKey);
        if (!key) return fail(key.error());
        st = flashforgeControl(setting.baseUrl, key->serial, key->checkCode, verb, fileName);
    } else if (type == "bambu") {
        auto payload = bambuControlPayload(verb, fileName, true);
        if (!payload) return fail(payload.error());
        st = bambuPublish(*payload, setting);
    } else if (type == "elegoo") {
        return elegooControl(setting, verb, fileName);
    } else if (type == "marlin") {
        return marlinControl(verb, fileName, setting);
    } else {
        return fail(strf("%s için %s desteklenmiyor", type, verb));
    }
    if (!st) return fail(st.error());
    return verb + " uygulandı";
}

}  // namespace kelvora
