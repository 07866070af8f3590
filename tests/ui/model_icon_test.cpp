/*
 * Tests plainModel's reset, dataChanged, insert and remove signals, and the rewrite into English
 * applied only to the columns set by setOwnTextColumns. Also checks the built-in icon bytes field
 * by field as an ICO of five PNG images, and checks that they match what drawIconIco renders now.
 * The remaining tests cover fetchIconIn: the file it writes and its modes, that the loaded icon
 * matches the file image for image, that a correct file is left untouched, and failure when the
 * folder cannot be made.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QSignalSpy>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>

#include "base/fileutil.h"
#include "i18n/i18n.h"
#include "tests/peers/peers.h"
#include "ui/icon.h"
#include "ui/icon_art.h"
#include "ui/plain_model.h"

using namespace kelvora;

namespace {

// Sets the language back to "tr" in its destructor, so a failed assertion that leaves the test
// early still restores it for later tests.
struct LangGuard {
    explicit LangGuard(const char* lang) { setLang(lang); }
    ~LangGuard() { setLang("tr"); }
};

// Little-endian read, built from the highest byte down: bytes 56 00 00 00 give 0x56. The caller
// must have checked that at + 3 lies inside s.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Bytes 05 00 read as 5.
uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

// SetRows announces the whole replacement with one modelReset and no rowsInserted. The column
// count comes from the headers (2), not from the longest row (3).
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
    // Rows run from 0 to 2, so row 3 is past the end.
    EXPECT_EQ(m.Value(3, 0), "");
    EXPECT_EQ(m.Value(-1, 0), "");
    EXPECT_EQ(m.data(m.index(2, 1)).toString().toStdString(), "b3");
    EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString().toStdString(), "B");
    // An empty replacement is still a reset.
    m.SetRows({});
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(m.RowCount(), 0);
}

// The spies are made after the first SetRows so that only the later single-row changes are
// counted.
TEST(PlainModel, OneRowChangesTellOnlyOfThatRow) {
    plainModel m({"A", "B", "C"});
    m.SetRows({{{"a1", "b1", "c1"}}, {{"a2", "b2"}}});
    QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
    // dataChanged carries the top-left and bottom-right indexes; this gives {top row, left column,
    // bottom row, right column}.
    auto span = [&](int i) {
        auto from = changed[i][0].value<QModelIndex>(), to = changed[i][1].value<QModelIndex>();
        return std::vector<int>{from.row(), from.column(), to.row(), to.column()};
    };
    // The same texts (a missing cell and an empty one read alike): nothing to tell.
    m.SetRow(0, {{"a1", "b1", "c1"}});
    m.SetRow(1, {{"a2", "b2", ""}});
    EXPECT_EQ(changed.count(), 0);
    // The cells from the first to the last changed one; a column the view lacks is not told.
    m.SetRow(1, {{"a2", "B2", "", "extra"}});
    // Columns 0 and 2 changed, so the span covers 0 through 2, including the unchanged column 1.
    m.SetRow(0, {{"A1", "b1", "C1"}});
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(span(0), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(span(1), (std::vector<int>{0, 0, 0, 2}));
    EXPECT_EQ(m.Value(1, 1), "B2");
    // Rows become a1, new, a2, and then new, a2 once row 0 is removed.
    m.InsertRow(1, {{"new"}});
    m.RemoveRow(0);
    m.RemoveRow(5);  // no such row
    ASSERT_EQ(inserted.count(), 1);
    // The argument at index 1 of rowsInserted and rowsRemoved is the first row affected.
    EXPECT_EQ(inserted[0][1].toInt(), 1);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(m.RowCount(), 2);
    EXPECT_EQ(m.Value(0, 0), "new");
    EXPECT_EQ(m.Value(1, 1), "B2");
}

TEST(PlainModel, OnlyTheAgentsOwnTextColumnsPassThroughTheEnglishRewrite) {
    plainModel m({"name", "result"});
    m.setOwnTextColumns({1});
    m.SetRows({{{"sunucu için kasa", "sunucu HTTP 500"}}, {{"<b>Yazıcı</b>"}}});
    // Before the language switch, column 1 shows its stored text.
    EXPECT_EQ(m.Value(0, 1), "sunucu HTTP 500");
    LangGuard en("en");
    EXPECT_EQ(m.Value(0, 0), "sunucu için kasa") << "the workshop's words are shown as they came";
    EXPECT_EQ(m.Value(0, 1), "server HTTP 500");
    EXPECT_EQ(m.data(m.index(0, 0)).toString().toStdString(), "sunucu için kasa");
    EXPECT_EQ(m.data(m.index(0, 1)).toString().toStdString(), "server HTTP 500");
    // The stored row itself is never rewritten.
    EXPECT_EQ(m.rows()[0].cols[1], "sunucu HTTP 500");
}

// ICO header: reserved 0, type 1 for an icon, 5 images; then 16-byte directory entries, so the
// first image can start no earlier than byte 6 + 5·16 = 86.
TEST(Icon, IsAnIcoOfFivePngImages) {
    const std::string ico = builtinIconIco();
    ASSERT_GT(ico.size(), 6u + 5 * 16);
    EXPECT_EQ(le16(ico, 0), 0);
    EXPECT_EQ(le16(ico, 2), 1);
    ASSERT_EQ(le16(ico, 4), 5);
    const int sizes[] = {16, 32, 48, 64, 256};
    // Images must sit back to back in directory order: the first starts at 86, the next at 86 plus
    // the first one's length.
    size_t expectOffset = 6 + 5 * 16;
    for (int i = 0; i < 5; ++i) {
        size_t e = 6 + 16 * static_cast<size_t>(i);
        int w = static_cast<unsigned char>(ico[e]), h = static_cast<unsigned char>(ico[e + 1]);
        // A width or height byte of 0 stands for 256 in the ICO format.
        EXPECT_EQ(w == 0 ? 256 : w, sizes[i]);
        EXPECT_EQ(h == 0 ? 256 : h, sizes[i]);
        // Each image has 1 colour plane and 32 bits per pixel.
        EXPECT_EQ(le16(ico, e + 4), 1);
        EXPECT_EQ(le16(ico, e + 6), 32);
        uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
        EXPECT_EQ(off, expectOffset);
        // Checked before substr, so a bad length fails here and does not read past the end.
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
        // For the 32-pixel image this samples (16, 12), a quarter of the way above the centre.
        QColor mid = img.pixelColor(sizes[i] / 2, sizes[i] / 2 - sizes[i] / 8);
        EXPECT_GT(mid.lightness(), 180) << sizes[i];
        // Near the top edge: (16, 3) for 32 pixels, (128, 17) for 256.
        QColor edge = img.pixelColor(sizes[i] / 2, sizes[i] / 16 + 1);
        EXPECT_GT(edge.blue(), edge.red() + 60) << "indigo background at " << sizes[i];
    }
    // No bytes follow the last image.
    EXPECT_EQ(expectOffset, ico.size());
    // The bytes the program carries are those of the artwork as it is drawn now.
    const std::string now = drawIconIco();
    size_t differ = 0;
    while (differ < ico.size() && differ < now.size() && ico[differ] == now[differ]) ++differ;
    EXPECT_TRUE(ico == now) << "first difference at byte " << differ << " of " << ico.size() << " / " << now.size();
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
    // Only the permission bits are compared: 0644 for the file, 0755 for the folder.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(icon->availableSizes().size(), 5);
    // The icon shown is the one in the file, image for image.
    QImageReader reader(QString::fromStdString(dir + "/icon.ico"));
    int images = 0;
    // do/while because the reader already sits on the first image; jumpToNextImage returns false
    // after the fifth.
    do {
        QImage fromFile = reader.read().convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(fromFile.isNull());
        ++images;
        QImage shown = icon->pixmap(fromFile.size()).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(shown, fromFile) << fromFile.width();
    } while (reader.jumpToNextImage());
    EXPECT_EQ(images, 5);

    // A file that is already right is left alone (a start writes and syncs nothing); one of any
    // other content or mode is replaced.
    auto inode = [&] {
        struct stat s {};
        return ::stat((dir + "/icon.ico").c_str(), &s) == 0 ? std::make_pair(s.st_ino, s.st_mode & 0777)
                                                            : std::make_pair(ino_t(0), 0u);
    };
    const auto written = inode();
    ASSERT_TRUE(fetchIconIn(dir).has_value());
    EXPECT_EQ(inode(), written);
    { std::ofstream(dir + "/icon.ico") << "junk"; }
    ASSERT_TRUE(fetchIconIn(dir).has_value());
    EXPECT_EQ(*readFile(dir + "/icon.ico"), builtinIconIco());
    // Right content with the wrong mode must still be replaced and come back as 0644.
    ASSERT_EQ(::chmod((dir + "/icon.ico").c_str(), 0600), 0);
    ASSERT_TRUE(fetchIconIn(dir).has_value());
    EXPECT_EQ(inode().second, 0644u);
}

TEST(Icon, FetchFailsWhenTheFolderCannotBeMade) {
    peers::TempDir tmp;
    ASSERT_TRUE(writeFileAtomic(tmp.file("file"), "x").has_value());
    // "file" is a regular file, so "file/sub" cannot be made as a folder.
    EXPECT_FALSE(fetchIconIn(tmp.file("file/sub")).has_value());
}
