// The pages' actions against the test service: the Machines page's job actions and camera test,
// and the requests, orders, materials and notifications pages.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "service/app_api.h"
#include "platform/task.h"
#include "tests/peers/dashboard_data.h"
#include "tests/peers/fake_camera.h"
#include "tests/ui/pages_fixture.h"
#include "ui/ui_actions.h"

using namespace kelvora;
using namespace kelvora::uitest;

namespace {

// Every counter in the reply is zero, so a test that uses this reply differs from another only in
// the device list it passes in. The list is moved into the reply.
Json summaryWith(Json devices) {
    return {{"ok", true},
            {"counts",
             {{"openRequests", 0}, {"activeOrders", 0}, {"unreadNotifications", 0}, {"lowStock", 0}, {"queued", 0}}},
            {"devices", std::move(devices)}};
}

// The devices of the fleet as the service describes them; m2 is not listed.
Json fleetDevices() {
    // p1 has both control and upload, p2 has upload but no control, and m1 has control with no
    // upload key. The fleet's second machine, m2, is left out, so it gets no capability entry.
    // p1's name here differs from the fleet's "Prusa", which lets the cancel test show which
    // source the confirmation names.
    return Json::array({
        {{"target", "printer"}, {"id", "p1"}, {"name", "Prusa MK4 (atölye)"}, {"control", true}, {"upload", true}},
        {{"target", "printer"}, {"id", "p2"}, {"name", "Ender"}, {"control", false}, {"upload", true}},
        {{"target", "machine"}, {"id", "m1"}, {"name", "CNC"}, {"control", true}},
    });
}

// Fixture for the Machines page: it serves the fleet devices as the summary and loads them before
// each test. The device table's rows follow the fleet order the tests rely on: row 0 is p1, row 1
// is p2, row 2 is m1 and row 3 is m2.
class MachinesPage : public PagesFixture {
protected:
    void SetUp() override {
        PagesFixture::SetUp();
        // The route is registered before the refresh so that the fetch the refresh starts is
        // answered with these devices.
        svc.on("GET", "/api/agent/app/summary", peers::Reply::json(summaryWith(fleetDevices())));
        refreshSummary();
        // Waits until capsFor reports m1, which is listed last in the summary, so every job action
        // below sees the loaded capabilities. A fatal failure here stops SetUp, and gtest then
        // skips the test body.
        ASSERT_TRUE(waitFor([] { return capsFor("m1").second; }, kLong));
        settle();
    }
    // Selects a row of the device table, or none for -1.
    void pick(int row) {
        // The selection is cleared first so that a row picked earlier in the same test does not
        // stay selected next to the new one. With -1 nothing is selected, which is the "no device
        // chosen" case.
        deviceTable->clearSelection();
        if (row >= 0) deviceTable->selectRow(row);
    }
};

// Pins both the object names and the visible texts of the page's buttons, in the order
// findChildren returns them. The other tests find buttons by these names, so renaming one breaks
// them too.
TEST_F(MachinesPage, ButtonsInTheirOrder) {
    std::vector<std::string> keys, texts;
    for (auto* b : machinesPage->findChildren<QPushButton*>()) {
        keys.push_back(b->objectName().toStdString());
        texts.push_back(b->text().toStdString());
    }
    // These object names are the keys that button() and click() look up throughout the file.
    EXPECT_EQ(keys, (std::vector<std::string>{"btn.find", "btn.saveSel", "btn.showList", "btn.startNext", "job.pause",
                                              "job.resume", "job.cancel", "cam.test", "btn.panel"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"Cihaz bul", "Seçilenleri kaydet", "Listeyi göster", "Başlat (sıradaki)",
                                               "Duraklat", "Devam", "İptal", "Kamerayı test et", "Panelde aç"}));
    // The last column is stretched, so the table fills its width without a horizontal gap.
    EXPECT_TRUE(deviceTable->horizontalHeader()->stretchLastSection());
    // The header itself, whether or not the window was ever shown: hidden means no row numbers.
    EXPECT_TRUE(deviceTable->verticalHeader()->isHidden());
    EXPECT_FALSE(deviceTable->horizontalHeader()->isHidden());
    // The panel button opens the machines path of the dashboard on the test service's origin, and
    // only that one address.
    button(machinesPage, "btn.panel")->click();
    // starter.opened() lists what the click asked to open; this test expects exactly one address.
    EXPECT_EQ(starter.opened(), std::vector<std::string>{svc.origin() + "/dashboard/machines"});
}

// Each case clicks an action that must be refused before any request is sent. The cases are: no
// row selected; m1, a machine, for start_next; p2, which has no control; and m2, which the summary
// does not list.
TEST_F(MachinesPage, JobActionsNeedADeviceThatTheServiceControls) {
    struct Case {
        int row;
        const char* key;
        const char* title;
        const char* text;
    } cases[] = {
        {-1, "job.pause", "Duraklat", "Önce listeden bir cihaz seç."},
        // A machine with control cannot start the next queued job.
        {2, "btn.startNext", "Başlat", "Bu cihazın protokolü bu işlemi uzaktan desteklemiyor."},
        {1, "job.resume", "Devam", "Bu cihazın protokolü bu işlemi uzaktan desteklemiyor."},
        // Not in the summary.
        {3, "job.pause", "Duraklat", "Bu cihazın protokolü bu işlemi uzaktan desteklemiyor."},
    };
    // click() registers the box handler before clicking, and each refusal shows its box at once.
    // That is why box->seen is asserted without waiting.
    for (const auto& c : cases) {
        pick(c.row);
        auto box = click(machinesPage, c.key);
        ASSERT_TRUE(box->seen) << c.key;
        EXPECT_EQ(box->title, c.title) << c.row;
        EXPECT_EQ(box->text, c.text) << c.row;
        // Every refusal uses the Information icon; only service errors later in the file show
        // Critical.
        EXPECT_EQ(box->icon, QMessageBox::Information);
    }
    // Discovery results shown: no device row.
    pick(0);
    // While discovery results are shown, row 0 is not a fleet device, so the action asks for a
    // selection even though a row is selected.
    discoverMode = true;
    auto box = click(machinesPage, "job.resume");
    EXPECT_EQ(box->text, "Önce listeden bir cihaz seç.");
    discoverMode = false;
    // After the queued work settles, a count of zero proves that none of the refusals above
    // reached the service.
    settle();
    EXPECT_EQ(svc.count("POST", "/api/agent/app/control"), 0u);

    // A printer with control: sent, and the empty reply becomes the standard text.
    pick(0);
    // clickAndWait is used here because this box appears only when the control task ends, not at
    // the moment of the click.
    box = clickAndWait(machinesPage, "btn.startNext");
    EXPECT_EQ(box->title, "Başlat");
    EXPECT_EQ(box->text, "Komut gönderildi; ajan birkaç saniye içinde uygular.");
    // The request body names the target kind, the id and the action. A start on row 0 gives
    // printer, p1 and start_next.
    EXPECT_EQ(svc.last("POST", "/api/agent/app/control").json(),
              (Json{{"target", "printer"}, {"id", "p1"}, {"kind", "start_next"}}));

    // The service's own text is shown, read in English when English is chosen.
    svc.on("POST", "/api/agent/app/control", peers::Reply::json({{"ok", true}, {"message", "komut kuyruğa alındı"}}));
    // m1 was refused start_next above, yet pause on the same device is sent, so the refusal
    // depends on the action as well as on the device.
    pick(2);
    box = clickAndWait(machinesPage, "job.pause");
    EXPECT_EQ(box->text, "komut kuyruğa alındı");
    EXPECT_EQ(svc.last("POST", "/api/agent/app/control").json(),
              (Json{{"target", "machine"}, {"id", "m1"}, {"kind", "pause"}}));

    // With several rows selected the current row counts.
    deviceTable->selectRow(0);
    // Adds row 2 to the selection while keeping row 0, so two rows are selected.
    deviceTable->selectionModel()->select(deviceModel->index(2, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // NoUpdate moves the current index to row 2 without changing the selection. The request naming
    // m1 rather than p1 shows that the current row decides.
    deviceTable->selectionModel()->setCurrentIndex(deviceModel->index(2, 0), QItemSelectionModel::NoUpdate);
    box = clickAndWait(machinesPage, "job.resume");
    EXPECT_EQ(svc.last("POST", "/api/agent/app/control").json()["id"], "m1");
}

TEST_F(MachinesPage, CancelAsksFirstNamingTheDeviceAsTheServiceDoes) {
    pick(0);
    // Answering No to the confirmation must send nothing; the count below checks this after the
    // work settles.
    auto ask = click(machinesPage, "job.cancel", QMessageBox::No);
    EXPECT_EQ(ask->title, "İptal");
    // The question uses p1's name from the summary, "Prusa MK4 (atölye)", not the "Prusa" from the
    // local fleet file.
    EXPECT_EQ(ask->text, "Prusa MK4 (atölye) üzerindeki iş iptal edilsin mi?");
    EXPECT_EQ(ask->icon, QMessageBox::Warning);
    settle();
    EXPECT_EQ(svc.count("POST", "/api/agent/app/control"), 0u);

    // Yes: sent; a refusal of the service shows its error.
    svc.on("POST", "/api/agent/app/control",
           peers::Reply::json({{"ok", false}, {"error", "yazıcı şu anda iş yapmıyor"}}, 409));
    // The Yes answer is recorded at once, but the service's refusal comes later from the task.
    // That is why a second expectBox is registered after this one and is waited for.
    ask = click(machinesPage, "job.cancel", QMessageBox::Yes);
    ASSERT_TRUE(ask->seen);
    auto done = expectBox();
    ASSERT_TRUE(waitFor([&] { return done->seen; }, kLong));
    EXPECT_EQ(done->title, "İptal");
    EXPECT_EQ(done->text, "yazıcı şu anda iş yapmıyor");
    // A 409 reply with ok false is shown with the Critical icon and the service's own error text.
    EXPECT_EQ(done->icon, QMessageBox::Critical);
    EXPECT_EQ(svc.last("POST", "/api/agent/app/control").json()["kind"], "cancel");
}

// The service holds its reply until the test lets it go.
struct HeldReply {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // Sets the flag under the lock and wakes every waiting handler, so a request held at that
    // moment returns, and any later one passes straight through.
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
        cv.notify_all();
    }
    // The returned handler captures this and blocks the service's reply with no timeout until
    // release() is called. The test therefore keeps the object in a shared_ptr and releases it
    // before it ends.
    peers::ReplyFn fn() {
        return [this](const peers::RecordedRequest&) {
            std::unique_lock<std::mutex> lock(mu);
            // The predicate makes the wait return at once if release came first, and it guards
            // against spurious wakeups.
            cv.wait(lock, [&] { return released; });
            // The message is empty, so the page shows its own standard text once the reply is let
            // go.
            return peers::Reply::json({{"ok", true}, {"message", ""}});
        };
    }
};

// Shows that while one control task is running, neither the disabled button nor a direct call of
// the action sends a second request.
TEST_F(MachinesPage, ASecondPressWhileTheActionRunsSendsNothing) {
    auto held = std::make_shared<HeldReply>();
    svc.on("POST", "/api/agent/app/control", held->fn());
    pick(0);
    QPushButton* pause = button(machinesPage, "job.pause");
    pause->click();
    // The first request has reached the service and is held there, so the task is surely still
    // running at the checks that follow.
    ASSERT_TRUE(svc.waitFor("POST", "/api/agent/app/control", 1));
    EXPECT_FALSE(pause->isEnabled());
    // click() on a disabled button has no effect, so this press alone could not send anything.
    pause->click();
    // Calling the action directly goes around the disabled button. The count of one at the end
    // shows that the action itself also refuses to run twice.
    deviceAction("pause", "Duraklat");
    // The box is registered before the reply is released, so the result box cannot open before
    // anything is waiting to answer it.
    auto box = expectBox();
    held->release();
    ASSERT_TRUE(waitFor([&] { return box->seen; }, kLong));
    // The button is enabled again once the task has ended and shown its box.
    EXPECT_TRUE(pause->isEnabled());
    settle();
    EXPECT_EQ(svc.count("POST", "/api/agent/app/control"), 1u);
    // Done: the button works again.
    clickAndWait(machinesPage, "job.pause");
    // Two requests in all: the held one and this new one. Neither the second press nor the direct
    // call added one.
    EXPECT_EQ(svc.count("POST", "/api/agent/app/control"), 2u);
}

// Fixture that gives p1 and p2 camera addresses on a fake camera, with a login in each address. p1
// points to the snapshot path and p2 to a path that does not exist.
class CameraPage : public PagesFixture {
protected:
    std::string agentJson() override {
        std::string url = cam.baseUrl();
        // Puts the login "viewer:s3cret@" right after the scheme. The test then checks that this
        // login never appears in what is shown.
        url.replace(url.find("://"), 3, "://viewer:s3cret@");
        std::string j = fleetJson();
        // Replaces p1's baseUrl entry, 29 characters long, with the same entry followed by a
        // cameraUrl key. This keeps the rest of the fleet JSON unchanged.
        j.replace(j.find("\"baseUrl\": \"http://127.0.0.2\""), 29,
                  "\"baseUrl\": \"http://127.0.0.2\", \"cameraUrl\": \"" + url + "/?action=snapshot\"");
        // p2 gets the "/missing" path, so its camera test fails and shows the warning text.
        j.replace(j.find("\"baseUrl\": \"http://127.0.0.3\""), 29,
                  "\"baseUrl\": \"http://127.0.0.3\", \"cameraUrl\": \"" + url + "/missing\"");
        return j;
    }
    peers::FakeCamera cam;
};

// Runs the camera test with no device, with a working camera and with a failing one. In each case
// the shown text must leave out the login.
TEST_F(CameraPage, TheTestShowsTheImageOrWhyNotAndNeverTheLogin) {
    deviceTable->clearSelection();
    auto box = click(machinesPage, "cam.test");
    EXPECT_EQ(box->title, "Kamerayı test et");
    EXPECT_EQ(box->text, "Önce listeden bir cihaz seç.");

    // No capability needed: the summary lists nothing.
    deviceTable->selectRow(0);
    // The box is registered before the click so the status label can be read while the test is
    // still running.
    box = expectBox();
    button(machinesPage, "cam.test")->click();
    EXPECT_EQ(statusLabel->text().toStdString(), "Kamera deneniyor…");
    ASSERT_TRUE(waitFor([&] { return box->seen; }, kLong));
    EXPECT_EQ(box->title, "Kamerayı test et");
    EXPECT_EQ(box->icon, QMessageBox::Information);
    std::string host = cam.baseUrl().substr(7);
    // Neither the login nor the query of the address is shown.
    EXPECT_EQ(box->text,
              "Kamera çalışıyor: http://***@" + host + "/ · " + std::to_string(cam.frame().size() / 1024) + " KB JPEG");
    // When the test ends, the status line goes back to the connected text, which counts 2 printers
    // and 2 machines.
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 2 yazıcı, 2 makine izleniyor");

    // Row 1 is p2, whose camera path does not exist on the fake camera.
    deviceTable->selectRow(1);
    box = clickAndWait(machinesPage, "cam.test");
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_TRUE(startsWith(box->text, "Kamera görüntüsü alınamadı.\n\n")) << box->text;
    // The failure text carries a device hint after the blank line.
    EXPECT_TRUE(contains(box->text, "Elegoo CC2 için")) << box->text;
    EXPECT_FALSE(contains(box->text, "s3cret")) << box->text;
    EXPECT_FALSE(contains(box->text, "viewer")) << box->text;
    // The failure text is capped so that a long error cannot grow the box without limit.
    EXPECT_LE(box->text.size(), 700u);
}

// Shows that the list button leaves discovery mode, fetches the summary once per press and reports
// an HTTP failure on the status line.
TEST_F(MachinesPage, ShowListFetchesTheSummaryAndReportsAFailure) {
    discoverMode = true;
    // Requests are cleared so that the count below covers only this press.
    svc.clearRequests();
    QPushButton* show = button(machinesPage, "btn.showList");
    svc.on("GET", "/api/agent/app/summary", peers::Reply::text("down", 503));
    show->click();
    // Discovery mode ends at the press itself, before the fetch returns.
    EXPECT_FALSE(discoverMode);
    // The button stays disabled until the fetch task finishes; the wait below relies on this to
    // know when it is done.
    EXPECT_FALSE(show->isEnabled());
    ASSERT_TRUE(waitFor([&] { return show->isEnabled(); }, kLong));
    // A 503 from the service becomes "Yüklenemedi: sunucu HTTP 503".
    EXPECT_EQ(statusLabel->text().toStdString(), "Yüklenemedi: sunucu HTTP 503");
    EXPECT_EQ(svc.count("GET", "/api/agent/app/summary"), 1u);
    // With the summary served again, the next press restores the connected status line.
    svc.on("GET", "/api/agent/app/summary", peers::Reply::json(summaryWith(fleetDevices())));
    show->click();
    ASSERT_TRUE(waitFor([&] { return show->isEnabled(); }, kLong));
    EXPECT_EQ(statusLabel->text().toStdString(), "Bağlı — 2 yazıcı, 2 makine izleniyor");
}

// ---- The list pages ----

class DashboardLists : public PagesFixture {};

// r1 has every field, r2 has an empty title and a relative link, and r3 has only an id. Together
// they cover the title placeholder and the three ways a row's link is built.
TEST_F(DashboardLists, RequestsRowsCountAndLinks) {
    svc.on("GET", "/api/agent/app/requests",
           peers::Reply::json({{"ok", true},
                               {"items", Json::array({{{"id", "r1"},
                                                       {"title", "Braket, 40 adet"},
                                                       {"service", "3B baskı"},
                                                       {"city", "İzmir"},
                                                       {"status", "yeni"},
                                                       {"createdAt", "not a date"},
                                                       {"link", "https://talep.example/r1"}},
                                                      {{"id", "r2"}, {"title", ""}, {"link", "/dashboard/requests/r2"}},
                                                      {{"id", "r3"}}})}}));
    tabWidget->setCurrentWidget(requestsView.page);
    ASSERT_TRUE(waitFor([] { return requestsView.model->RowCount() == 3; }, kLong));
    // The info line counts the rows received: 3 items give "3 açık talep".
    EXPECT_EQ(requestsView.info->text().toStdString(), "3 açık talep");
    // createdAt "not a date" is shown as it came, so a value that is not a date does not empty the
    // cell.
    EXPECT_EQ(requestsView.model->rows()[0].cols,
              (std::vector<std::string>{"Braket, 40 adet", "3B baskı", "İzmir", "yeni", "not a date"}));
    // An empty title becomes the placeholder "(başlıksız talep)".
    EXPECT_EQ(requestsView.model->Value(1, 0), "(başlıksız talep)");

    // With no row selected, the quote button asks for a row and opens nothing.
    auto box = click(requestsView.page, "r.quote");
    EXPECT_EQ(box->title, "Panelde aç");
    EXPECT_EQ(box->text, "Önce listeden bir satır seç.");
    // The link rule: a full address opens as it is; a path starting with "/" is put after the
    // service origin; no link opens the dashboard root.
    struct Case {
        int row;
        std::string opened;
    } cases[] = {{0, "https://talep.example/r1"},
                 {1, svc.origin() + "/dashboard/requests/r2"},
                 {2, svc.origin() + "/dashboard"}};
    for (const auto& c : cases) {
        // The recorded openings are cleared in each round so that each case checks only its own
        // address.
        starter.clear();
        requestsView.tv->selectRow(c.row);
        button(requestsView.page, "r.quote")->click();
        EXPECT_EQ(starter.opened(), std::vector<std::string>{c.opened}) << c.row;
    }

    // A failed refresh keeps the rows and the links.
    svc.on("GET", "/api/agent/app/requests", peers::Reply::text(std::string(300, 'x'), 500));
    button(requestsView.page, "btn.refresh")->click();
    ASSERT_TRUE(waitFor([] { return requestsView.info->text().startsWith("Yüklenemedi"); }, kLong));
    // The failed refresh leaves the three earlier rows in place, and the link check below shows
    // their links are kept too.
    EXPECT_EQ(requestsView.model->RowCount(), 3);
    starter.clear();
    requestsView.tv->selectRow(0);
    button(requestsView.page, "r.quote")->click();
    EXPECT_EQ(starter.opened(), std::vector<std::string>{"https://talep.example/r1"});
}

// Shows that when no thread can be started, the load does not hang at the loading text, and that
// the next load works.
TEST_F(DashboardLists, ALoadWithoutAThreadSaysSoAndTheNextOneLoads) {
    svc.on("GET", "/api/agent/app/requests",
           peers::Reply::json({{"ok", true}, {"items", Json::array({{{"id", "r1"}, {"title", "Braket"}}})}}));
    // Thread starts fail only while the tab switch starts its load; the flag is reset right after
    // so that the later loadRequests can run.
    setThreadStartsFail(true);
    tabWidget->setCurrentWidget(requestsView.page);
    setThreadStartsFail(false);
    // The info line shows the pg.noThread text in place of a loading message that would never be
    // replaced.
    EXPECT_EQ(requestsView.info->text().toStdString(), T("pg.noThread")) << "not left at “Loading…”";
    EXPECT_EQ(requestsView.model->RowCount(), 0);
    // A direct call loads normally once threads can start again.
    loadRequests();
    ASSERT_TRUE(waitFor([] { return requestsView.model->RowCount() == 1; }, kLong));
}

// One order with an empty link, and ten materials of which i % 4 == 1 marks i = 1, 5 and 9 as low,
// which gives three low-stock rows.
TEST_F(DashboardLists, OrdersAndMaterials) {
    svc.on("GET", "/api/agent/app/orders",
           peers::Reply::json({{"ok", true},
                               {"items", Json::array({{{"id", "o1"},
                                                       {"number", "S-1041"},
                                                       {"title", "Braket"},
                                                       {"service", "3B baskı"},
                                                       {"status", "üretimde"},
                                                       {"link", ""}}})}}));
    Json materials = Json::array();
    for (int i = 0; i < 10; ++i)
        materials.push_back({{"id", "m" + std::to_string(i)},
                             {"name", "PLA " + std::to_string(i)},
                             {"remaining", std::to_string(i * 100) + " g"},
                             {"low", i % 4 == 1}});
    svc.on("GET", "/api/agent/app/materials", peers::Reply::json({{"ok", true}, {"items", materials}}));

    tabWidget->setCurrentWidget(ordersView.page);
    ASSERT_TRUE(waitFor([] { return ordersView.model->RowCount() == 1; }, kLong));
    // One item gives "1 etkin sipariş".
    EXPECT_EQ(ordersView.info->text().toStdString(), "1 etkin sipariş");
    EXPECT_EQ(ordersView.model->rows()[0].cols,
              (std::vector<std::string>{"S-1041", "Braket", "3B baskı", "üretimde", ""}));
    ordersView.tv->selectRow(0);
    button(ordersView.page, "btn.panel")->click();
    // An order whose link is empty opens origin + "/dashboard".
    EXPECT_EQ(starter.opened(), std::vector<std::string>{svc.origin() + "/dashboard"});

    tabWidget->setCurrentWidget(materialsView.page);
    ASSERT_TRUE(waitFor([] { return materialsView.model->RowCount() == 10; }, kLong));
    // The info line counts all ten materials and the three low ones.
    EXPECT_EQ(materialsView.info->text().toStdString(), "10 malzeme, 3 düşük stok");
    int low = 0;
    for (int r = 0; r < 10; ++r) {
        // Column 2 holds the low-stock warning or nothing; no other value is allowed.
        std::string warn = materialsView.model->Value(r, 2);
        EXPECT_TRUE(warn == "DÜŞÜK STOK" || warn.empty()) << warn;
        if (!warn.empty()) ++low;
    }
    EXPECT_EQ(low, 3);
    // Row 2's remaining amount is 2 * 100 = 200, sent as the text "200 g" and shown as it came.
    EXPECT_EQ(materialsView.model->Value(2, 1), "200 g");
}

// n1 is unread and has no link; n2 is read and has a message and a relative link. The test covers
// marking one notification, marking all, and a refused mark, and checks what each one reloads.
TEST_F(DashboardLists, NotificationsMarkReadThenReload) {
    svc.on("GET", "/api/agent/app/notifications",
           peers::Reply::json({{"ok", true},
                               {"items", Json::array({{{"id", "n1"}, {"title", "Yeni talep"}, {"read", false}},
                                                      {{"id", "n2"},
                                                       {"title", "Stok"},
                                                       {"message", "PLA azaldı"},
                                                       {"read", true},
                                                       {"link", "/dashboard/materials"}}})}}));
    tabWidget->setCurrentWidget(notificationsView.page);
    ASSERT_TRUE(waitFor([] { return notificationsView.model->RowCount() == 2; }, kLong));
    // Only n1 is unread, so the count is 1.
    EXPECT_EQ(notificationsView.info->text().toStdString(), "1 okunmamış");
    EXPECT_EQ(notificationsView.model->Value(0, 0), "● yeni");
    EXPECT_EQ(notificationsView.model->Value(1, 0), "okundu");
    // Column 2 shows the notification's message.
    EXPECT_EQ(notificationsView.model->Value(1, 2), "PLA azaldı");
    settle();

    // Without a row: asked for one, nothing sent.
    auto box = click(notificationsView.page, "nt.markRead");
    EXPECT_EQ(box->title, "Bildirimler");
    EXPECT_EQ(box->text, "Önce bir bildirim seç.");
    settle();
    EXPECT_EQ(svc.count("POST", "/api/agent/app/notifications/read"), 0u);

    // Requests are cleared here so that the order check below starts with the mark-read POST.
    svc.clearRequests();
    notificationsView.tv->selectRow(1);
    button(notificationsView.page, "nt.markRead")->click();
    // The summary is fetched again after marking, so the tab counters can follow.
    ASSERT_TRUE(waitFor([&] { return svc.count("GET", "/api/agent/app/summary") == 1; }, kLong));
    // Only the selected row's id is sent, as a one-element ids array.
    EXPECT_EQ(svc.last("POST", "/api/agent/app/notifications/read").json(), (Json{{"ids", Json::array({"n2"})}}));
    // The list and the summary are fetched again (two tasks, so they may arrive in either order).
    ASSERT_TRUE(waitFor([&] { return svc.count("GET", "/api/agent/app/notifications") == 1; }, kLong));
    // The POST comes first; the two reload GETs come from two tasks and may arrive in either
    // order.
    std::vector<std::string> order;
    for (const auto& r : svc.requests()) order.push_back(r.method + " " + r.path);
    // Only the entries after the first are sorted. "GET /api/agent/app/notifications" sorts before
    // ".../summary", which gives the expected order.
    std::sort(order.begin() + 1, order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"POST /api/agent/app/notifications/read",
                                               "GET /api/agent/app/notifications", "GET /api/agent/app/summary"}));
    settle();

