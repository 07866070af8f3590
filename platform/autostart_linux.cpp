// Autostart through an XDG autostart entry: the per-user "Run" value of Windows.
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

Result<std::string> programPath() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return fail(Error(std::strerror(errno)));
    buf.resize(static_cast<size_t>(n));
    return buf;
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

Result<std::string> autostartEntry(const std::string& programPath) {
    auto exec = execArg(programPath);
    if (!exec) return fail(exec.error());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=KelvoraAgent\n"
           "Exec=" + *exec + " --tray\n"
           "Terminal=false\n";
}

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
    auto entry = autostartEntry(*exe);
    if (!entry) return fail(errorf("otomatik başlatma kaydı yazılamadı: %w", entry.error()));
    if (auto written = writeFileAtomic(file, *entry, 0644); !written)
        return fail(errorf("otomatik başlatma kaydı yazılamadı: %w", written.error()));
    return {};
}

}  // namespace kelvora
