#include "devices/remote_print.h"

#include "base/format.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/bambu.h"
#include "devices/duet.h"
#include "devices/elegoo.h"
#include "devices/flashforge.h"
#include "devices/http.h"
#include "devices/marlin.h"
#include "devices/moonraker.h"
#include "devices/octoprint.h"
#include "devices/prusalink.h"

namespace kelvora {

namespace {
constexpr size_t kMaxUpload = 512u * 1024 * 1024;

// A request that went out whole and got no answer may have been carried out: a second one could
// print a file twice or cancel a job that was resumed, so the result says the outcome is unknown.
Error outcomeUnknown(const std::string& what, const Error& cause) {
    return Error(strf("%s yazıcıya gönderildi ama yanıt gelmedi; sonucu bilinmiyor (yeniden göndermeden önce yazıcıyı "
                      "kontrol edin)",
                      what),
                 cause);
}
}  // namespace

std::string uploadSize(size_t bytes) {
    if (bytes < 1024) return strf("%d B", bytes);
    return strf("%d KB", bytes / 1024);
}

Result<ControlRequest> printerControlRequest(std::string_view agentType, std::string_view baseUrl,
                                             std::string_view verb, std::string_view fileName) {
    if (agentType == "moonraker" || agentType == "creality")
        return moonrakerControlRequest(agentType, baseUrl, verb, fileName);
    if (agentType == "octoprint") return octoprintControlRequest(baseUrl, verb, fileName);
    return fail(strf("%s için %s desteklenmiyor", agentType, verb));
}

Result<std::string> remoteUpload(const std::string& name, std::string_view content, bool start,
                                 const PrinterSetting& setting) {
    if (content.empty()) return fail("dosya boş");
    if (content.size() > kMaxUpload) return fail(strf("dosya çok büyük (en fazla %d MB)", 512));
    std::string safe = safeFileName(name);
    std::string base = trimSlashes(setting.baseUrl);
    const std::string& type = setting.agentType;
    Status st;
    UploadStart outcome = UploadStart::Started;
    if (type == "octoprint") {
        st = octoprintUpload(base, setting.apiKey, safe, content, start);
    } else if (type == "moonraker" || type == "creality") {
        auto up = moonrakerUpload(base, setting.apiKey, safe, content, start);
        if (up)
            outcome = *up;
        else
            st = fail(up.error());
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
        if (st.error().is(kSentNoReply)) return fail(outcomeUnknown(safe, st.error()));
        if (st.error().is(kPrintNotStarted)) {
            const std::string& reason = st.error().message;
            if (reason.empty()) return fail(Error(strf("%s yüklendi ama baskı başlamadı", safe), st.error()));
            return fail(Error(strf("%s yüklendi ama baskı başlamadı (%s)", safe, reason), st.error()));
        }
        return fail(st.error());
    }
    const std::string size = uploadSize(content.size());
    if (start && outcome == UploadStart::Queued) return strf("%s yüklendi (%s) ve baskı kuyruğa alındı", safe, size);
    if (start) return strf("%s yüklendi (%s) ve baskı başlatıldı", safe, size);
    return strf("%s yüklendi (%s, başlatılmadı)", safe, size);
}

Result<std::string> remoteControl(const std::string& verb, const std::string& fileName, const PrinterSetting& setting) {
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
        PrinterReply r = printerHTTP(std::move(req), kPrinterControlTimeout);
        st = asStatus(type == "octoprint" ? octoprintPostReply(std::move(r), setting.apiKey) : r);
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
        auto r = elegooControl(setting, verb, fileName);
        if (!r && r.error().is(kSentNoReply)) return fail(outcomeUnknown(verb, r.error()));
        return r;
    } else if (type == "marlin") {
        return marlinControl(verb, fileName, setting);
    } else {
        return fail(strf("%s için %s desteklenmiyor", type, verb));
    }
    if (!st) {
        if (st.error().is(kSentNoReply)) return fail(outcomeUnknown(verb, st.error()));
        return fail(st.error());
    }
    return verb + " uygulandı";
}

}  // namespace kelvora
