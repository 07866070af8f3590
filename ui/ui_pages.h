#pragma once

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <map>
#include <mutex>
#include <string>

#include "service/app_records.h"
#include "ui/ui_common.h"

namespace kelvora {

// The list views of the pages; their widgets are replaced by every rebuild of the pages.
extern listView filesView, jobsView, requestsView, ordersView, materialsView, notificationsView, programsView;
// The first tab page (device table) and the last (settings).
extern QPointer<QWidget> machinesPage;
extern QPointer<QWidget> settingsPage;

// The dashboard summary, shared with the summary task.
extern std::mutex summaryMu;
extern AppSummary lastSummary;
extern std::map<std::string, AppDevice> capsByID;

// The Machines page: the device table over deviceModel (its buttons come with the device
// actions).
QWidget* machinesTab();
// The Settings page.
QWidget* settingsTab();
// The main window's layout, which holds the tab widget under the status row.
QVBoxLayout* mainWindowLayout();

}  // namespace kelvora
