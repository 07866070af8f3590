/*
 * Tests the settings dialog: connecting with a pairing code or a workspace key, the texts shown on
 * success and failure in both languages, autostart, language switching and the dashboard link.
 * Each test opens the dialog through run(), which registers a poller for the next modal window
 * before showSettings() blocks in the dialog, so the test body acts from inside the event loop. A
 * message box raised by a connect is answered the same way, so okBox() or whenBox() must be
 * registered before the click that leads to the box. The fixture's service is set up to list one
 * printer, so every successful connect ends with one device row.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "base/fileutil.h"
#include "base/json.h"
#include "tests/ui/ui_fixture.h"

using namespace kelvora;
using namespace kelvora::uitest;
using namespace std::chrono_literals;

namespace {

// A printer record with its agent enabled; the service's printer list holds one of these, which
// gives the single device row and the "1 yazıcı" count in the status line.
Json enabledPrinter(const std::string& id) {
    return {{"id", id},           {"name", "Prusa " + id}, {"agentType", "prusalink"},
            {"agentBaseUrl", "http://127.0.0.2"}, {"agentSecret", "sec"}, {"agentEnabled", true}};
}

class SettingsDialog : public UiFixture {
protected:
    // Installed here so that every test has a printer list to fetch after a connect; a test that
    // needs other answers replaces the handler after this runs.
    void SetUp() override {
        UiFixture::SetUp();
        svc.on("GET", "/api/agent/printers",
               peers::Reply::json({{"ok", true}, {"printers", Json::array({enabledPrinter("p1")})}}));
    }

    // Looks a widget up by object name. The check does not stop the test, so a missing widget is
    // reported with the name that was not found.
    template <class W>
    static W* child(QWidget* dlg, const char* name) {
        auto* w = dlg->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // Opens the dialog, lets body act on it, and returns once the dialog has closed.
    void run(std::function<void(QDialog*)> body) {
        // Registered before showSettings(), because showSettings() only returns after the dialog
        // has closed; registering later would never see this dialog.
        whenModal([body](QWidget* w) {
            auto* dlg = qobject_cast<QDialog*>(w);
            ASSERT_NE(dlg, nullptr);
            body(dlg);
        });
        showSettings();
    }
};

// An agent whose built-in origin refuses every connection.
class UnreachableServiceDialog : public SettingsDialog {
protected:
    // UiFixture::SetUp() calls this after construction has finished, so origin already holds the
    // refused origin when the agent is built.
    std::string defaultOrigin() override { return origin; }
    const std::string origin = peers::refusedOrigin();
};

// Starts from an agent.json that already holds a key and has autostart off, so the dialog opens
// with existing settings.
class LegacyKeyDialog : public SettingsDialog {
protected:
    std::string agentJson() override { return R"({"key": "ws_old_key", "autoStart": false})"; }
};

// What an answered message box showed; a null owner means the box had no parent widget.
struct BoxSeen {
    std::string title, text;
    QWidget* owner = nullptr;
};

// Answers the next message box with OK.
void okBox(BoxSeen* seen) {
    whenBox([seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // With seen null the box is only answered, as tests that do not check its text pass
        // nullptr.
        if (seen) *seen = {box->windowTitle().toStdString(), box->text().toStdString(), box->parentWidget()};
        box->button(QMessageBox::Ok)->click();
    });
}

}  // namespace

TEST_F(SettingsDialog, PairsByCodeAndShowsTheDevices) {
    // The service accepts code "ABCD2345" and answers it with token "tok-1"; a successful pairing
    // also sets IsPaired().
    svc.setPairing("ABCD2345", "tok-1");
    BoxSeen seen;
    bool disabledWhileConnecting = false;
    QPointer<QDialog> dialog;
    run([&](QDialog* dlg) {
        dialog = dlg;
        EXPECT_EQ(dlg->windowTitle().toStdString(), "Ayarlar — Çalışma alanı bağlantısı");
        EXPECT_EQ(dlg->size(), QSize(580, 340));
        auto* code = child<QLineEdit>(dlg, "code");
        EXPECT_EQ(code->echoMode(), QLineEdit::Password);
        EXPECT_EQ(code->text().toStdString(), "");
        EXPECT_FALSE(child<QLabel>(dlg, "status")->isVisible());
        code->setText("  abcd-23 45 ");
        // Registered before the click, because the success box opens while the connect runs.
        okBox(&seen);
        child<QPushButton>(dlg, "connect")->click();
        // Read right after the click, while the request is still outstanding.
        disabledWhileConnecting = !child<QPushButton>(dlg, "connect")->isEnabled();
        EXPECT_EQ(child<QLabel>(dlg, "status")->text().toStdString(), "Sunucuya bağlanılıyor…");
    });
    EXPECT_TRUE(disabledWhileConnecting);
    // The QPointer becomes null once the dialog object is deleted, so this checks that a
    // successful connect closes and deletes the dialog.
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(seen.title, "Bağlandı");
    EXPECT_EQ(seen.text, "Çalışma alanına bağlandı. Yazıcı ve makineleriniz izlenmeye başlandı.");
    EXPECT_NE(seen.owner, nullptr) << "over the dialog while it is open";
    ASSERT_EQ(svc.count("POST", "/api/agent/pair"), 1u);
    EXPECT_EQ(svc.last("POST", "/api/agent/pair").json().value("code", ""), "ABCD2345");
    EXPECT_TRUE(desktopApp->IsPaired());
    EXPECT_EQ(deviceModel->RowCount(), 1);
    EXPECT_EQ(cell(0, 0), "Prusa p1");
    EXPECT_TRUE(mainWindow->isVisible());
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 1 yazıcı, 0 makine izleniyor");

    // Paired: the dialog shows no credential at all.
    run([&](QDialog* dlg) {
        EXPECT_EQ(child<QLineEdit>(dlg, "code")->text().toStdString(), "");
        // Closes without connecting, so run() returns.
        dlg->reject();
    });
}

TEST_F(SettingsDialog, EnterInTheCodeFieldConnectsAndTheWaitingTextGoes) {
    svc.setPairing("ABCD2345", "tok-1");
    bool statusShownWithTheBox = true;
    std::string boxTitle, autoText;
    run([&](QDialog* dlg) {
        autoText = child<QCheckBox>(dlg, "autoStart")->text().toStdString();
        auto* code = child<QLineEdit>(dlg, "code");
        code->setText("ABCD-2345");
        auto* status = child<QLabel>(dlg, "status");
        // The label is held through a QPointer, so the check reads false instead of touching a
        // deleted widget if the dialog is gone when the box appears.
        whenBox([&, status = QPointer<QLabel>(status)](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            boxTitle = box->windowTitle().toStdString();
            statusShownWithTheBox = status && status->isVisible();
            box->button(QMessageBox::Ok)->click();
        });
        // Closed anyway after a while, so that a key that does nothing fails instead of hanging.
        QTimer::singleShot(20000, dlg, [dlg] { dlg->reject(); });
        // Return in the code field must start the same connect as the button.
        QTest::keyClick(code, Qt::Key_Return);
        EXPECT_EQ(status->text().toStdString(), "Sunucuya bağlanılıyor…");
    });
    EXPECT_EQ(autoText, "Masaüstü oturumu açılınca otomatik çalıştır (önerilen)");
    EXPECT_EQ(boxTitle, "Bağlandı");
    EXPECT_FALSE(statusShownWithTheBox) << "the waiting text stays after a successful connect";
    EXPECT_EQ(svc.count("POST", "/api/agent/pair"), 1u);
    EXPECT_TRUE(desktopApp->IsPaired());
}

TEST_F(SettingsDialog, CodesWithPastedBlanksArePairingCodes) {
    svc.setPairing("ABCD2345", "tok-1");
    const char* pasted[] = {
        "ABCD\xC2\xA0"
        "2345",
        "\xE2\x80\x8B"
        "abcd\t2345\xEF\xBB\xBF",
        "ABCD\xE2\x80\xAF"
        "23\xE3\x80\x80"
        "45"};
    // Counts the pairing requests expected so far; the service's requests are not cleared between
    // rounds, so each round must add exactly one.
    size_t pairs = 0;
    for (const char* text : pasted) {
        SCOPED_TRACE(text);
        run([&](QDialog* dlg) {
            // Each text is escaped UTF-8 that mixes the code with characters of the kind a paste
            // brings in; each must still reach the service as "ABCD2345".
            child<QLineEdit>(dlg, "code")->setText(QString::fromUtf8(text));
            okBox(nullptr);
            child<QPushButton>(dlg, "connect")->click();
        });
        ASSERT_EQ(svc.count("POST", "/api/agent/pair"), ++pairs);
        EXPECT_EQ(svc.last("POST", "/api/agent/pair").json().value("code", ""), "ABCD2345");
        EXPECT_EQ(desktopApp->cfgKey(), "") << "never stored as a workspace key";
        EXPECT_TRUE(desktopApp->IsPaired());
    }
    // Around a workspace key the invisible blanks go as well.
    run([&](QDialog* dlg) {
        child<QLineEdit>(dlg, "code")->setText(QString::fromUtf8("\xE2\x80\x8Bws_key\xC2\xA0\xEF\xBB\xBF"));
        okBox(nullptr);
        child<QPushButton>(dlg, "connect")->click();
    });
    EXPECT_EQ(desktopApp->cfgKey(), "ws_key");
}

TEST_F(SettingsDialog, ARefusedKeyIsNotKeptAndTheWindowNeverSaysConnected) {
    // The service knows one key; any other gets 401.
    svc.on("GET", "/api/agent/printers", [](const peers::RecordedRequest& r) {
        if (r.header("x-agent-key") != "ws_good")
            return peers::Reply::json({{"ok", false}, {"error", "yetkisiz"}}, 401);
        return peers::Reply::json({{"ok", true}, {"printers", Json::array({enabledPrinter("p1")})}});
    });
    setTrayProbe([] { return true; });
    // Connects with key in a fresh dialog; returns the dialog's status text for a refused key and
    // an empty string when the key works and the dialog closes on its own.
    auto connectWith = [&](const std::string& key, bool succeeds) {
        std::string shown;
        QPointer<QWidget> focusAfter;
        std::string langAfter;
        run([&](QDialog* dlg) {
            // The dialog is made active first, so the focus moves as it would for a user.
            dlg->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(dlg));
            auto* connect = child<QPushButton>(dlg, "connect");
            child<QLineEdit>(dlg, "code")->setText(QString::fromStdString(key));
            if (succeeds) okBox(nullptr);
            // A click with the mouse gives the button the focus before it is disabled.
            QTest::mouseClick(connect, Qt::LeftButton);
            focusAfter = QApplication::focusWidget();
            // Whatever holds the focus now, an arrow key must not switch the language.
            if (focusAfter) QTest::keyClick(focusAfter.data(), Qt::Key_Down);
            langAfter = currentLang();
            // A working key closes the dialog after the OK box, so there is no status text to
            // read.
            if (succeeds) return;
            // The button is enabled again only when the attempt has finished, so the text read
            // next is the outcome, not the waiting text.
            ASSERT_TRUE(waitFor([&] { return connect->isEnabled(); }));
            shown = child<QLabel>(dlg, "status")->text().toStdString();
            dlg->reject();
        });
        EXPECT_EQ(langAfter, "tr");
        EXPECT_FALSE(focusAfter && qobject_cast<QComboBox*>(focusAfter.data())) << "the focus went to the language box";
        return shown;
    };
    const std::string refused =
        "Bağlantı kurulamadı: sunucu anahtarı reddetti (HTTP 401) — paneldeki kodu ya da anahtarı yeniden kopyalayıp "
        "gir";

    // Nothing held: the refused key is not kept and the window says it is not connected.
    showStatusLabel();
    EXPECT_EQ(connectWith("ws_typo", false), refused);
    EXPECT_FALSE(desktopApp->HasKey());
    EXPECT_EQ(agent->savedConfig().find("ws_typo"), std::string::npos);
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlanmadı — Tepside “Cihazı eşleştir” ile paneldeki kodu gir");

    // Expected to store "ws_good" and leave the window connected.
    connectWith("ws_good", true);
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 1 yazıcı, 0 makine izleniyor");

    // A working key held: a refused one leaves it, and the agent stays connected with it.
    EXPECT_EQ(connectWith("ws_typo2", false), refused);
    EXPECT_EQ(desktopApp->cfgKey(), "ws_good");
    refreshTable();
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 1 yazıcı, 0 makine izleniyor");
    EXPECT_EQ(deviceModel->RowCount(), 1);

    // The service stops taking the held key: the next cycle's answers refuse it, and the status
    // line says so instead of "connected".
    svc.requireCredentials({}, {});
    // One notification cycle, then the row update and settle(), so the 401 answers reach
    // KeyRefused() and the status line.
    desktopApp->CheckNotifications();
    onRowsChanged();
    settle();
    EXPECT_TRUE(desktopApp->KeyRefused());
    EXPECT_EQ(statusLabel->text().toStdString(),
              "Bağlanmadı — sunucu ajanın anahtarını reddetti. Ayarlar sekmesindeki “Bağlantı / cihaz eşleştirme…” "
              "ile panelden yeni kod gir");
    // The refusal text is rendered again in English, checking that the refused state survives a
    // language change.
    setLang("en");
    showStatusLabel();
    EXPECT_EQ(statusLabel->text().toStdString(),
              "Not connected — the service refused this agent's key. Enter a new code from the dashboard with "
              "“Connection / device pairing…” on the Settings tab");
    // Back to Turkish, which the remaining expectations use.
    setLang("tr");
    // Accepted again: connected again.
    svc.requireCredentials({}, {"ws_good"});
    desktopApp->CheckNotifications();
    onRowsChanged();
    settle();
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 1 yazıcı, 0 makine izleniyor");
}

TEST_F(SettingsDialog, AfterAConnectThePageOnShowLoadsAgain) {
    svc.setPairing("ABCD2345", "tok-1");
    // The requests page is shown before pairing, so its first load fails with the "pair first"
    // text.
    tabWidget->setCurrentWidget(requestsView.page);
    settle();
    EXPECT_EQ(requestsView.info->text().toStdString(), "Yüklenemedi: önce cihazı eşleştir");
    run([&](QDialog* dlg) {
        child<QLineEdit>(dlg, "code")->setText("ABCD2345");
        okBox(nullptr);
        child<QPushButton>(dlg, "connect")->click();
    });
    settle();
    // One request after the connect shows that the page already on screen loads again once the
    // agent is paired.
    EXPECT_EQ(svc.count("GET", "/api/agent/app/requests"), 1u);
    EXPECT_EQ(requestsView.info->text().toStdString().find("Yüklenemedi"), std::string::npos)
        << requestsView.info->text().toStdString();
}

TEST_F(UnreachableServiceDialog, AFailedConnectionSaysWhatToCheckInTheWindowsLanguage) {
    const std::string peer = origin.substr(std::string("https://").size());
    for (const char* lang : {"tr", "en"}) {
        SCOPED_TRACE(lang);
        setLang(lang);
        std::string shown;
        run([&](QDialog* dlg) {
            child<QLineEdit>(dlg, "code")->setText("ABCD2345");
            auto* connect = child<QPushButton>(dlg, "connect");
            connect->click();
            // Waits for the failed attempt to end, when the button is enabled again.
            ASSERT_TRUE(waitFor([&] { return connect->isEnabled(); }));
            shown = child<QLabel>(dlg, "status")->text().toStdString();
            dlg->reject();
        });
        EXPECT_EQ(shown, lang == std::string("tr")
                             ? "Bağlantı kurulamadı: sunucu bağlantıyı reddetti (" + peer +
                                   ") — adresi ve bir güvenlik duvarının ya da vekil sunucunun bağlantıyı "
                                   "engellemediğini kontrol et"
                             : "Could not connect: the server refused the connection (" + peer +
                                   ") — check the address and that no firewall or proxy blocks the connection");
    }
    // libcurl's own words stay in the run log.
    EXPECT_NE(agent->runLog().find("bağlantı kurulamadı: POST " + peer + ": "), std::string::npos) << agent->runLog();
}

TEST_F(SettingsDialog, AnyOtherTextIsAWorkspaceKey) {
    // A key-like text, a code shape holding the letter I, and a nine-character text; none of them
    // is sent as a pairing code.
    const char* keys[] = {"ws_legacy_key", "ABCD-234I", "ABCD23456"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        // Cleared each round so the counts below belong to this key alone.
        svc.clearRequests();
        run([&](QDialog* dlg) {
            // A leading space and a trailing tab; the header and the stored key must equal the key
            // exactly.
            child<QLineEdit>(dlg, "code")->setText(QString(" ") + key + "\t");
            okBox(nullptr);
            child<QPushButton>(dlg, "connect")->click();
        });
        EXPECT_EQ(svc.count("POST", "/api/agent/pair"), 0u);
        ASSERT_GE(svc.count("GET", "/api/agent/printers"), 1u);
        EXPECT_EQ(svc.last("GET", "/api/agent/printers").header("x-agent-key").value_or(""), key);
        EXPECT_EQ(desktopApp->cfgKey(), key);
    }
}

TEST_F(SettingsDialog, FailuresStayInTheDialog) {
    for (const char* lang : {"tr", "en"}) {
        SCOPED_TRACE(lang);
        setLang(lang);
        svc.clearRequests();
        run([&](QDialog* dlg) {
            auto* status = child<QLabel>(dlg, "status");
            auto* connect = child<QPushButton>(dlg, "connect");
            auto* code = child<QLineEdit>(dlg, "code");
            code->setText("   ");
            connect->click();
            EXPECT_TRUE(status->isVisible());
            EXPECT_EQ(status->text().toStdString(), T("set.empty"));
            // Plain text, so Qt does not read the service's reason that ends up in this label as
            // markup.
            EXPECT_EQ(status->textFormat(), Qt::PlainText);

            code->setText("ZZZZ-2222");  // a code the service does not know
            connect->click();
            ASSERT_TRUE(waitFor([&] { return connect->isEnabled(); }));
            std::string want = lang == std::string("tr") ? "Bağlantı kurulamadı: " : "Could not connect: ";
            // rfind with position 0 matches only at the start, so this checks that the text begins
            // with want.
            EXPECT_EQ(status->text().toStdString().rfind(want, 0), 0u) << status->text().toStdString();
            // The service's reason follows, rewritten where English has the phrase.
            EXPECT_GT(status->text().size(), static_cast<int>(QString::fromStdString(want).size()));
            EXPECT_EQ(code->text().toStdString(), "ZZZZ-2222");
            EXPECT_TRUE(dlg->isVisible());
            dlg->reject();
        });
        EXPECT_EQ(svc.count("POST", "/api/agent/pair"), 1u) << "the blank input sent nothing";
        EXPECT_FALSE(desktopApp->HasKey());
    }
}

TEST_F(SettingsDialog, ClosedBeforeTheOutcomeStillFinishesTheConnect) {
    svc.setPairing("ABCD2345", "tok-1");
    // The answer is held back 400 ms, so the dialog is closed before the outcome arrives.
    svc.on("POST", "/api/agent/pair", peers::Reply::slow(400ms, peers::Reply::json({{"ok", true}, {"token", "tok-1"}})));
    run([&](QDialog* dlg) {
        child<QLineEdit>(dlg, "code")->setText("ABCD2345");
        child<QPushButton>(dlg, "connect")->click();
        dlg->reject();
    });
    BoxSeen seen;
    // Registered after run() has returned; the success box appears later, without the dialog.
    okBox(&seen);
    ASSERT_TRUE(waitFor([&] { return !seen.title.empty(); }));
    // The dialog is gone, so the box is raised without a parent.
    EXPECT_EQ(seen.owner, nullptr);
    EXPECT_TRUE(waitFor([&] { return mainWindow->isVisible() && deviceModel->RowCount() == 1; }));
}

TEST_F(LegacyKeyDialog, ShowsTheKeyMaskedAndSwitchesAutostartAndLanguage) {
    // The path where an autostart entry would be written; it must not exist until the box is
    // checked.
    const std::string entry = autostartFile();
    ASSERT_FALSE(entry.empty());
    run([&](QDialog* dlg) {
        auto* code = child<QLineEdit>(dlg, "code");
        EXPECT_EQ(code->text().toStdString(), "ws_old_key");
        EXPECT_EQ(code->echoMode(), QLineEdit::Password);
        auto* autoStart = child<QCheckBox>(dlg, "autoStart");
        EXPECT_FALSE(autoStart->isChecked());
        EXPECT_FALSE(fileExists(entry)) << "building the dialog changes nothing";
        autoStart->click();
        EXPECT_TRUE(desktopApp->AutoStartOn());
        EXPECT_TRUE(fileExists(entry));
        EXPECT_NE(agent->savedConfig().find("\"autoStart\": true"), std::string::npos);
        autoStart->click();
        EXPECT_FALSE(fileExists(entry));
        EXPECT_NE(agent->savedConfig().find("\"autoStart\": false"), std::string::npos);

        // The status text keeps what it shows across a language change.
        child<QPushButton>(dlg, "connect")->setEnabled(true);
        // An empty code with an enabled button produces the empty-code message, which must stay as
        // shown after the language changes.
        code->setText("");
        child<QPushButton>(dlg, "connect")->click();
        auto* lang = child<QComboBox>(dlg, "language");
        // Index 0 is the current language, "tr"; index 1 switches to English.
        EXPECT_EQ(lang->currentIndex(), 0);
        EXPECT_TRUE(lang->isEditable());
        std::string saved = agent->savedConfig();
        lang->setCurrentIndex(0);  // the current language: nothing happens
        EXPECT_EQ(agent->savedConfig(), saved);
        lang->setCurrentIndex(1);
        EXPECT_EQ(currentLang(), "en");
        EXPECT_EQ(dlg->windowTitle().toStdString(), "Settings — Workspace connection");
        EXPECT_EQ(child<QPushButton>(dlg, "connect")->text().toStdString(), "Connect");
        EXPECT_EQ(child<QPushButton>(dlg, "getKey")->text().toStdString(), "Get code from dashboard");
        EXPECT_EQ(child<QLabel>(dlg, "langLabel")->text().toStdString(), "Interface language:");
        // The entry this build writes starts the agent with the desktop session.
        EXPECT_EQ(autoStart->text().toStdString(), "Start automatically with the desktop session (recommended)");
        EXPECT_EQ(child<QLabel>(dlg, "status")->text().toStdString(), "Kod boş olamaz.");
        // The main window's title is not translated.
        EXPECT_EQ(mainWindow->windowTitle().toStdString(), "Kelvora Agent");
        EXPECT_NE(agent->savedConfig().find("\"language\": \"en\""), std::string::npos);

        // Cleared so that only what getKey opens is recorded; opened() lists the first argument of
        // each xdg-open start.
        starter.clear();
        child<QPushButton>(dlg, "getKey")->click();
        EXPECT_EQ(starter.opened(), std::vector<std::string>{desktopApp->server() + "/dashboard/machines"});
        dlg->reject();
    });
}
