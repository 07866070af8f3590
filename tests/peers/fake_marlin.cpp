/*
 * Simulates a Marlin printer on a pseudo-terminal so that serial code can be tested against it. A
 * background thread polls the master side in packet mode. A flush status byte counts as an open
 * and may start the boot sequence, and data bytes are split into lines that receive checks for
 * numbering and checksum before answer replies as the Script says. Test threads read the logs and
 * wait on cv_ under mu_, while writeMu_ keeps replies and send() from interleaving.
 */
#include "tests/peers/fake_marlin.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace kelvora::peers {

// openpty fills name with the slave's device path, kept in path_ for address() and the link.
PtyPair::PtyPair() {
    char name[128] = {0};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    // Raw from the start: no echo and no line editing before the port's own settings arrive.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
    closeMaster();
    if (slave_ >= 0) ::close(slave_);
}

// Setting -1 keeps the destructor from closing the descriptor again and makes FakeMarlin::write
// stop once the master is gone.
void PtyPair::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

// Runs fn in a forked child that drops its supplementary groups, then its gid and uid, to 65534.
// The text fn returns comes back through a pipe. If the drop fails the text is "setuid failed",
// and pipe or fork errors return their own message.
std::string runAsNobody(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string text = "setuid failed";
        // The group changes before the user, since after setuid the child may no longer be allowed
        // to change its gid; fn runs only when all three calls succeed.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) text = fn();
        for (size_t off = 0; off < text.size();) {
            ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // Reading ends at end of file, once the child's write end closes at exit, since the parent
    // closed its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

namespace {

// "210.00": Marlin's two decimals, without the locale.
std::string twoDecimals(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

// The number after `letter` in a command ("M104 S200" → 200), if any.
std::optional<double> param(const std::string& cmd, char letter) {
    // Only a letter right after a space counts, and the number starts just after it. In "M104
    // S200" the space at 4 is followed by S, so parsing starts at 6 and yields 200; a word whose
    // number does not parse is skipped and the search goes on.
    for (size_t i = cmd.find(' '); i != std::string::npos && i < cmd.size(); i = cmd.find(' ', i + 1)) {
        if (i + 1 < cmd.size() && cmd[i + 1] == letter) {
            double v = 0;
            const char* b = cmd.data() + i + 2;
            auto r = std::from_chars(b, cmd.data() + cmd.size(), v);
            if (r.ec == std::errc()) return v;
        }
    }
    return std::nullopt;
}

// strtol's reading of the number at `at` (0 when there is none).
long leadingNumber(const std::string& s, size_t at) {
    long v = 0;
    if (at < s.size()) std::from_chars(s.data() + at, s.data() + s.size(), v);
    return v;
}

}  // namespace

// Packet mode is switched on before the thread starts, so every read already carries the status
// byte that readMaster expects.
FakeMarlin::FakeMarlin(Script script) : script_(std::move(script)) {
    // Packet mode: each flush of the terminal's input, which every open of the port does, reaches
    // the master as a status byte, as a USB serial chip sees DTR come up.
    int one = 1;
    if (::ioctl(pty_.master(), TIOCPKT, &one) != 0) throw std::runtime_error("TIOCPKT failed");
    thread_ = std::thread([this] { run(); });
}

FakeMarlin::~FakeMarlin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!link_.empty()) ::unlink(link_.c_str());
    if (!linkDir_.empty()) ::rmdir(linkDir_.c_str());
}

std::string FakeMarlin::address(int baud) const { return "serial:" + path() + "@" + std::to_string(baud); }

// The temporary directory is made once; the symlink inside it is recreated whenever lstat finds it
// gone, as after unplug or removeLink, so the same address keeps working.
std::string FakeMarlin::linkAddress() {
    if (link_.empty()) {
        char tmpl[] = "/tmp/kelvora-marlin-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        linkDir_ = tmpl;
        link_ = linkDir_ + "/usb-Marlin";
    }
    struct stat st {};
    if (::lstat(link_.c_str(), &st) != 0 && ::symlink(path().c_str(), link_.c_str()) != 0)
        throw std::runtime_error("symlink failed");
    return "serial:" + link_;
}

std::vector<std::string> FakeMarlin::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::vector<std::string> FakeMarlin::wire() const {
    std::lock_guard<std::mutex> lock(mu_);
    return wire_;
}

// Drops status polls, SD-card control, aborts and line-number resets, comparing each line by its
// first word, and leaves the commands sent as print content.
std::vector<std::string> FakeMarlin::streamed() const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        const std::string word = l.substr(0, l.find(' '));
        if (word == "M105" || word == "M27" || word == "M23" || word == "M24" || word == "M25" || word == "M26" ||
            word == "M524" || word == "M110")
            continue;
        out.push_back(l);
    }
    return out;
}

