#include "ui/ui_common.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/http.h"
#include "discovery/mdns.h"
#include "platform/desktop.h"
#include "platform/log.h"

namespace kelvora {

QPointer<QMainWindow> mainWindow;
QPointer<QTabWidget> tabWidget;

int listView::selected() const {
    if (!tv || !tv->selectionModel()) return -1;
    QModelIndex cur = tv->currentIndex();
    if (!cur.isValid() || !tv->selectionModel()->isRowSelected(cur.row(), QModelIndex())) return -1;
    return cur.row();
}

void listView::setInfo(const std::string& text) const {
    if (info) info->setText(QString::fromStdString(text));
}

QLabel* plainLabel(const std::string& text, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(QString::fromStdString(text));
    return l;
}

void setColumns(QTableView* tv, plainModel* model, const std::vector<columnDef>& columns) {
    std::vector<std::string> titles;
    for (const auto& c : columns) titles.push_back(c.key.empty() ? "" : T(c.key));
    model->setTitles(std::move(titles));
    std::vector<int> own;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].ownText) own.push_back(static_cast<int>(i));
    model->setOwnTextColumns(std::move(own));
    tv->setModel(model);
    fillWidth(tv);
    for (size_t i = 0; i < columns.size(); ++i)
        tv->horizontalHeader()->resizeSection(static_cast<int>(i), columns[i].width);
}

void fillWidth(QTableView* tv) {
    tv->horizontalHeader()->setStretchLastSection(true);
    tv->verticalHeader()->hide();
}

QLabel* infoLabel(QWidget* parent) {
    auto* info = plainLabel("", parent);
    QPalette pal = info->palette();
    pal.setColor(QPalette::WindowText, QColor(0x50, 0x50, 0x50));
    info->setPalette(pal);
    return info;
}

namespace {
std::set<std::string> busyKeys;

void enableButtons(const std::string& key, bool on) {
    if (!mainWindow) return;
    for (auto* b : mainWindow->findChildren<QPushButton*>(QString::fromStdString(key))) b->setEnabled(on);
    // The tray menu's entry of the same task, where there is one.
    for (auto* a : mainWindow->findChildren<QAction*>(QString::fromStdString(key))) a->setEnabled(on);
}
}  // namespace

bool startBusy(const std::string& key) {
    if (!busyKeys.insert(key).second) return false;
    enableButtons(key, false);
    return true;
}

void endBusy(const std::string& key) {
    busyKeys.erase(key);
    enableButtons(key, true);
}

bool isBusy(const std::string& key) { return busyKeys.count(key) > 0; }

void taskNotStarted(const std::string& key, const std::string& title) {
    endBusy(key);
    msgErr(title, Error(T("pg.noThread")));
}

QPushButton* pageButton(QWidget* parent, const buttonDef& def) {
    auto* btn = new QPushButton(QString::fromStdString(T(def.key)), parent);
    btn->setObjectName(QString::fromStdString(def.key));
    btn->setAutoDefault(false);
    btn->setEnabled(!isBusy(def.key));
    QObject::connect(btn, &QPushButton::clicked, btn, [fn = def.onClick] {
        if (fn) fn();
    });
    return btn;
}

QTableView* listTable(listView& view, const std::vector<columnDef>& columns, QWidget* parent) {
    auto* tv = new QTableView(parent);
    tv->setSelectionMode(QAbstractItemView::SingleSelection);
    tv->setSelectionBehavior(QAbstractItemView::SelectRows);
    auto* model = new plainModel({}, parent);
    setColumns(tv, model, columns);
    view.tv = tv;
    view.model = model;
    return tv;
}

QWidget* listTab(listView& view, const std::vector<columnDef>& columns, const std::vector<buttonDef>& buttons) {
    auto* page = new QWidget;
    auto* box = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto* info = infoLabel(page);
    row->addWidget(info);
    row->addStretch(1);
    for (const auto& b : buttons) row->addWidget(pageButton(page, b));
    box->addLayout(row);
    box->addWidget(listTable(view, columns, page));
    view.page = page;
    view.info = info;
    return page;
}

namespace {

int runBox(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
    QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok,
                    mainWindow.data());
    box.setTextFormat(Qt::PlainText);
    return box.exec();
}

}  // namespace

void msgInfo(const std::string& title, const std::string& text) {
    runBox(QMessageBox::Information, title, uiMsg(text));
}

