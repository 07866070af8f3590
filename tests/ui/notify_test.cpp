#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QMessageBox>
#include <QTest>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/format.h"
#include "platform/desktop.h"
#include "tests/ui/fake_notifications.h"
#include "tests/ui/ui_fixture.h"
#include "ui/balloon.h"

using namespace kelvora;
using namespace kelvora::uitest;
using namespace std::chrono_literals;

namespace {

// "hh:mm" of the local time shifted by the minutes given.
std::string localHHMM(int shiftMinutes) {
    std::time_t t = std::time(nullptr) + shiftMinutes * 60;
    std::tm tm{};
    localtime_r(&t, &tm);
    return strf("%d:%d", tm.tm_hour, tm.tm_min);
}

class Notify : public UiFixture {
protected:
    virtual std::string extra() { return ""; }
    std::string agentJson() override {
        return "{\"server\": \"" + svc.origin() + "\", \"key\": \"ws_k\"" + extra() + "}";
    }
    void SetUp() override {
        UiFixture::SetUp();
        desktopApp->notice = [](const std::string&, const std::string&, const std::string&) {};
        // Made also without a system tray (offscreen has none).
        (void)buildTray();
    }

    // notify runs in a task, as every caller's does; the interface thread keeps serving.
    void notifyFromTask(const std::string& title, const std::string& message, const std::string& link) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            notify(*desktopApp, title, message, link);
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done.load(); }));
        t.join();
        QApplication::processEvents();
    }
};

class PlainNotify : public Notify {
    std::string extra() override { return ", \"richToast\": false"; }
};

class QuietNotify : public Notify {
    std::string extra() override {
        return ", \"quietStart\": \"" + localHHMM(-60) + "\", \"quietEnd\": \"" + localHHMM(60) + "\"";
    }
};

}  // namespace

TEST_F(Notify, RichBalloonsGoToTheNotificationServiceAndOpenTheirLink) {
    NotificationServiceScope scope;
    ASSERT_TRUE(scope.ok);
    auto& service = FakeNotifications::instance();
    const std::string s = svc.origin();
    struct Case {
        std::string link, remembered;
    } cases[] = {
        {"", s + "/dashboard"},
        {"/dashboard/machines", s + "/dashboard/machines"},
        {"https://docs.example/x", "https://docs.example/x"},
        {"evil.example", s + "/evil.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        service.clear();
        starter.clear();
        notifyFromTask("Baskı bitti", "<b>Prusa</b> boşta", c.link);
        ASSERT_TRUE(waitFor([&] { return !service.sent().empty(); }));
        auto sent = service.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].summary, "Baskı bitti");
        EXPECT_EQ(sent[0].body, "<b>Prusa</b> boşta");
        EXPECT_EQ(sent[0].appIcon, "dialog-information");
        EXPECT_EQ(lastNoticeLink(), c.remembered);
        service.click(sent[0].id);
        ASSERT_TRUE(waitFor([&] { return !starter.opened().empty(); }));
        EXPECT_EQ(starter.opened(), std::vector<std::string>{c.remembered});
    }
    // In English a notice is shown as given: the agent's own texts come in English already, and
    // a notification of the service is the workshop's own words, never half rewritten.
    setLang("en");
    service.clear();
    notifyFromTask("Yeni talep", "Braket, 40 adet PETG için teklif istendi", "");
    ASSERT_TRUE(waitFor([&] { return !service.sent().empty(); }));
    ASSERT_EQ(service.sent().size(), 1u);
    EXPECT_EQ(service.sent()[0].summary, "Yeni talep");
    EXPECT_EQ(service.sent()[0].body, "Braket, 40 adet PETG için teklif istendi");
}

TEST_F(PlainNotify, PlainBalloonsHaveNoIconAndOpenTheRawLink) {
    NotificationServiceScope scope;
    auto& service = FakeNotifications::instance();
    notifyFromTask("Başlık", "Mesaj", "/dashboard/requests");
    ASSERT_TRUE(waitFor([&] { return service.sent().size() == 1; }));
    EXPECT_EQ(service.sent()[0].appIcon, "");
    EXPECT_EQ(lastNoticeLink(), "/dashboard/requests");
    service.click(service.sent()[0].id);
    ASSERT_TRUE(waitFor([&] { return !starter.opened().empty(); }));
    EXPECT_EQ(starter.opened(), std::vector<std::string>{svc.origin() + "/dashboard/requests"});

    // Without a link a click opens nothing.
    starter.clear();
    service.clear();
    notifyFromTask("Başlık", "Mesaj", "");
    ASSERT_TRUE(waitFor([&] { return service.sent().size() == 1; }));
    service.click(service.sent()[0].id);
    QTest::qWait(100);
    EXPECT_TRUE(starter.opened().empty());
}

