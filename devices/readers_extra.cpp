#include "devices/readers_extra.h"

#include <re2/re2.h>

#include <chrono>

#include "base/format.h"
#include "base/http.h"
#include "base/net.h"
#include "base/strings.h"

namespace kelvora {
namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(6);
constexpr size_t kReplyMax = 1048576;

double round1(double v) { return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10; }

// The line protocol's patterns, compiled once.
struct LegacyPatterns {
    RE2 machineStatus{R"(MachineStatus:\s*([A-Z_]+))"};
    RE2 moveMode{R"(MoveMode:\s*([A-Z_]+))"};
    // Blanks only: with \s an empty file name would take the next line ("ok") as the name.
    RE2 currentFile{R"(CurrentFile:[ \t]*([^\r\n]*))"};
    RE2 progress{R"((?i)printing byte\s+(\d+)\s*/\s*(\d+))"};
    RE2 temps{R"((T0|B):\s*(-?[0-9.]+)\s*/\s*(-?[0-9.]+))"};
};
const LegacyPatterns& patterns() {
    static const LegacyPatterns p;
    return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

std::string flashforgeHTTPState(std::string_view status) {
    std::string s = asciiLower(trimSpace(status));
    if (s.empty()) return "";
    if (s == "busy" || s == "heating" || s == "printing" || s == "calibrate_doing") return "printing";
    if (s == "paused" || s == "pausing") return "paused";
    if (s == "error") return "error";
    return "idle";
}

std::string snapmakerState(std::string_view status) {
    std::string s = asciiUpper(trimSpace(status));
    if (s.empty()) return "";
    if (s == "PAUSED" || s == "PAUSING") return "paused";
    if (s == "RUNNING" || s == "STARTING") return "printing";
    return "idle";
}

FlashforgeLegacyStatus parseFlashforgeLegacy(std::string_view m119, std::string_view m27, std::string_view m105) {
    const LegacyPatterns& p = patterns();
    FlashforgeLegacyStatus st;
    std::string machine, move, file;
    RE2::PartialMatch(piece(m119), p.machineStatus, &machine);
    RE2::PartialMatch(piece(m119), p.moveMode, &move);
    if (move == "PAUSED") st.state = "paused";
    else if (contains(machine, "BUILDING")) st.state = "printing";
    else if (!machine.empty()) st.state = "idle";
    if (RE2::PartialMatch(piece(m119), p.currentFile, &file)) st.file = trimSpace(file);

    std::string done, total;
    if (RE2::PartialMatch(piece(m27), p.progress, &done, &total)) {
        auto a = parseDouble(done), b = parseDouble(total);
        if (a && b && *b > 0) st.progress = round1(*a / *b * 100);
    }

    re2::StringPiece in = piece(m105);
    std::string which, cur, target;
    while (RE2::FindAndConsume(&in, p.temps, &which, &cur, &target)) {
        auto c = parseDouble(cur), t = parseDouble(target);
        if (!c || !t) continue;
        if (which == "T0") {
            st.nozzle = *c;
            st.nozzleTarget = *t;
        } else {
            st.bed = *c;
            st.bedTarget = *t;
        }
    }
    return st;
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
    req.failOverLimit = false;
    HttpResponse res = httpDo(req);
    if (!res.ok()) return fail(*res.error);
    Json obj = Json::object();
    if (auto j = parseJson(res.body); j && j->is_object()) obj = std::move(*j);
    return std::make_pair(res.status, std::move(obj));
}

}  // namespace kelvora
