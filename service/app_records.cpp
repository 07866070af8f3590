#include "service/app_records.h"

#include <vector>

#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/i18n.h"

namespace kelvora {

void decodeFields(JsonIn& in, AppCounts& r) {
    in.field("openRequests", r.openRequests)
        .field("activeOrders", r.activeOrders)
        .field("unreadNotifications", r.unreadNotifications)
        .field("lowStock", r.lowStock)
        .field("queued", r.queued);
}

void decodeFields(JsonIn& in, AppDevice& r) {
    in.field("target", r.target)
        .field("id", r.id)
        .field("name", r.name)
        .field("agentType", r.agentType)
        .field("control", r.control)
        .field("upload", r.upload)
        .field("startAfterUpload", r.startAfterUpload);
}

void decodeFields(JsonIn& in, AppSummary& r) {
    in.field("ok", r.ok).field("brandName", r.brandName).field("counts", r.counts).field("devices", r.devices);
}

void decodeFields(JsonIn& in, AppFile& r) {
    in.field("id", r.id)
        .field("fileName", r.fileName)
        .field("format", r.format)
        .field("sizeBytes", r.sizeBytes)
        .field("createdAt", r.createdAt)
        .field("printSeconds", r.printSeconds)
        .field("filamentGrams", r.filamentGrams)
        .field("layerCount", r.layerCount)
        .field("slicer", r.slicer);
}

void decodeFields(JsonIn& in, AppQueueItem& r) {
    in.field("id", r.id)
        .field("fileName", r.fileName)
        .field("printFileId", r.printFileId)
        .field("printerName", r.printerName)
        .field("createdAt", r.createdAt);
}

void decodeFields(JsonIn& in, AppJob& r) {
    in.field("id", r.id)
        .field("kind", r.kind)
        .field("status", r.status)
        .field("fileName", r.fileName)
        .field("result", r.result)
        .field("createdAt", r.createdAt);
}

void decodeFields(JsonIn& in, AppQueue& r) {
    in.field("ok", r.ok).field("files", r.files).field("queue", r.queue).field("jobs", r.jobs);
}

void decodeFields(JsonIn& in, AppRequest& r) {
    in.field("id", r.id)
        .field("title", r.title)
        .field("service", r.service)
        .field("city", r.city)
        .field("status", r.status)
        .field("createdAt", r.createdAt)
        .field("link", r.link);
}

void decodeFields(JsonIn& in, AppOrder& r) {
    in.field("id", r.id)
        .field("number", r.number)
        .field("title", r.title)
        .field("service", r.service)
        .field("status", r.status)
        .field("createdAt", r.createdAt)
        .field("link", r.link);
}

void decodeFields(JsonIn& in, AppMaterial& r) {
    in.field("id", r.id).field("name", r.name).field("remaining", r.remaining).field("low", r.low);
}

void decodeFields(JsonIn& in, AppNotification& r) {
    in.field("id", r.id)
        .field("title", r.title)
        .field("message", r.message)
        .field("read", r.read)
        .field("createdAt", r.createdAt)
        .field("link", r.link);
}

void decodeFields(JsonIn& in, AppResult& r) {
    in.field("ok", r.ok).field("error", r.error).field("message", r.message);
}

std::string AppFile::MetaText() const {
    SliceMeta m;
    m.printSeconds = printSeconds;
    m.filamentGrams = filamentGrams;
    m.layerCount = layerCount;
    return formatMeta(m);
}

namespace {
// The display line uses a decimal comma in both languages.
std::string decimalComma(double v, int decimals) { return replaceAll(formatFloatFixed(v, decimals), ".", ","); }
}  // namespace

std::string shortDate(std::string_view t) {
    auto tp = parseRfc3339(t);
    if (!tp) return std::string(t);
    return localTimeFormat(*tp, "%d.%m %H:%M");
}

std::string humanSize(int64_t n) {
    if (n >= 1048576) return decimalComma(static_cast<double>(n) / 1048576.0, 1) + " MB";
    if (n < 1024) return std::to_string(n) + " B";
    return std::to_string(n / 1024) + " KB";
}

std::string formatMeta(const SliceMeta& m) {
    std::vector<std::string> parts;
    if (m.printSeconds >= 1) {
        int64_t h = m.printSeconds / 3600;
        int64_t min = (m.printSeconds - h * 3600) / 60;
        parts.push_back(h > 0 ? Tf("fm.hm", h, min) : Tf("fm.m", min));
    }
    if (m.filamentGrams > 0) {
        parts.push_back(decimalComma(m.filamentGrams, 1) + " g");
    } else if (m.filamentMeters > 0) {
        parts.push_back(decimalComma(m.filamentMeters, 2) + " m");
    }
    if (m.resinMl > 0) parts.push_back(decimalComma(m.resinMl, 1) + " ml");
    if (m.layerCount > 0) parts.push_back(Tn("fm.layers", m.layerCount));
    return join(parts, " · ");
}

}  // namespace kelvora