bool FakeMarlin::waitLines(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return lines_.size() >= n; });
}

bool FakeMarlin::waitWire(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return wire_.size() >= n; });
}

bool FakeMarlin::waitFor(const std::string& line, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

void FakeMarlin::setScript(const Script& s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = s;
}

void FakeMarlin::send(const std::string& bytes) { write(bytes); }

// writeMu_ serializes writers. A partial write resumes at its offset, EINTR and EAGAIN retry, and
// any other error or a closed master drops the rest.
void FakeMarlin::write(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(writeMu_);
    size_t off = 0;
    while (off < bytes.size()) {
        const int fd = pty_.master();
        if (fd < 0) return;
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

// Only the first halt writes anything. After it, killed_ makes receive record lines without
// answering and makes run skip its idle wait, until reset() clears it.
void FakeMarlin::halt(const std::string& first) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (killed_) return;
        killed_ = true;
        nozzleTarget_ = bedTarget_ = 0;  // kill() switches every heater off
    }
    write(first + "\nError:Printer halted. kill() called!\n");
}

void FakeMarlin::thermalRunaway() { halt("Error:Thermal Runaway, system stopped! Heater_ID: bed"); }

namespace {
// What Marlin 2.1 prints as it boots (MarlinCore.cpp setup(), then the stored settings report and
// the card's mount), cut short.
constexpr const char* kBanner =
    "start\n"
    "echo: External Reset\n"
    "Marlin 2.1.2.4\n"
    "echo: Last Updated: 2024-06-06 | Author: (none, default config)\n"
    "echo: Compiled: Jun  6 2024\n"
    "echo: Free Memory: 4210  PlannerBufferBytes: 1216\n"
    "echo:V90 stored settings retrieved (649 bytes; crc 10849)\n"
    "echo:  G21    ; Units in mm (mm)\n"
    "echo:  M149 C ; Units in Celsius\n"
    "echo:; Steps per unit:\n"
    "echo:  M92 X80.00 Y80.00 Z400.00 E93.00\n";
// M115 (gcode/host/M115.cpp) of a stock build, its capability lines cut short.
constexpr const char* kFirmwareName =
    "FIRMWARE_NAME:Marlin 2.1.2.4 (Jun  6 2024 12:00:00) SOURCE_CODE_URL:github.com/MarlinFirmware/Marlin "
    "PROTOCOL_VERSION:1.0 MACHINE_TYPE:3D Printer EXTRUDER_COUNT:1 UUID:cede2a2f-41a2-4748-9b12-c55c62f367ff";
constexpr const char* kCapabilities =
    "Cap:SERIAL_XON_XOFF:0\n"
    "Cap:BINARY_FILE_TRANSFER:0\n"
    "Cap:EEPROM:1\n"
    "Cap:AUTOREPORT_TEMP:1\n"
    "Cap:PRINT_JOB:1\n"
    "Cap:SDCARD:1\n"
    "Cap:AUTOREPORT_SD_STATUS:0\n"
    "Cap:THERMAL_PROTECTION:1\n";
}  // namespace

// Clears what a restart clears, then sends the banner and, after a short pause, the card's mount
// line; opens_, the logs and booted_ are kept.
void FakeMarlin::reset() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        killed_ = false;
        lastN_ = 0;
        nozzleTarget_ = bedTarget_ = 0;
        sdPrinting_ = false;
        fileOpen_ = false;
        autoReport_ = std::chrono::milliseconds(0);
        lastCommand_ = std::chrono::steady_clock::now();
    }
    write(kBanner);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the card mounts
    write("echo:SD card ok\n");
}

