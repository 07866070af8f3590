// The watched G-code folder: new files are reported to the service with their comment lines.
#include "slicing/watch.h"

#include <algorithm>

#include "app/core.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/i18n.h"
#include "platform/log.h"

namespace kelvora {
namespace {

// A pass never remembers more names at one mark than this (files copied together keep their
// times); past it the oldest are forgotten.
constexpr size_t kNamesAtMarkMax = 500;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLine(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// "; thumbnail begin 300x300 1234", "; thumbnail_JPG end" and the like: which of the two, if any.
enum class Thumb { None, Begin, End };
Thumb thumbnailMark(std::string_view line) {
    std::string_view t = trimLine(line.substr(1));
    if (!hasPrefixFold(t, "thumbnail")) return Thumb::None;
    auto blank = t.find(' ');
    if (blank == std::string_view::npos) return Thumb::None;
    std::string_view word = t.substr(0, blank);
    if (word.size() > 9 && word[9] != '_') return Thumb::None;
    std::string_view rest = trimLine(t.substr(blank + 1));
    if (hasPrefixFold(rest, "begin")) return Thumb::Begin;
    if (equalFold(rest, "end")) return Thumb::End;
    return Thumb::None;
}

// The key of a "; key = value" or "; key: value" comment; empty when the line is no setting.
std::string_view settingKey(std::string_view line) {
    std::string_view t = line.substr(1);
    auto at = t.find_first_of("=:");
    if (at == std::string_view::npos) return {};
    return trimLine(t.substr(0, at));
}

// Where a region's scan begins: after the end of a thumbnail block that the region starts inside
// (a tail region often does, thumbnails being large), else at its start.
size_t afterOpenThumbnail(std::string_view region) {
    size_t pos = 0;
    while (pos < region.size()) {
        size_t nl = region.find('\n', pos);
        size_t end = nl == std::string_view::npos ? region.size() : nl;
        std::string_view line = trimLine(region.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() != ';' || line.size() > kWatchLineMax) continue;
        Thumb mark = thumbnailMark(line);
        if (mark == Thumb::Begin) return 0;
        if (mark == Thumb::End) return pos;
    }
    return 0;
}

// Adds the region's comment lines to out; stops at the budget or a line past 1 MiB.
void scanRegion(std::string_view region, std::string& out) {
    bool inThumbnail = false;
    size_t pos = afterOpenThumbnail(region);
    while (pos < region.size()) {
        size_t nl = region.find('\n', pos);
        size_t end = nl == std::string_view::npos ? region.size() : nl;
        if (end - pos > (1u << 20)) return;
        std::string_view line = trimLine(region.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() != ';' || line.size() > kWatchLineMax) continue;
        Thumb mark = thumbnailMark(line);
        if (mark == Thumb::Begin) inThumbnail = true;
        if (mark != Thumb::None) {
            if (mark == Thumb::End) inThumbnail = false;
            continue;
        }
        if (inThumbnail || credentialKey(settingKey(line))) continue;
        if (out.size() + line.size() + 1 > kWatchCommentsMax) return;
        out.append(line);
        out.push_back('\n');
    }
}

std::string readRegion(std::istream& file, uint64_t from, uint64_t len) {
    std::string buf(len, '\0');
    file.clear();
    file.seekg(static_cast<std::streamoff>(from));
    file.read(buf.data(), static_cast<std::streamsize>(len));
    buf.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return buf;
}

std::string readRegion(const ReadOnlyFile& file, uint64_t from, uint64_t len) {
    std::string buf(len, '\0');
    auto got = file.readAt(buf.data(), buf.size(), from);
    buf.resize(got ? *got : 0);
    return buf;
}

template <class File>
std::string commentsOf(File& file, uint64_t size) {
    std::string out;
    scanRegion(readRegion(file, 0, std::min(size, kWatchRegionBytes)), out);
    if (size > kWatchRegionBytes) {
        uint64_t from = std::max(kWatchRegionBytes, size - kWatchRegionBytes);
        scanRegion(readRegion(file, from, size - from), out);
    }
    return out;
}

WatchTime parseMark(const std::string& text) { return parseRfc3339(text).value_or(WatchTime{}); }

struct Sent {
    std::string link;
    bool handled = false;
};

}  // namespace

void decodeFields(JsonIn& in, SlicedFileReply& r) { in.field("ok", r.ok).field("link", r.link); }

namespace {

Sent sendSlicedFile(DesktopApp& app, const UntrustedFolder& folder, const watchCandidate& c) {
    const std::string name(baseNameAny(c.path));
    std::string comments;
    {
        // Another user of the folder may have put a link, a FIFO or another file in its place
        // since the listing: only the listed file is read.
        auto file = folder.openListed(c.listed);
        if (!file) return {"", true};  // gone, unreadable or not the listed file: not tried again
        comments = extractComments(*file, static_cast<uint64_t>(c.size));
    }
    Json body{{"fileName", name},
              {"sizeBytes", c.size},
              {"modifiedAt", rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(c.mod))},
              {"comments", comments}};
    ServiceReply r = app.doJSON("POST", "/api/agent/sliced-files", {}, body);
    if (r.error || r.status >= 500) {
        logf("G-code bildirimi gönderilemedi: %v (%d)", r.error ? r.error->message : std::string("<nil>"), r.status);
        return {"", false};
    }
    SlicedFileReply reply;
    if (decodeJsonInto(r.body, reply) && reply.ok) {
        logf("G-code bildirildi: %s", name);
        return {reply.link, true};
    }
    logf("G-code bildirimi reddedildi (%d): %s", r.status, truncate(r.body, 120));
    return {"", true};
}

}  // namespace

bool isWatchedFile(std::string_view name) {
    std::string ext = extLower(name);
    return ext == ".gcode" || ext == ".gco" || ext == ".g";
}

bool credentialKey(std::string_view key) {
    std::string k;
    for (char c : key)
        if (c != ' ' && c != '_' && c != '-') k.push_back(asciiLower(c));
    for (std::string_view word : {"apikey", "password", "token", "secret", "printhost"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

std::vector<watchCandidate> pendingWatchFiles(const UntrustedFolder& folder, WatchTime mark,
                                              const std::vector<std::string>& handledAtMark, WatchTime now) {
    std::vector<watchCandidate> out;
    for (auto& f : folder.files()) {
        if (!isWatchedFile(f.name) || f.size == 0) continue;
        const WatchTime mod = f.modified;
        bool after = mod > mark || (mod == mark && std::find(handledAtMark.begin(), handledAtMark.end(), f.name) ==
                                                       handledAtMark.end());
        if (!after || now - mod < std::chrono::seconds(5)) continue;
        std::string path = joinPath(folder.path(), f.name);
        const auto size = static_cast<int64_t>(f.size);
        out.push_back({std::move(path), mod, size, std::move(f)});
    }
    std::sort(out.begin(), out.end(), [](const watchCandidate& a, const watchCandidate& b) { return a.mod < b.mod; });
    return out;
}

std::string extractComments(std::istream& file, uint64_t size) { return commentsOf(file, size); }

std::string extractComments(const ReadOnlyFile& file, uint64_t size) { return commentsOf(file, size); }

std::pair<std::string, WatchTime> DesktopApp::watchFolder() {
    std::lock_guard<std::mutex> lock(mu);
    return {cfg.watchFolder, parseMark(cfg.watchSince)};
}

Status DesktopApp::SetWatchFolder(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(mu);
        cfg.watchFolder = folder;
        cfg.watchSince = rfc3339NanoLocal(clock->wallNow());
        cfg.watchSinceNames.clear();
    }
    return save();
}

void DesktopApp::ScanWatchFolder() {
    std::unique_lock<std::mutex> busy(watchPassMu, std::try_to_lock);
    if (!busy.owns_lock()) return;
    auto [folder, mark] = watchFolder();
    if (folder.empty() || !HasKey()) return;
    const WatchTime now = clock->wallNow();
    std::vector<std::string> names;
    bool markAhead = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        // A mark ahead of the clock (handled while the PC's clock ran ahead, then set right) would
        // hide every new file until the clock caught up: it is taken as now.
        if (cfg.watchFolder == folder && parseMark(cfg.watchSince) > now) {
            cfg.watchSince = rfc3339NanoLocal(now);
            cfg.watchSinceNames.clear();
            markAhead = true;
        }
        names = cfg.watchSinceNames;
    }
    if (markAhead) {
        mark = now;
        (void)save();
    }
    auto listed = UntrustedFolder::open(folder);
    if (!listed) return;  // missing or unreadable: nothing to do
    auto pending = pendingWatchFiles(*listed, mark, names, now);
    if (pending.size() > kWatchPerPass) pending.erase(pending.begin(), pending.end() - kWatchPerPass);
    for (const auto& c : pending) {
        Sent sent = sendSlicedFile(*this, *listed, c);
        if (!sent.handled) return;
        const std::string name(baseNameAny(c.path));
        {
            std::lock_guard<std::mutex> lock(mu);
            // The tray may have chosen another folder meanwhile: its mark is not this pass's to move.
            if (cfg.watchFolder == folder) {
                WatchTime stored = parseMark(cfg.watchSince);
                if (c.mod > stored) {
                    cfg.watchSince = rfc3339NanoLocal(c.mod);
                    cfg.watchSinceNames = {name};
                } else if (c.mod == stored) {
                    cfg.watchSinceNames.push_back(name);
                    if (cfg.watchSinceNames.size() > kNamesAtMarkMax)
                        cfg.watchSinceNames.erase(cfg.watchSinceNames.begin());
                }
            }
        }
        (void)save();
        if (!sent.link.empty()) showNotice(Tf("watch.newTitle", truncateUtf8(name, 60)), T("watch.newMsg"), sent.link);
    }
}

}  // namespace kelvora