TEST_F(PlainNotify, AClickDeliveredBeforeTheReplyStillOpensTheLink) {
    NotificationServiceScope scope;
    ASSERT_TRUE(scope.ok);
    auto& service = FakeNotifications::instance();
    // Another program's notice clicked: nothing of ours opens, now or when our notice comes.
    service.click(4000);
    QTest::qWait(100);
    service.setClickOnArrival(true);
    notifyFromTask("Başlık", "Mesaj", "/dashboard/requests");
    ASSERT_TRUE(waitFor([&] { return !starter.opened().empty(); }));
    EXPECT_EQ(starter.opened(), std::vector<std::string>{svc.origin() + "/dashboard/requests"});
    // Closed with its click, the notice is no longer ours: a second click opens nothing.
    starter.clear();
    service.setClickOnArrival(false);
    service.click(service.sent()[0].id);
    QTest::qWait(100);
    EXPECT_TRUE(starter.opened().empty());
}

TEST_F(PlainNotify, ClassicTrayBalloonWithoutNotificationService) {
    setTrayProbe([] { return true; });
    ASSERT_TRUE(buildTray().has_value());
    ASSERT_TRUE(trayIcon->isVisible());
    notifyFromTask("<i>Ender</i>", "çevrimdışı", "/dashboard/printers");
    Balloon* b = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* w : QApplication::topLevelWidgets())
            if ((b = qobject_cast<Balloon*>(w)) && b->isVisible()) return true;
        return false;
    }));
    EXPECT_EQ(b->titleText().toStdString(), "<i>Ender</i>");
    EXPECT_EQ(b->messageText().toStdString(), "çevrimdışı");
    EXPECT_FALSE(b->hasInfoIcon());
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(starter.opened(), std::vector<std::string>{svc.origin() + "/dashboard/printers"});
}

TEST_F(Notify, ASlowNotificationServiceNeitherHoldsTheWindowNorShowsANoticeTwice) {
    NotificationServiceScope scope;
    ASSERT_TRUE(scope.ok);
    auto& service = FakeNotifications::instance();
    setTrayProbe([] { return true; });
    ASSERT_TRUE(buildTray().has_value());
    notifyFromTask("önce", "m", "");
    ASSERT_TRUE(waitFor([&] { return service.sent().size() == 1; }));
    service.clear();
    // A long answer limit: a blocking bus call would then hold the interface thread for 6 s a
    // notice, far beyond any pause that a loaded test machine gives it.
    auto* notifier = qApp->findChild<DesktopNotifier*>();
    ASSERT_NE(notifier, nullptr);
    notifier->setAnswerLimit(6s);

    service.hold(true);
    // While three notices wait for the stalled service, the interface thread keeps answering.
    std::atomic<bool> stop{false}, probeDone{false};
    std::atomic<int> unanswered{0};
    std::thread probe([&] {
        while (!stop) {
            if (!callOnUi<bool>([] { return true; }, 4s)) ++unanswered;
            std::this_thread::sleep_for(20ms);
        }
        probeDone = true;
    });
    for (int i = 0; i < 3; ++i) notifyFromTask("Baskı " + std::to_string(i), "bitti", "");
    // Unanswered in time, each notice goes to the tray balloon instead; the last one shows.
    Balloon* b = nullptr;
    EXPECT_TRUE(waitFor(
        [&] {
            for (auto* w : QApplication::topLevelWidgets())
                if ((b = qobject_cast<Balloon*>(w)) && b->isVisible() && b->titleText() == "Baskı 2") return true;
            return false;
        },
        30000));
    notifier->setAnswerLimit(2s);
    stop = true;
    // The interface thread answers the probe's last call before it waits for the probe.
    EXPECT_TRUE(waitFor([&] { return probeDone.load(); }));
    probe.join();
    EXPECT_EQ(unanswered.load(), 0);
    // The service wakes and shows the three late notices: each is closed again at once.
    service.hold(false);
    ASSERT_TRUE(waitFor([&] { return service.sent().size() == 3; }));
    EXPECT_TRUE(waitFor([&] { return service.open().empty(); })) << service.open().size() << " shown twice";
}

TEST_F(QuietNotify, QuietHoursOnlyLogButStillRememberTheLink) {
    NotificationServiceScope scope;
    setLastNoticeLink("/old");
    std::string title(120, 'T');
    notifyFromTask(title, "m", "/dashboard/new");
    EXPECT_TRUE(FakeNotifications::instance().sent().empty());
    EXPECT_EQ(lastNoticeLink(), "/dashboard/new");
    std::string log = agent->runLog();
    EXPECT_NE(log.find("sessiz saat — bildirim bastırıldı: " + std::string(80, 'T') + "\n"), std::string::npos)
        << log;
    // A letter across the cut is left out whole.
    notifyFromTask(std::string(79, 'U') + "şş", "m", "");
    log = agent->runLog();
    EXPECT_NE(log.find("sessiz saat — bildirim bastırıldı: " + std::string(79, 'U') + "\n"), std::string::npos)
        << log;
}