int FakeMarlin::mostWaiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mostWaiting_;
}

int FakeMarlin::opens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
}

// Reads up to 512 bytes after the one status byte that packet mode puts in front. A non-zero first
// byte is a status report: only a read-side flush counts, as an open, and it boots the fake on the
// first open when the script asks for it. Data goes to inbuf_ for parsing and to arrived_ for
// waitArrived.
void FakeMarlin::readMaster() {
    char tmp[513];
    ssize_t n = ::read(pty_.master(), tmp, sizeof tmp);
    if (n <= 0) return;
    if (tmp[0] != TIOCPKT_DATA) {
        if (!(tmp[0] & TIOCPKT_FLUSHREAD)) return;
        bool reset;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++opens_;
            reset = script_.resetOnOpen && !booted_;
            booted_ = true;
        }
        if (reset) boot();
        return;
    }
    inbuf_.append(tmp + 1, static_cast<size_t>(n - 1));
    // Counts the complete lines still unparsed: three buffered lines make mostWaiting_ at least 3,
    // which shows how far the host runs ahead of the replies.
    const int waiting = static_cast<int>(std::count(inbuf_.begin(), inbuf_.end(), '\n'));
    {
        std::lock_guard<std::mutex> lock(mu_);
        arrived_.append(tmp + 1, static_cast<size_t>(n - 1));
        mostWaiting_ = std::max(mostWaiting_, waiting);
    }
    cv_.notify_all();
}

bool FakeMarlin::waitArrived(const std::string& text, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return arrived_.find(text) != std::string::npos; });
}

// The reset that an open brings: the boot loader runs a moment, and what comes in meanwhile is
// lost; then the firmware starts and prints its banner.
void FakeMarlin::boot() {
    // During bootDelay input is still read, so arrived_ and opens_ keep up, but inbuf_ is emptied
    // on each pass, so no command sent meanwhile is answered.
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mu_);
        delay = script_.bootDelay;
    }
    const auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end && !stop_) {
        pollfd p{pty_.master(), POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) readMaster();
        inbuf_.clear();
    }
    reset();
}

// Drains what is waiting on the port into inbuf_ without blocking. It then looks for M108 only in
// bytes after position from, and only once its line has ended; with the script's emergencyParser
// off it returns false.
bool FakeMarlin::m108Since(size_t from, const Script& s) {
    pollfd p{pty_.master(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) readMaster();
    if (!s.emergencyParser || inbuf_.size() <= from) return false;
    // The parser acts at the end of the line ("N12 M108*45" as well).
    const size_t at = inbuf_.find("M108", from);
    return at != std::string::npos && inbuf_.find_first_of("\r\n", at) != std::string::npos;
}

bool FakeMarlin::waitWaits(int n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return waits_ >= n; });
}

