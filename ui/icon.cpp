#include "ui/icon.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <cstdint>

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

}  // namespace

std::string builtinIconIco() {
    static const std::string ico = [] {
        const int sizes[] = {16, 32, 48, 64, 256};
        std::vector<QByteArray> pngs;
        for (int size : sizes) {
            QByteArray png;
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            drawIcon(size).save(&buf, "PNG");
            pngs.push_back(png);
        }
        std::string out;
        put16(out, 0);  // reserved
        put16(out, 1);  // icon
        put16(out, static_cast<uint16_t>(pngs.size()));
        uint32_t offset = 6 + 16 * static_cast<uint32_t>(pngs.size());
        for (size_t i = 0; i < pngs.size(); ++i) {
            const int size = sizes[i];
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

Result<QIcon> fetchIconIn(const std::string& dir) {
    if (auto st = makeDirs(dir, 0755); !st) return fail(st.error());
    const std::string path = joinPath(dir, "icon.ico");
    if (auto st = writeFileAtomic(path, builtinIconIco(), 0644); !st) return fail(st.error());
    QImageReader reader(QString::fromStdString(path));
    QIcon icon;
    do {
        QImage img = reader.read();
        if (img.isNull()) break;
        icon.addPixmap(QPixmap::fromImage(img));
    } while (reader.jumpToNextImage());
    if (icon.isNull()) return fail(strf("simge okunamadı: %s", reader.errorString().toStdString()));
    return icon;
}

}  // namespace kelvora
