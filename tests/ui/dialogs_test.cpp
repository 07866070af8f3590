#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "i18n/i18n.h"
#include "tests/ui/ui_test_env.h"
#include "ui/ui_common.h"

using namespace kelvora;
using kelvora::uitest::waitFor;
using kelvora::uitest::whenModal;

namespace {

struct LangGuard {
    explicit LangGuard(const char* lang) {
        setLang(lang);
        applyQtTranslations();
    }
    ~LangGuard() {
        setLang("tr");
        applyQtTranslations();
    }
};

struct BoxSeen {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    std::string title, text, okText;
};

// Answers the next message box with OK and records what it showed.
void recordBox(BoxSeen& seen) {
    whenModal([&seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        seen.icon = box->icon();
        seen.format = box->textFormat();
        seen.title = box->windowTitle().toStdString();
        seen.text = box->text().toStdString();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr);
        seen.okText = ok->text().toStdString();
        ok->click();
    });
}

}  // namespace

TEST(MessageBoxes, ShowOutsideTextsPlainAndInTheCurrentLanguage) {
    LangGuard tr("tr");
    {
        BoxSeen seen;
        recordBox(seen);
        msgInfo("Başlık", "<b>sunucu</b> HTTP 500");
        EXPECT_EQ(seen.icon, QMessageBox::Information);
        EXPECT_EQ(seen.format, Qt::PlainText);
        EXPECT_EQ(seen.title, "Başlık");
        EXPECT_EQ(seen.text, "<b>sunucu</b> HTTP 500");
        // Qt's own button text follows the interface language.
        EXPECT_EQ(seen.okText, "Tamam");
    }
    {
        LangGuard en("en");
        BoxSeen seen;
        recordBox(seen);
        msgInfo("Title", "sunucu HTTP 500");
        EXPECT_EQ(seen.text, "server HTTP 500");
        EXPECT_EQ(seen.okText, "OK");
    }
}

TEST(MessageBoxes, ErrorBoxCutsTheRewrittenTextTo300Bytes) {
    LangGuard en("en");
    // "sunucu " (7 bytes) becomes "server " (7 bytes), then the text runs on far past the cut.
    std::string long_(400, 'x');
    BoxSeen seen;
    recordBox(seen);
    msgErr("Err", Error("sunucu " + long_));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.text.size(), 300u);
    EXPECT_EQ(seen.text.substr(0, 7), "server ");
}

TEST(MessageBoxes, ScreenCutsNeverSplitALetter) {
    LangGuard tr("tr");
    // Each cut falls inside the two bytes of "ş": the letter goes whole, nothing turns into U+FFFD.
    const std::string pad(292, 'a');
    BoxSeen seen;
    recordBox(seen);
    msgErr("Hata", Error("sunucu " + pad + "şş"));
    EXPECT_EQ(seen.text, "sunucu " + pad);

    // The balloon of a failed update check: 180 bytes of the error.
    EXPECT_EQ(updateFailedText(Error(std::string(179, 'x') + "ğü")), "Güncelleme yapılamadı: " + std::string(179, 'x'));
}

