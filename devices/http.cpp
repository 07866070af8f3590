#include "devices/http.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cmath>
#include <map>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "devices/proto_parse.h"

namespace kelvora {

const char* const kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

Credential credentialOf(const HttpRequest& req) {
    if (!req.authUser.empty() || !req.authPassword.empty()) return Credential::Password;
    for (const auto& [name, value] : req.headers) {
        if (equalFold(name, "X-Api-Key")) return Credential::ApiKey;
        if (equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization"))
            return hasPrefixFold(trimSpace(value), "bearer ") ? Credential::Token : Credential::Password;
        if (equalFold(name, "Cookie")) return Credential::Cookie;
        if (equalFold(name, "X-Token") || equalFold(name, "Checkcode")) return Credential::AccessCode;
    }
    // User information in the address ("http://user:pass@host/") is sent as Basic credentials.
    auto scheme = req.url.find("://");
    if (scheme == std::string::npos) return Credential::None;
    std::string_view rest = std::string_view(req.url).substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return Credential::Password;
    // A key or password in the query ("apikey=", Duet's "rr_connect?password=").
    auto q = rest.find('?');
    if (q == std::string_view::npos) return Credential::None;
    std::string_view query = rest.substr(q + 1, rest.find('#', q) - q - 1);
    for (const auto& pair : split(query, "&")) {
        std::string name = asciiLower(pair.substr(0, pair.find('=')));
        if (name == "apikey" || name == "api_key") return Credential::ApiKey;
        if (name == "password") return Credential::Password;
        if (name == "token" || name == "access_token") return Credential::Token;
    }
    return Credential::None;
}

bool carriesCredential(const HttpRequest& req) { return credentialOf(req) != Credential::None; }

std::string credentialRefused(long status, const HttpRequest& req) {
    const char* refused = nullptr;
    switch (credentialOf(req)) {
        case Credential::None:
            break;
        case Credential::ApiKey:
            refused = "cihaz ayardaki API anahtarını reddetti";
            break;
        case Credential::Password:
            refused = "cihaz ayardaki kullanıcı adını ya da parolayı reddetti";
            break;
        case Credential::Token:
            refused = "cihaz ayardaki erişim belirtecini reddetti";
            break;
        case Credential::AccessCode:
            refused = "cihaz ayardaki erişim kodunu reddetti";
            break;
        case Credential::Cookie:
            refused = "cihaz oturum çerezini reddetti";
            break;
    }
    if (!refused) return {};
    return strf("%s (HTTP %d)", refused, status);
}

std::string deviceStatusText(long status, const HttpRequest& req) {
    std::string refused = status == 401 || status == 403 ? credentialRefused(status, req) : std::string();
    return refused.empty() ? strf("HTTP %d", status) : refused;
}

void deviceRedirects(HttpRequest& req, bool credential) {
    req.maxRedirects = credential || carriesCredential(req) ? 0 : kDeviceRedirects;
}

namespace {

HttpRequest deviceGet(const std::string& url, std::chrono::milliseconds timeout, size_t cap) {
    HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    req.maxBytes = cap;
    // A longer reply is refused (at its announced length, or where it passes the cap), never read cut.
    req.failOverLimit = true;
    return req;
}

// The failure of a reply that passed the request's cap, naming the device.
Error tooLarge(const HttpRequest& req) { return Error(urlHostPort(req.url) + ": " + replyTooLarge(req.maxBytes)); }

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// Decodes a whole reply that must be one JSON object.
Result<Json> decodeObject(std::string_view body) {
    if (blank(body)) return Json::object();
    auto j = parseJson(body);
    if (!j) return fail("invalid character in JSON reply");
    if (!j->is_object()) return fail("json: cannot unmarshal " + std::string(j->type_name()) + " into object");
    return std::move(*j);
}

// With explained, a failed status other than 401 and 403 (which are about the credential, said
// from the request) says the device's words.
Result<Json> getObject(HttpRequest req, bool explained = false) {
    HttpResponse resp = httpDo(req);
    if (resp.overLimit) return fail(tooLarge(req));
    if (resp.error) return fail(*resp.error);
    if (resp.status < 200 || resp.status > 299) {
        std::string text = deviceStatusText(resp.status, req);
        if (explained && resp.status != 401 && resp.status != 403) {
            std::string words = truncate(errorWords(resp.status, resp.body), 140);
            if (!words.empty()) text = strf("%s (HTTP %d)", words, resp.status);
        }
        return fail(text);
    }
    return decodeObject(resp.body);
}

JSONReply getFull(HttpRequest req) {
    JSONReply out;
    HttpResponse resp = httpDo(req);
    if (resp.overLimit) {
        out.cut = true;
        out.error = tooLarge(req);
        return out;
    }
    if (resp.error && !resp.gotStatus) {
        out.error = std::move(resp.error);
        return out;
    }
    out.status = resp.status;
    if ((resp.status == 401 || resp.status == 403) && carriesCredential(req))
        out.refused = deviceStatusText(resp.status, req);
    if (auto obj = decodeObject(resp.body)) out.object = std::move(*obj);
    return out;
}

}  // namespace

namespace {
// The GET of a JSON object, the key (when set) in the query or in the header.
HttpRequest jsonKeyGet(const std::string& url, const std::string& key, bool keyInQuery,
                       std::chrono::milliseconds timeout) {
    HttpRequest req = deviceGet(url, timeout, kDeviceJSONMax);
    if (keyInQuery && !key.empty())
        req.url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("apikey=") + queryEscape(key);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", kBrowserUserAgent}};
    if (!key.empty() && !keyInQuery) req.headers.emplace_back("X-Api-Key", key);
    deviceRedirects(req, !key.empty());
    return req;
}
}  // namespace

Result<Json> jsonHTTPGet(const std::string& url, const std::string& key, bool keyInQuery,
                         std::chrono::milliseconds timeout) {
    return getObject(jsonKeyGet(url, key, keyInQuery, timeout));
}

Result<Json> jsonHTTPGetExplained(const std::string& url, const std::string& key, std::chrono::milliseconds timeout) {
    return getObject(jsonKeyGet(url, key, /*keyInQuery=*/false, timeout), /*explained=*/true);
}

Result<Json> jsonHTTPGetBearer(const std::string& url, const std::string& token, const HttpHeaders& extraHeaders,
                               std::chrono::milliseconds timeout) {
    HttpRequest req = deviceGet(url, timeout, kDeviceJSONMax);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", kBrowserUserAgent}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    for (const auto& h : extraHeaders) req.headers.push_back(h);
    deviceRedirects(req, !token.empty());
    return getObject(std::move(req));
}

JSONReply jsonHTTPGetFull(const std::string& url, std::chrono::milliseconds timeout) {
    return jsonHTTPGetFullAuth(url, "", timeout);
}

JSONReply jsonHTTPGetFullAuth(const std::string& url, const std::string& key, std::chrono::milliseconds timeout) {
    HttpRequest req = deviceGet(url, timeout, kDeviceJSONMax);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", kBrowserUserAgent}};
    if (!key.empty()) req.headers.emplace_back("X-Api-Key", key);
    deviceRedirects(req);
    return getFull(std::move(req));
}

TextReply httpGetText(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest req = deviceGet(url, timeout, kDeviceTextMax);
    req.headers = {{"User-Agent", kBrowserUserAgent}};
    deviceRedirects(req);
    HttpResponse resp = httpDo(req);
    if (resp.overLimit) return {.cut = true};
    if (resp.error && !resp.gotStatus) return {};
    return {resp.status, std::move(resp.body)};
}

std::string capText(size_t cap) {
    if (cap >= (1u << 20) && cap % (1u << 20) == 0) return std::to_string(cap >> 20) + " MiB";
    return std::to_string((cap + 1023) / 1024) + " KiB";
}

std::string replyTooLarge(size_t cap) { return "yanıt " + capText(cap) + "'tan büyük"; }

std::string replyTooLarge(std::string_view what, size_t cap) {
    return std::string(what) + " yanıtı " + capText(cap) + "'tan büyük";
}

std::string JSONReply::cause() const {
    if (cut) return replyTooLarge(kDeviceJSONMax);
    return refused.empty() ? strf("HTTP %d", status) : refused;
}

std::string TextReply::cause() const { return cut ? replyTooLarge(kDeviceTextMax) : strf("HTTP %d", status); }

namespace detail {

FirstJSONValue getFirstJSONValue(const std::string& url) {
    FirstJSONValue out;
    HttpRequest req = deviceGet(url, kDeviceReadTimeout, kDeviceJSONMax);
    deviceRedirects(req);
    HttpResponse resp = httpDo(req);
    if (resp.overLimit) {
        out.status = resp.status;
        out.error = tooLarge(req);
        return out;
    }
    if (resp.error && !resp.gotStatus) {
        out.error = *resp.error;
        return out;
    }
    out.status = resp.status;
    if (out.status != 200) return out;
    if (blank(resp.body)) {
        out.error = Error("EOF");
        return out;
    }
    // Only the first value counts, as a streaming decoder reads it; whatever follows is ignored.
    auto value = parseFirstJsonValue(resp.body);
    if (!value) {
        out.error = Error("invalid character in JSON reply");
        return out;
    }
    out.value = std::move(*value);
    return out;
}

}  // namespace detail

namespace {

// Whether a reply challenges for HTTP Digest (among its WWW-Authenticate headers).
bool digestChallenge(const HttpResponse& resp) {
    for (const auto& [name, value] : resp.headers)
        if (equalFold(name, "WWW-Authenticate") && hasPrefixFold(trimSpace(value), "digest ")) return true;
    return false;
}

// A PrusaLink printer's credential on a request: a plain key as "X-Api-Key", "user:password" as
// HTTP Digest. True for Digest.
bool withPrusalinkKey(HttpRequest& req, const std::string& apiKey) {
    auto colon = apiKey.find(':');
    if (colon == std::string::npos) {
        if (!apiKey.empty()) req.headers.emplace_back("X-Api-Key", apiKey);
        return false;
    }
    // libcurl answers the challenge on the same handle. A request with a body goes out first
    // without it, so an upload crosses the network once, with the answer.
    req.authUser = apiKey.substr(0, colon);
    req.authPassword = apiKey.substr(colon + 1);
    req.digestAuth = true;
    return true;
}

}  // namespace

Result<HttpResponse> prusalinkSend(HttpRequest req, const std::string& apiKey) {
    const bool digest = withPrusalinkKey(req, apiKey);
    // With a key, even the first request of a Digest exchange counts as carrying it.
    deviceRedirects(req, !apiKey.empty());
    stallBound(req);
    HttpResponse resp = httpDo(req);
    // A reply past its cap goes back as it is, so that the caller can say so.
    if (resp.error && !resp.overLimit) return fail(transferError(resp, kPrinterTakeStalled));
    if (digest && resp.status == 401 && !digestChallenge(resp))
        return fail("PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
    return resp;
}

PrinterReply prusalinkPrinterReply(HttpRequest req, const std::string& apiKey) {
    HttpRequest sent = req;
    withPrusalinkKey(sent, apiKey);
    auto resp = prusalinkSend(std::move(req), apiKey);
    if (!resp) return PrinterReply{{}, resp.error(), std::nullopt};
    return asPrinterReply(std::move(*resp), sent);
}

Result<Json> prusalinkGetJSON(const std::string& url, const std::string& apiKey, std::chrono::milliseconds timeout) {
    HttpRequest req = deviceGet(url, timeout, kDeviceJSONMax);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", kBrowserUserAgent}};
    // The request as it went, with its credential: the failure texts say which one was refused.
    HttpRequest sent = req;
    withPrusalinkKey(sent, apiKey);
    auto resp = prusalinkSend(std::move(req), apiKey);
    if (!resp) return fail(resp.error());
    if (resp->overLimit) return fail(tooLarge(sent));
    if (resp->status < 200 || resp->status > 299) return fail(deviceStatusText(resp->status, sent));
    return decodeObject(resp->body);
}

namespace {

// Go's net.SplitHostPort.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
    auto i = hp.rfind(':');
    if (i == std::string_view::npos) return false;
    size_t j = 0, k = 0;
    if (!hp.empty() && hp[0] == '[') {
        auto end = hp.find(']');
        if (end == std::string_view::npos || end + 1 != i) return false;
        host = std::string(hp.substr(1, end - 1));
        j = 1;
        k = end + 1;
    } else {
        host = std::string(hp.substr(0, i));
        if (host.find(':') != std::string::npos) return false;
    }
    if (hp.substr(j).find('[') != std::string_view::npos) return false;
    if (hp.substr(k).find(']') != std::string_view::npos) return false;
    port = std::string(hp.substr(i + 1));
    return true;
}

// An optional sign and the leading digits, as a scanf "%d" reads them.
std::optional<int> leadingInt(std::string_view s) {
    size_t n = 0;
    if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
    size_t digits = n;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == n) return std::nullopt;
    auto v = parseInt(s.substr(0, digits));
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int>(*v);
}

}  // namespace

std::pair<std::string, int> hostAndPort(std::string_view address, int defaultPort) {
    std::string rest = trimSpace(address);
    for (std::string_view scheme : {"mqtt://", "http://", "https://"})
        if (startsWith(rest, scheme)) rest.erase(0, scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host, port;
    if (rest.find(':') != std::string::npos && splitHostPort(rest, host, port))
        return {host, leadingInt(port).value_or(defaultPort)};
    return {rest, defaultPort};
}

Result<std::string> endpointHost(std::string_view address, int defaultPort) {
    auto m = parseIndustrialURL(address, defaultPort);
    if (!m) return fail("cihaz adresi tanımlı değil");
    return m->address;
}

Result<TcpConn> dialHostPort(const std::string& hostPort, std::chrono::milliseconds timeout,
                             const std::function<bool()>& stop) {
    auto hp = splitHostPort(hostPort);
    if (!hp) return fail("dial tcp " + hostPort + ": invalid port");
    return TcpConn::dial(hp->first, hp->second, timeout, stop);
}

bool tcpPortOpen(const std::string& host, int port, std::chrono::milliseconds timeout) {
    return tcpConnectable(host, port, timeout);
}

const Json& asMap(const Json& v) {
    static const Json empty = Json::object();
    return v.is_object() ? v : empty;
}

const Json& member(const Json& v, std::string_view key) {
    static const Json null;
    if (!v.is_object()) return null;
    auto it = v.find(key);
    return it == v.end() ? null : *it;
}

std::string anyString(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A member of a decoded object, its key matched in any letter case (an exact match first).
const Json* memberFold(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    JsonIn in(obj);
    const Json* v = in.find(key);
    return v && !v->is_null() ? v : nullptr;
}

std::optional<double> numberAt(const Json& obj, std::string_view key) {
    const Json* v = memberFold(obj, key);
    return v ? fptr(*v) : std::nullopt;
}

std::string textAt(const Json& obj, std::string_view key) {
    const Json* v = memberFold(obj, key);
    return v ? anyString(*v) : std::string();
}

// A job's progress as a percent: fractions up to 1 are scaled.
std::optional<double> percentAt(const Json& obj, std::string_view key) {
    const Json* v = memberFold(obj, key);
    if (!v) return std::nullopt;
    auto n = numberAny(*v);
    if (!n) return std::nullopt;
    return round1(*n <= 1 ? *n * 100 : *n);
}

std::optional<double> numberAny(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

std::optional<double> fptr(const Json& v) { return numberAny(v); }

double round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

// Requests of the printers' upload and control roads, and the texts of their failures.

namespace {

constexpr size_t kReplyCap = 64 * 1024;
std::atomic<int64_t> uploadTimeoutMs{600000};

std::string escapeQuotes(std::string_view s) { return replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\""); }

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
    return hexEncode(raw);
}

}  // namespace

std::string md5Hex(std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::chrono::milliseconds uploadTimeout() { return std::chrono::milliseconds(uploadTimeoutMs.load()); }

void setUploadTimeout(std::chrono::milliseconds timeout) { uploadTimeoutMs = timeout.count(); }

Error stallError(const Error& cause) { return stalledTransfer(kPrinterTakeStalled, cause); }

std::string trimSlashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

Status asStatus(const PrinterReply& r) {
    if (r.error) return fail(*r.error);
    return {};
}

std::string httpStatusError::Error() const { return strf("yazıcı HTTP %d: %s", Code, Body); }

// A device's reply as the upload and control calls see it: status 300 or more is an httpStatusError.
PrinterReply asPrinterReply(HttpResponse resp) {
    PrinterReply out;
    out.body = std::move(resp.body);
    if (resp.error) {
        out.error = transferError(resp, kPrinterTakeStalled);
        return out;
    }
    if (resp.status >= 300) {
        out.status =
            httpStatusError{static_cast<int>(resp.status), truncate(errorReplyText(resp.status, out.body), 160)};
        out.error = Error(out.status->Error());
    }
    return out;
}

PrinterReply asPrinterReply(HttpResponse resp, const HttpRequest& sent) {
    const long status = resp.status;
    const bool answered = !resp.error;
    PrinterReply out = asPrinterReply(std::move(resp));
    // A wrong key reads as what it is, not as the device's words about a request it did not let in.
    if (answered && (status == 401 || status == 403))
        if (std::string refused = credentialRefused(status, sent); !refused.empty()) out.error = Error(refused);
    return out;
}

void capReply(HttpRequest& req, std::chrono::milliseconds timeout) {
    req.timeout = timeout;
    req.maxBytes = kReplyCap;
    req.failOverLimit = false;  // a longer reply is read up to the cap and used as it is
}

PrinterReply printerHTTP(HttpRequest req, std::chrono::milliseconds timeout, bool credentialInBody) {
    capReply(req, timeout);
    deviceRedirects(req, credentialInBody);
    stallBound(req);
    HttpResponse resp = httpDo(req);
    return asPrinterReply(std::move(resp), req);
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

Error printNotStarted(std::string reason) { return Error(std::move(reason), Error(kPrintNotStarted)); }

PrinterReply multipartUpload(const std::string& url, const std::string& apiKey, const std::string& name,
                             std::string_view content, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto mp = multipartFrame("file", name, fields);
    if (!mp) {
        PrinterReply out;
        out.error = mp.error();
        return out;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", mp->contentType);
    if (!apiKey.empty()) req.headers.emplace_back("X-Api-Key", apiKey);
    // The content is sent from where it is (a command's file is mapped from disk), not copied.
    req.bodyPieces = {{.bytes = std::move(mp->head)}, {.borrowed = content}, {.bytes = std::move(mp->tail)}};
    return printerHTTP(std::move(req), uploadTimeout());
}

std::string reasonPhrase(long status) {
    static const std::map<long, const char*> phrases = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {413, "Request Entity Too Large"},
        {415, "Unsupported Media Type"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {507, "Insufficient Storage"},
    };
    auto it = phrases.find(status);
    return it == phrases.end() ? std::string() : std::string(it->second);
}

// The reason phrase of a status, for failure texts of requests that got an unexpected status.
std::string statusLine(long status) {
    std::string phrase = reasonPhrase(status);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
}

namespace {
// The last line of a text that holds more than blanks (a Python traceback ends with the exception).
std::string lastLine(std::string_view text) {
    while (!text.empty()) {
        const size_t nl = text.rfind('\n');
        const std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
        std::string trimmed = trimSpace(line);
        if (!trimmed.empty()) return trimmed;
        if (nl == std::string_view::npos) break;
        text = text.substr(0, nl);
    }
    return {};
}

// The first line of a text that holds more than blanks.
std::string firstLine(std::string_view text) {
    for (const std::string& line : split(text, "\n"))
        if (std::string trimmed = trimSpace(line); !trimmed.empty()) return trimmed;
    return {};
}

// What the exception a Python traceback ends with says, all its lines: the text after its name
// ("tornado.web.HTTPError: ") on the first line below the last traceback's frames (which are
// indented), and after Tornado's "HTTP 400: ".
std::string exceptionText(std::string_view traceback) {
    static constexpr std::string_view kHead = "Traceback (most recent call last):";
    size_t at = traceback.rfind(kHead);
    at = at == std::string_view::npos ? 0 : at + kHead.size();
    while (at < traceback.size()) {
        const size_t end = std::min(traceback.find('\n', at), traceback.size());
        const std::string_view line = traceback.substr(at, end - at);
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && !trimSpace(line).empty()) break;
        at = end + 1;
    }
    if (at >= traceback.size()) return {};
    std::string_view text = traceback.substr(at);
    // The exception's name: a dotted Python name before ": ".
    const size_t colon = text.find(": ");
    if (colon != std::string_view::npos && colon > 0 &&
        text.substr(0, colon).find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") == std::string_view::npos)
        text.remove_prefix(colon + 2);
    if (startsWith(text, "HTTP ")) {
        size_t digits = 5;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits > 5 && text.substr(digits, 2) == ": ") text.remove_prefix(digits + 2);
    }
    return std::string(text);
}

}  // namespace

std::string errorWords(long status, std::string_view body) {
    auto reply = parseJson(body);
    if (!reply || !reply->is_object()) return {};
    if (const Json* err = memberFold(*reply, "error")) {
        if (err->is_string()) {
            std::string text = trimSpace(err->get<std::string>());
            if (!text.empty()) return text;
        }
        if (err->is_object()) {
            std::string message = trimSpace(textAt(*err, "message"));
            const std::string traceback = textAt(*err, "traceback");
            // Moonraker's message is Tornado's reason. A reason that cannot stand in a status line
            // (Klipper's messages run over several lines) is sent as "Unknown"; the exception at the
            // traceback's end still has it whole, its cause on the first line.
            if (message == "Unknown")
                if (std::string cause = firstLine(exceptionText(traceback)); !cause.empty()) return cause;
            // For many errors the reason is the bare phrase of the status; the cause is then the
            // last line of the traceback.
            std::string last = lastLine(traceback);
            if (!last.empty() && (message.empty() || equalFold(message, reasonPhrase(status)))) return last;
            if (!message.empty()) return message;
        }
    }
    return trimSpace(textAt(*reply, "message"));
}

std::string errorReplyText(long status, std::string_view body) {
    std::string words = errorWords(status, body);
    return words.empty() ? std::string(body) : words;
}

std::string failureText(const GetStatus& st) { return st.error ? st.error->message : statusLine(st.status); }

const Json& jsonPath(const Json& v, std::initializer_list<std::string_view> keys) {
    const Json* cur = &v;
    for (auto k : keys) cur = &member(*cur, k);
    return *cur;
}

}  // namespace kelvora
