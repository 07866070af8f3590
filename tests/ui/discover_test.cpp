// The discovery view: the interface's scan (a scan stand-in of the test; no network is scanned),
// the found devices in the device table, and the registration of the chosen ones.
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <future>
#include <stdexcept>

#include "base/strings.h"
#include "platform/task.h"
#include "tests/ui/ui_fixture.h"
#include "ui/ui_discover.h"

using namespace kelvora;
using namespace kelvora::uitest;
using kelvora::peers::Reply;

namespace {

class PairedWindow : public UiFixture {
protected:
    std::string agentJson() override { return R"({"server": ")" + svc.origin() + R"(", "key": "ws_key_1"})"; }
};
class UnpairedWindow : public UiFixture {};

std::vector<DiscoverEntry> finds() {
    return {
        {.host = "198.51.100.10", .port = 80, .kind = "octoprint", .deviceClass = "printer", .name = "octopi.local",
         .apiKeyRequired = true},
        {.host = "198.51.100.11", .port = 7125, .kind = "moonraker", .deviceClass = "printer"},
        {.host = "198.51.100.20", .port = 502, .kind = "modbus", .deviceClass = "other", .apiKeyRequired = false},
        {.host = "198.51.100.30", .port = 9998, .kind = "unknown", .deviceClass = "unknown"},
    };
}

std::string statusLine() { return statusLabel->text().toStdString(); }

struct BoxSeen {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string title, text;
};
// Answers every message box with OK while it lives, recording each.
class BoxAnswerer {
public:
    BoxAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            seen.push_back({box->icon(), box->windowTitle().toStdString(), box->text().toStdString()});
            box->button(QMessageBox::Ok)->click();
        });
        timer_.start(20);
    }
    std::vector<BoxSeen> seen;

private:
    QTimer timer_;
};

void selectRows(std::initializer_list<int> rows) {
    deviceTable->clearSelection();
    for (int r : rows)
        deviceTable->selectionModel()->select(deviceModel->index(r, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

}  // namespace

TEST_F(PairedWindow, ScanShowsTheFindsOnceAndASecondFindIsIgnored) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> scans{0};
    agent->app->networkScan = [&, go] {
        ++scans;
        go.wait();
        return finds();
    };
    runDiscover();
    EXPECT_EQ(statusLine(), T("status.scanning"));
    runDiscover();
    release.set_value();
    settle();
    EXPECT_EQ(scans.load(), 1) << "a second Find devices while a scan runs does nothing";
    ASSERT_TRUE(discoverMode);
    ASSERT_EQ(deviceModel->rowCount(), 4);
    struct Row {
        const char *name, *state, *kind, *address;
    } rows[] = {{"octopi.local", "anahtar gerekli", "octoprint", "198.51.100.10:80"},
                {"", "tanındı", "moonraker", "198.51.100.11:7125"},
                {"", "anahtar gerekmez", "modbus", "198.51.100.20:502"},
                {"", "tanınamadı", "unknown", "198.51.100.30:9998"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cell(i, 0), rows[i].name);
        EXPECT_EQ(cell(i, 1), rows[i].state);
        EXPECT_EQ(cell(i, 2), rows[i].kind);
        EXPECT_EQ(cell(i, 3), rows[i].address);
        EXPECT_EQ(cell(i, 4), "yeni");
    }
    EXPECT_EQ(statusLine(), Tf("status.found", 4));

    switchLanguage("en");
    EXPECT_TRUE(discoverMode);
    EXPECT_EQ(cell(3, 1), "not recognized");
    EXPECT_EQ(cell(0, 4), "new");
    EXPECT_EQ(statusLine(), Tf("status.found", 4));
    switchLanguage("tr");
}

TEST_F(PairedWindow, SaveSelectedRegistersPrintersAndMachinesOnce) {
    // The service answers slowly, so a second press comes while the registration is under way.
    svc.on("POST", "/api/agent/printers",
           Reply::slow(std::chrono::milliseconds(1500),
                       Reply::json({{"printers",
                                     {{{"printerId", "p7"},
                                       {"agentSecret", "s7"},
                                       {"agentBaseUrl", "http://198.51.100.10"},
                                       {"agentType", "octoprint"},
                                       {"name", "OctoPi"}}}}})));
    svc.on("POST", "/api/agent/machines",
           Reply::json({{"machines",
                         {{{"machineId", "m7"},
                           {"agentSecret", "ms7"},
                           {"agentBaseUrl", "modbus://198.51.100.20"},
                           {"agentType", "modbus"},
                           {"name", "PLC"}}}}}));
    agent->app->networkScan = [] { return finds(); };
    saveDiscovered();  // device mode: nothing happens
    runDiscover();
    settle();
    selectRows({0, 2, 3});
    BoxAnswerer boxes;
    saveDiscovered();
    EXPECT_EQ(statusLine(), T("status.saving"));
    saveDiscovered();
    settle();
    ASSERT_EQ(boxes.seen.size(), 1u);
    BoxSeen seen = boxes.seen.back();
    EXPECT_EQ(svc.count("POST", "/api/agent/printers"), 1u) << "the second press registered nothing again";
    EXPECT_EQ(svc.count("POST", "/api/agent/machines"), 1u);
    EXPECT_EQ(svc.last("POST", "/api/agent/printers").json()["printers"].size(), 2u)
        << "the octoprint and the unknown entry go as printers";
    EXPECT_EQ(svc.last("POST", "/api/agent/machines").json()["machines"][0]["kind"], "modbus");
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.title, T("save.done"));
    EXPECT_EQ(seen.text, "2 yazıcı ve 1 makine panele eklendi ve izlemeye alındı.");
    EXPECT_FALSE(discoverMode) << "the registration's end shows the configured devices again";
    EXPECT_EQ(desktopApp->printersSnapshot().size(), 1u);
    EXPECT_EQ(desktopApp->machinesSnapshot().size(), 1u);

    // A failing machine call is shown as the failure.
    svc.on("POST", "/api/agent/machines", Reply::text("down", 503));
    runDiscover();
    settle();
    selectRows({2});
    saveDiscovered();
    settle();
    ASSERT_EQ(boxes.seen.size(), 2u);
    seen = boxes.seen.back();
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.title, T("save.failed"));
    EXPECT_NE(seen.text.find("503"), std::string::npos) << seen.text;
}

