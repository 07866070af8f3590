#pragma once

// The pages' loaders and the actions behind their buttons. Everything here runs on the
// interface thread; the network work runs in tasks that post their outcome back.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/records.h"
#include "service/app_records.h"
#include "ui/ui_common.h"

namespace kelvora {

// Machines page: the job actions through the service ("start_next", "pause", "resume",
// "cancel"; title titles every box) and the camera test of the current device.
void deviceAction(const std::string& kind, const std::string& title);
void testCamera();
// "Show list": the summary again, then the configured devices.
void showDeviceList();

// Jobs page: the print files, the send queue and the recent commands of the last load (row i of
// the file table is file i of shownQueue).
extern AppQueue shownQueue;
QWidget* queueTab();
void loadQueue();
// Display texts of a job's status and kind; unknown words are shown as sent.
std::string jobStatusTr(const std::string& status);
std::string jobKindTr(const std::string& kind);
// The file of the current row; without one the user is asked to choose a file.
std::optional<AppFile> selectedFile();
// The user's choice among the programs that can open files.
std::optional<DetectedSoftware> pickProgram(const std::string& fileName);
void sendSelectedFile();
void openSelectedFileInProgram();
void estimateSelectedFile();

// Requests, orders, materials and notifications pages; the kept lists are the last ones
// applied, row i of a table being entry i of its list.
extern std::vector<AppRequest> shownRequests;
extern std::vector<AppOrder> shownOrders;
extern std::vector<AppNotification> shownNotifications;
void loadRequests();
void loadOrders();
void loadMaterials();
void loadNotifications();
// Opens the link of the view's current row; without one asks for a row.
void openSelectedLink(const listView& view, const std::function<std::pair<std::string, bool>(int)>& rowLink);
void openCurrentRequest();
void openCurrentOrder();
void openCurrentNotification();
// Marks the current notification read, or all of them.
void markRead(bool all);

// Programs page: the detected programs last shown (row i is program i).
extern std::vector<DetectedSoftware> shownPrograms;
void showPrograms(std::vector<DetectedSoftware> list);
void rescanPrograms();
std::string categoryTr(const std::string& category);
std::string levelTr(const std::string& level);
void openLocalFileInProgram();
// The slicing profile files of the current slicer, chosen one after the other and saved.
void chooseSliceProfiles();
// Slices a chosen model with the current slicer in a task, uploads the result, then prices it.
void sliceAndUpload();
// The current program when it can slice from the command line; otherwise the user is told why.
std::optional<DetectedSoftware> selectedSliceProgram(const std::string& title);
// A filter of display names and patterns separated by "|" in Qt's form: "name (*.a *.b);;…".
std::string qtFilter(const std::string& filter);
// The open-file dialog over the main window; none on cancel.
std::optional<std::string> pickFile(const std::string& title, const std::string& filter);

}  // namespace kelvora
