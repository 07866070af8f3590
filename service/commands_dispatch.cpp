// One service command that the command check decided to run: labels, "open", GRBL machines and
// printers through their own protocols.
#include "service/commands_dispatch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "app/core.h"
#include "app/service_client.h"
#include "base/format.h"
#include "base/fileutil.h"
#include "base/http.h"
#include "base/safename.h"
#include "devices/grbl.h"
#include "devices/remote_print.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "service/labels.h"

namespace kelvora {

using namespace std::chrono_literals;

// Sets moved_ so that waitAskingOrFinished returns. finished sets it too, so a start that ends
// without asking also releases the waiter.
void PendingStart::asking() {
    std::lock_guard<std::mutex> l(mu_);
    moved_ = true;
    cv_.notify_all();
}

void PendingStart::finished() {
    // unused is declared before the lock guard, so it is destroyed after mu_ is released: the lane
    // entry's destructor runs outside the lock.
    std::function<void()> unused;
    std::lock_guard<std::mutex> l(mu_);
    moved_ = true;
    finished_ = true;
    unused = std::exchange(enter_, nullptr);  // it holds this start: let both go
    cv_.notify_all();
}

void PendingStart::waitAskingOrFinished() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return moved_; });
}

void PendingStart::setLaneEntry(std::function<void()> enter) {
    std::lock_guard<std::mutex> l(mu_);
    enter_ = std::move(enter);
}

// The entry is taken out under the lock but called outside it, because it returns only once the
// turn has come. A second takeTurn, or one after finished, finds nothing and returns at once.
void PendingStart::takeTurn() {
    std::function<void()> enter;
    {
        std::lock_guard<std::mutex> l(mu_);
        enter = std::exchange(enter_, nullptr);
    }
    if (enter) enter();
}

void PendingStart::beginTurn() {
    std::lock_guard<std::mutex> l(mu_);
    turn_ = true;
    cv_.notify_all();
}

void PendingStart::waitTurn() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return turn_; });
}

void PendingStart::waitFinished() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return finished_; });
}

// A cancel that already took the start back wins: the refusal is not recorded, and the caller
// reports the start as taken back.
bool PendingStart::refused() {
    std::lock_guard<std::mutex> l(mu_);
    if (cancelled_) return false;
    refused_ = true;
    return true;
}

PendingStart::Reach PendingStart::withdraw() {
    Reach reach;
    {
        std::lock_guard<std::mutex> l(mu_);
        // A refused or ended start is left untouched, and cancelled_ stays false.
        if (refused_ || finished_) return Reach::Nothing;
        // Decided under the lock that beginTurn takes: a start whose turn has not begun checks the
        // flag before its first step, so it never reaches the device.
        reach = turn_ ? Reach::OnItsWay : Reach::TakenBack;
        cancelled_ = true;
    }
    // Outside the lock: closing a box posts to the interface.
    withdrawal_.withdraw();
    return reach;
}

// Atomic, so the stop callbacks of transfers can poll it without taking mu_.
bool PendingStart::cancelled() const { return cancelled_.load(); }

void PendingStart::settle(bool takenBack) {
    std::lock_guard<std::mutex> l(mu_);
    endedTakenBack_ = takenBack;
}

bool PendingStart::endedTakenBack() {
    std::lock_guard<std::mutex> l(mu_);
    return endedTakenBack_;
}

// A machineId wins over a printerId, as in the dispatch. Printer "7" alone gives "p:7"; machine
// "3" with any printer gives "m:3".
std::string commandDevice(const std::string& printerId, const std::string& machineId) {
    return machineId.empty() ? "p:" + printerId : "m:" + machineId;
}

namespace {
// Its own lock, held only to look up or change the map.
std::mutex startsMu;
std::map<std::string, std::shared_ptr<PendingStart>>& pendingStarts() {
    static std::map<std::string, std::shared_ptr<PendingStart>> starts;
    return starts;
}
}  // namespace