TEST_F(UnpairedWindow, ScanRunsWithoutKeyButSavingAsksToPair) {
    agent->app->networkScan = [] { return std::vector<DiscoverEntry>{}; };
    runDiscover();
    settle();
    EXPECT_TRUE(discoverMode);
    EXPECT_EQ(deviceModel->rowCount(), 0);
    EXPECT_EQ(statusLine(), T("status.noneFound"));
    saveDiscovered();  // nothing found: nothing to do, no box
    agent->app->networkScan = [] { return finds(); };
    runDiscover();
    settle();
    selectRows({0});
    BoxAnswerer boxes;
    saveDiscovered();
    settle();
    ASSERT_EQ(boxes.seen.size(), 1u);
    BoxSeen seen = boxes.seen.back();
    EXPECT_EQ(seen.title, T("save.needConn"));
    EXPECT_EQ(seen.text, T("save.needKey"));
    EXPECT_EQ(svc.count("POST", "/api/agent/printers"), 0u);
}

TEST_F(PairedWindow, SaveWithoutSelectionSaysSo) {
    agent->app->networkScan = [] { return finds(); };
    runDiscover();
    settle();
    deviceTable->clearSelection();
    BoxAnswerer boxes;
    saveDiscovered();
    settle();
    ASSERT_EQ(boxes.seen.size(), 1u);
    BoxSeen seen = boxes.seen.back();
    EXPECT_EQ(seen.title, T("save.noSel"));
    EXPECT_EQ(seen.text, T("save.noSelMsg"));
    EXPECT_TRUE(discoverMode);
}

TEST_F(PairedWindow, AScanOrASaveWithoutAThreadGivesItsFlagBackAndSaysSo) {
    std::atomic<int> scans{0};
    agent->app->networkScan = [&] {
        ++scans;
        return finds();
    };
    setThreadStartsFail(true);
    runDiscover();
    EXPECT_EQ(statusLine(), T("pg.noThread"));
    EXPECT_FALSE(discoverScanning());
    setThreadStartsFail(false);
    runDiscover();  // Find devices works again
    settle();
    EXPECT_EQ(scans.load(), 1);
    ASSERT_TRUE(discoverMode);

    selectRows({0});
    BoxAnswerer boxes;
    setThreadStartsFail(true);
    saveDiscovered();
    setThreadStartsFail(false);
    settle();
    ASSERT_TRUE(waitFor([&] { return !boxes.seen.empty(); }, 20000));
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.seen[0].title, T("save.failed"));
    EXPECT_EQ(boxes.seen[0].text, T("pg.noThread"));
    EXPECT_FALSE(discoverSaving()) << "Save selected works again";
    EXPECT_EQ(svc.count("POST", "/api/agent/printers"), 0u);
}

TEST_F(PairedWindow, AScanThatThrowsIsLoggedAndFindDevicesWorksAgain) {
    agent->app->networkScan = []() -> std::vector<DiscoverEntry> { throw std::runtime_error("arayüz listesi bozuk"); };
    runDiscover();
    settle();
    EXPECT_FALSE(discoverScanning());
    EXPECT_EQ(statusLine(), T("status.noneFound"));
    EXPECT_TRUE(contains(agent->runLog(), "arayüz görevi: beklenmeyen hata: arayüz listesi bozuk")) << agent->runLog();
    agent->app->networkScan = [] { return finds(); };
    runDiscover();
    settle();
    EXPECT_EQ(deviceModel->rowCount(), 4);
}
