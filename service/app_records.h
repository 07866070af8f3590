#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/records.h"

namespace kelvora {

// The records of the dashboard panel, read leniently from the service's replies.

struct AppCounts {
    int64_t openRequests = 0;
    int64_t activeOrders = 0;
    int64_t unreadNotifications = 0;
    int64_t lowStock = 0;
    int64_t queued = 0;
};

// One device of the summary with its remote capabilities.
struct AppDevice {
    std::string target;  // "printer" or "machine"
    std::string id;
    std::string name;
    std::string agentType;
    bool control = false;
    bool upload = false;
    bool startAfterUpload = false;
};

struct AppSummary {
    bool ok = false;
    std::string brandName;
    AppCounts counts;
    std::vector<AppDevice> devices;
};

struct AppFile {
    std::string id;
    std::string fileName;
    std::string format;
    int64_t sizeBytes = 0;
    std::string createdAt;
    int64_t printSeconds = 0;
    double filamentGrams = 0;
    int64_t layerCount = 0;
    std::string slicer;

    // formatMeta of the file's print time, filament weight and layer count.
    std::string MetaText() const;
};

struct AppQueueItem {
    std::string id;
    std::string fileName;
    std::string printFileId;
    std::string printerName;
    std::string createdAt;
};

struct AppJob {
    std::string id;
    std::string kind;
    std::string status;
    std::string fileName;
    std::string result;
    std::string createdAt;
};

struct AppQueue {
    bool ok = false;
    std::vector<AppFile> files;
    std::vector<AppQueueItem> queue;
    std::vector<AppJob> jobs;
};

struct AppRequest {
    std::string id, title, service, city, status, createdAt, link;
};

struct AppOrder {
    std::string id, number, title, service, status, createdAt, link;
};

struct AppMaterial {
    std::string id;
    std::string name;
    std::string remaining;  // as the service formats it
    bool low = false;
};

struct AppNotification {
    std::string id;
    std::string title;
    std::string message;
    bool read = false;
    std::string createdAt;
    std::string link;
};

// The reply of the panel POSTs.
struct AppResult {
    bool ok = false;
    std::string error;
    std::string message;
};

// The list replies {"items": [...]}.
template <class T>
struct AppItems {
    std::vector<T> items;
};
template <class T>
void decodeFields(JsonIn& in, AppItems<T>& l) {
    in.field("items", l.items);
}

void decodeFields(JsonIn& in, AppCounts& r);
void decodeFields(JsonIn& in, AppDevice& r);
void decodeFields(JsonIn& in, AppSummary& r);
void decodeFields(JsonIn& in, AppFile& r);
void decodeFields(JsonIn& in, AppQueueItem& r);
void decodeFields(JsonIn& in, AppJob& r);
void decodeFields(JsonIn& in, AppQueue& r);
void decodeFields(JsonIn& in, AppRequest& r);
void decodeFields(JsonIn& in, AppOrder& r);
void decodeFields(JsonIn& in, AppMaterial& r);
void decodeFields(JsonIn& in, AppNotification& r);
void decodeFields(JsonIn& in, AppResult& r);

// "14.12 18:05" in local time for an RFC 3339 text; any other text unchanged.
std::string shortDate(std::string_view t);
// "1023 B", "1 KB", "1,5 MB".
std::string humanSize(int64_t n);

// One display line in the current language, parts joined by " · ", decimals with a comma
// (e.g. "1 sa 2 dk · 12,3 g · 250 katman"); empty when there is nothing to show.
std::string formatMeta(const SliceMeta& m);

}  // namespace kelvora