std::shared_ptr<PendingStart> openPendingStart(const std::string& id, const std::string& device) {
    std::lock_guard<std::mutex> l(startsMu);
    // try_emplace leaves an existing entry in place. The new PendingStart is still built and then
    // discarded, and nullptr tells the caller the id is already open.
    auto [it, added] = pendingStarts().try_emplace(id, std::make_shared<PendingStart>(device));
    return added ? it->second : nullptr;
}

std::shared_ptr<PendingStart> pendingStartOf(const std::string& id) {
    std::lock_guard<std::mutex> l(startsMu);
    auto it = pendingStarts().find(id);
    return it == pendingStarts().end() ? nullptr : it->second;
}

void closePendingStart(const std::string& id) {
    std::lock_guard<std::mutex> l(startsMu);
    pendingStarts().erase(id);
}

std::vector<std::pair<std::shared_ptr<PendingStart>, PendingStart::Reach>> withdrawPendingStarts(
    const std::string& device) {
    // Matches are copied out under startsMu and withdrawn after it is released, since withdraw
    // takes each start's own lock and closes boxes. The shared_ptrs keep each start alive even if
    // closePendingStart erases it meanwhile.
    std::vector<std::shared_ptr<PendingStart>> mine;
    {
        std::lock_guard<std::mutex> l(startsMu);
        for (const auto& [id, s] : pendingStarts())
            if (s->device() == device) mine.push_back(s);
    }
    std::vector<std::pair<std::shared_ptr<PendingStart>, PendingStart::Reach>> found;
    for (const auto& s : mine) found.emplace_back(s, s->withdraw());
    return found;
}

Status confirmStart(const commandPayload& payload, const std::string& deviceName, PendingStart* start) {
    // With autoStart the box is skipped, so such a start never calls asking or refused.
    if (!payload.autoStart) {
        if (start) start->asking();
        bool yes = confirmDialog(T("n.confirmTitle"), Tf("n.confirmMsg", deviceName, safeFileName(payload.fileName)),
                                 start ? &start->withdrawal() : nullptr);
        // A No and a cancel that meet: whichever came first under the start's lock tells.
        if (!yes) return fail(start && !start->refused() ? kStartTakenBack : "yerel onay verilmedi");
    }
    // Without a PendingStart there is no lane to wait for, and a Yes or "auto" is enough.
    if (!start) return {};
    // Blocks until the lane runs this start. A cancel may land while it waits, hence the check
    // right after.
    start->takeTurn();
    if (start->cancelled()) return fail(kStartTakenBack);
    return {};
}

Result<std::string> DesktopApp::runCommand(const std::string& id, const std::string& kind,
                                           const std::string& printerId, const std::string& machineId,
                                           const std::string& payload) {
    if (kind == "label") {
        LabelPayload label;
        auto j = parseJson(payload);
        std::string why;
        // A JSON null payload leaves the label at its defaults, with copies 0. Text that is not
        // JSON, or that fails to decode, fails the command.
        if (!j || (!j->is_null() && !decodeValue(*j, label, why))) return fail("etiket verisi geçersiz");
        std::string printer;
        {
            // cfg is shared, so the printer's name is copied under mu and the slow print runs
            // without the lock.
            std::lock_guard<std::mutex> lock(mu);
            printer = cfg.labelPrinter;
        }
        auto sent = printLabelRaw(printer, BuildZPL(label));
        if (!sent) return fail(sent.error());
        return std::string("etiket basıldı");
    }
    if (kind == "open") return runOpenCommand(id, kind, printerId, machineId, payload);

    commandPayload p = decodeCommandPayload(payload);
    // A machineId sends the command down the machine path even when a printerId is set, which
    // matches commandTargetTracked.
    if (!machineId.empty()) return runMachineCommand(p, id, kind, printerId, machineId, payload);

    std::optional<PrinterSetting> printer;
    // The search works on a copy of the settings, so the printer found stays valid while the
    // command runs.
    for (auto& s : printersSnapshot()) {
        if (s.printerId == printerId) {
            printer = std::move(s);
            break;
        }
    }
    // The not-tracked error, which the command check neither logs nor answers.
    if (printerId.empty() || !printer) return fail(errNotTracked());
    if (printer->baseUrl.empty()) return fail("yazıcı adresi yok");
    std::string name = printer->name.empty() ? printer->printerId : printer->name;

    const auto start = pendingStartOf(id);
    // A cancel that takes the start back meanwhile stops the transfer to the printer it is in.
    TransferStop stop(start ? std::function<bool()>([start] { return start->cancelled(); }) : nullptr);
    if (kind == "start") {
        auto ok = confirmStart(p, name, start.get());
        if (!ok) return fail(ok.error());
        return remoteControl("start", p.fileName, *printer);
    }
    if (kind == "upload") {
        // Asking comes before the download, so a No or a cancel costs no transfer; a plain upload
        // never asks.
        if (p.startAfter) {
            auto ok = confirmStart(p, name, start.get());
            if (!ok) return fail(ok.error());
        }
        auto file = downloadCommandFile(id, p);
        if (!file) return fail(file.error());
        // Checked again after the download, which may have been long, before anything reaches the
        // printer.
        if (start && start->cancelled()) return fail(kStartTakenBack);
        return remoteUpload(file->name, file->bytes, p.startAfter, *printer);
    }
    return remoteControl(kind, p.fileName, *printer);  // "pause", "resume", "cancel"
}

