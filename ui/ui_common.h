#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "ui/plain_model.h"
#include "ui/ui_thread.h"

namespace kelvora {

// The main window: the agent's only top-level window (made by buildMainWindow).
extern QPointer<QMainWindow> mainWindow;
// The current tab widget; absent while the pages are being rebuilt.
extern QPointer<QTabWidget> tabWidget;

// The handles of one list page; filled when the page is declared and replaced by every rebuild
// of the pages (the struct stays, its widgets change).
struct listView {
    QPointer<QTableView> tv;
    QPointer<plainModel> model;
    QPointer<QWidget> page;
    QPointer<QLabel> info;

    // The chosen row: the current row of the table while it is also selected, else -1.
    int selected() const;
    // Sets the info label to the text as given, when the view has one: a text of the message
    // table already reads in the current language, and the names in it are shown as sent. A free
    // Turkish text (an error) is passed through uiMsg by the caller.
    void setInfo(const std::string& text) const;
};

// One column of a list table: title key, width in pixels, and whether its cells are the agent's
// own Turkish texts (read in English through uiMsg) rather than the service's data.
struct columnDef {
    std::string key;
    int width;
    bool ownText = false;
};

// One button of a page's row: text key and what a click does.
struct buttonDef {
    std::string key;
    std::function<void()> onClick;
};

// A list page: a row (info label, spacer, the buttons) over a single-selection table with the
// columns given, bound to a fresh model. Fills the view's handles and returns the page.
QWidget* listTab(listView& view, const std::vector<columnDef>& columns, const std::vector<buttonDef>& buttons);

// The pieces of a list page, for pages of another shape: the grey info label, one page button
// (named by its key, disabled while a task of that key runs) and a single-selection table bound
// to a fresh model (fills the view's tv and model).
QLabel* infoLabel(QWidget* parent);
QPushButton* pageButton(QWidget* parent, const buttonDef& def);
QTableView* listTable(listView& view, const std::vector<columnDef>& columns, QWidget* parent);

// The task of a button: while one runs, the buttons of its key are disabled and a second start
// is refused (false), so a double click never sends a request twice. endBusy releases the key
// and enables the buttons again; the buttons of a rebuilt page start disabled while it is held.
bool startBusy(const std::string& key);
void endBusy(const std::string& key);
bool isBusy(const std::string& key);
// A button's task that could not start: the key is given back and the failure shown in an error
// box with the title.
void taskNotStarted(const std::string& key, const std::string& title);

// A table view of fixed column widths over the model, whose titles come from the column keys.
void setColumns(QTableView* tv, plainModel* model, const std::vector<columnDef>& columns);
// A table that fills its page: the last column takes the rest of the width, no row numbers.
void fillWidth(QTableView* tv);

// A label whose text is never read as markup.
QLabel* plainLabel(const std::string& text, QWidget* parent = nullptr);

// The text of an error as the window shows it. A failed connection of a common cause (name not
// found, refused, timed out, certificate refused, no network) reads in the window's language with
// what to check, and the transfer library's own text goes to the run log; any other error is its
// text through uiMsg.
std::string shownError(const Error& error);
// Whether this computer has a network beside loopback: tests hand in their own answer; an empty
// probe restores the interfaces' answer.
void setNetworkProbe(std::function<bool()> probe);

// The asynchronous page loader: "Loading…" in the view's info label, the fetch in a task, then
// on the interface thread either the apply step with the result or the failure text (at most
// 120 bytes of the error); a failure leaves the rows as they were. False, with the failure in the
// info label, when the task could not start (the caller gives back what it holds for the load).
template <class R>
bool loadAsync(listView* view, std::function<Result<R>()> fetch, std::function<void(R)> apply) {
    view->setInfo(T("pg.loading"));
    bool started = runTask([view, fetch = std::move(fetch), apply = std::move(apply)]() mutable {
        auto got = fetch();
        postToUi([view, got = std::move(got), apply = std::move(apply)]() mutable {
            if (!got) {
                view->setInfo(Tf("pg.loadFail", truncateUtf8(shownError(got.error()), 120)));
                return;
            }
            apply(std::move(*got));
        });
    });
    if (!started) view->setInfo(T("pg.noThread"));
    return started;
}

// Opens one of the agent's own files (the run log, the diagnostics report) from the calling
// task; when no program could be started for it, a box over the main window says so and names the
// file's path, so the person can open it another way. openOwnFileInTask starts such a task.
void openOwnFileFromTask(const std::string& path, const std::string& title);
void openOwnFileInTask(const std::string& path, const std::string& title);

// The balloon text of a failed update check: at most 180 bytes of the error.
std::string updateFailedText(const Error& error);

// Modal boxes over the main window; texts pass through uiMsg and are shown as plain text.
void msgInfo(const std::string& title, const std::string& text);
// The error's text as shownError gives it, cut to 300 bytes.
void msgErr(const std::string& title, const Error& error);

struct chooseResult {
    int index = -1;
    bool ticked = false;
    bool ok = false;
};
// A modal choice among texts, with a check box when checkText is not empty.
chooseResult chooseDialog(const std::string& title, const std::string& prompt, const std::vector<std::string>& options,
                          const std::string& checkText, bool preset);

// A tab page's title: the bare title for a count below 1, else "title (count)".
void setTitle(QWidget* page, const std::string& title, int64_t count);

// Qt's own texts (standard buttons of message boxes and dialogs) in the current language.
void applyQtTranslations();

}  // namespace kelvora