    // The reload replaced the rows, and with them the selection.
    EXPECT_EQ(notificationsView.selected(), -1);
    // Row 1 is selected again after the reload; n2's relative link opens on the service origin.
    notificationsView.tv->selectRow(1);
    button(notificationsView.page, "btn.panel")->click();
    EXPECT_EQ(starter.opened(), std::vector<std::string>{svc.origin() + "/dashboard/materials"});

    // All: no row needed, even with an empty table.
    svc.on("GET", "/api/agent/app/notifications", peers::Reply::json({{"ok", true}, {"items", Json::array()}}));
    // The refresh loads an empty list, so the table has no rows when "mark all" is pressed.
    button(notificationsView.page, "btn.refresh")->click();
    ASSERT_TRUE(waitFor([] { return notificationsView.model->RowCount() == 0; }, kLong));
    EXPECT_EQ(notificationsView.info->text().toStdString(), "0 okunmamış");
    button(notificationsView.page, "nt.markAll")->click();
    // Two mark POSTs since the clear: the single one above and this "mark all".
    ASSERT_TRUE(waitFor([&] { return svc.count("POST", "/api/agent/app/notifications/read") == 2; }, kLong));
    // "Mark all" sends {"all": true} in place of a list of ids.
    EXPECT_EQ(svc.last("POST", "/api/agent/app/notifications/read").json(), (Json{{"all", true}}));
    // Its reload is started by the last step of the marking task: waited for by what it fetches,
    // or it may reach the service only after the requests below were cleared.
    ASSERT_TRUE(waitFor(
        [&] {
            // Counted since the clear: notification lists 1 (after marking one) + 1 (refresh) + 1
            // (after marking all) = 3, and summaries 1 + 1 = 2.
            return svc.count("GET", "/api/agent/app/notifications") == 3 &&
                   svc.count("GET", "/api/agent/app/summary") == 2;
        },
        kLong));
    settle();

