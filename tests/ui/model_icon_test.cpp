#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>

#include "base/fileutil.h"
#include "i18n/i18n.h"
#include "tests/peers/peers.h"
#include "ui/icon.h"
#include "ui/plain_model.h"

using namespace kelvora;

namespace {

struct LangGuard {
    explicit LangGuard(const char* lang) { setLang(lang); }
    ~LangGuard() { setLang("tr"); }
};

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

TEST(PlainModel, ReplacesAllRowsWithOneReset) {
    plainModel m({"A", "B"});
    QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    m.SetRows({{{"a1", "b1"}}, {{"a2"}}, {{"a3", "b3", "extra"}}});
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(m.RowCount(), 3);
    EXPECT_EQ(m.rowCount(), 3);
    EXPECT_EQ(m.columnCount(), 2);
    // A row shorter than the view shows empty cells; out of range asks give nothing.
    EXPECT_EQ(m.Value(1, 1), "");
    EXPECT_EQ(m.Value(3, 0), "");
    EXPECT_EQ(m.Value(-1, 0), "");
    EXPECT_EQ(m.data(m.index(2, 1)).toString().toStdString(), "b3");
    EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString().toStdString(), "B");
    m.SetRows({});
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(m.RowCount(), 0);
}

TEST(PlainModel, CellsPassThroughTheEnglishRewrite) {
    plainModel m({"x"});
    m.SetRows({{{"sunucu HTTP 500"}}, {{"<b>Yazıcı</b>"}}});
    EXPECT_EQ(m.Value(0, 0), "sunucu HTTP 500");
    LangGuard en("en");
    EXPECT_EQ(m.Value(0, 0), "server HTTP 500");
    EXPECT_EQ(m.data(m.index(0, 0)).toString().toStdString(), "server HTTP 500");
    // The stored row itself is never rewritten.
    EXPECT_EQ(m.rows()[0].cols[0], "sunucu HTTP 500");
}

TEST(Icon, IsAnIcoOfFivePngImages) {
    const std::string ico = builtinIconIco();
    ASSERT_GT(ico.size(), 6u + 5 * 16);
    EXPECT_EQ(le16(ico, 0), 0);
    EXPECT_EQ(le16(ico, 2), 1);
    ASSERT_EQ(le16(ico, 4), 5);
    const int sizes[] = {16, 32, 48, 64, 256};
    size_t expectOffset = 6 + 5 * 16;
    for (int i = 0; i < 5; ++i) {
        size_t e = 6 + 16 * static_cast<size_t>(i);
        int w = static_cast<unsigned char>(ico[e]), h = static_cast<unsigned char>(ico[e + 1]);
        EXPECT_EQ(w == 0 ? 256 : w, sizes[i]);
        EXPECT_EQ(h == 0 ? 256 : h, sizes[i]);
        EXPECT_EQ(le16(ico, e + 4), 1);
        EXPECT_EQ(le16(ico, e + 6), 32);
        uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
        EXPECT_EQ(off, expectOffset);
        ASSERT_LE(off + len, ico.size());
        expectOffset += len;
        std::string png = ico.substr(off, len);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        QImage img;
        ASSERT_TRUE(img.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"));
        EXPECT_EQ(img.width(), sizes[i]);
        EXPECT_TRUE(img.hasAlphaChannel());
        // Softened corners: the very corner is see-through; the middle is the pale cube.
        EXPECT_LT(qAlpha(img.pixel(0, 0)), 40);
        QColor mid = img.pixelColor(sizes[i] / 2, sizes[i] / 2 - sizes[i] / 8);
        EXPECT_GT(mid.lightness(), 180) << sizes[i];
        QColor edge = img.pixelColor(sizes[i] / 2, sizes[i] / 16 + 1);
        EXPECT_GT(edge.blue(), edge.red() + 60) << "indigo background at " << sizes[i];
    }
    EXPECT_EQ(expectOffset, ico.size());
}

TEST(Icon, FetchWritesTheFileAndLoadsEverySize) {
    peers::TempDir tmp;
    const std::string dir = tmp.file("cfg/KelvoraAgent");
    ASSERT_TRUE(writeFileAtomic(tmp.file("stale"), "x").has_value());
    auto icon = fetchIconIn(dir);
    ASSERT_TRUE(icon.has_value()) << icon.error().message;
    auto bytes = readFile(dir + "/icon.ico");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, builtinIconIco());
    struct stat st {};
    ASSERT_EQ(stat((dir + "/icon.ico").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(icon->availableSizes().size(), 5);

    // An earlier file of any content is replaced.
    { std::ofstream(dir + "/icon.ico") << "junk"; }
    ASSERT_TRUE(fetchIconIn(dir).has_value());
    EXPECT_EQ(*readFile(dir + "/icon.ico"), builtinIconIco());
}

TEST(Icon, FetchFailsWhenTheFolderCannotBeMade) {
    peers::TempDir tmp;
    ASSERT_TRUE(writeFileAtomic(tmp.file("file"), "x").has_value());
    EXPECT_FALSE(fetchIconIn(tmp.file("file/sub")).has_value());
}