TEST(ChooseDialog, GivesTheChoiceOnlyWhenAccepted) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string check;
        bool preset;
        std::function<void(QWidget*)> answer;
        chooseResult want;
    };
    auto pick = [](int index, bool tick, bool accept) {
        return [=](QWidget* w) {
            auto* combo = w->findChild<QComboBox*>();
            ASSERT_NE(combo, nullptr);
            EXPECT_FALSE(combo->isEditable());
            combo->setCurrentIndex(index);
            if (auto* cb = w->findChild<QCheckBox*>()) cb->setChecked(tick);
            for (auto* b : w->findChildren<QPushButton*>()) {
                if (b->text() == QString::fromStdString(T(accept ? "pg.ok" : "pg.cancel"))) {
                    if (accept) {
                        EXPECT_TRUE(b->isDefault());
                    }
                    b->click();
                }
            }
        };
    };
    std::vector<Case> cases = {
        {"ok with check", {"a", "b", "c"}, "tick", false, pick(2, true, true), {2, true, true}},
        {"ok keeps preset", {"a", "b"}, "tick", true, [](QWidget* w) {
             auto* combo = w->findChild<QComboBox*>();
             EXPECT_EQ(combo->currentIndex(), 0);
             EXPECT_TRUE(w->findChild<QCheckBox*>()->isChecked());
             EXPECT_GE(w->minimumWidth(), 420);
             EXPECT_GE(w->minimumHeight(), 160);
             for (auto* b : w->findChildren<QPushButton*>())
                 if (b->isDefault()) b->click();
         }, {0, true, true}},
        {"ok without check box", {"a", "b"}, "", true, [](QWidget* w) {
             EXPECT_EQ(w->findChild<QCheckBox*>(), nullptr);
             w->findChild<QComboBox*>()->setCurrentIndex(1);
             for (auto* b : w->findChildren<QPushButton*>())
                 if (b->isDefault()) b->click();
         }, {1, false, true}},
        {"cancel", {"a", "b"}, "tick", true, pick(1, true, false), {-1, false, false}},
        {"window closed", {"a"}, "", false, [](QWidget* w) { w->close(); }, {-1, false, false}},
        {"no options", {}, "tick", true, [](QWidget* w) {
             for (auto* b : w->findChildren<QPushButton*>())
                 if (b->isDefault()) b->click();
         }, {-1, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        whenModal(c.answer);
        chooseResult got = chooseDialog("T", "Choose", c.options, c.check, c.preset);
        EXPECT_EQ(got.index, c.want.index);
        EXPECT_EQ(got.ticked, c.want.ticked);
        EXPECT_EQ(got.ok, c.want.ok);
    }
}

TEST(ListPages, TabTitleShowsPositiveCountsOnly) {
    QTabWidget tabs;
    tabWidget = &tabs;
    auto* page = new QWidget;
    tabs.addTab(page, "x");
    struct Case {
        int64_t count;
        const char* want;
    } cases[] = {{0, "Talepler"}, {-3, "Talepler"}, {1, "Talepler (1)"}, {12, "Talepler (12)"}};
    for (const auto& c : cases) {
        setTitle(page, "Talepler", c.count);
        EXPECT_EQ(tabs.tabText(0).toStdString(), c.want);
    }
    setTitle(nullptr, "x", 3);  // no page: nothing
    tabWidget = nullptr;
}

TEST(ListPages, ListTabBuildsRowAndTable) {
    listView view;
    std::vector<std::string> clicked;
    std::unique_ptr<QWidget> page(listTab(view, {{"col.title", 280}, {"", 70}, {"col.date", 100}},
                                          {{"btn.refresh", [&] { clicked.push_back("refresh"); }},
                                           {"r.all", [&] { clicked.push_back("all"); }}}));
    ASSERT_TRUE(view.tv && view.model && view.info);
    EXPECT_EQ(view.page, page.get());
    EXPECT_EQ(view.tv->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(view.model->columnCount(), 3);
    EXPECT_EQ(view.model->headerData(0, Qt::Horizontal).toString().toStdString(), T("col.title"));
    EXPECT_EQ(view.model->headerData(1, Qt::Horizontal).toString().toStdString(), "");
    EXPECT_EQ(view.tv->horizontalHeader()->sectionSize(0), 280);
    EXPECT_EQ(view.tv->horizontalHeader()->sectionSize(1), 70);
    EXPECT_EQ(view.tv->horizontalHeader()->sectionSize(2), 100);
    EXPECT_EQ(view.info->textFormat(), Qt::PlainText);
    EXPECT_EQ(view.info->palette().color(QPalette::WindowText), QColor(0x50, 0x50, 0x50));
    auto buttons = page->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    buttons[0]->click();
    buttons[1]->click();
    EXPECT_EQ(clicked, (std::vector<std::string>{"refresh", "all"}));
}

TEST(ListPages, ARowCountsAsChosenOnlyWhileSelected) {
    listView none;
    EXPECT_EQ(none.selected(), -1);
    listView view;
    std::unique_ptr<QWidget> page(listTab(view, {{"col.title", 100}}, {}));
    view.model->SetRows({{{"a"}}, {{"b"}}});
    EXPECT_EQ(view.selected(), -1);
    view.tv->selectRow(1);
    EXPECT_EQ(view.selected(), 1);
    // A current row without a selection (cleared by the user) is no choice.
    view.tv->selectionModel()->clearSelection();
    EXPECT_TRUE(view.tv->currentIndex().isValid());
    EXPECT_EQ(view.selected(), -1);
}

TEST(ListPages, LoaderShowsFailuresAndKeepsRows) {
    listView view;
    std::unique_ptr<QWidget> page(listTab(view, {{"col.title", 100}}, {}));
    view.model->SetRows({{{"kept"}}});
    std::atomic<bool> release{false};
    bool applied = false;
    loadAsync<int>(
        &view,
        [&]() -> Result<int> {
            while (!release) std::this_thread::yield();
            return fail("sunucu HTTP 500 " + std::string(300, 'y'));
        },
        [&](int) { applied = true; });
    EXPECT_EQ(view.info->text().toStdString(), "Yükleniyor…");
    release = true;
    ASSERT_TRUE(waitFor([&] { return view.info->text().startsWith("Yüklenemedi: "); }));
    std::string want = "Yüklenemedi: " + truncate("sunucu HTTP 500 " + std::string(300, 'y'), 120);
    EXPECT_EQ(view.info->text().toStdString(), want);
    EXPECT_FALSE(applied);
    // A letter across the cut is left out whole.
    release = false;
    loadAsync<int>(
        &view,
        [&]() -> Result<int> {
            while (!release) std::this_thread::yield();
            return fail(std::string(119, 'y') + "ıi");
        },
        [&](int) { applied = true; });
    release = true;
    ASSERT_TRUE(waitFor([&] { return view.info->text().toStdString() == "Yüklenemedi: " + std::string(119, 'y'); }))
        << view.info->text().toStdString();
    EXPECT_EQ(view.model->Value(0, 0), "kept");

    {
        LangGuard en("en");
        loadAsync<std::vector<rowEntry>>(
            &view, []() -> Result<std::vector<rowEntry>> { return std::vector<rowEntry>{{{"x"}}, {{"y"}}}; },
            [&](std::vector<rowEntry> rows) {
                view.model->SetRows(std::move(rows));
                view.setInfo("2 kayıt");
            });
        EXPECT_EQ(view.info->text().toStdString(), "Loading…");
        ASSERT_TRUE(waitFor([&] { return view.model->RowCount() == 2; }));
        EXPECT_EQ(view.info->text().toStdString(), "2 kayıt");
    }
}

// What a person reads of a failed connection: the cause in the window's language with what to
// check, whatever libcurl wrote (the cause comes from its code, not its text).
TEST(ShownError, ConnectionFailuresReadInTheWindowsLanguage) {
    auto failure = [](int curl, int os) {
        Error e("POST panel.example:443: Could not resolve host: panel.example");
        e.net = NetFailure{curl, os, "panel.example:443"};
        // As the callers see it: wrapped once on its way up.
        return Error(errorf("indirme hatası: %w", e));
    };
    struct Case {
        int curl, os;
        bool network;
        const char *tr, *en;
    };
    const Case cases[] = {
        {6, 0, true,
         "sunucu adı bulunamadı (panel.example:443) — adresin doğru olduğunu ve bu bilgisayarın internete "
         "çıkabildiğini (DNS) kontrol et",
         "the server's name was not found (panel.example:443) — check that the address is right and that this "
         "computer can reach the internet (DNS)"},
        {6, 0, false,
         "bu bilgisayarın ağ bağlantısı yok (panel.example:443) — kablo ya da Wi-Fi bağlantısını kontrol et",
         "this computer has no network connection (panel.example:443) — check the cable or the Wi-Fi connection"},
        {7, ECONNREFUSED, true,
         "sunucu bağlantıyı reddetti (panel.example:443) — adresi ve bir güvenlik duvarının ya da vekil sunucunun "
         "bağlantıyı engellemediğini kontrol et",
         "the server refused the connection (panel.example:443) — check the address and that no firewall or proxy "
         "blocks the connection"},
        {28, 0, true,
         "sunucu zamanında yanıt vermedi (panel.example:443) — ağ bağlantısını kontrol edip biraz sonra yeniden dene",
         "the server did not answer in time (panel.example:443) — check the network connection and try again in a "
         "moment"},
        {60, 0, true,
         "sunucunun güvenlik sertifikası reddedildi (panel.example:443) — bu bilgisayarın tarih ve saatini, bağlantıya "
         "araya giren bir vekil sunucu ya da virüs koruması olup olmadığını kontrol et",
         "the server's security certificate was refused (panel.example:443) — check this computer's date and time, "
         "and whether a proxy or antivirus program intercepts the connection"},
        {7, ENETUNREACH, true,
         "bu bilgisayarın ağ bağlantısı yok (panel.example:443) — kablo ya da Wi-Fi bağlantısını kontrol et",
         "this computer has no network connection (panel.example:443) — check the cable or the Wi-Fi connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tr);
        setNetworkProbe([&] { return c.network; });
        EXPECT_EQ(shownError(failure(c.curl, c.os)), c.tr);
        LangGuard en("en");
        EXPECT_EQ(shownError(failure(c.curl, c.os)), c.en);
    }
    setNetworkProbe(nullptr);
    // A cause without words of its own, and any other error, read as they did.
    EXPECT_EQ(shownError(failure(35, 0)),
              "indirme hatası: POST panel.example:443: Could not resolve host: panel.example");
    LangGuard en("en");
    EXPECT_EQ(shownError(Error("dosya bulunamadı")), "file not found");
}