    // A refusal is shown and nothing is reloaded.
    svc.on("POST", "/api/agent/app/notifications/read",
           peers::Reply::json({{"ok", false}, {"error", "bildirim bulunamadı"}}, 404));
    // Cleared so that the zero count at the end covers only this refused mark.
    svc.clearRequests();
    box = expectBox();
    button(notificationsView.page, "nt.markAll")->click();
    ASSERT_TRUE(waitFor([&] { return box->seen; }, kLong));
    EXPECT_EQ(box->title, "Bildirimler");
    EXPECT_EQ(box->text, "bildirim bulunamadı");
    // The 404 refusal is shown with its error text and the Critical icon.
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    settle();
    // After a refusal nothing is reloaded, so no list request reaches the service.
    EXPECT_EQ(svc.count("GET", "/api/agent/app/notifications"), 0u);
}

// Both pages load once; after the switch to English only the page on screen is fetched again.
TEST_F(DashboardLists, ALanguageSwitchReloadsOnlyTheCurrentPage) {
    svc.on("GET", "/api/agent/app/requests",
           peers::Reply::json({{"ok", true}, {"items", Json::array({{{"id", "r1"}}})}}));
    svc.on("GET", "/api/agent/app/orders",
           peers::Reply::json({{"ok", true}, {"items", Json::array({{{"id", "o1"}, {"number", "1"}}})}}));
    tabWidget->setCurrentWidget(ordersView.page);
    // The model is checked for null before it is used; the test does not rely on a model being
    // there at every moment of the wait.
    ASSERT_TRUE(waitFor([] { return ordersView.model && ordersView.model->RowCount() == 1; }, kLong));
    tabWidget->setCurrentWidget(requestsView.page);
    ASSERT_TRUE(waitFor([] { return requestsView.model && requestsView.model->RowCount() == 1; }, kLong));
    settle();
    svc.clearRequests();
    switchLanguage("en");
    // The current page, requests, is fetched again and rebuilt in English.
    ASSERT_TRUE(waitFor([] { return requestsView.model && requestsView.model->RowCount() == 1; }, kLong));
    // r1 has no title, so the English placeholder shows that its rows were built after the switch.
    EXPECT_EQ(requestsView.model->Value(0, 0), "(untitled request)");
    EXPECT_EQ(requestsView.info->text().toStdString(), "1 open request");
    settle();
    // The orders page, which is not on screen, is left empty; the zero request count shows that it
    // was not fetched.
    EXPECT_EQ(ordersView.model->RowCount(), 0);
    EXPECT_EQ(svc.count("GET", "/api/agent/app/orders"), 0u);
    // The kept list outlives the rebuild, but with no row chosen the action asks for one.
    auto box = click(ordersView.page, "btn.panel");
    EXPECT_EQ(box->title, "Open dashboard");
    EXPECT_EQ(box->text, "Select a row from the list first.");
}

