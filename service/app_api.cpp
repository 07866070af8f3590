#include "service/app_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/http.h"
#include "base/safename.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace kelvora {

namespace {

template <class T>
Result<std::vector<T>> fetchItems(DesktopApp& app, std::string_view path) {
    AppItems<T> list;
    if (auto st = appGet(app, path, list); !st) return fail(st.error());
    return std::move(list.items);
}

}  // namespace

Result<std::string> appGetBody(DesktopApp& app, std::string_view path) {
    if (!app.HasKey()) return fail(T("e.pairFirst"));
    ServiceReply r = app.doJSON("GET", std::string(path));
    if (r.error) return fail(*r.error);
    if (r.status != 200) return fail(strf("sunucu HTTP %d", r.status));
    return std::move(r.body);
}

Result<std::string> appPost(DesktopApp& app, std::string_view path, const Json& body) {
    ServiceReply r = app.doJSON("POST", std::string(path), {}, body);
    if (r.error) return fail(*r.error);
    AppResult res;
    if (!decodeJsonInto(r.body, res)) res = AppResult{};
    if (r.status == 200 && res.ok) return res.message;
    if (!res.error.empty()) return fail(res.error);
    return fail(strf("sunucu HTTP %d", r.status));
}

Result<AppSummary> FetchSummary(DesktopApp& app) {
    AppSummary s;
    if (auto st = appGet(app, "/api/agent/app/summary", s); !st) return fail(st.error());
    return s;
}

Result<AppQueue> FetchQueue(DesktopApp& app) {
    AppQueue q;
    if (auto st = appGet(app, "/api/agent/app/queue", q); !st) return fail(st.error());
    return q;
}

Result<std::vector<AppRequest>> FetchRequests(DesktopApp& app) {
    return fetchItems<AppRequest>(app, "/api/agent/app/requests");
}

Result<std::vector<AppOrder>> FetchOrders(DesktopApp& app) {
    return fetchItems<AppOrder>(app, "/api/agent/app/orders");
}

Result<std::vector<AppMaterial>> FetchMaterials(DesktopApp& app) {
    return fetchItems<AppMaterial>(app, "/api/agent/app/materials");
}

Result<std::vector<AppNotification>> FetchAppNotifications(DesktopApp& app) {
    return fetchItems<AppNotification>(app, "/api/agent/app/notifications");
}

Status MarkNotificationsRead(DesktopApp& app, const std::vector<std::string>& ids, bool all) {
    Json body = all ? Json{{"all", true}} : Json{{"ids", ids}};
    auto r = appPost(app, "/api/agent/app/notifications/read", body);
    if (!r) return fail(r.error());
    return {};
}

Status SendFileToPrinter(DesktopApp& app, const std::string& printerId, const std::string& printFileId, bool start) {
    auto r = appPost(app, "/api/agent/app/queue/send",
                     Json{{"printerId", printerId}, {"printFileId", printFileId}, {"start", start}});
    if (!r) return fail(r.error());
    app.startCommandCheck();
    return {};
}

Result<std::string> DeviceControl(DesktopApp& app, const std::string& target, const std::string& id,
                                  const std::string& kind) {
    auto r = appPost(app, "/api/agent/app/control", Json{{"target", target}, {"id", id}, {"kind", kind}});
    if (r) app.startCommandCheck();
    return r;
}

std::string downloadsDir(DesktopApp& app) { return joinPath(app.dir, kDownloadsFolder); }

namespace {

// The temporary files of the downloads running in this process; any other one in the folder
// is what a killed download left behind.
std::mutex downloadsMu;
std::set<std::string> downloadsRunning;

struct RunningDownload {
    std::string name;
    explicit RunningDownload(std::string n) : name(std::move(n)) {
        std::lock_guard<std::mutex> lock(downloadsMu);
        downloadsRunning.insert(name);
    }
    ~RunningDownload() {
        std::lock_guard<std::mutex> lock(downloadsMu);
        downloadsRunning.erase(name);
    }
};

}  // namespace

Result<std::string> DownloadPrintFile(DesktopApp& app, const AppFile& file) {
    const std::string dir = downloadsDir(app);
    // The body streams into a temporary file beside the target, so the folder comes first.
    if (auto made = makeDirs(dir, 0755); !made) return fail(made.error());
    const std::string target = joinPath(dir, safeFileName(file.fileName));
    RunningDownload running(std::string(kDownloadPartMark) + randomHexName());
    {
        std::lock_guard<std::mutex> lock(downloadsMu);
        removeLeftovers(dir, [](std::string_view name) {
            return startsWith(name, kDownloadPartMark) && !downloadsRunning.count(std::string(name));
        });
    }
    const std::string part = joinPath(dir, running.name);
    auto discard = [&] { ::unlink(part.c_str()); };
    // Room for the file is looked at before any of it is written: by the size the panel gives,
    // then by the length the reply declares.
    if (file.sizeBytes > 0)
        if (auto room = roomFor(dir, static_cast<uint64_t>(file.sizeBytes)); !room) return fail(room.error());
    std::optional<Error> noRoom;

    HttpRequest req;
    req.url = app.server() + "/api/agent/app/files/" + pathEscape(file.id);
    app.setAuth(req.headers);
    req.timeout = std::chrono::seconds(600);
    stallBound(req);
    req.maxBytes = kMaxPrintFileBytes;
    req.failOverLimit = true;
    req.caFile = app.http.caFile;
    // Only a 200 body is written, and it is on the disk before the rename makes it the file.
    req.sinkPath = part;
    req.beforeBody = [&](long status, int64_t declared) {
        if (status != 200 || declared <= 0) return true;
        if (auto room = roomFor(dir, static_cast<uint64_t>(declared)); !room) noRoom = room.error();
        return !noRoom;
    };
    HttpResponse resp = httpDo(req);
    if (noRoom) {
        discard();
        return fail(*noRoom);
    }

    if (resp.error && !resp.gotStatus) {
        discard();
        return fail(*resp.error);
    }
    if (resp.status != 200) {
        discard();
        return fail(strf("dosya indirilemedi (HTTP %d)", resp.status));
    }
    if (resp.overLimit) {
        discard();
        return fail("dosya çok büyük");
    }
    if (resp.error) {
        discard();
        return fail(transferError(resp, kServiceSendStalled));
    }
    if (::rename(part.c_str(), target.c_str()) != 0) {
        std::string why = std::strerror(errno);
        discard();
        return fail(strf("%s: %s", target, why));
    }
    return target;
}

}  // namespace kelvora
