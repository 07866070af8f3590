// The requests, orders, materials and notifications pages: their loaders, row links and the
// marking of notifications as read.
#include <cstdint>

#include "app/core.h"
#include "i18n/i18n.h"
#include "service/app_api.h"
#include "ui/ui.h"
#include "ui/ui_actions.h"
#include "ui/ui_pages.h"

namespace kelvora {

std::vector<AppRequest> shownRequests;
std::vector<AppOrder> shownOrders;
std::vector<AppNotification> shownNotifications;

namespace {

void setRows(const listView& view, std::vector<rowEntry> rows) {
    if (view.model) view.model->SetRows(std::move(rows));
}

template <class T>
std::pair<std::string, bool> linkOf(const std::vector<T>& list, int i) {
    if (i < 0 || static_cast<size_t>(i) >= list.size()) return {"", false};
    return {list[static_cast<size_t>(i)].link, true};
}

}  // namespace

void loadRequests() {
    loadAsync<std::vector<AppRequest>>(
        &requestsView, [] { return FetchRequests(*desktopApp); },
        [](std::vector<AppRequest> list) {
            std::vector<rowEntry> rows;
            for (const auto& r : list)
                rows.push_back({{r.title.empty() ? T("r.untitled") : r.title, r.service, r.city, r.status,
                                 shortDate(r.createdAt)}});
            setRows(requestsView, std::move(rows));
            requestsView.setInfo(Tn("r.count", list.size()));
            shownRequests = std::move(list);
        });
}

void loadOrders() {
    loadAsync<std::vector<AppOrder>>(
        &ordersView, [] { return FetchOrders(*desktopApp); },
        [](std::vector<AppOrder> list) {
            std::vector<rowEntry> rows;
            for (const auto& o : list)
                rows.push_back({{o.number, o.title, o.service, o.status, shortDate(o.createdAt)}});
            setRows(ordersView, std::move(rows));
            ordersView.setInfo(Tn("o.count", list.size()));
            shownOrders = std::move(list);
        });
}

void loadMaterials() {
    loadAsync<std::vector<AppMaterial>>(
        &materialsView, [] { return FetchMaterials(*desktopApp); },
        [](std::vector<AppMaterial> list) {
            std::vector<rowEntry> rows;
            int64_t low = 0;
            for (const auto& m : list) {
                if (m.low) ++low;
                rows.push_back({{m.name, m.remaining, m.low ? T("m.low") : ""}});
            }
            setRows(materialsView, std::move(rows));
            materialsView.setInfo(Tn("m.count", list.size(), low));
        });
}

void loadNotifications() {
    loadAsync<std::vector<AppNotification>>(
        &notificationsView, [] { return FetchAppNotifications(*desktopApp); },
        [](std::vector<AppNotification> list) {
            std::vector<rowEntry> rows;
            int64_t unread = 0;
            for (const auto& n : list) {
                if (!n.read) ++unread;
                rows.push_back({{n.read ? T("nt.read") : T("nt.new"), n.title, n.message, shortDate(n.createdAt)}});
            }
            setRows(notificationsView, std::move(rows));
            notificationsView.setInfo(Tf("nt.unread", unread));
            shownNotifications = std::move(list);
        });
}

void openSelectedLink(const listView& view, const std::function<std::pair<std::string, bool>(int)>& rowLink) {
    auto [link, found] = rowLink(view.selected());
    if (!found) {
        msgInfo(T("btn.panel"), T("pg.selRow"));
        return;
    }
    openBrowser(link);
}

void openCurrentRequest() {
    openSelectedLink(requestsView, [](int i) { return linkOf(shownRequests, i); });
}

void openCurrentOrder() {
    openSelectedLink(ordersView, [](int i) { return linkOf(shownOrders, i); });
}

void openCurrentNotification() {
    openSelectedLink(notificationsView, [](int i) { return linkOf(shownNotifications, i); });
}

void markRead(bool all) {
    std::vector<std::string> ids;
    if (!all) {
        int i = notificationsView.selected();
        if (i < 0 || static_cast<size_t>(i) >= shownNotifications.size()) {
            msgInfo(T("tab.notifications"), T("nt.select"));
            return;
        }
        ids.push_back(shownNotifications[static_cast<size_t>(i)].id);
    }
    const std::string key = all ? "nt.markAll" : "nt.markRead";
    if (!startBusy(key)) return;
    bool started = runTask([ids, all, key] {
        auto done = MarkNotificationsRead(*desktopApp, ids, all);
        postToUi([done, key] {
            endBusy(key);
            if (!done) {
                msgErr(T("tab.notifications"), done.error());
                return;
            }
            loadNotifications();
            refreshSummary();
        });
    });
    if (!started) taskNotStarted(key, T("tab.notifications"));
}

}  // namespace kelvora