void openOwnFileFromTask(const std::string& path, const std::string& title) {
    if (openOwnFile(path)) return;
    postToUi([path, title] {
        // The path as it is: it names the file on this disk, not a text to rewrite.
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                        QString::fromStdString(Tf("open.failed", path)), QMessageBox::Ok, mainWindow.data());
        box.setTextFormat(Qt::PlainText);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        box.exec();
    });
}

void openOwnFileInTask(const std::string& path, const std::string& title) {
    if (!runTask([path, title] { openOwnFileFromTask(path, title); })) msgErr(title, Error(T("pg.noThread")));
}

std::string updateFailedText(const Error& error) { return Tf("upd.failed", truncateUtf8(shownError(error), 180)); }

void msgErr(const std::string& title, const Error& error) {
    runBox(QMessageBox::Critical, title, truncateUtf8(shownError(error), 300));
}

namespace {

std::function<bool()> networkProbe;

bool hasNetwork() {
    if (networkProbe) return networkProbe();
    for (const auto& n : localIPv4Networks())
        if ((n.address >> 24) != 127) return true;
    for (const auto& n : localIPv6Networks()) {
        const auto& a = n.address;
        const bool loopback = std::all_of(a.begin(), a.end() - 1, [](uint8_t b) { return b == 0; }) && a[15] == 1;
        const bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
        if (!loopback && !linkLocal) return true;
    }
    return false;
}

}  // namespace

void setNetworkProbe(std::function<bool()> probe) { networkProbe = std::move(probe); }

std::string shownError(const Error& error) {
    const NetFailure* net = error.netFailure();
    if (!net) return uiMsg(error.message);
    const char* key = nullptr;
    switch (netCause(*net)) {
        // Without any network a name cannot be looked up: that, not the name, is what to fix.
        case NetCause::NameNotFound:
            key = hasNetwork() ? "net.noName" : "net.offline";
            break;
        case NetCause::Refused:
            key = "net.refused";
            break;
        case NetCause::TimedOut:
            key = "net.timeout";
            break;
        case NetCause::TlsRefused:
            key = "net.tls";
            break;
        case NetCause::NoRoute:
            key = "net.offline";
            break;
        case NetCause::Other:
            break;
    }
    if (!key) return uiMsg(error.message);
    logf("bağlantı kurulamadı: %v", error.message);
    return Tf(key, net->peer);
}

chooseResult chooseDialog(const std::string& title, const std::string& prompt, const std::vector<std::string>& options,
                          const std::string& checkText, bool preset) {
    QDialog dlg(mainWindow.data());
    dlg.setWindowTitle(QString::fromStdString(title));
    dlg.setMinimumSize(420, 160);
    auto* box = new QVBoxLayout(&dlg);
    box->addWidget(plainLabel(prompt, &dlg));
    auto* list = new QComboBox(&dlg);
    list->setEditable(false);
    for (const auto& o : options) list->addItem(QString::fromStdString(o));
    if (!options.empty()) list->setCurrentIndex(0);
    box->addWidget(list);
    QCheckBox* check = nullptr;
    if (!checkText.empty()) {
        check = new QCheckBox(QString::fromStdString(checkText), &dlg);
        check->setChecked(preset);
        box->addWidget(check);
    }
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* ok = new QPushButton(QString::fromStdString(T("pg.ok")), &dlg);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QString::fromStdString(T("pg.cancel")), &dlg);
    QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
    row->addWidget(ok);
    row->addWidget(cancel);
    box->addLayout(row);
    if (dlg.exec() != QDialog::Accepted || list->currentIndex() < 0) return {};
    return {list->currentIndex(), check && check->isChecked(), true};
}

void setTitle(QWidget* page, const std::string& title, int64_t count) {
    if (!page || !tabWidget) return;
    int idx = tabWidget->indexOf(page);
    if (idx < 0) return;
    const QString text = QString::fromStdString(count < 1 ? title : strf("%s (%d)", title, count));
    // The tab bar lays itself out and repaints on every set, also for the same text.
    if (tabWidget->tabText(idx) != text) tabWidget->setTabText(idx, text);
}

void applyQtTranslations() {
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    if (currentLang() != "tr" || !QCoreApplication::instance()) return;
    auto* t = new QTranslator;
    if (t->load("qtbase_tr", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(t);
        installed = t;
    } else {
        delete t;
    }
}

}  // namespace kelvora
