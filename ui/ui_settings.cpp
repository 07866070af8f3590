// The settings and pairing dialog: one field for a pairing code or a legacy workspace key,
// autostart and the interface language.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

#include "app/core.h"
#include "app/service_link.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "ui/ui.h"

namespace kelvora {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// After a successful connect: the first poll cycle, the confirmation, then the device table.
void connected(QPointer<QDialog> dlg) {
    (void)runTask([] { desktopApp->tick(); });  // a failed start is logged; the next cycle comes anyway
    QMessageBox box(QMessageBox::Information, qs(T("set.connected")), qs(T("set.connectedMsg")), QMessageBox::Ok,
                    dlg.data());
    box.setTextFormat(Qt::PlainText);
    box.exec();
    if (dlg) dlg->accept();
    refreshTable();
    showWindow();
    // The page on show was loaded with the old credential (or none): its rows and its failure
    // text are of that, so it loads again with the new one.
    onTabChanged();
}

}  // namespace

void showSettings() {
    DesktopApp& app = *desktopApp;
    QDialog dlg(mainWindow.data());
    dlg.setObjectName("settingsDialog");
    dlg.setSizeGripEnabled(true);
    dlg.setWindowTitle(qs(T("set.title")));
    dlg.resize(580, 340);
    auto* box = new QVBoxLayout(&dlg);

    auto* intro = plainLabel(T("set.intro"), &dlg);
    intro->setObjectName("intro");
    intro->setWordWrap(true);
    box->addWidget(intro);

    auto* code = new QLineEdit(&dlg);
    code->setObjectName("code");
    code->setEchoMode(QLineEdit::Password);
    code->setText(qs(app.cfgKey()));
    code->setToolTip(qs(T("set.keyTip")));
    box->addWidget(code);

    auto* status = plainLabel("", &dlg);
    status->setObjectName("status");
    status->setWordWrap(true);
    status->hide();
    box->addWidget(status);

    auto* autoStart = new QCheckBox(qs(T(autoStartTextKey())), &dlg);
    autoStart->setObjectName("autoStart");
    autoStart->setChecked(app.AutoStartOn());
    autoStart->setToolTip(qs(T("set.autoTip")));
    box->addWidget(autoStart);

    auto* buttons = new QHBoxLayout;
    auto* getKey = new QPushButton(qs(T("set.getKey")), &dlg);
    getKey->setObjectName("getKey");
    auto* connect = new QPushButton(qs(T("set.connect")), &dlg);
    connect->setObjectName("connect");
    // Enter in the code field must not close the dialog through a default button.
    getKey->setAutoDefault(false);
    connect->setAutoDefault(false);
    buttons->addWidget(getKey);
    buttons->addWidget(connect);
    box->addLayout(buttons);

    auto* langRow = new QHBoxLayout;
    auto* langLabel = plainLabel(T("lang.label"), &dlg);
    langLabel->setObjectName("langLabel");
    auto* lang = new QComboBox(&dlg);
    lang->setObjectName("language");
    lang->setEditable(true);
    lang->setInsertPolicy(QComboBox::NoInsert);
    lang->addItem(qs(T("lang.tr")));
    lang->addItem(qs(T("lang.en")));
    lang->setCurrentIndex(currentLang() == "en" ? 1 : 0);
    langRow->addWidget(langLabel);
    langRow->addWidget(lang);
    langRow->addStretch(1);
    box->addLayout(langRow);
    box->addStretch(1);

    QObject::connect(getKey, &QPushButton::clicked, [] { openBrowser("/dashboard/machines"); });

    QObject::connect(autoStart, &QCheckBox::toggled, autoStart, [autoStart] {
        bool on = autoStart->isChecked();
        desktopApp->setAutoStart(on);
        (void)desktopApp->save();
        (void)EnsureAutoStart(on);
    });

    QPointer<QDialog> alive(&dlg);
    QPointer<QLabel> statusP(status);
    QPointer<QPushButton> connectP(connect);
    QObject::connect(connect, &QPushButton::clicked, connect, [alive, statusP, connectP, code] {
        std::string text = trimUnicodeBlanks(code->text().toStdString());
        if (text.empty()) {
            statusP->setText(qs(T("set.empty")));
            statusP->show();
            return;
        }
        // A disabled button gives its focus to the next control, the language box, where an
        // arrow key would switch the language: the focus goes back to the code field instead.
        code->setFocus(Qt::OtherFocusReason);
        connectP->setEnabled(false);
        statusP->setText(qs(T("set.connecting")));
        statusP->show();
        bool started = runTask([text, alive, statusP, connectP] {
            Status st;
            if (auto normal = looksLikePairingCode(text)) {
                st = desktopApp->Pair(*normal);
            } else {
                st = desktopApp->SetKey(text);
            }
            postToUi([st, alive, statusP, connectP] {
                if (connectP) connectP->setEnabled(true);
                if (!st) {
                    if (alive && statusP) {
                        statusP->setText(qs(Tf("set.connFail", shownError(st.error()))));
                        statusP->show();
                    }
                    return;
                }
                if (statusP) statusP->hide();
                connected(alive);
            });
        });
        if (!started) {
            connectP->setEnabled(true);
            statusP->setText(qs(Tf("set.connFail", T("pg.noThread"))));
        }
    });

    // Enter in the field connects, as the button does.
    QObject::connect(code, &QLineEdit::returnPressed, connect, [connectP] {
        if (connectP && connectP->isEnabled()) connectP->click();
    });

    auto relabel = [&] {
        dlg.setWindowTitle(qs(T("set.title")));
        intro->setText(qs(T("set.intro")));
        code->setToolTip(qs(T("set.keyTip")));
        autoStart->setText(qs(T(autoStartTextKey())));
        autoStart->setToolTip(qs(T("set.autoTip")));
        getKey->setText(qs(T("set.getKey")));
        connect->setText(qs(T("set.connect")));
        langLabel->setText(qs(T("lang.label")));
    };
    QObject::connect(lang, &QComboBox::currentIndexChanged, lang, [lang, relabel](int index) {
        (void)lang;
        std::string want = index == 1 ? "en" : "tr";
        if (want == currentLang()) return;
        switchLanguage(want);
        relabel();
    });

    dlg.exec();
}

}  // namespace kelvora
