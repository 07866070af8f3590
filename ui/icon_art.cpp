// The program icon's artwork and its ICO form. Used by the build (icon_gen), which draws the icon
// once and puts the file's bytes into the program, and by the tests.
#include "ui/icon_art.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>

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
    QImage out = img.convertToFormat(QImage::Format_ARGB32);
    // 96 dpi, stated: the default follows the screen, and the build has none.
    out.setDotsPerMeterX(3780);
    out.setDotsPerMeterY(3780);
    return out;
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::vector<int> iconSizes() { return {16, 32, 48, 64, 256}; }

std::string encodeIco(const std::vector<QImage>& images) {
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
}

std::string drawIconIco() {
    std::vector<QImage> images;
    for (int size : iconSizes()) images.push_back(drawIcon(size));
    return encodeIco(images);
}

}  // namespace kelvora