TEST_F(Notify, NothingWithoutTheCallbackOrTheWindow) {
    NotificationServiceScope scope;
    setLastNoticeLink("/old");
    desktopApp->notice = nullptr;
    notifyFromTask("t", "m", "/x");
    EXPECT_EQ(lastNoticeLink(), "/old");
    desktopApp->notice = [](const std::string&, const std::string&, const std::string&) {};
    delete mainWindow.data();
    notifyFromTask("t", "m", "/x");
    EXPECT_EQ(lastNoticeLink(), "/old");
    EXPECT_TRUE(FakeNotifications::instance().sent().empty());
}

TEST_F(Notify, ToastFailsWithoutTrayIconAndThePlainFallbackShowsNothing) {
    // Without the tray icon the rich balloon fails as a missing window does.
    delete trayIcon.data();
    Status st = kelvora::Status{};
    std::thread t([&] { st = showToast("t", "m", "https://x.example/"); });
    ASSERT_TRUE(waitFor([&] { return !st.has_value(); }));
    t.join();
    EXPECT_EQ(st.error().message, kInvalidWindowHandle);
    NotificationServiceScope scope;
    notifyFromTask("t", "m", "");
    QTest::qWait(50);
    EXPECT_TRUE(FakeNotifications::instance().sent().empty());
}

TEST(UiThread, AnswersAreWaitedForABoundedTime) {
    // The interface thread is busy (not serving events): the task gives up after its limit.
    std::optional<int> got = 1;
    std::thread t([&] { got = callOnUi<int>([] { return 7; }, 100ms); });
    t.join();
    EXPECT_FALSE(got.has_value());
    QApplication::processEvents();  // the late step runs harmlessly
    // A step whose caller has given up (and shows its notice another way) does not run late.
    bool ran = false;
    std::thread late([&] { got = callOnUi<int>([&] { ran = true; return 9; }, 100ms, LateStep::Dropped); });
    late.join();
    EXPECT_FALSE(got.has_value());
    QApplication::processEvents();
    EXPECT_FALSE(ran);
    // On the interface thread itself the step runs at once.
    EXPECT_EQ(callOnUi<int>([] { return 8; }, 0ms), 8);
}

TEST_F(Notify, YesNoBoxDefaultsToNo) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> answer;
        bool want;
    } cases[] = {
        {"yes", [](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); }, true},
        {"enter", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, false},
        {"no", [](QMessageBox* b) { b->button(QMessageBox::No)->click(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> answer{-1};
        whenBox([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->text().toStdString(), "<b>Başlat?</b>");
            EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
            c.answer(box);
        });
        std::thread t([&] { answer = confirmDialog("Onay", "<b>Başlat?</b>") ? 1 : 0; });
        ASSERT_TRUE(waitFor([&] { return answer.load() >= 0; }));
        t.join();
        EXPECT_EQ(answer.load(), c.want ? 1 : 0);
    }
}

TEST_F(Notify, YesNoBoxesStandSideBySideAndATakenBackOneCloses) {
    // Two starts asked at once: each box is answered on its own, in any order.
    auto boxes = [] {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) out.push_back(b);
        return out;
    };
    ConfirmWithdrawal first, second;
    std::atomic<int> a{-1}, b{-1};
    std::thread ta, tb;
    // Whatever failed, the askers are let go: every box still shown is closed until both ended.
    struct LetGo {
        std::function<void()> fn;
        ~LetGo() { fn(); }
    } letGo{[&] {
        waitFor([&] {
            for (auto* x : boxes()) x->done(QMessageBox::No);
            return (a.load() >= 0 || !ta.joinable()) && (b.load() >= 0 || !tb.joinable());
        });
        if (ta.joinable()) ta.join();
        if (tb.joinable()) tb.join();
    }};
    ta = std::thread([&] { a = confirmDialog("Onay", "bir", &first) ? 1 : 0; });
    ASSERT_TRUE(waitFor([&] { return boxes().size() == 1; }));
    tb = std::thread([&] { b = confirmDialog("Onay", "iki", &second) ? 1 : 0; });
    ASSERT_TRUE(waitFor([&] { return boxes().size() == 2; }));

    // The first is taken back while the second is on top: it closes and reads as No.
    std::thread([&] { first.withdraw(); }).join();
    ASSERT_TRUE(waitFor([&] { return a.load() >= 0; }));
    ta.join();
    EXPECT_EQ(a.load(), 0);
    ASSERT_TRUE(waitFor([&] { return boxes().size() == 1; }));
    ASSERT_EQ(boxes().front()->text().toStdString(), "iki");
    boxes().front()->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(waitFor([&] { return b.load() >= 0; }));
    tb.join();
    EXPECT_EQ(b.load(), 1);
    EXPECT_TRUE(waitFor([&] { return boxes().empty(); }));

    // Taken back before the interface got to it: no box is shown.
    ConfirmWithdrawal gone;
    gone.withdraw();
    EXPECT_FALSE(confirmDialog("Onay", "üç", &gone));
    QApplication::processEvents();
    EXPECT_TRUE(boxes().empty());
}