// Blocks the run thread like a command waiting for the user. It counts a wait for waitWaits, then
// ends on a pending release() press or an M108 since the wait began. Meanwhile it sends due auto
// reports and repeats a non-empty notice every interval. A press made before the hold is still
// pending and ends it at once.
void FakeMarlin::holdForUser(const Script& s, const std::string& notice, std::chrono::milliseconds every) {
    // Bytes already buffered belong to lines before this command, so an M108 among them does not
    // end the wait.
    const size_t from = inbuf_.size();
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++waits_;
    }
    cv_.notify_all();
    auto next = std::chrono::steady_clock::now() + every;
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (presses_ > 0) {
                --presses_;
                return;
            }
        }
        if (m108Since(from, s)) return;
        autoReport();
        if (!notice.empty() && std::chrono::steady_clock::now() >= next) {
            this->notice(notice);
            next += every;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// M109 and M190: the reports go until the heater is within a degree of its target (TEMP_WINDOW),
// or M108 ends the wait.
void FakeMarlin::heatWait(const std::string& word, const Script& s) {
    const size_t from = inbuf_.size();
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++waits_;
    }
    cv_.notify_all();
    const bool bed = word == "M190";
    // next starts at now, so the first report goes out at once and then one every heatReport.
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        const std::string states = heaterStates();
        double t, target;
        {
            std::lock_guard<std::mutex> lock(mu_);
            t = bed ? bed_ : nozzle_;
            target = bed ? bedTarget_ : nozzleTarget_;
        }
        // M109/M190 S do not wait for a heater to cool (no_wait_for_cooling).
        if (t >= target - 1 || m108Since(from, s)) return;
        if (std::chrono::steady_clock::now() >= next) {
            std::string report;
            // oldReports switches to the older form: the nozzle as T with E:0, and B only while
            // waiting on the bed.
            if (!s.oldReports) {
                report = states + " W:?";
            } else {
                std::lock_guard<std::mutex> lock(mu_);
                report = "T:" + twoDecimals(nozzle_) + " E:0" + (bed ? " B:" + twoDecimals(bed_) : " W:?");
            }
            write(report + "\n");
            next += s.heatReport;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The thread is joined before the master is closed, so run() never polls a closed descriptor.
void FakeMarlin::unplug() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    removeLink();
    pty_.closeMaster();
}

void FakeMarlin::removeLink() {
    if (!link_.empty()) ::unlink(link_.c_str());
}

// The temperatures now, in the form of Temperature::print_heater_states.
std::string FakeMarlin::heaterStates() {
    // Each call advances the heaters by the time since the previous call, moving each one linearly
    // at heatRate per second toward its target, or toward 21.3 when the target is lower. With
    // heatRate 10 and 0.5 s gone, a nozzle at 100 aiming at 210 moves to 105.
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(now - thermalAt_).count();
    thermalAt_ = now;
    auto approach = [&](double& t, double target) {
        const double goal = std::max(target, 21.3);  // an idle heater cools to the room
        const double step = script_.heatRate * dt;
        // When the remaining gap is within one step the heater lands exactly on the goal instead
        // of overshooting.
        t = std::abs(goal - t) <= step ? goal : t + (goal > t ? step : -step);
    };
    approach(nozzle_, nozzleTarget_);
    approach(bed_, bedTarget_);
    return "T:" + twoDecimals(nozzle_) + " /" + twoDecimals(nozzleTarget_) + " B:" + twoDecimals(bed_) + " /" +
           twoDecimals(bedTarget_) + " @:0 B@:0";
}

// M155's report, when one is due: sent from idle(), so also while a command runs.
void FakeMarlin::autoReport() {
    // M155 S2 sets a 2000 ms interval. A report is due once reportAt_ passes, and none is sent
    // while halted.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (killed_ || autoReport_.count() <= 0 || now < reportAt_) return;
        reportAt_ = now + autoReport_;
    }
    write(" " + heaterStates() + "\n");
}

void FakeMarlin::release() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++presses_;
    }
    cv_.notify_all();
}

