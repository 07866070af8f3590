#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.h"
#include "base/error.h"
#include "base/json.h"
#include "service/app_records.h"

namespace kelvora {

// The panel's service calls. They go to the origin in "server" with the agent's credentials and
// wait for the network, so the interface calls them from tasks.

// GET of a service path: without a key or token it fails with e.pairFirst and sends nothing;
// status 200 gives the body, any other "sunucu HTTP %d".
Result<std::string> appGetBody(DesktopApp& app, std::string_view path);

// GET of a service path decoded into the caller's record.
template <class R>
Status appGet(DesktopApp& app, std::string_view path, R& target) {
    auto body = appGetBody(app, path);
    if (!body) return fail(body.error());
    std::string why;
    if (!decodeJsonInto(*body, target, &why)) return fail(why);
    return {};
}

// POST of a JSON body: status 200 with "ok" gives the reply's "message"; otherwise the reply's
// "error", or "sunucu HTTP %d" when it has none. No key check: the service answers.
Result<std::string> appPost(DesktopApp& app, std::string_view path, const Json& body);

Result<AppSummary> FetchSummary(DesktopApp& app);
Result<AppQueue> FetchQueue(DesktopApp& app);
Result<std::vector<AppRequest>> FetchRequests(DesktopApp& app);
Result<std::vector<AppOrder>> FetchOrders(DesktopApp& app);
Result<std::vector<AppMaterial>> FetchMaterials(DesktopApp& app);
Result<std::vector<AppNotification>> FetchAppNotifications(DesktopApp& app);

// {"all": true} with all set, else {"ids": [...]}.
Status MarkNotificationsRead(DesktopApp& app, const std::vector<std::string>& ids, bool all);
// Asks the service to queue the file for the printer, then starts a command check at once.
Status SendFileToPrinter(DesktopApp& app, const std::string& printerId, const std::string& printFileId, bool start);
// Asks the service to queue a device action; gives the service's message.
Result<std::string> DeviceControl(DesktopApp& app, const std::string& target, const std::string& id,
                                  const std::string& kind);

// The folder of downloaded dashboard files: "dosyalar" in the configuration folder.
std::string downloadsDir(DesktopApp& app);
// The largest dashboard file that is downloaded (512 MiB).
inline constexpr uint64_t kMaxPrintFileBytes = 512ull << 20;
// Downloads a dashboard print file into downloadsDir under its safe name and gives its path.
// The file appears only when the download succeeded; an earlier file of the same name stays
// until then.
Result<std::string> DownloadPrintFile(DesktopApp& app, const AppFile& file);

}  // namespace kelvora
