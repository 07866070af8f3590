#include "devices/http.h"

#include <curl/curl.h>

#include <cmath>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "devices/proto_parse.h"
#include "devices/remote_print.h"

namespace kelvora {

const char* const kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

bool carriesCredential(const HttpRequest& req) {
    if (!req.authUser.empty() || !req.authPassword.empty()) return true;
    for (const auto& [name, value] : req.headers) {
        for (std::string_view secret :
             {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key", "X-Token", "Checkcode"})
            if (equalFold(name, secret)) return true;
    }
    // User information in the address ("http://user:pass@host/") is sent as Basic credentials.
    auto scheme = req.url.find("://");
    if (scheme == std::string::npos) return false;
    std::string_view rest = std::string_view(req.url).substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return true;
    // A key or password in the query ("apikey=", Duet's "rr_connect?password=").
    auto q = rest.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = rest.substr(q + 1, rest.find('#', q) - q - 1);
    for (const auto& pair : split(query, "&")) {
        std::string name = asciiLower(pair.substr(0, pair.find('=')));
        for (std::string_view secret : {"apikey", "api_key", "password", "token", "access_token"})
            if (name == secret) return true;
    }
    return false;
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
    req.failOverLimit = false;  // a longer reply is cut, not refused
    return req;
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// Decodes a whole reply that must be one JSON object.
Result<Json> decodeObject(std::string_view body) {
    if (blank(body)) return Json::object();
    auto j = parseJson(body);
    if (!j) return fail("invalid character in JSON reply");
    if (!j->is_object()) return fail("json: cannot unmarshal " + std::string(j->type_name()) + " into object");
    return std::move(*j);
}

Result<Json> getObject(HttpRequest req) {
    HttpResponse resp = httpDo(req);
    if (resp.error) return fail(*resp.error);
    if (resp.status < 200 || resp.status > 299) return fail(strf("HTTP %d", resp.status));
    return decodeObject(resp.body);
}

JSONReply getFull(HttpRequest req) {
    JSONReply out;
    HttpResponse resp = httpDo(req);
    if (resp.error && !resp.gotStatus) return out;
    out.status = resp.status;
    if (auto obj = decodeObject(resp.body)) out.object = std::move(*obj);
    return out;
}

}  // namespace

Result<Json> jsonHTTPGet(const std::string& url, const std::string& key, bool keyInQuery,
                         std::chrono::milliseconds timeout) {
    HttpRequest req = deviceGet(url, timeout, kDeviceJSONMax);
    if (keyInQuery && !key.empty())
        req.url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("apikey=") + queryEscape(key);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", kBrowserUserAgent}};
    if (!key.empty() && !keyInQuery) req.headers.emplace_back("X-Api-Key", key);
    deviceRedirects(req, !key.empty());
    return getObject(std::move(req));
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
    if (resp.error && !resp.gotStatus) return {};
    return {resp.status, std::move(resp.body)};
}

namespace detail {

FirstJSONValue getFirstJSONValue(const std::string& url) {
    FirstJSONValue out;
    HttpRequest req = deviceGet(url, kDeviceReadTimeout, kDeviceJSONMax);
    deviceRedirects(req);
    HttpResponse resp = httpDo(req);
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

// Path and query of a URL as they go on the request line.
std::string requestURI(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return "/";
    std::string out = "/";
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* path = nullptr;
        char* query = nullptr;
        if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path && *path) out = path;
        if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) out += std::string("?") + query;
        curl_free(path);
        curl_free(query);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace

Result<HttpResponse> prusalinkSend(HttpRequest req, const std::string& apiKey) {
    // With a key, even the first request of a Digest exchange counts as carrying it.
    deviceRedirects(req, !apiKey.empty());
    auto colon = apiKey.find(':');
    if (colon == std::string::npos && !apiKey.empty()) req.headers.emplace_back("X-Api-Key", apiKey);
    HttpResponse first = httpDo(req);
    if (first.error) return fail(*first.error);
    if (colon == std::string::npos || first.status != 401) return first;

    std::string challenge = first.header("WWW-Authenticate").value_or("");
    auto auth = digestAuthorization(challenge, req.method, requestURI(req.url), apiKey.substr(0, colon),
                                    apiKey.substr(colon + 1));
    if (!auth) return fail(auth.error());
    req.headers.emplace_back("Authorization", *auth);
    HttpResponse second = httpDo(req);
    if (second.error) return fail(*second.error);
    return second;
}

Result<Json> prusalinkGetJSON(const std::string& url, const std::string& apiKey, std::chrono::milliseconds timeout) {
    HttpRequest req = deviceGet(url, timeout, kDeviceJSONMax);
    req.headers = {{"Accept", "application/json"}, {"User-Agent", kBrowserUserAgent}};
    auto resp = prusalinkSend(std::move(req), apiKey);
    if (!resp) return fail(resp.error());
    if (resp->status < 200 || resp->status > 299) return fail(strf("HTTP %d", resp->status));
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

std::optional<double> numberAny(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

std::optional<double> fptr(const Json& v) { return numberAny(v); }

double round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

}  // namespace kelvora
