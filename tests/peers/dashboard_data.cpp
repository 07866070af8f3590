#include "tests/peers/dashboard_data.h"

#include <memory>
#include <mutex>

#include "base/timefmt.h"

namespace kelvora::peers {

namespace {

int countWhere(const Json& list, const char* flag, bool value) {
    int n = 0;
    for (const auto& item : list)
        if (item.value(flag, false) == value) ++n;
    return n;
}

int size(const Json& list) { return static_cast<int>(list.size()); }

}  // namespace

DashboardData sampleDashboard(std::chrono::system_clock::time_point now) {
    const std::string at = rfc3339(now);
    DashboardData d;
    d.brandName = "Atölye";
    d.requests = Json::array(
        {{{"id", "r-1"},
          {"title", "Braket, 40 adet PETG"},
          {"service", "3B baskı"},
          {"city", "İzmir"},
          {"status", "yeni"},
          {"createdAt", at},
          {"link", "/dashboard/requests/r-1"}},
         {{"id", "r-2"},
          {"title", "Akrilik tabela"},
          {"service", "Lazer kesim"},
          {"city", "Ankara"},
          {"status", "teklif bekliyor"},
          {"createdAt", at}},
         {{"id", "r-3"}, {"title", ""}, {"service", "CNC"}, {"city", "Bursa"}, {"status", "yeni"}, {"createdAt", at}}});
    d.orders = Json::array({{{"id", "o-1"},
                             {"number", "S-1042"},
                             {"title", "Braket 12 adet"},
                             {"service", "3B baskı"},
                             {"status", "üretimde"},
                             {"createdAt", at}},
                            {{"id", "o-2"},
                             {"number", "S-1043"},
                             {"title", "Kapak seti"},
                             {"service", "Reçine"},
                             {"status", "onaylandı"},
                             {"createdAt", at}}});
    d.materials = Json::array({{{"id", "mt-1"}, {"name", "PLA siyah 1.75"}, {"remaining", "2,4 kg"}},
                               {{"id", "mt-2"}, {"name", "PETG şeffaf"}, {"remaining", "180 g"}, {"low", true}},
                               {{"id", "mt-3"}, {"name", "Akrilik 3 mm"}, {"remaining", "6 levha"}}});
    d.notifications = Json::array({{{"id", "an-1"},
                                    {"title", "Yeni talep"},
                                    {"message", "Braket, 40 adet PETG için teklif istendi"},
                                    {"read", false},
                                    {"createdAt", at},
                                    {"link", "/dashboard/requests/r-1"}},
                                   {{"id", "an-2"},
                                    {"title", "Düşük stok"},
                                    {"message", "PETG şeffaf 180 g kaldı"},
                                    {"read", true},
                                    {"createdAt", at},
                                    {"link", "/dashboard/materials"}}});
    d.files = Json::array({{{"id", "f-1"},
                            {"fileName", "bracket_v3.gcode"},
                            {"format", "gcode"},
                            {"sizeBytes", 2457600},
                            {"createdAt", at},
                            {"printSeconds", 4430},
                            {"filamentGrams", 38.6},
                            {"layerCount", 212}},
                           {{"id", "f-2"},
                            {"fileName", "kapak.ctb"},
                            {"format", "ctb"},
                            {"sizeBytes", 9830400},
                            {"createdAt", at},
                            {"printSeconds", 5400}}});
    d.queue = Json::array({{{"id", "q-1"},
                            {"fileName", "bracket_v3.gcode"},
                            {"printFileId", "f-1"},
                            {"printerName", "Voron 2.4"},
                            {"createdAt", at}}});
    // Results as the agent words them when it answers a command.
    d.jobs = Json::array({{{"id", "j-1"},
                           {"kind", "upload"},
                           {"status", "done"},
                           {"fileName", "bracket_v2.gcode"},
                           {"result", "bracket_v2.gcode yüklendi (2350 KB) ve baskı başlatıldı"},
                           {"createdAt", at}},
                          {{"id", "j-2"},
                           {"kind", "upload"},
                           {"status", "failed"},
                           {"fileName", "tabela.nc"},
                           {"result", "GRBL dosya saklamaz; “Yükle ve başlat” kullanın"},
                           {"createdAt", at}}});
    return d;
}

Json dashboardSummary(const DashboardData& data) {
    return {{"ok", true},
            {"brandName", data.brandName},
            {"counts",
             {{"openRequests", size(data.requests)},
              {"activeOrders", size(data.orders)},
              {"unreadNotifications", countWhere(data.notifications, "read", false)},
              {"lowStock", countWhere(data.materials, "low", true)},
              {"queued", size(data.queue)}}},
            {"devices", data.devices}};
}

void serveDashboard(TestService& svc, DashboardData data) {
    struct Shared {
        std::mutex mu;
        DashboardData data;
    };
    auto shared = std::make_shared<Shared>();
    shared->data = std::move(data);
    // Each reply is made from the data as it is at that request.
    auto get = [&svc, shared](const std::string& path, Json (*reply)(const DashboardData&)) {
        svc.on("GET", path, [shared, reply](const RecordedRequest&) {
            std::lock_guard<std::mutex> lock(shared->mu);
            return Reply::json(reply(shared->data));
        });
    };
    get("/api/agent/app/summary", dashboardSummary);
    get("/api/agent/app/requests", [](const DashboardData& d) { return Json{{"ok", true}, {"items", d.requests}}; });
    get("/api/agent/app/orders", [](const DashboardData& d) { return Json{{"ok", true}, {"items", d.orders}}; });
    get("/api/agent/app/materials", [](const DashboardData& d) { return Json{{"ok", true}, {"items", d.materials}}; });
    get("/api/agent/app/notifications", [](const DashboardData& d) {
        return Json{{"ok", true}, {"items", d.notifications}};
    });
    get("/api/agent/app/queue", [](const DashboardData& d) {
        return Json{{"ok", true}, {"files", d.files}, {"queue", d.queue}, {"jobs", d.jobs}};
    });
    svc.on("POST", "/api/agent/app/notifications/read", [shared](const RecordedRequest& req) {
        const Json body = req.json();
        const bool all = body.is_object() && body.contains("all") && body.at("all") == true;
        const bool someIds = body.is_object() && body.contains("ids") && body.at("ids").is_array();
        if (!all && !someIds) return Reply::json({{"ok", false}, {"error", "ids veya all gerekli"}}, 400);
        std::lock_guard<std::mutex> lock(shared->mu);
        for (auto& n : shared->data.notifications) {
            bool hit = all;
            if (!hit)
                for (const auto& id : body.at("ids")) hit = hit || (id.is_string() && id == n.value("id", ""));
            if (hit) n["read"] = true;
        }
        return Reply::json({{"ok", true}, {"message", ""}});
    });
}

}  // namespace kelvora::peers
