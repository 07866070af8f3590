// Autostart through an XDG autostart entry: the per-user "Run" value of Windows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/paths.h"

namespace kelvora {
namespace {

std::string autostartDir() {
    std::string cfg = userConfigHome();
    return cfg.empty() ? "" : joinPath(cfg, "autostart");
}

// The program file as it is on disk now. Once a rebuild or an upgrade has replaced the file
// the kernel names the running one "<path> (deleted)"; the next log-in starts the file at <path>.
Result<std::string> programPath() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return fail(Error(std::strerror(errno)));
    buf.resize(static_cast<size_t>(n));
    constexpr std::string_view kGone = " (deleted)";
    if (!endsWith(buf, kGone)) return buf;
    struct stat running{}, named{};
    if (::stat("/proc/self/exe", &running) == 0 && ::stat(buf.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
        running.st_ino == named.st_ino)
        return buf;  // the name itself ends that way
    buf.resize(buf.size() - kGone.size());
    if (::stat(buf.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || ::access(buf.c_str(), X_OK) != 0)
        return fail(Error("program dosyası yerinde yok: " + buf));
    return buf;
}

// The desktop's own switches that turn an entry off without removing it; a rewrite keeps them.
bool isOffSwitch(std::string_view key) { return key == "Hidden" || key == "X-GNOME-Autostart-enabled"; }

std::string keptSwitches(std::string_view previous) {
    std::string kept;
    bool inMain = false;
    for (const auto& raw : split(previous, "\n")) {
        std::string line = trimSpace(raw);
        if (startsWith(line, "[")) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        size_t eq = line.find('=');
        if (!inMain || eq == std::string::npos) continue;
        std::string key = trimSpace(std::string_view(line).substr(0, eq));
        std::string value = trimSpace(std::string_view(line).substr(eq + 1));
        if (isOffSwitch(key) && (value == "true" || value == "false")) kept += key + "=" + value + "\n";
    }
    return kept;
}

// One argument of an Exec line: quoted as the desktop-entry rules ask, then escaped as a string
// value, so "%", quotes, "$", "`" and backslashes reach the program unchanged.
Result<std::string> execArg(std::string_view arg) {
    if (!validUtf8(arg)) return fail("yol UTF-8 değil");
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("yolda denetim karakteri var");
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string autostartFile() {
    std::string dir = autostartDir();
    return dir.empty() ? "" : joinPath(dir, "KelvoraAgent.desktop");
}

Result<std::string> autostartEntry(const std::string& programPath, std::string_view previous) {
    auto exec = execArg(programPath);
    if (!exec) return fail(exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=KelvoraAgent\n"
           "Exec=" + *exec + " --tray\n"
           "Terminal=false\n" + keptSwitches(previous);
}

// The entry starts the agent with the desktop session, not when the computer starts.
const char* autoStartTextKey() { return "set.autoStartSession"; }

Status EnsureAutoStart(bool on) {
    std::string file = autostartFile();
    if (file.empty()) return fail(errorf("kayıt defteri açılamadı: %w", Error("kullanıcı yapılandırma klasörü yok")));
    if (!on) {
        ::unlink(file.c_str());
        return {};
    }
    if (auto made = makeDirs(autostartDir()); !made) return fail(errorf("kayıt defteri açılamadı: %w", made.error()));
    auto exe = programPath();
    if (!exe) return fail(errorf("exe yolu bulunamadı: %w", exe.error()));
    // An entry the desktop was told to skip stays skipped: only the path is brought up to date.
    auto previous = readFile(file, 64 * 1024);
    auto entry = autostartEntry(*exe, previous ? *previous : "");
    if (!entry) return fail(errorf("otomatik başlatma kaydı yazılamadı: %w", entry.error()));
    // Every start comes here: an entry that is already right is left as it is (no write, no sync).
    struct stat st {};
    if (previous && *previous == *entry && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0777) == 0644)
        return {};
    if (auto written = writeFileAtomic(file, *entry, 0644); !written)
        return fail(errorf("otomatik başlatma kaydı yazılamadı: %w", written.error()));
    return {};
}

}  // namespace kelvora
