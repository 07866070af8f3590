#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "tests/ui/fake_notifications.h"
#include "tests/ui/ui_test_env.h"
#include "ui/balloon.h"

using namespace kelvora;
using kelvora::uitest::FakeNotifications;
using kelvora::uitest::waitFor;

TEST(Balloon, ShowsPlainTextAndReportsAClick) {
    auto* b = new Balloon("<i>Yazıcı</i>", "<a href='x'>bitti</a>", true, QIcon());
    QSignalSpy clicked(b, &Balloon::clicked);
    b->popUp(QRect(), 10000);
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(b->titleText().toStdString(), "<i>Yazıcı</i>");
    EXPECT_EQ(b->messageText().toStdString(), "<a href='x'>bitti</a>");
    for (auto* l : b->findChildren<QLabel*>())
        if (!l->text().isEmpty()) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText);
        }
    EXPECT_TRUE(b->hasInfoIcon());
    QPointer<Balloon> alive(b);
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    // A click also dismisses it.
    EXPECT_TRUE(waitFor([&] { return alive.isNull(); }));
}

TEST(DesktopNotifier, WithoutAServiceTheFallbackShowsTheNoticeOnce) {
    DesktopNotifier n;
    ASSERT_TRUE(n.usable()) << "the test's own bus";
    int fellBack = 0;
    n.show("t", "m", true, [&] { ++fellBack; });
    EXPECT_TRUE(waitFor([&] { return fellBack > 0; }));
    QTest::qWait(2500);  // past the answer limit too
    EXPECT_EQ(fellBack, 1);
}

TEST(DesktopNotifier, SendsWithADefaultActionAndReportsItsClick) {
    for (bool markup : {false, true}) {
        SCOPED_TRACE(markup ? "markup service" : "plain service");
        uitest::NotificationServiceScope scope(markup);
        ASSERT_TRUE(scope.ok);
        auto& service = FakeNotifications::instance();
        DesktopNotifier n;
        ASSERT_TRUE(n.usable());
        QSignalSpy clicked(&n, &DesktopNotifier::clicked);
        int fellBack = 0;
        n.show("Baskı <bitti>", "a < b & c", true, [&] { ++fellBack; });
        ASSERT_TRUE(waitFor([&] { return service.sent().size() == 1; }));
        auto sent = service.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].summary, "Baskı <bitti>");
        EXPECT_EQ(sent[0].body, markup ? "a &lt; b &amp; c" : "a < b & c");
        EXPECT_EQ(sent[0].appIcon, "dialog-information");
        ASSERT_GE(sent[0].actions.size(), 2);
        EXPECT_EQ(sent[0].actions[0], "default");

        n.show("plain", "no icon", false, [&] { ++fellBack; });
        ASSERT_TRUE(waitFor([&] { return service.sent().size() == 2; }));
        EXPECT_EQ(service.sent().at(1).appIcon, "");

        // A click on a notification of someone else is not ours.
        service.click(999);
        service.click(sent[0].id);
        EXPECT_TRUE(waitFor([&] { return clicked.count() >= 1; }));
        QTest::qWait(50);
        EXPECT_EQ(clicked.count(), 1);
        EXPECT_EQ(fellBack, 0) << "the service answered";
    }
}
