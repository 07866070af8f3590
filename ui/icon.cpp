#include "ui/icon.h"

#include <QImage>
#include <QPixmap>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "base/fileutil.h"
#include "base/format.h"

namespace kelvora {

// The icon file's bytes, drawn and encoded by the build (icon_gen).
extern const unsigned char kIconIco[];
extern const std::size_t kIconIcoSize;

namespace {

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

std::string builtinIconIco() { return std::string(reinterpret_cast<const char*>(kIconIco), kIconIcoSize); }

QIcon builtinIcon() {
    // Never freed: pixmaps must not outlive the application object in static destructors.
    static const QIcon* icon = [] {
        auto* made = new QIcon;
        const std::string ico = builtinIconIco();
        const size_t count = static_cast<unsigned char>(ico[4]) | (static_cast<unsigned char>(ico[5]) << 8);
        for (size_t i = 0; i < count; ++i) {
            const size_t entry = 6 + 16 * i;
            const uint32_t len = le32(ico, entry + 8), off = le32(ico, entry + 12);
            QImage img;
            if (img.loadFromData(reinterpret_cast<const uchar*>(ico.data() + off), static_cast<int>(len), "PNG"))
                made->addPixmap(QPixmap::fromImage(img));
        }
        return made;
    }();
    return *icon;
}

Result<QIcon> fetchIconIn(const std::string& dir) {
    if (auto st = makeDirs(dir, 0755); !st) return fail(st.error());
    const std::string path = joinPath(dir, "icon.ico");
    const std::string ico = builtinIconIco();
    // Written again only when it differs: every start would otherwise write and sync it.
    struct stat st {};
    const bool current = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0644 &&
                         static_cast<size_t>(st.st_size) == ico.size() && readFile(path, ico.size()).value_or("") == ico;
    if (!current) {
        if (auto written = writeFileAtomic(path, ico, 0644); !written) return fail(written.error());
    }
    QIcon icon = builtinIcon();
    if (icon.isNull()) return fail("simge okunamadı");
    return icon;
}

}  // namespace kelvora