// Only the interface's own words are translated. Turkish words inside the workshop's data stay as
// sent even when the phrase table knows them.
TEST_F(DashboardLists, InEnglishTheWorkshopsOwnWordsAreShownAsTheyCame) {
    // Turkish words that the phrase table knows (" için ", "yüklendi", "sunucu", "satır") inside
    // customers' names, titles, notes and materials.
    svc.on("GET", "/api/agent/app/requests",
           peers::Reply::json({{"ok", true},
                               {"items", Json::array({{{"id", "r1"},
                                                       {"title", "Braket için 40 adet"},
                                                       {"service", "3B baskı"},
                                                       {"city", "İzmir"},
                                                       {"status", "teklif yüklendi"}}})}}));
    svc.on("GET", "/api/agent/app/orders",
           peers::Reply::json({{"ok", true},
                               {"items", Json::array({{{"id", "o1"},
                                                       {"number", "S-1041"},
                                                       {"title", "Sunucu kasası için kapak"},
                                                       {"service", "Lazer"},
                                                       {"status", "üretimde"}}})}}));
    svc.on("GET", "/api/agent/app/materials",
           peers::Reply::json({{"ok", true},
                               {"items", Json::array({{{"id", "m1"},
                                                       {"name", "satır tabelası için akrilik"},
                                                       {"remaining", "3 levha"},
                                                       {"low", true}}})}}));
    svc.on("GET", "/api/agent/app/notifications",
           peers::Reply::json({{"ok", true},
                               {"items", Json::array({{{"id", "n1"},
                                                       {"title", "Yeni talep"},
                                                       {"message", "Braket, 40 adet PETG için teklif istendi"}}})}}));
    // The language is switched before any list tab is opened, so every page first loads in
    // English.
    switchLanguage("en");
    struct Case {
        listView* view;
        std::vector<std::string> cells;
    };
    // The only translated cells are the page's own markers, "LOW STOCK" and "● new"; every data
    // cell stays as it came.
    const Case cases[] = {
        {&requestsView, {"Braket için 40 adet", "3B baskı", "İzmir", "teklif yüklendi"}},
        {&ordersView, {"S-1041", "Sunucu kasası için kapak", "Lazer", "üretimde"}},
        {&materialsView, {"satır tabelası için akrilik", "3 levha", "LOW STOCK"}},
        {&notificationsView, {"● new", "Yeni talep", "Braket, 40 adet PETG için teklif istendi"}},
    };
    for (const auto& c : cases) {
        tabWidget->setCurrentWidget(c.view->page);
        // Waits for the model to exist and hold the single row before reading its cells.
        ASSERT_TRUE(waitFor([&] { return c.view->model && c.view->model->RowCount() == 1; }, kLong));
        std::vector<std::string> shown;
        for (size_t i = 0; i < c.cells.size(); ++i) {
            shown.push_back(c.view->model->Value(0, static_cast<int>(i)));
            // What the view asks for is what the model gives.
            EXPECT_EQ(c.view->model->data(c.view->model->index(0, static_cast<int>(i))).toString().toStdString(),
                      shown.back());
        }
        EXPECT_EQ(shown, c.cells);
    }
}

// The dashboard that scripts/screenshots shows: each tab's counter is the count on its page, also
// after a notification was marked read there.
TEST_F(DashboardLists, TheSampleDashboardsCountersAreThoseOfItsPages) {
    // The sample dashboard, built for the current time, is served for every route it covers.
    peers::serveDashboard(svc, peers::sampleDashboard(std::chrono::system_clock::now()));
    refreshSummary();
    // The notifications tab, index 5, shows its unread count once the summary has arrived.
    ASSERT_TRUE(waitFor([&] { return tabText(5) == "Bildirimler (1)"; }, kLong)) << tabText(5);
    settle();
    // Tab 1's counter is checked against the jobs view on the files page, since that page's count
    // is the queue count.
    struct Case {
        int tab;
        QWidget* page;
        listView* counted;  // the view whose info label holds the page's count
        std::string title, info;
    } cases[] = {
        {1, filesView.page, &jobsView, "İşler / Kuyruk (1)", "1 kuyrukta, son 2 komut"},
        {2, requestsView.page, &requestsView, "Talepler (3)", "3 açık talep"},
        {3, ordersView.page, &ordersView, "Siparişler (2)", "2 etkin sipariş"},
        {4, materialsView.page, &materialsView, "Malzeme (1)", "3 malzeme, 1 düşük stok"},
        {5, notificationsView.page, &notificationsView, "Bildirimler (1)", "1 okunmamış"},
    };
    for (const auto& c : cases) {
        tabWidget->setCurrentWidget(c.page);
        // Each page loads when its tab is opened; the wait ends when its info line matches the
        // expected count.
        EXPECT_TRUE(waitFor([&] { return c.counted->info->text().toStdString() == c.info; }, kLong))
            << c.counted->info->text().toStdString();
        settle();
        // After the page loads, its tab text must still show the same count as its info line.
        EXPECT_EQ(tabText(c.tab), c.title);
    }

    // The unread one read: the page and its tab both count none; the other counters stay.
    notificationsView.tv->selectRow(0);
    // Row 0 must be the unread notification; otherwise marking it would not change any count.
    ASSERT_EQ(notificationsView.model->Value(0, 0), "● yeni");
    button(notificationsView.page, "nt.markRead")->click();
    // With no unread notifications left, the tab shows its name without a count in parentheses.
    ASSERT_TRUE(waitFor([&] { return tabText(5) == "Bildirimler"; }, kLong)) << tabText(5);
    ASSERT_TRUE(waitFor([] { return notificationsView.info->text() == "0 okunmamış"; }, kLong))
        << notificationsView.info->text().toStdString();
    settle();
    // After the reload the marked row shows as read.
    EXPECT_EQ(notificationsView.model->Value(0, 0), "okundu");
    // Marking a notification read leaves the counters of the other tabs as they were.
    for (const auto& c : cases) {
        if (c.tab != 5) {
            EXPECT_EQ(tabText(c.tab), c.title);
        }
    }
}

}  // namespace

// ---- The Jobs page ----

namespace {

// f1 has every figure: 3720 s is 1 h 2 min, plus 12.3 g and 250 layers. f2 is a resin file with
// grams only, in a capital-letter format. f3 has no figures at all. There is one queued item and
// two jobs, the second with a status and kind that have no text.
Json queueReply() {
    return {
        {"ok", true},
        {"files", Json::array({{{"id", "f1"},
                                {"fileName", "braket.gcode"},
                                {"format", "gcode"},
                                {"sizeBytes", 1536},
                                {"createdAt", "dün"},
                                {"printSeconds", 3720},
                                {"filamentGrams", 12.3},
                                {"layerCount", 250}},
                               {{"id", "f2"}, {"fileName", "kapak.ctb"}, {"format", "CTB"}, {"filamentGrams", 4}},
                               {{"id", "f3"}, {"fileName", "bos.3mf"}, {"format", "3mf"}}})},
        {"queue", Json::array({{{"id", "q1"}, {"fileName", "braket.gcode"}, {"printerName", "Prusa"}}})},
        {"jobs",
         Json::array(
             {{{"id", "j1"}, {"kind", "upload"}, {"status", "done"}, {"fileName", "a.gcode"}, {"result", "yüklendi"}},
              {{"id", "j2"}, {"kind", "label"}, {"status", "running"}}})}};
}

// Answers the next choice dialog: the option at index with OK, or Cancel for -1; records what
// it offered.
struct SeenChoice {
    // check holds the checkbox label and stays empty when the dialog has none; options holds the
    // combo box items in order.
    std::string title, prompt, check;
    std::vector<std::string> options;
    bool checked = false, seen = false;
};
// The handler is registered with whenModal for the next modal dialog and fills the returned record
// from inside it. The test reads the record after the click that opened the dialog.
std::shared_ptr<SeenChoice> answerChoice(int index) {
    auto seen = std::make_shared<SeenChoice>();
    whenModal(
        [seen, index](QWidget* w) {
            auto* dlg = qobject_cast<QDialog*>(w);
            seen->title = dlg->windowTitle().toStdString();
            // The first QLabel found is taken as the prompt.
            if (auto* l = dlg->findChild<QLabel*>()) seen->prompt = l->text().toStdString();
            auto* list = dlg->findChild<QComboBox*>();
            // The loop condition also checks list, so a dialog without a combo box leaves options
            // empty.
            for (int i = 0; list && i < list->count(); ++i) seen->options.push_back(list->itemText(i).toStdString());
            if (auto* c = dlg->findChild<QCheckBox*>()) {
                seen->check = c->text().toStdString();
                seen->checked = c->isChecked();
            }
            seen->seen = true;
            // A negative index cancels before the combo box is touched, and options are still
            // recorded.
            if (index < 0) {
                dlg->reject();
                return;
            }
            // The option at index is selected before accept, so the page reads it as the choice.
            list->setCurrentIndex(index);
            dlg->accept();
        },
        kLong);
    return seen;
}

}  // namespace

// Fixture for the Jobs page: four devices, of which only p1 and p3 are printers that take files.
// It waits until the files tab has loaded its three files and p3's capabilities are known.
class JobsPage : public PagesFixture {
protected:
    void SetUp() override {
        PagesFixture::SetUp();
        svc.on("GET", "/api/agent/app/queue", peers::Reply::json(queueReply()));
        Json devices = Json::array({
            {{"target", "printer"}, {"id", "p1"}, {"name", "Prusa"}, {"agentType", "prusalink"}, {"upload", true}},
            {{"target", "printer"}, {"id", "p2"}, {"name", "Ender"}, {"agentType", "octoprint"}, {"upload", false}},
            {{"target", "machine"}, {"id", "m1"}, {"name", "CNC"}, {"agentType", "grbl"}, {"upload", true}},
            {{"target", "printer"}, {"id", "p3"}, {"name", "Voron"}, {"agentType", "moonraker"}, {"upload", true}},
        });
        svc.on("GET", "/api/agent/app/summary", peers::Reply::json(summaryWith(devices)));
        // Opening the files tab starts the queue load that the first wait checks.
        tabWidget->setCurrentWidget(filesView.page);
        ASSERT_TRUE(waitFor([] { return filesView.model->RowCount() == 3; }, kLong));
        // p3 is the last device listed, so once its capabilities are known the send dialog sees
        // the whole list.
        ASSERT_TRUE(waitFor([] { return capsFor("p3").second; }, kLong));
        settle();
    }
};

TEST_F(JobsPage, FilesQueueAndJobs) {
    EXPECT_EQ(filesView.info->text().toStdString(), "3 panel dosyası");
    // Figures are joined with " · " and grams use a decimal comma: 3720 s gives "1 sa 2 dk", and
    // 12.3 gives "12,3 g".
    EXPECT_EQ(filesView.model->rows()[0].cols, (std::vector<std::string>{"braket.gcode", "gcode", humanSize(1536),
                                                                         "1 sa 2 dk · 12,3 g · 250 katman", "dün"}));
    // One queued item and two recent jobs give "1 kuyrukta, son 2 komut".
    EXPECT_EQ(jobsView.info->text().toStdString(), "1 kuyrukta, son 2 komut");
    ASSERT_EQ(jobsView.model->RowCount(), 3);
    // Queued items come first in the jobs table, followed by the jobs.
    EXPECT_EQ(jobsView.model->rows()[0].cols, (std::vector<std::string>{"Kuyrukta", "braket.gcode", "Prusa", "", ""}));
    // A known status and kind are shown as text: done becomes "Tamam" and upload becomes "Gönder".
    EXPECT_EQ(jobsView.model->rows()[1].cols, (std::vector<std::string>{"Tamam", "a.gcode", "Gönder", "", "yüklendi"}));
    // Words without a text are shown as sent.
    EXPECT_EQ(jobsView.model->Value(2, 0), "running");
    EXPECT_EQ(jobsView.model->Value(2, 2), "label");
    std::vector<std::string> keys;
    for (auto* b : filesView.page->findChildren<QPushButton*>()) keys.push_back(b->objectName().toStdString());
    // The order of the files page's buttons, as findChildren returns them.
    EXPECT_EQ(keys, (std::vector<std::string>{"q.sendBtn", "pr.openBtn", "c.btn", "btn.refresh", "btn.panel"}));
    button(filesView.page, "btn.panel")->click();
    // The panel button here opens the printers path of the dashboard.
    EXPECT_EQ(starter.opened(), std::vector<std::string>{svc.origin() + "/dashboard/printers"});

    // A failed refresh changes only the file table's info line.
    svc.on("GET", "/api/agent/app/queue", peers::Reply::text("down", 502));
    // The refresh fails with 502 on the queue route.
    button(filesView.page, "btn.refresh")->click();
    ASSERT_TRUE(waitFor([] { return filesView.info->text().startsWith("Yüklenemedi"); }, kLong));
    // The jobs info line keeps its old text; only the file table's line reports the failure.
    EXPECT_EQ(jobsView.info->text().toStdString(), "1 kuyrukta, son 2 komut");
    // Both tables keep the rows from the last successful load.
    EXPECT_EQ(filesView.model->RowCount(), 3);
    EXPECT_EQ(jobsView.model->RowCount(), 3);
}

