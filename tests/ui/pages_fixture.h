#pragma once

#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "tests/ui/ui_fixture.h"

namespace kelvora::uitest {

// Chooses a file in an open-file dialog as a person typing its path would. selectFile() alone
// leaves the name box as it was when the box already has the focus, and the dialog then accepts
// nothing (or its old text) and stays open; whether the focus arrived first is up to a loaded
// machine's timing.
inline void chooseFile(QFileDialog* dlg, const std::string& path) {
    const QString p = QString::fromStdString(path);
    dlg->selectFile(p);
    if (auto* name = dlg->findChild<QLineEdit*>("fileNameEdit")) name->setText(p);
    static_cast<QDialog*>(dlg)->accept();
}

// What a message box (or an open-file dialog) showed.
struct SeenBox {
    std::string title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool seen = false;
    bool file = false;                 // an open-file dialog
    std::vector<std::string> filters;  // its name filters
};

// Generous: the service and the tasks share a loaded machine with every other test.
inline constexpr int kLong = 30000;

// Records the next message box and answers it with the button (or closes it).
inline std::shared_ptr<SeenBox> expectBox(QMessageBox::StandardButton answer = QMessageBox::Ok) {
    auto seen = std::make_shared<SeenBox>();
    whenBox(
        [seen, answer](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            seen->title = box->windowTitle().toStdString();
            seen->text = box->text().toStdString();
            seen->icon = box->icon();
            seen->seen = true;
            if (auto* b = box->button(answer)) {
                b->click();
            } else {
                box->reject();
            }
        },
        kLong);
    return seen;
}

// Answers every dialog that opens while it lives and keeps what each showed, in order: for
// actions that show several in a row. Message boxes get OK (else their first button), open-file
// dialogs the next of the given paths (an empty path, or none left, cancels).
class BoxLog {
public:
    explicit BoxLog(std::vector<std::string> files = {}) : files_(std::move(files)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                seen.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon(), true});
                if (auto* b = box->button(QMessageBox::Ok)) {
                    b->click();
                } else {
                    box->reject();
                }
            } else if (auto* dlg = qobject_cast<QFileDialog*>(w)) {
                SeenBox s{dlg->windowTitle().toStdString(), "", QMessageBox::NoIcon, true, true, {}};
                for (const auto& f : dlg->nameFilters()) s.filters.push_back(f.toStdString());
                seen.push_back(s);
                const std::string path = next_ < files_.size() ? files_[next_++] : "";
                if (path.empty()) {
                    dlg->reject();
                    return;
                }
                chooseFile(dlg, path);
            }
        });
        timer_.start(20);
    }
    std::vector<SeenBox> seen;
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.title);
        return out;
    }

private:
    std::vector<std::string> files_;
    size_t next_ = 0;
    QTimer timer_;
};

// Two printers and two machines, paired with the test service.
class PagesFixture : public UiFixture {
protected:
    std::string fleetJson() {
        std::string j = R"({
  "server": "SERVER",
  "key": "ws_key_1",
  "printers": [
    {"name": "Prusa", "printerId": "p1", "secret": "s1", "agentType": "prusalink", "baseUrl": "http://127.0.0.2"},
    {"name": "Ender", "printerId": "p2", "secret": "", "agentType": "octoprint", "baseUrl": "http://127.0.0.3"}
  ],
  "machines": [
    {"name": "CNC", "machineId": "m1", "secret": "s3", "agentType": "grbl", "baseUrl": "tcp://127.0.0.4:23"},
    {"name": "Lazer", "machineId": "m2", "secret": "s4", "agentType": "ruida", "baseUrl": "udp://127.0.0.5"}
  ]
})";
        j.replace(j.find("SERVER"), 6, svc.origin());
        return j;
    }
    std::string agentJson() override { return fleetJson(); }

    static QPushButton* button(QWidget* page, const char* key) {
        auto* b = page ? page->findChild<QPushButton*>(key) : nullptr;
        EXPECT_NE(b, nullptr) << key;
        return b;
    }
    // Clicks a page button; a box it opens at once is answered and recorded.
    std::shared_ptr<SeenBox> click(QWidget* page, const char* key,
                                   QMessageBox::StandardButton answer = QMessageBox::Ok) {
        auto box = expectBox(answer);
        if (auto* b = button(page, key)) b->click();
        return box;
    }
    // Clicks and waits for the box that the action's task ends with.
    std::shared_ptr<SeenBox> clickAndWait(QWidget* page, const char* key) {
        auto box = click(page, key);
        EXPECT_TRUE(waitFor([&] { return box->seen; }, kLong)) << key;
        return box;
    }
};

}  // namespace kelvora::uitest