Result<std::string> DesktopApp::runMachineCommand(const commandPayload& p, const std::string& id,
                                                  const std::string& kind, const std::string&,
                                                  const std::string& machineId, const std::string&) {
    std::optional<MachineSetting> machine;
    for (auto& m : machinesSnapshot()) {
        if (m.machineId == machineId) {
            machine = std::move(m);
            break;
        }
    }
    if (!machine) return fail(errNotTracked());
    // Only GRBL machines take remote commands; others fail, naming their type.
    if (machine->agentType != "grbl") return fail(strf("%s makinesine uzaktan komut desteklenmiyor", machine->agentType));
    if (kind == "pause" || kind == "resume" || kind == "cancel") return grblRealtime(kind, *machine);
    if (kind == "upload") {
        // An upload to GRBL is only accepted together with its start, since the machine keeps no
        // file.
        if (!p.startAfter) return fail("GRBL dosya saklamaz; “Yükle ve başlat” kullanın");
        const auto start = pendingStartOf(id);
        auto ok = confirmStart(p, machine->name.empty() ? machine->machineId : machine->name, start.get());
        if (!ok) return fail(ok.error());
        auto file = downloadCommandFile(id, p);
        if (!file) return fail(file.error());
        if (start && start->cancelled()) return fail(kStartTakenBack);
        // The stop callback lets a cancel that arrives during streaming end the stream; with no
        // PendingStart the stream never stops this way.
        return grblStartStream(file->name, file->bytes, *machine, [start] { return start && start->cancelled(); });
    }
    return fail(strf("GRBL için %s desteklenmiyor", kind));
}

CommandFile::CommandFile(CommandFile&& o) noexcept { *this = std::move(o); }

// release runs first, so the target's own mapping and fd are freed before it takes o's. o is left
// empty, so its destructor frees nothing.
CommandFile& CommandFile::operator=(CommandFile&& o) noexcept {
    if (this != &o) {
        release();
        bytes = std::exchange(o.bytes, {});
        name = std::move(o.name);
        fd_ = std::exchange(o.fd_, -1);
        map_ = std::exchange(o.map_, nullptr);
        mapLen_ = std::exchange(o.mapLen_, 0);
    }
    return *this;
}

CommandFile::~CommandFile() { release(); }

void CommandFile::release() {
    // Unmaps before closing. bytes is cleared as well, since it points into the mapping.
    if (map_) ::munmap(map_, mapLen_);
    if (fd_ >= 0) ::close(fd_);
    map_ = nullptr;
    mapLen_ = 0;
    fd_ = -1;
    bytes = {};
}