// Only job results that the agent itself wrote are rewritten in English; file and printer names
// are shown as sent.
TEST_F(JobsPage, InEnglishOnlyTheAgentsOwnResultsAreRewritten) {
    svc.on(
        "GET", "/api/agent/app/queue",
        peers::Reply::json(
            {{"ok", true},
             {"files",
              Json::array(
                  {{{"id", "f1"}, {"fileName", "kasa için kapak.gcode"}, {"format", "gcode"}, {"filamentGrams", 12}}})},
             {"queue",
              Json::array(
                  {{{"id", "q1"}, {"fileName", "kasa için kapak.gcode"}, {"printerName", "Atölye için Prusa"}}})},
             {"jobs",
              Json::array({{{"id", "j1"},
                            {"kind", "upload"},
                            {"status", "done"},
                            {"fileName", "braket.gcode"},
                            {"result", "braket.gcode yüklendi (5 KB) ve baskı başlatıldı"}},
                           {{"id", "j2"}, {"kind", "pause"}, {"status", "failed"}, {"result", "yazıcı adresi yok"}},
                           // The agent's own answers that hold no Turkish letter, and one that names a device.
                           {{"id", "j3"}, {"kind", "start"}, {"status", "failed"}, {"result", "yerel onay verilmedi"}},
                           {{"id", "j4"}, {"kind", "snapshot"}, {"status", "failed"}, {"result", "kamera adresi yok"}},
                           {{"id", "j5"},
                            {"kind", "upload"},
                            {"status", "failed"},
                            {"result", "MTConnect yanıtında \"Mazak\" cihazı yok"}}})}}));
    switchLanguage("en");
    // After the switch the page is rebuilt; the model is checked for null before it is read.
    ASSERT_TRUE(waitFor([] { return filesView.model && filesView.model->RowCount() == 1; }, kLong));
    EXPECT_EQ(filesView.model->Value(0, 0), "kasa için kapak.gcode");
    // One queued row plus five jobs gives 6 rows, with the queue at row 0 and j1 to j5 at rows 1
    // to 5.
    ASSERT_EQ(jobsView.model->RowCount(), 6);
    EXPECT_EQ(jobsView.model->Value(3, 4), "not confirmed locally");
    EXPECT_EQ(jobsView.model->Value(4, 4), "no camera address");
    // The quoted device name in the result is moved to the end of the English sentence.
    EXPECT_EQ(jobsView.model->Value(5, 4), "no device in the MTConnect reply: \"Mazak\"");
    EXPECT_EQ(jobsView.model->Value(0, 1), "kasa için kapak.gcode");
    // A printer name that contains a Turkish word is still shown as sent.
    EXPECT_EQ(jobsView.model->Value(0, 2), "Atölye için Prusa");
    // The rewrite keeps the file name and the size from the result while translating the words
    // around them.
    EXPECT_EQ(jobsView.model->Value(1, 4), "braket.gcode uploaded (5 KB) and print started");
    EXPECT_EQ(jobsView.model->Value(2, 4), "printer address missing");
    // An info line that names the file shows the name as sent.
    svc.on("POST", "/api/agent/app/estimate", peers::Reply::json({{"ok", true}, {"result", {{"total", 3}}}}));
    filesView.tv->selectRow(0);
    auto box = click(filesView.page, "c.btn");
    // The English info line shows the file name exactly as sent.
    EXPECT_EQ(filesView.info->text().toStdString(), "Calculating cost: kasa için kapak.gcode");
    // Waits for the result box so the estimate task ends within the test.
    ASSERT_TRUE(waitFor([&] { return box->seen; }, kLong));
}

TEST_F(JobsPage, SendOffersOnlyPrintersThatTakeFiles) {
    // With no file selected, the send button asks for one.
    auto box = click(filesView.page, "q.sendBtn");
    EXPECT_EQ(box->title, "Dosya");
    EXPECT_EQ(box->text, "Önce listeden bir dosya seç.");

    filesView.tv->selectRow(0);
    // Index 1 of the offered printers is Voron, so p3 is the one sent to.
    auto choice = answerChoice(1);
    auto done = expectBox();
    button(filesView.page, "q.sendBtn")->click();
    ASSERT_TRUE(choice->seen);
    EXPECT_EQ(choice->title, "Yazıcıya gönder");
    EXPECT_EQ(choice->prompt, "“braket.gcode” hangi yazıcıya gönderilsin?");
    // Only printers with upload are offered: p2 has none and m1 is a machine. Each option shows
    // its agent type.
    EXPECT_EQ(choice->options, (std::vector<std::string>{"Prusa (prusalink)", "Voron (moonraker)"}));
    EXPECT_EQ(choice->check, "Yükleyince baskıyı başlat");
    // The "start after upload" box is checked by default, so start is sent as true.
    EXPECT_TRUE(choice->checked);
    ASSERT_TRUE(waitFor([&] { return done->seen; }, kLong));
    EXPECT_EQ(done->text, "Gönderim kuyruğa alındı. Başlatmadan önce ajan yerel onay sorabilir.");
    // The request names the chosen printer, the file and the start flag.
    EXPECT_EQ(svc.last("POST", "/api/agent/app/queue/send").json(),
              (Json{{"printerId", "p3"}, {"printFileId", "f1"}, {"start", true}}));
    // The queue is loaded again.
    ASSERT_TRUE(waitFor([&] { return svc.count("GET", "/api/agent/app/queue") == 2; }, kLong));
    settle();

    // Cancel sends nothing.
    filesView.tv->selectRow(1);
    // Cancelling the printer choice sends nothing, which the count of 1 below confirms.
    choice = answerChoice(-1);
    button(filesView.page, "q.sendBtn")->click();
    ASSERT_TRUE(choice->seen);
    settle();
    EXPECT_EQ(svc.count("POST", "/api/agent/app/queue/send"), 1u);

    // No printer that takes files.
    {
        // summaryMu guards lastSummary. Clearing its devices under the lock leaves no printer that
        // takes files.
        std::lock_guard<std::mutex> lock(summaryMu);
        lastSummary.devices.clear();
    }
    // With no such printer, the page refuses before asking and lists the protocols that can take
    // files.
    box = click(filesView.page, "q.sendBtn");
    EXPECT_EQ(box->title, "Yazıcıya gönder");
    EXPECT_EQ(box->text,
              "Uzaktan dosya alabilen yazıcı yok (OctoPrint, Moonraker, PrusaLink, Bambu LAN, Duet, Flashforge).");
}

// Covers the cost action with no selection, with a file that has no figures, with a resin file and
// with a refused estimate.
TEST_F(JobsPage, CostByTheFileFigures) {
    {
        // No row: two boxes one after the other.
        BoxLog boxes;
        button(filesView.page, "c.btn")->click();
        // Both the file check and the cost check ask for a file, each under its own title.
        ASSERT_EQ(boxes.seen.size(), 2u);
        EXPECT_EQ(boxes.seen[0].title, "Dosya");
        EXPECT_EQ(boxes.seen[0].text, "Önce listeden bir dosya seç.");
        EXPECT_EQ(boxes.seen[1].title, "Maliyet");
        EXPECT_EQ(boxes.seen[1].text, "Önce listeden bir dosya seç.");
    }
    // No figures: nothing asked.
    filesView.tv->selectRow(2);
    auto box = click(filesView.page, "c.btn");
    EXPECT_EQ(box->title, "Maliyet");
    EXPECT_EQ(box->text,
              "Bu dosyada dilimleme bilgisi (süre/gram) yok. Ajanla dilimleyip yükle ya da G-code/3MF dosyası seç.");
    settle();
    EXPECT_EQ(svc.count("POST", "/api/agent/app/estimate"), 0u);

    // Grams only, a resin format in capitals.
    svc.on("POST", "/api/agent/app/estimate",
           peers::Reply::json({{"ok", true}, {"technologyLabel", "Reçine"}, {"result", {{"total", 12.5}}}}));
    // Row 1 is f2: its capital "CTB" format is taken as resin, and only its grams are sent.
    filesView.tv->selectRow(1);
    box = click(filesView.page, "c.btn");
    // The info line names the file while the estimate runs.
    EXPECT_EQ(filesView.info->text().toStdString(), "Maliyet hesaplanıyor: kapak.ctb");
    ASSERT_TRUE(waitFor([&] { return box->seen; }, kLong));
    Json sent = svc.last("POST", "/api/agent/app/estimate").json();
    EXPECT_EQ(sent["technology"], "resin");
    EXPECT_EQ(sent["params"], (Json{{"grams", 4.0}}));
    // The result box title carries the file name, and its text starts with the service's
    // technology label and a blank line.
    EXPECT_EQ(box->title, "Maliyet — kapak.ctb");
    EXPECT_TRUE(startsWith(box->text, "Reçine\n\n")) << box->text;
    EXPECT_TRUE(startsWith(filesView.info->text().toStdString(), "kapak.ctb · Maliyet"))
        << filesView.info->text().toStdString();

    // A refusal clears the info line.
    svc.on("POST", "/api/agent/app/estimate", peers::Reply::json({{"ok", false}, {"error", "fiyat listesi yok"}}, 400));
    // Row 0 is f1, a gcode file, so the technology is fdm.
    filesView.tv->selectRow(0);
    box = clickAndWait(filesView.page, "c.btn");
    EXPECT_EQ(svc.last("POST", "/api/agent/app/estimate").json()["technology"], "fdm");
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_EQ(box->text, "fiyat listesi yok");
    // A refused estimate clears the info line.
    EXPECT_EQ(filesView.info->text().toStdString(), "");
}