// Polls the master every 20 ms. Idle passes only send auto reports and, when noTimeouts is set, a
// "wait" after that long without a command, repeated every interval because lastCommand_ moves on.
// When input arrives, each complete line, ended by CR or LF, goes to receive.
void FakeMarlin::run() {
    while (!stop_) {
        pollfd p{pty_.master(), POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        const auto now = std::chrono::steady_clock::now();
        autoReport();
        if (r <= 0 || !(p.revents & POLLIN)) {
            Script s;
            bool killed;
            {
                std::lock_guard<std::mutex> lock(mu_);
                s = script_;
                killed = killed_;
            }
            if (killed) continue;
            // NO_TIMEOUTS: the queue is empty and nothing comes in.
            bool wait = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (s.noTimeouts.count() > 0 && now - lastCommand_ >= s.noTimeouts) {
                    wait = true;
                    lastCommand_ = now;
                }
            }
            if (wait) write("wait\n");
            continue;
        }
        readMaster();
        size_t nl;
        while ((nl = inbuf_.find_first_of("\r\n")) != std::string::npos) {
            std::string line = inbuf_.substr(0, nl);
            inbuf_.erase(0, nl + 1);
            if (line.empty()) continue;  // Marlin ignores empty lines without an answer
            // A false return means the line was rejected and a resend asked for, so the lines
            // buffered behind it are dropped until the host resends.
            if (!receive(line)) inbuf_.clear();
        }
    }
}

// True only the first time a command in set is met for this kind; the key kind:cmd, such as
// "line:G28", is what waitFault waits for.
bool FakeMarlin::firstFault(const std::set<std::string>& set, const std::string& cmd, const char* kind) {
    if (!set.count(cmd)) return false;
    bool first;
    {
        std::lock_guard<std::mutex> lock(mu_);
        first = faultsUsed_.insert(std::string(kind) + ":" + cmd).second;
    }
    cv_.notify_all();
    return first;
}

bool FakeMarlin::waitFault(const std::string& kindAndCommand, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return faultsUsed_.count(kindAndCommand) > 0; });
}

bool FakeMarlin::waitNotices(int n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return notices_ >= n; });
}

int FakeMarlin::notices() const {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
}

void FakeMarlin::notice(const std::string& text) {
    write(text);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++notices_;
    }
    cv_.notify_all();
}

// Records the line on wire_ as it arrived, checks numbering and checksum for numbered lines, then
// logs the bare command to lines_ and answers it. Returns false only after a line error.
bool FakeMarlin::receive(const std::string& raw) {
    Script s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (killed_) {  // minkill(): nothing reads the port any more
            wire_.push_back(raw);
            cv_.notify_all();
            return true;
        }
        s = script_;
    }
    size_t at = raw.find_first_not_of(' ');
    if (at == std::string::npos) return true;
    std::string command = raw.substr(at);
    // The command as the parser sees it: without its "N<n> " and its "*<checksum>".
    std::string cmd = command;
    const bool numbered = command[0] == 'N';
    if (numbered) {
        // For "N5 G28" followed by a checksum, cmd becomes "G28": the text after the first space,
        // cut at the last '*', with trailing spaces removed.
        size_t sp = cmd.find(' ');
        cmd = sp == std::string::npos ? "" : cmd.substr(sp + 1);
        if (size_t star = cmd.rfind('*'); star != std::string::npos) cmd.erase(star);
        while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    }
    // A lost line vanishes before it is recorded or answered, the first time only.
    if (firstFault(s.loseLine, cmd, "line")) return true;
    // noisy corrupts only the first occurrence, broken every one. On a numbered line the byte
    // before '*' changes, so the line is rejected and resent. An unnumbered line is changed in cmd
    // too, so the corrupted command is what gets logged and answered.
    if (firstFault(s.noisy, cmd, "noise") || s.broken.count(cmd)) {
        // One bit flipped on the way, in the command's last byte.
        command[command.rfind('*') == std::string::npos ? command.size() - 1 : command.rfind('*') - 1] ^= 0x04;
        if (!numbered) cmd.back() ^= 0x04;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        wire_.push_back(command);
    }
    cv_.notify_all();
    if (numbered) {
        long last;
        {
            std::lock_guard<std::mutex> lock(mu_);
            last = lastN_;
        }
        auto lineError = [&](const char* text) {
            write("Error:" + std::string(text) + std::to_string(last) + "\nResend: " + std::to_string(last + 1) +
                  "\nok\n");
            return false;
        };
        // M110 sets the number instead of following it: in "N0 M110 N0" the second N is found and
        // its 0 is read, and the sequence check is skipped.
        const bool m110 = command.find("M110") != std::string::npos;
        size_t npos = 0;
        if (m110) {
            if (size_t n2 = command.find('N', 4); n2 != std::string::npos) npos = n2;
        }
        const long n = leadingNumber(command, npos + 1);
        if (n != last + 1 && !m110) return lineError("Line Number is not Last Line Number+1, Last Line: ");
        const size_t star = command.rfind('*');
        if (star == std::string::npos) return lineError("No Checksum with line number, Last Line: ");
        unsigned char sum = 0;
        // The checksum is the XOR of every byte before '*', including the N prefix, compared with
        // the number after it.
        for (size_t i = 0; i < star; ++i) sum ^= static_cast<unsigned char>(command[i]);
        if (leadingNumber(command, star + 1) != sum) return lineError("checksum mismatch, Last Line: ");
        std::lock_guard<std::mutex> lock(mu_);
        lastN_ = n;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(cmd);
        // lastCommand_ is set before and again after the answer, so a long wait does not count as
        // idle time for noTimeouts.
        lastCommand_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
    answer(cmd, s);
    {
        std::lock_guard<std::mutex> lock(mu_);
        lastCommand_ = std::chrono::steady_clock::now();
    }
    return true;
}

