#include "devices/snapmaker.h"

#include <chrono>

#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(6);
constexpr size_t kReplyMax = 1048576;

}  // namespace

std::string snapmakerState(std::string_view status) {
    std::string s = asciiUpper(trimSpace(status));
    if (s.empty()) return "";
    if (s == "PAUSED" || s == "PAUSING") return "paused";
    if (s == "RUNNING" || s == "STARTING") return "printing";
    return "idle";
}

std::optional<std::string> SnapmakerTokenCache::get(const std::string& hostPort) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(hostPort);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

void SnapmakerTokenCache::put(const std::string& hostPort, const std::string& token) {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[hostPort] = token;
}

void SnapmakerTokenCache::drop(const std::string& hostPort) {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_.erase(hostPort);
}

SnapmakerTokenCache& snapmakerTokens() {
    static SnapmakerTokenCache cache;
    return cache;
}

Result<std::pair<long, Json>> postForm(const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + queryEscape(k) + "=" + queryEscape(v);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = body;
    req.timeout = kHttpTimeout;
    req.maxBytes = kReplyMax;
    HttpResponse res = httpDo(req);
    if (res.overLimit) return fail(replyTooLarge("Snapmaker", kReplyMax));
    if (!res.ok()) return fail(*res.error);
    Json obj = Json::object();
    if (auto j = parseJson(res.body); j && j->is_object()) obj = std::move(*j);
    return std::make_pair(res.status, std::move(obj));
}

namespace {

Error awaitingApproval(long status) {
    return Error(strf("Snapmaker bağlantı onayı bekleniyor (HTTP %d) — makine ekranında izin ver", status),
                 Error(kAwaitingUser));
}

}  // namespace

Result<PrinterState> readSnapmaker(const PrinterSetting& s) {
    auto hostPort = endpointHost(s.baseUrl, 8080);
    if (!hostPort) return fail(hostPort.error());
    const std::string base = "http://" + *hostPort;
    std::string token = trimSpace(s.apiKey);
    if (token.empty()) token = snapmakerTokens().get(*hostPort).value_or("");
    if (token.empty()) {
        // The printer hands out a token only once the user allowed the agent on its screen.
        auto connect = postForm(base + "/api/v1/connect", {});
        if (!connect) return fail(connect.error());
        if (connect->first != 200) return fail(awaitingApproval(connect->first));
        token = textAt(connect->second, "token");
        if (token.empty()) return fail("Snapmaker belirteç döndürmedi");
        (void)postForm(base + "/api/v1/connect", {{"token", token}});
        snapmakerTokens().put(*hostPort, token);
    }
    JSONReply reply = jsonHTTPGetFull(base + "/api/v1/status?token=" + queryEscape(token), kHttpTimeout);
    const long status = reply.status;
    const Json& obj = reply.object;
    if (status == 401 || status == 403) {
        snapmakerTokens().drop(*hostPort);
        return fail(strf("Snapmaker belirteci reddedildi (HTTP %d) — yeniden onay gerekebilir", status));
    }
    // The printer hands the token out at once and answers 204 until the user allows it on the
    // touch screen; the token is kept for the reads after that.
    if (status == 204) return fail(awaitingApproval(status));
    if (status != 200 || !obj.is_object() || obj.empty())
        return fail(strf("Snapmaker /api/v1/status %s", reply.cause()));
    PrinterState p;
    p.State = snapmakerState(textAt(obj, "status"));
    if (p.State != "idle") p.Progress = percentAt(obj, "progress");
    p.Message = textAt(obj, "fileName");
    p.NozzleTemp = numberAt(obj, "nozzleTemperature");
    if (!p.NozzleTemp) p.NozzleTemp = numberAt(obj, "nozzleTemperature1");
    p.NozzleTarget = numberAt(obj, "nozzleTargetTemperature");
    p.BedTemp = numberAt(obj, "heatedBedTemperature");
    p.BedTarget = numberAt(obj, "heatedBedTargetTemperature");
    p.ElapsedSec = numberAt(obj, "elapsedTime");
    p.RemainingSec = numberAt(obj, "remainingTime");
    p.TotalSec = numberAt(obj, "estimatedTime");
    return p;
}

}  // namespace kelvora