// Covers opening a dashboard file in a local program: nothing is offered with no programs; the
// file is downloaded and then opened; and a failed download opens nothing.
TEST_F(JobsPage, OpenInAProgramDownloadsFirst) {
    filesView.tv->selectRow(0);
    // With no detected program able to open files, the page says so and offers the rescan.
    auto box = click(filesView.page, "pr.openBtn");
    EXPECT_EQ(box->title, "Programda aç");
    EXPECT_EQ(box->text,
              "Dosya açabilen desteklenen bir program bulunamadı. Programlar sekmesinden yeniden tarayabilirsin.");

    peers::TempDir bin;
    std::string slicer = bin.file("prusa-slicer");
    // The program is written as an executable script (mode 0755), so its file exists on disk.
    ASSERT_TRUE(writeFileAtomic(slicer, "#!/bin/sh\n", 0755).has_value());
    {
        // desktopApp->mu guards the software list while the test replaces it.
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        // Fusion has the kind "detect" and is not offered; the options show only the "slice" and
        // "open" programs.
        desktopApp->software = {{"prusaslicer", "PrusaSlicer", "fdm", "slice", "2.6.0", slicer},
                                {"fusion", "Fusion", "cad", "detect", "", "/opt/fusion"},
                                {"lightburn", "LightBurn", "laser", "open", "", slicer}};
    }
    // The file route answers with the G-code bytes of f1.
    svc.on("GET", "/api/agent/app/files/f1", peers::Reply::text("G1 X1\n", 200, "application/octet-stream"));
    starter.clear();
    auto choice = answerChoice(0);
    button(filesView.page, "pr.openBtn")->click();
    ASSERT_TRUE(choice->seen);
    EXPECT_EQ(choice->title, "Programda aç");
    EXPECT_EQ(choice->prompt, "“braket.gcode” hangi programda açılsın?");
    // A version is added to a name only when it is known, so LightBurn is shown alone.
    EXPECT_EQ(choice->options, (std::vector<std::string>{"PrusaSlicer 2.6.0", "LightBurn"}));
    // This dialog has no checkbox, so check stays empty.
    EXPECT_EQ(choice->check, "");
    // The info line shows the download while it runs.
    EXPECT_EQ(filesView.info->text().toStdString(), "İndiriliyor: braket.gcode");
    ASSERT_TRUE(waitFor([] { return filesView.info->text().startsWith("PrusaSlicer"); }, kLong));
    EXPECT_EQ(filesView.info->text().toStdString(), "PrusaSlicer ile açıldı: braket.gcode");
    ASSERT_EQ(starter.started.size(), 1u);
    EXPECT_EQ(starter.started[0].first, slicer);
    // The program is started with one argument: the downloaded file's path in the downloads
    // folder.
    EXPECT_EQ(starter.started[0].second, std::vector<std::string>{joinPath(downloadsDir(*desktopApp), "braket.gcode")});

    // A failed download opens nothing.
    svc.on("GET", "/api/agent/app/files/f1", peers::Reply::text("yok", 404));
    starter.clear();
    // Index 1 is LightBurn. The download fails, so the choice must not lead to a start.
    choice = answerChoice(1);
    auto err = expectBox();
    button(filesView.page, "pr.openBtn")->click();
    ASSERT_TRUE(choice->seen);
    ASSERT_TRUE(waitFor([&] { return err->seen; }, kLong));
    EXPECT_EQ(err->title, "Programda aç");
    EXPECT_EQ(err->icon, QMessageBox::Critical);
    // After the failed download the info line is cleared and nothing is started.
    EXPECT_EQ(filesView.info->text().toStdString(), "");
    EXPECT_TRUE(starter.started.empty());
}

// ---- The Programs page ----

TEST(ProgramFilters, TheDialogFiltersInQtsForm) {
    // qtFilter turns "label|patterns|label|patterns" pairs into Qt's "label (p1 p2);;label (…)"
    // form. The list in each label is replaced by the real patterns, so .stp and .lbrn show up,
    // "*.*" becomes "*", and an empty filter stays empty.
    struct Case {
        std::string filter, want;
    } cases[] = {
        {"Model ve iş dosyaları (*.stl;*.3mf;*.obj;*.step;*.gcode;*.svg;*.dxf;*.lbrn2;*.nc)|*.stl;*.3mf;*.obj;*.step;"
         "*.stp;*.gcode;*.svg;*.dxf;*.lbrn;*.lbrn2;*.nc|Tüm dosyalar (*.*)|*.*",
         // Qt shows what it matches, so the list names every pattern; all files are "*" here.
         "Model ve iş dosyaları (*.stl *.3mf *.obj *.step *.stp *.gcode *.svg *.dxf *.lbrn *.lbrn2 *.nc);;"
         "Tüm dosyalar (*)"},
        {"INI (*.ini)|*.ini", "INI (*.ini)"},
        {"Model (*.stl;*.3mf;*.obj;*.step)|*.stl;*.3mf;*.obj;*.step;*.stp", "Model (*.stl *.3mf *.obj *.step *.stp)"},
        {"", ""},
    };
    // The input filter is printed with each failure.
    for (const auto& c : cases) EXPECT_EQ(qtFilter(c.filter), c.want) << c.filter;
}

// Fixture with an executable fake slicer, an STL model in a temporary folder, and four detected
// programs of different kinds, one of them unknown.
class ProgramsPage : public PagesFixture {
protected:
    void SetUp() override {
        PagesFixture::SetUp();
        // The fake program lives in the temporary folder, so a test can delete it to show a
        // program that has gone away.
        program = bin.file("prusa-slicer");
        ASSERT_TRUE(writeFileAtomic(program, "#!/bin/sh\n", 0755).has_value());
        model = bin.file("kup.stl");
        ASSERT_TRUE(writeFileAtomic(model, "solid kup\nendsolid kup\n", 0644).has_value());
        // The lock is held from here to the end of SetUp.
        std::lock_guard<std::mutex> lock(desktopApp->mu);
        // The entries cover a slicer, a detect-only program, an unknown kind with no category or
        // path, and a sending program with a category the page has no text for.
        desktopApp->software = {{"prusaslicer", "PrusaSlicer", "fdm", "slice", "2.6.0", program},
                                {"kicad", "KiCad", "pcb", "detect", "8.0", "/opt/kicad"},
                                {"x", "Tuhaf", "", "weird", "", ""},
                                {"y", "Başka", "welding", "send", "", "/opt/y"}};
    }
    // Answers the next open-file dialog with a file, or cancels it for an empty path.
    std::shared_ptr<SeenChoice> answerFile(const std::string& path) {
        // This records into SeenChoice, where options holds the dialog's name filters.
        auto seen = std::make_shared<SeenChoice>();
        whenModal(
            [seen, path](QWidget* w) {
                auto* dlg = qobject_cast<QFileDialog*>(w);
                // ASSERT_NE inside the lambda returns only from the lambda, and the failure is
                // recorded when a non-file dialog opens.
                ASSERT_NE(dlg, nullptr);
                seen->title = dlg->windowTitle().toStdString();
                // The name filters are kept as the dialog shows them, so the test sees them in
                // Qt's form.
                for (const auto& f : dlg->nameFilters()) seen->options.push_back(f.toStdString());
                seen->seen = true;
                if (path.empty()) {
                    dlg->reject();
                    return;
                }
                // chooseFile enters the path in the name box as well, so the dialog accepts it
                // whatever the focus timing.
                chooseFile(dlg, path);
            },
            kLong);
        return seen;
    }
    peers::TempDir bin;
    std::string program, model;
};

TEST_F(ProgramsPage, TheLastDetectedListWithItsTexts) {
    tabWidget->setCurrentWidget(programsView.page);
    // The table is checked without waiting, so the list from the last detection must be shown as
    // soon as the tab opens.
    ASSERT_EQ(programsView.model->RowCount(), 4);
    EXPECT_EQ(programsView.info->text().toStdString(),
              "4 desteklenen program bulundu (yalnız bunlar panele bildirilir)");
    EXPECT_EQ(programsView.model->rows()[0].cols,
              (std::vector<std::string>{"PrusaSlicer", "FDM dilimleyici", "2.6.0", "Dilimle / hazırla", program}));
    EXPECT_EQ(programsView.model->Value(1, 1), "PCB");
    EXPECT_EQ(programsView.model->Value(1, 3), "Yalnız tanındı");
    // An empty category stays empty, and the unknown kind "weird" is shown like "detect".
    EXPECT_EQ(programsView.model->Value(2, 1), "");
    EXPECT_EQ(programsView.model->Value(2, 3), "Yalnız tanındı");
    // A category without a text, "welding", is shown as it came.
    EXPECT_EQ(programsView.model->Value(3, 1), "welding");
    EXPECT_EQ(programsView.model->Value(3, 3), "Gönder / izle");
    std::vector<std::string> keys;
    for (auto* b : programsView.page->findChildren<QPushButton*>()) keys.push_back(b->objectName().toStdString());
    // The order of the Programs page's buttons, as findChildren returns them.
    EXPECT_EQ(keys, (std::vector<std::string>{"pr.openFileBtn", "sl.profilesBtn", "sl.sliceBtn", "pr.rescan"}));
}

TEST_F(ProgramsPage, OpeningALocalFile) {
    tabWidget->setCurrentWidget(programsView.page);
    // With no program selected, the open button asks for one.
    auto box = click(programsView.page, "pr.openFileBtn");
    EXPECT_EQ(box->title, "Programda aç");
    EXPECT_EQ(box->text, "Önce listeden bir program seç.");
    programsView.tv->selectRow(1);
    box = click(programsView.page, "pr.openFileBtn");
    // KiCad is detect-only, so opening a file in it is refused by name.
    EXPECT_EQ(box->text, "KiCad için dosya açma henüz desteklenmiyor (yalnız tanındı).");

    programsView.tv->selectRow(0);
    // Cancelling the file dialog starts nothing.
    auto dlg = answerFile("");
    button(programsView.page, "pr.openFileBtn")->click();
    ASSERT_TRUE(dlg->seen);
    // The dialog title names the program the file will open in.
    EXPECT_EQ(dlg->title, "PrusaSlicer ile açılacak dosyayı seç");
    ASSERT_EQ(dlg->options.size(), 2u);
    // The name filters come from qtFilter: the model list first, then all files as "*".
    EXPECT_TRUE(startsWith(dlg->options[0], "Model ve iş dosyaları (*.stl ")) << dlg->options[0];
    EXPECT_EQ(dlg->options[1], "Tüm dosyalar (*)");
    EXPECT_TRUE(starter.started.empty());

    // A chosen model starts the program with the model's path as its only argument.
    dlg = answerFile(model);
    button(programsView.page, "pr.openFileBtn")->click();
    ASSERT_TRUE(dlg->seen);
    ASSERT_EQ(starter.started.size(), 1u);
    EXPECT_EQ(starter.started[0].first, program);
    EXPECT_EQ(starter.started[0].second, std::vector<std::string>{model});

    // The program went away since the scan: the error is shown.
    std::filesystem::remove(program);
    starter.clear();
    // The error box is registered before the click, and it is shown at once when the start fails.
    auto err = expectBox();
    dlg = answerFile(model);
    button(programsView.page, "pr.openFileBtn")->click();
    ASSERT_TRUE(err->seen);
    EXPECT_EQ(err->icon, QMessageBox::Critical);
    EXPECT_EQ(err->title, "Programda aç");
    // When the program has gone away, nothing is recorded as started.
    EXPECT_TRUE(starter.started.empty());
}