// The checks run in a fixed order: silence, delay, a halted message in place of any reply, the
// runaway trigger, and a hold that M108 cannot end. Scripted errors and unknown commands come
// next, before the per-command replies.
void FakeMarlin::answer(const std::string& line, const Script& s) {
    if (s.silent) return;
    if (s.replyDelay.count() > 0 && (s.slow.empty() || s.slow.count(line))) std::this_thread::sleep_for(s.replyDelay);
    if (!s.halted.empty()) {
        write(s.halted + "\n");
        return;
    }
    if (!s.runawayOn.empty() && line == s.runawayOn) {
        thermalRunaway();
        return;
    }
    if (!s.holdOn.empty() && line == s.holdOn) {
        // A long move: M108 does not end it.
        Script noParser = s;
        noParser.emergencyParser = false;
        holdForUser(noParser, "", std::chrono::milliseconds(0));
    }
    // Decided once per command, so the fault is spent even when the reply carries no ok.
    const bool loseOk = firstFault(s.loseOk, line, "ok");
    // Writes the answer; its "ok" is lost when the script says so.
    auto reply = [&](std::string text) {
        // Removes the last "ok" with its line ending, so "Error:x\nok\n" becomes "Error:x\n"; a
        // reply without ok is then not written at all.
        if (loseOk) {
            const size_t ok = text.rfind("ok");
            if (ok == std::string::npos) return;
            text.erase(ok, text.find('\n', ok) == std::string::npos ? std::string::npos : text.find('\n', ok) - ok + 1);
        }
        write(text);
    };
    const std::string word = line.substr(0, line.find(' '));
    const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (auto e = s.errors.find(line); e != s.errors.end()) {
        reply("Error:" + e->second + "\nok\n");
        return;
    }
    // M524 counts as unknown when the script disables it, unless m524Error supplies a reply
    // instead.
    if (s.unknown.count(word) || (word == "M524" && !s.m524 && s.m524Error.empty())) {
        reply("echo:Unknown command: \"" + line + "\"\nok\n");
        return;
    }
    auto setTarget = [&](double& target) {
        if (auto v = param(line, 'S')) {
            (void)heaterStates();  // the heaters' way up to now, under the targets they had
            std::lock_guard<std::mutex> lock(mu_);
            target = *v;
        }
    };
    if (word == "M105") {
        std::string text = s.m105.empty() ? "ok " + heaterStates() : s.m105;
        // A scripted reply gets a trailing ok unless it starts with ok or already has an ok line.
        if (text.rfind("ok", 0) != 0 && text.find("\nok") == std::string::npos) text += "\nok";
        reply(text + "\n");
    } else if (word == "M104") {
        setTarget(nozzleTarget_);
        reply("ok\n");
    } else if (word == "M140") {
        setTarget(bedTarget_);
        reply("ok\n");
    } else if (word == "M155") {
        {
            std::lock_guard<std::mutex> lock(mu_);
            autoReport_ = std::chrono::milliseconds(static_cast<long>(param(line, 'S').value_or(0) * 1000));
            reportAt_ = std::chrono::steady_clock::now() + autoReport_;
        }
        reply("ok\n");
    } else if (word == "M27") {
        bool printing;
        {
            std::lock_guard<std::mutex> lock(mu_);
            printing = sdPrinting_;
        }
        // A negative sdSize always reports not printing; a positive one reports progress even
        // without M24.
        if ((printing || s.sdSize > 0) && s.sdSize >= 0)
            reply("SD printing byte " + std::to_string(s.sdDone) + "/" + std::to_string(s.sdSize) + "\nok\n");
        else
            reply("Not SD printing\nok\n");
    } else if (word == "M23") {
        if (s.card.count(arg)) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                fileOpen_ = true;
            }
            reply("echo:Now fresh file: " + arg + "\nFile opened: " + arg + " Size: 2000\nFile selected\nok\n");
        } else {
            reply("open failed, File: " + arg + ".\nok\n");
        }
    } else if (word == "M24") {
        {
            // Without a file that M23 opened there is nothing to start or resume (M24.cpp).
            std::lock_guard<std::mutex> lock(mu_);
            if (fileOpen_) sdPrinting_ = true;
        }
        reply("ok\n");
    } else if (word == "M524") {
        // m524Error replaces the whole answer, with no ok, and leaves the print running.
        if (!s.m524Error.empty()) {
            write(s.m524Error + "\n");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            sdPrinting_ = false;
            fileOpen_ = false;
        }
        reply("ok\n");
    } else if (word == "M109" || word == "M190") {
        setTarget(word == "M109" ? nozzleTarget_ : bedTarget_);
        heatWait(word, s);
        reply("ok\n");
    } else if (word == "M0" || word == "M1" || word == "M600") {
        holdForUser(s, "echo:busy: paused for user\n", s.busyInterval);
        reply("ok\n");
    } else if (word == "G28") {
        // Sends busyCount notices spaced busyInterval apart before the ok: 3 and 2 s give the ok
        // after 6 s.
        for (int i = 0; i < s.busyCount; ++i) {
            std::this_thread::sleep_for(s.busyInterval);
            notice("echo:busy: processing\n");
        }
        reply("ok\n");
    } else if (word == "M112") {
        // Taken as the line is read, in front of the queue (queue.cpp), then kill(M112_KILL_STR).
        halt("echo:M112 Shutdown");
    } else if (word == "M115") {
        // The EMERGENCY_PARSER capability follows the script, matching whether m108Since honours
        // M108.
        reply(std::string(kFirmwareName) + "\n" + kCapabilities +
              "Cap:EMERGENCY_PARSER:" + (s.emergencyParser ? "1" : "0") + "\nok\n");
    } else if (word == "M114") {
        // report_current_position(); the fake runs no planner, so the head stays where it began.
        reply("X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0\nok\n");
    } else if (word == "M31") {
        reply("echo:Print time: 0s\nok\n");
    } else if (word == "M999") {
        // flush_and_request_resend() asks for the line after the last one taken and sends its own
        // "ok"; the command's "ok" follows as for every command.
        long last;
        {
            std::lock_guard<std::mutex> lock(mu_);
            last = lastN_;
        }
        reply("Resend: " + std::to_string(last + 1) + "\nok\nok\n");
    } else if (word == "M110") {
        // Sets the counter directly, so the next numbered line must be one above the given N.
        if (auto v = param(line, 'N')) {
            std::lock_guard<std::mutex> lock(mu_);
            lastN_ = static_cast<long>(*v);
        }
        reply("ok\n");
    } else {
        reply("ok\n");
    }
}

}  // namespace kelvora::peers
