// The floor that startup_bench measures the agent against: a plain Qt window with the widgets of
// the agent's main window (the status row, eight tabs with their button rows, labels and tables)
// and a tray icon with a menu of the agent's seventeen entries, and nothing else. Right before its
// event loop it appends "ready" to the file named by its first argument, as the agent logs the
// start of its loop.
// Built a second time as bare_window_https: the same window plus the agent's HTTPS stack and
// nothing else, one libcurl handle that asks the address of its second argument every 15 s,
// trusting the CA file of its third (as the agent trusts the one it is given), keeping its
// connection as the agent's service client does. The difference between the
// two floors is what loading and using that stack costs any program.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStandardItemModel>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <clocale>

#ifdef BARE_WINDOW_HTTPS
#include <curl/curl.h>

#include <chrono>
#include <string>
#include <thread>
#endif

namespace {

QTableView* table(QWidget* page, int columns, bool multi) {
    auto* tv = new QTableView(page);
    tv->setSelectionMode(multi ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
    tv->setSelectionBehavior(QAbstractItemView::SelectRows);
    auto* model = new QStandardItemModel(0, columns, page);
    QStringList titles;
    for (int c = 0; c < columns; ++c) titles << QStringLiteral("Column %1").arg(c + 1);
    model->setHorizontalHeaderLabels(titles);
    tv->setModel(model);
    tv->horizontalHeader()->setStretchLastSection(true);
    tv->verticalHeader()->hide();
    for (int c = 0; c < columns; ++c) tv->horizontalHeader()->resizeSection(c, 120);
    return tv;
}

// A row of an info label, a spacer and buttons over tables, as the agent's list pages are.
QWidget* listPage(int buttons, int columns, int tables = 1, bool multi = false) {
    auto* page = new QWidget;
    auto* box = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(page));
    row->addStretch(1);
    for (int b = 0; b < buttons; ++b) row->addWidget(new QPushButton(QStringLiteral("Button %1").arg(b + 1), page));
    box->addLayout(row);
    for (int t = 0; t < tables; ++t) {
        if (t > 0) box->addWidget(new QLabel(QStringLiteral("Jobs"), page));
        box->addWidget(table(page, columns, multi), 1);
    }
    return page;
}

QWidget* settingsPage() {
    auto* page = new QWidget;
    auto* box = new QVBoxLayout(page);
    box->addWidget(new QLabel(QStringLiteral("Agent — Version"), page));
    for (int b = 0; b < 4; ++b) {
        auto* button = new QPushButton(QStringLiteral("Button %1").arg(b + 1), page);
        box->addWidget(button);
        box->setAlignment(button, Qt::AlignLeft);
    }
    box->addWidget(new QLabel(QStringLiteral("More settings on the dashboard"), page));
    box->addStretch(1);
    return page;
}

#ifdef BARE_WINDOW_HTTPS
void askEvery15s(std::string url, std::string caFile) {
    std::thread([url = std::move(url), caFile = std::move(caFile)] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
        for (;;) {
            curl_easy_perform(c);
            std::this_thread::sleep_for(std::chrono::seconds(15));
        }
    }).detach();
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    app.setQuitOnLastWindowClosed(false);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Agent"));
    window.setMinimumSize(1000, 600);
    auto* central = new QWidget(&window);
    auto* box = new QVBoxLayout(central);
    auto* status = new QHBoxLayout;
    status->setContentsMargins(0, 0, 0, 0);
    status->addWidget(new QLabel(QStringLiteral("Connected — monitoring 2 printers, 1 machines"), central));
    status->addStretch(1);
    status->addWidget(new QPushButton(QStringLiteral("Open dashboard"), central));
    status->addWidget(new QPushButton(QStringLiteral("Quit"), central));
    box->addLayout(status);
    auto* tabs = new QTabWidget(central);
    tabs->addTab(listPage(9, 5, 1, true), QStringLiteral("Machines"));
    tabs->addTab(listPage(5, 5, 2), QStringLiteral("Jobs / Queue"));
    tabs->addTab(listPage(3, 5), QStringLiteral("Requests"));
    tabs->addTab(listPage(2, 5), QStringLiteral("Orders"));
    tabs->addTab(listPage(2, 3), QStringLiteral("Materials"));
    tabs->addTab(listPage(4, 4), QStringLiteral("Notifications"));
    tabs->addTab(listPage(4, 5), QStringLiteral("Programs"));
    tabs->addTab(settingsPage(), QStringLiteral("Settings"));
    box->addWidget(tabs, 1);
    window.setCentralWidget(central);

    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(0x4f, 0x46, 0xe5));
    const QIcon icon(pixmap);
    window.setWindowIcon(icon);
    QSystemTrayIcon tray(icon, &window);
    auto* menu = new QMenu(&window);
    for (int e = 0; e < 17; ++e) {
        if (e == 9 || e == 15) {
            menu->addSeparator();
        } else if (e == 8) {
            auto* sub = menu->addMenu(QStringLiteral("Language"));
            sub->addAction(QStringLiteral("Türkçe"))->setCheckable(true);
            sub->addAction(QStringLiteral("English"))->setCheckable(true);
        } else {
            menu->addAction(QStringLiteral("Entry %1").arg(e + 1));
        }
    }
    tray.setContextMenu(menu);
    tray.show();
    window.show();

#ifdef BARE_WINDOW_HTTPS
    if (argc < 4) return 2;
    askEvery15s(argv[2], argv[3]);
#endif
    int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    (void)!::write(fd, "ready\n", 6);
    ::close(fd);
    return app.exec();
}