TEST_F(ProgramsPage, ARescanWithoutAThreadSaysSoAndCanBePressedAgain) {
    // The next scan returns a single KiCad entry.
    desktopApp->installedSources = [] { return InstalledSources{{{"KiCad 8.0", "8.0.1", "", ""}}, {}}; };
    tabWidget->setCurrentWidget(programsView.page);
    // Thread starts fail only while the rescan button is pressed.
    setThreadStartsFail(true);
    button(programsView.page, "pr.rescan")->click();
    setThreadStartsFail(false);
    // The info line shows the no-thread text in place of a loading message that would never be
    // replaced.
    EXPECT_EQ(programsView.info->text().toStdString(), T("pg.noThread")) << "not left at “Loading…”";
    // The button is enabled again after the failed start, so the scan can be retried.
    ASSERT_TRUE(button(programsView.page, "pr.rescan")->isEnabled());
    button(programsView.page, "pr.rescan")->click();
    // The retried scan replaces the four programs with the single KiCad entry.
    ASSERT_TRUE(waitFor([] { return programsView.model->RowCount() == 1; }, kLong));
}

TEST_F(ProgramsPage, RescanShowsTheNewList) {
    desktopApp->installedSources = [] { return InstalledSources{{{"KiCad 8.0", "8.0.1", "", ""}}, {}}; };
    tabWidget->setCurrentWidget(programsView.page);
    // The four programs from SetUp are shown before the rescan.
    ASSERT_EQ(programsView.model->RowCount(), 4);
    button(programsView.page, "pr.rescan")->click();
    ASSERT_TRUE(waitFor([] { return programsView.model->RowCount() == 1; }, kLong));
    EXPECT_EQ(programsView.model->Value(0, 0), "KiCad");
    EXPECT_EQ(programsView.info->text().toStdString(),
              "1 desteklenen program bulundu (yalnız bunlar panele bildirilir)");
    // The button is enabled again when the scan ends.
    EXPECT_TRUE(button(programsView.page, "pr.rescan")->isEnabled());
    // The rescan also replaces the stored list, so the list read back holds one program.
    EXPECT_EQ(desktopApp->SoftwareList().size(), 1u);
}

// ---- Slicing from the Programs page ----

namespace {

// PrusaSlicer's command line: --export-gcode, --load FILE…, --output PATH, then the model
// (PrusaSlicer's "Command Line Interface" wiki page). The fake writes what a 2.5 build writes at
// the head of its G-code and the figures it puts in its comments.
constexpr const char* kPrusaOutputArg = R"(out=""; prev=""
for a in "$@"; do [ "$prev" = "--output" ] && out="$a"; prev="$a"; done
)";
// The fake G-code has a header naming the slicer, two layer changes, 3.7 g of filament and a time
// of 1h 2m 3s = 3723 s. These give the "1 sa 2 dk · 3,7 g · 2 katman" text and printSeconds 3723;
// 3723 / 60 = 62.05 is sent as 62.1 minutes.
constexpr const char* kPrusaGcode =
    R"(printf '; generated by PrusaSlicer 2.5.0+dfsg on 2026-12-16\nG1 X1\n;LAYER_CHANGE\n;LAYER_CHANGE\n; filament used [mm] = 934.5\n; filament used [g] = 3.7\n; estimated printing time (normal mode) = 1h 2m 3s\n' > "$out"
echo "Slicing result exported to $out"
)";

}  // namespace

// Fixture that adds OrcaSlicer as a fifth program with the same fake path and opens the Programs
// tab. Its helpers read back what the profile choice saved.
class SlicingPage : public ProgramsPage {
protected:
    void SetUp() override {
        ProgramsPage::SetUp();
        {
            std::lock_guard<std::mutex> lock(desktopApp->mu);
            // OrcaSlicer is appended at row 4, which kOrca names.
            desktopApp->software.push_back({"orcaslicer", "OrcaSlicer", "fdm", "slice", "2.1.0", program});
        }
        tabWidget->setCurrentWidget(programsView.page);
        // The table must show the five programs once the tab opens.
        ASSERT_EQ(programsView.model->RowCount(), 5);
    }
    // Rewrites the fake slicer with a new script body and keeps its new path in program.
    void slicer(const std::string& body) { program = peers::writeScript(bin, "prusa-slicer", body); }
    // A file that the dialogs can choose.
    std::string file(const std::string& name) {
        // Writes a small file that the file dialogs can choose.
        std::string path = bin.file(name);
        EXPECT_TRUE(writeFileAtomic(path, "{}\n", 0644).has_value());
        return path;
    }
    // Reads a slicer's profile from the agent's saved config. An empty profile comes back when the
    // config does not parse (no exception is thrown), is not an object, or has no entry for id.
    SliceProfile saved(const std::string& id) {
        SliceProfile p;
        Json j = Json::parse(agent->savedConfig(), nullptr, false);
        if (!j.is_object() || !j.contains("sliceProfiles") || !j["sliceProfiles"].contains(id)) return p;
        const Json& e = j["sliceProfiles"][id];
        // A missing key reads as an empty string.
        p.Printer = e.value("printer", "");
        p.Process = e.value("process", "");
        p.Filament = e.value("filament", "");
        return p;
    }
    // The Programs page's info line as a standard string.
    std::string info() const { return programsView.info->text().toStdString(); }
    static constexpr int kOrca = 4;
};

// Covers the profile button: prompts with no program or an unsupported one, a single .ini file for
// PrusaSlicer, three JSON files for OrcaSlicer, and the refusal of a path that contains ";".
TEST_F(SlicingPage, ProfilesChosenInOrderSavedAndASemicolonRefused) {
    {
        BoxLog d;
        button(programsView.page, "sl.profilesBtn")->click();
        // With no program selected there is only the prompt box.
        ASSERT_EQ(d.seen.size(), 1u);
        EXPECT_EQ(d.seen[0].title, "Dilimleme profili");
        EXPECT_EQ(d.seen[0].text, "Önce listeden bir program seç.");
        programsView.tv->selectRow(1);
        button(programsView.page, "sl.profilesBtn")->click();
        ASSERT_EQ(d.seen.size(), 2u);
        // KiCad cannot slice from the command line, and the box points to opening the file
        // instead.
        EXPECT_EQ(d.seen[1].text, "KiCad için CLI dilimleme desteklenmiyor — “Programda dosya aç” kullanın.");
    }
    // PrusaSlicer: the help, then one .ini, kept as the printer file.
    const std::string ini = file("mk4.ini");
    {
        programsView.tv->selectRow(0);
        // BoxLog answers the one file dialog with the .ini path.
        BoxLog d({ini});
        button(programsView.page, "sl.profilesBtn")->click();
        // First a help box, then the file dialog.
        ASSERT_EQ(d.seen.size(), 2u);
        EXPECT_EQ(d.seen[0].text, "PrusaSlicer: Dosya → Yapılandırmayı dışa aktar ile kaydettiğin .ini dosyasını seç.");
        EXPECT_TRUE(d.seen[1].file);
        EXPECT_EQ(d.seen[1].title, "Yapılandırma (.ini)");
        EXPECT_EQ(d.seen[1].filters, std::vector<std::string>{"INI (*.ini)"});
        EXPECT_EQ(info(), "PrusaSlicer profilleri kaydedildi");
        SliceProfile p = saved("prusaslicer");
        // The .ini file is stored as the printer profile; process and filament stay empty.
        EXPECT_EQ(p.Printer, ini);
        EXPECT_EQ(p.Process, "");
        EXPECT_EQ(p.Filament, "");
    }
    // OrcaSlicer: printer, process, filament; a skipped filament leaves it empty.
    const std::string printer = file("printer.json"), process = file("process.json"), pla = file("pla.json");
    {
        programsView.tv->selectRow(kOrca);
        // The printer and process dialogs get files; the empty third path cancels the optional
        // filament dialog.
        BoxLog d({printer, process, ""});
        button(programsView.page, "sl.profilesBtn")->click();
        // After the help box, the three file dialogs open in order: printer, process, filament.
        EXPECT_EQ(d.titles(),
                  (std::vector<std::string>{"Dilimleme profili", "Yazıcı (makine) profili", "İşlem (process) profili",
                                            "Filament profili (isteğe bağlı — Vazgeç ile atla)"}));
        EXPECT_EQ(d.seen[0].text,
                  "OrcaSlicer: yazıcı, işlem ve filament ön ayarlarını JSON olarak dışa aktarıp sırayla seç (filament "
                  "isteğe bağlı).");
        // Each of the three file dialogs offers only JSON.
        for (size_t i = 1; i < d.seen.size(); ++i)
            EXPECT_EQ(d.seen[i].filters, std::vector<std::string>{"JSON (*.json)"});
        EXPECT_EQ(info(), "OrcaSlicer profilleri kaydedildi");
        SliceProfile p = saved("orcaslicer");
        EXPECT_EQ(p.Printer, printer);
        EXPECT_EQ(p.Process, process);
        // The skipped filament is saved as empty.
        EXPECT_EQ(p.Filament, "");
    }
    // Choosing again replaces all three; a required file cancelled saves nothing.
    {
        // The fields are filled in dialog order whatever the files are named: pla.json becomes the
        // printer here.
        BoxLog d({pla, process, printer});
        button(programsView.page, "sl.profilesBtn")->click();
        SliceProfile p = saved("orcaslicer");
        // All three fields are replaced by the new choice.
        EXPECT_EQ(p.Printer, pla);
        EXPECT_EQ(p.Process, process);
        EXPECT_EQ(p.Filament, printer);
    }
    {
        // The info line is cleared first, so it is plain that a cancelled choice writes no new
        // text.
        programsView.setInfo("");
        // The printer is chosen, then the required process dialog is cancelled.
        BoxLog d({printer, ""});
        button(programsView.page, "sl.profilesBtn")->click();
        // Three boxes: help, printer and process. No filament dialog opens after the cancel.
        EXPECT_EQ(d.seen.size(), 3u);
        // The saved profile keeps the printer from the previous choice.
        EXPECT_EQ(saved("orcaslicer").Printer, pla);
        EXPECT_EQ(info(), "");
    }
    // A ";" would split the slicer's settings list: refused, and the old profile stays.
    const std::string split = file("a;b.json");
    {
        // The printer path contains ";", so the choice is refused after all three dialogs.
        BoxLog d({split, process, ""});
        button(programsView.page, "sl.profilesBtn")->click();
        // Help, three file dialogs and the error box make five.
        ASSERT_EQ(d.seen.size(), 5u);
        EXPECT_EQ(d.seen[4].title, "Dilimleme profili");
        EXPECT_EQ(d.seen[4].icon, QMessageBox::Critical);
        EXPECT_EQ(d.seen[4].text, "profil yolunda \";\" olamaz (dilimleyicinin ayar listesini böler): " + split);
        EXPECT_EQ(saved("orcaslicer").Printer, pla);
        // The stored profile in memory also keeps the earlier printer.
        EXPECT_EQ(desktopApp->sliceProfile("orcaslicer").Printer, pla);
        EXPECT_EQ(info(), "");
    }
}