Status CommandFile::map(int fd) {
    release();
    // fd_ is taken before fstat, so even a failing map leaves the descriptor owned, and release
    // closes it.
    fd_ = fd;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(strf("dosya okunamadı: %s", std::strerror(errno)));
    // An empty file is not mapped, since mmap rejects a zero length. bytes stays empty and fd_
    // stays open.
    if (st.st_size == 0) return {};
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return fail(strf("dosya okunamadı: %s", std::strerror(errno)));
    map_ = m;
    mapLen_ = static_cast<size_t>(st.st_size);
    bytes = std::string_view(static_cast<const char*>(m), mapLen_);
    return {};
}

namespace {

// Loops over short writes and retries on EINTR. A write of zero bytes counts as failure, so the
// loop cannot spin.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A file in dir that has no name: nothing to remove afterwards, nothing left after a crash.
// Where the file system has no unnamed files, a new file whose name is removed at once.
Result<int> privateTempFile(const std::string& dir) {
    if (auto made = makeDirs(dir, 0700); !made) return fail(made.error());
    // O_TMPFILE opens the folder itself and gives a file with no name. If that fails, the named
    // fallback below is used.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    const std::string path = joinPath(dir, ".command-" + randomHexName());
    // O_EXCL and O_NOFOLLOW refuse an existing name or a link; the random name makes a clash
    // unlikely.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(strf("%s: %s", path, std::strerror(errno)));
    ::unlink(path.c_str());
    return fd;
}

}  // namespace

Result<CommandFile> DesktopApp::downloadCommandFile(const std::string& id, const commandPayload& p) {
    auto fd = privateTempFile(dir);
    if (!fd) return fail(fd.error());
    CommandFile f;
    // fileName wins; gcodePath names the file only when fileName is empty, and both go through
    // safeFileName.
    f.name = safeFileName(!p.fileName.empty() ? p.fileName : p.gcodePath);
    std::optional<Error> writeErr;
    HttpRequest req;
    req.method = "GET";
    req.url = server() + "/api/agent/commands/" + pathEscape(id) + "/file";
    setAuth(req.headers);
    req.timeout = 600s;
    // A service that stops sending the file ends the download then, not when the 600 s are over.
    stallBound(req);
    req.maxBytes = kMaxCommandFile;
    // A reply announced longer than the limit is refused before its body comes.
    req.failOverLimit = true;
    req.caFile = http.caFile;
    // A start that a cancel takes back stops its download.
    if (auto start = pendingStartOf(id)) req.stop = [start] { return start->cancelled(); };
    // A file announced larger than the disk's free room is refused before a byte of it is written.
    req.beforeBody = [&](long status, int64_t declared) {
        // Only a 200 reply with a declared length is checked for room. An unknown length is let
        // through and is bounded by maxBytes instead.
        if (status != 200 || declared <= 0) return true;
        if (auto room = roomFor(dir, static_cast<uint64_t>(declared)); !room) {
            writeErr = room.error();
            return false;
        }
        return true;
    };
    req.bodyWriter = [&](long status, std::string_view piece) {
        if (status != 200) return false;  // nothing of an error page is taken as the file
        if (!writeAll(*fd, piece)) {
            writeErr = Error(strf("dosya yazılamadı: %s", std::strerror(errno)));
            return false;
        }
        return true;
    };
    HttpResponse resp = httpDo(req);
    // Mapped whatever happened, so f owns the fd from here and every return below closes it. A
    // failed download maps what was written, but that is never returned.
    auto mapped = f.map(*fd);  // the object owns the file from here
    // Errors are reported in a fixed order: oversize, then a non-200 status, then a local write or
    // room error, then a transfer error, and the mapping's own failure last.
    if (resp.overLimit) return fail(strf("dosya çok büyük (en fazla %d MB)", 512));
    if (resp.gotStatus && resp.status != 200) return fail(strf("dosya indirilemedi (HTTP %d)", resp.status));
    if (writeErr) return fail(*writeErr);
    if (resp.error) return fail(transferError(resp, kServiceSendStalled));
    if (!mapped) return fail(mapped.error());
    return f;
}

}  // namespace kelvora
