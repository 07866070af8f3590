#include "ui/icon.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/fileutil.h"
#include "base/format.h"

namespace kelvora {

namespace {

// A pale isometric cube on an indigo square with softened corners.
QImage drawIcon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;

    QPainterPath square;
    square.addRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);
    QLinearGradient bg(0, 0, 0, s);
    bg.setColorAt(0, QColor(0x4f, 0x46, 0xe5));
    bg.setColorAt(1, QColor(0x37, 0x30, 0xa3));
    p.fillPath(square, bg);

    const double cx = s * 0.5, cy = s * 0.5, a = s * 0.33, w = a * std::sqrt(3.0) / 2;
    const QPointF top(cx, cy - a), upRight(cx + w, cy - a / 2), mid(cx, cy), upLeft(cx - w, cy - a / 2);
    const QPointF downRight(cx + w, cy + a / 2), bottom(cx, cy + a), downLeft(cx - w, cy + a / 2);
    auto face = [&](std::initializer_list<QPointF> pts, QColor c) {
        QPolygonF poly;
        for (const auto& pt : pts) poly << pt;
        p.setBrush(c);
        QPen edge(QColor(0x31, 0x2e, 0x81, 90));
        edge.setWidthF(std::max(0.5, s / 96));
        edge.setJoinStyle(Qt::RoundJoin);
        p.setPen(edge);
        p.drawPolygon(poly);
    };
    face({top, upRight, mid, upLeft}, QColor(0xf5, 0xf3, 0xff));
    face({upLeft, mid, bottom, downLeft}, QColor(0xdd, 0xd6, 0xfe));
    face({mid, upRight, downRight, bottom}, QColor(0xc4, 0xb5, 0xfd));
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

const int kIconSizes[] = {16, 32, 48, 64, 256};

// Drawn once per process: the window, the tray and the file share them.
const std::vector<QImage>& iconImages() {
    static const std::vector<QImage> images = [] {
        std::vector<QImage> out;
        for (int size : kIconSizes) out.push_back(drawIcon(size));
        return out;
    }();
    return images;
}

}  // namespace

std::string builtinIconIco() {
    static const std::string ico = [] {
        const auto& images = iconImages();
        std::vector<QByteArray> pngs;
        for (const QImage& img : images) {
            QByteArray png;
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            img.save(&buf, "PNG");
            pngs.push_back(png);
        }
        std::string out;
        put16(out, 0);  // reserved
        put16(out, 1);  // icon
        put16(out, static_cast<uint16_t>(pngs.size()));
        uint32_t offset = 6 + 16 * static_cast<uint32_t>(pngs.size());
        for (size_t i = 0; i < pngs.size(); ++i) {
            const int size = images[i].width();
            out += static_cast<char>(size >= 256 ? 0 : size);  // 0 stands for 256
            out += static_cast<char>(size >= 256 ? 0 : size);
            out += '\0';  // no palette
            out += '\0';
            put16(out, 1);   // planes
            put16(out, 32);  // bits per pixel
            put32(out, static_cast<uint32_t>(pngs[i].size()));
            put32(out, offset);
            offset += static_cast<uint32_t>(pngs[i].size());
        }
        for (const auto& png : pngs) out.append(png.constData(), static_cast<size_t>(png.size()));
        return out;
    }();
    return ico;
}

QIcon builtinIcon() {
    // Never freed: pixmaps must not outlive the application object in static destructors.
    static const QIcon* icon = [] {
        auto* made = new QIcon;
        for (const QImage& img : iconImages()) made->addPixmap(QPixmap::fromImage(img));
        return made;
    }();
    return *icon;
}

Result<QIcon> fetchIconIn(const std::string& dir) {
    if (auto st = makeDirs(dir, 0755); !st) return fail(st.error());
    const std::string path = joinPath(dir, "icon.ico");
    // Written again only when it differs: every start would otherwise encode and sync it.
    struct stat st {};
    bool current = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0644 &&
                   static_cast<size_t>(st.st_size) == builtinIconIco().size() &&
                   readFile(path, builtinIconIco().size()).value_or("") == builtinIconIco();
    if (!current) {
        if (auto written = writeFileAtomic(path, builtinIconIco(), 0644); !written) return fail(written.error());
    }
    return builtinIcon();
}

}  // namespace kelvora