// Covers slicing from the Programs page: it needs a profile and a model, then uploads the sliced
// file and asks for its price, and reports files without figures and failed estimates.
TEST_F(SlicingPage, TheSlicedFileIsUploadedThenPriced) {
    // The fake slicer writes the fixed G-code to the path that follows --output.
    slicer(std::string(kPrusaOutputArg) + kPrusaGcode);
    svc.on("POST", "/api/agent/print-files", peers::Reply::json({{"ok", true}, {"id", "pf-1"}}));
    svc.on("POST", "/api/agent/app/estimate",
           peers::Reply::json({{"ok", true}, {"technologyLabel", "FDM"}, {"result", {{"total", 12.5}}}}));
    programsView.tv->selectRow(0);
    {
        BoxLog d;
        button(programsView.page, "sl.sliceBtn")->click();
        // Without a saved profile, slicing asks for one and opens no dialog.
        ASSERT_EQ(d.seen.size(), 1u);
        EXPECT_EQ(d.seen[0].title, "Dilimle");
        EXPECT_EQ(d.seen[0].text, "Önce “Dilimleme profilleri…” ile bu programın profillerini seç.");
    }
    // Only the printer file is set; that is enough to slice with PrusaSlicer.
    ASSERT_TRUE(desktopApp->SetSliceProfile("prusaslicer", {.Printer = file("mk4.ini")}));
    {
        // The empty path cancels the model dialog.
        BoxLog d({""});  // a cancelled model slices nothing
        button(programsView.page, "sl.sliceBtn")->click();
        ASSERT_EQ(d.seen.size(), 1u);
        EXPECT_EQ(d.seen[0].title, "Dilimlenecek model");
        // The model dialog offers only the model formats.
        EXPECT_EQ(d.seen[0].filters, std::vector<std::string>{"Model (*.stl *.3mf *.obj *.step *.stp)"});
    }
    settle();
    // A cancelled model leaves the info line at the program count.
    EXPECT_EQ(info(), "5 desteklenen program bulundu (yalnız bunlar panele bildirilir)");

    {
        BoxLog d({model});
        button(programsView.page, "sl.sliceBtn")->click();
        // While slicing, the info line names the program and the model.
        EXPECT_EQ(info(), "PrusaSlicer ile dilimleniyor: kup.stl");
        // " · Maliyet" is added only after the upload and the estimate have both finished.
        ASSERT_TRUE(waitFor([&] { return info().find(" · Maliyet") != std::string::npos; }, kLong)) << info();
        EXPECT_EQ(d.seen.size(), 1u);  // no box on success
    }
    // 12.5 is shown with two decimals and a decimal comma: "12,50 ₺".
    EXPECT_EQ(info(), "Panele yüklendi: kup.gcode (1 sa 2 dk · 3,7 g · 2 katman) · Maliyet: 12,50 ₺");

    peers::RecordedRequest up = svc.last("POST", "/api/agent/print-files");
    std::map<std::string, peers::RecordedRequest::Part> parts;
    // The upload's multipart parts are indexed by name.
    for (const auto& p : up.parts) parts[p.name] = p;
    EXPECT_EQ(parts["sourceName"].content, "kup.stl");
    EXPECT_EQ(parts["file"].fileName, "kup.gcode");
    // The uploaded bytes must equal the sliced file in the agent's "dilimlenen" folder.
    const std::string sliced = joinPath(joinPath(agent->dir.path(), "dilimlenen"), "kup.gcode");
    EXPECT_EQ(parts["file"].content, readFile(sliced).value_or("?"));
    EXPECT_TRUE(startsWith(parts["file"].content, "; generated by PrusaSlicer")) << parts["file"].content;
    Json meta = Json::parse(parts["meta"].content, nullptr, false);
    // 1h 2m 3s from the G-code comment is 3600 + 120 + 3 = 3723 seconds.
    EXPECT_EQ(meta["printSeconds"], 3723);
    // The slicer's name and version come from the header line.
    EXPECT_EQ(meta["slicer"], "PrusaSlicer 2.5.0+dfsg");
    Json asked = svc.last("POST", "/api/agent/app/estimate").json();
    EXPECT_EQ(asked["technology"], "fdm");
    // The price is asked with the minutes and grams from the G-code.
    EXPECT_EQ(asked["params"], (Json{{"printMinutes", 62.1}, {"grams", 3.7}}));
    // The slice button is enabled again after success.
    EXPECT_TRUE(button(programsView.page, "sl.sliceBtn")->isEnabled());

    // A file without figures: empty parentheses and no price asked.
    slicer(std::string(kPrusaOutputArg) + "echo 'G1 X1' > \"$out\"\n");
    {
        BoxLog d({model});
        button(programsView.page, "sl.sliceBtn")->click();
        // Waits for the second upload. A file without figures gets no estimate, so the upload is
        // the last request.
        ASSERT_TRUE(waitFor([&] { return svc.count("POST", "/api/agent/print-files") == 2; }, kLong));
        settle();
    }
    // With no figures the parentheses stay empty.
    EXPECT_EQ(info(), "Panele yüklendi: kup.gcode ()");
    // The estimate count stays at 1, from the first slice.
    EXPECT_EQ(svc.count("POST", "/api/agent/app/estimate"), 1u);

    // A failed estimate: the upload stands, the info says why.
    slicer(std::string(kPrusaOutputArg) + kPrusaGcode);
    // The estimate is refused with 400 while the upload still succeeds.
    svc.on("POST", "/api/agent/app/estimate", peers::Reply::json({{"ok", false}, {"error", "fiyat listesi yok"}}, 400));
    {
        BoxLog d({model});
        button(programsView.page, "sl.sliceBtn")->click();
        // The info line keeps the upload's text and adds the reason the price is missing.
        ASSERT_TRUE(waitFor([&] { return info().find("maliyet alınamadı") != std::string::npos; }, kLong)) << info();
        EXPECT_EQ(d.seen.size(), 1u);
    }
    // The upload is reported with its figures, followed by the estimate's error.
    EXPECT_EQ(info(),
              "Panele yüklendi: kup.gcode (1 sa 2 dk · 3,7 g · 2 katman) · maliyet alınamadı: fiyat listesi yok");
}

// Covers slicer failures: a non-zero exit, no output file, and a refused upload. Each shows an
// error box, and the slicer's printed output goes to the run log.
TEST_F(SlicingPage, AFailureIsShownWithTheSlicersOutputInTheLog) {
    ASSERT_TRUE(desktopApp->SetSliceProfile("prusaslicer", {.Printer = file("mk4.ini")}));
    programsView.tv->selectRow(0);
    // The slicer refuses its profile: its words go to the run log, nothing is uploaded.
    slicer("echo 'Error: unknown option in mk4.ini' >&2\nexit 3\n");
    {
        // BoxLog answers the model dialog and records the error box that follows.
        BoxLog d({model});
        button(programsView.page, "sl.sliceBtn")->click();
        ASSERT_TRUE(waitFor([&] { return d.seen.size() == 2; }, kLong));
        EXPECT_EQ(d.seen[1].title, "Dilimle");
        EXPECT_EQ(d.seen[1].icon, QMessageBox::Critical);
        // The exit status of the slicer is shown in the box.
        EXPECT_EQ(d.seen[1].text, "dilimleme başarısız: exit status 3");
        // The info line is cleared after a failure.
        EXPECT_EQ(info(), "");
    }
    settle();
    // Nothing is uploaded when slicing fails.
    EXPECT_EQ(svc.count("POST", "/api/agent/print-files"), 0u);
    std::string log = agent->runLog();
    // The slicer's stderr line is written to the run log with a prefix.
    EXPECT_NE(log.find("dilimleme çıktısı: Error: unknown option in mk4.ini"), std::string::npos) << log;

    // A slicer that prints nothing writes no log line.
    slicer("exit 0\n");
    {
        BoxLog d({model});
        button(programsView.page, "sl.sliceBtn")->click();
        ASSERT_TRUE(waitFor([&] { return d.seen.size() == 2; }, kLong));
        // A slicer that exits 0 but writes no file is reported as missing output.
        EXPECT_EQ(d.seen[1].text, "çıktı dosyası oluşmadı");
    }
    settle();
    // The search starts after the earlier log, so only new lines count; a slicer that printed
    // nothing adds none.
    EXPECT_EQ(agent->runLog().find("dilimleme çıktısı", log.size()), std::string::npos);

    // A refused upload: its text, and the slicer's output is logged too.
    slicer(std::string(kPrusaOutputArg) + kPrusaGcode);
    // The upload reply has ok false, so the refusal text is shown.
    svc.on("POST", "/api/agent/print-files", peers::Reply::json({{"ok", false}, {"error", "kota doldu"}}));
    {
        BoxLog d({model});
        button(programsView.page, "sl.sliceBtn")->click();
        ASSERT_TRUE(waitFor([&] { return d.seen.size() == 2; }, kLong));
        EXPECT_EQ(d.seen[1].icon, QMessageBox::Critical);
        EXPECT_EQ(d.seen[1].text, "kota doldu");
        EXPECT_EQ(info(), "");
    }
    settle();
    // No price is asked for after a refused upload.
    EXPECT_EQ(svc.count("POST", "/api/agent/app/estimate"), 0u);
    // The slicer's stdout is logged even though slicing itself succeeded.
    EXPECT_NE(agent->runLog().find("dilimleme çıktısı: Slicing result exported to"), std::string::npos);
}

// Shows that a second press, or a direct call of the action, while a slice runs starts no second
// run and opens no second model dialog.
TEST_F(SlicingPage, ASecondPressWhileTheSliceRunsStartsNothing) {
    ASSERT_TRUE(desktopApp->SetSliceProfile("prusaslicer", {.Printer = file("mk4.ini")}));
    svc.on("POST", "/api/agent/print-files", peers::Reply::json({{"ok", true}, {"id", "pf-1"}}));
    // Every run is counted; each waits until the test lets it go (and gives up after a minute).
    const std::string runs = bin.file("runs"), go = bin.file("go");
    // Each run appends "run" to the runs file, then polls for the go file every 0.1 s, up to 600
    // times (about one minute), before writing its G-code.
    slicer(std::string(kPrusaOutputArg) + "echo run >> '" + runs + "'\n" + "i=0; while [ ! -e '" + go +
           "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n" + kPrusaGcode);
    programsView.tv->selectRow(0);
    QPushButton* slice = button(programsView.page, "sl.sliceBtn");
    // Three model paths are given, so any extra dialog would be answered and recorded rather than
    // blocking.
    BoxLog d({model, model, model});
    slice->click();
    // Once the runs file exists, the first slice is running.
    ASSERT_TRUE(waitFor([&] { return fileExists(runs); }, kLong));
    // The button is disabled while the slice runs.
    EXPECT_FALSE(slice->isEnabled());
    slice->click();
    // A direct call of the action goes around the disabled button and must start nothing.
    sliceAndUpload();
    // Pending events are handled before the dialog count is read.
    QApplication::processEvents();
    EXPECT_EQ(d.seen.size(), 1u);  // no second model dialog
    // Creating the go file lets the held run finish.
    ASSERT_TRUE(writeFileAtomic(go, "", 0644).has_value());
    ASSERT_TRUE(waitFor([&] { return startsWith(info(), "Panele yüklendi"); }, kLong)) << info();
    settle();
    EXPECT_TRUE(slice->isEnabled());
    // Exactly one run reached the slicer.
    EXPECT_EQ(readFile(runs).value_or(""), "run\n");
    // Only one upload was made.
    EXPECT_EQ(svc.count("POST", "/api/agent/print-files"), 1u);
    EXPECT_EQ(d.seen.size(), 1u);
}
