#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core.h"
#include "app/token_store.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/log.h"
#include "platform/secret_protector.h"
#include "tests/peers/peers.h"

namespace kelvora {
namespace {

constexpr const char* kOrigin = "https://127.0.0.1:9";

// One configuration folder with its own run log and a protector of "this user".
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        closeLog();
        ASSERT_TRUE(openLog(logDir.path()));
        setLang("tr");
    }
    void TearDown() override { closeLog(); }

    std::string cfgDir() const { return tmp.file("cfg"); }
    std::string cfgFile() const { return tmp.file("cfg/agent.json"); }

    void writeConfig(const std::string& text) {
        ASSERT_TRUE(makeDirs(cfgDir()));
        ASSERT_TRUE(writeFileAtomic(cfgFile(), text));
    }
    std::string readConfig() { return readFile(cfgFile()).value_or("<missing>"); }
    std::string runLog() { return readFile(joinPath(logDir.path(), "run.log")).value_or(""); }

    std::unique_ptr<DesktopApp> load(SecretProtector* p = nullptr) {
        LoadOptions o;
        o.configDir = cfgDir();
        o.defaultServer = kOrigin;
        o.protector = p ? p : &me;
        o.displayLanguage = "tr_TR.UTF-8";
        return loadApp(o);
    }
    Json savedJson() {
        auto j = parseJson(readConfig());
        return j ? *j : Json();
    }

    peers::TempDir tmp;
    peers::TempDir logDir;
    FakeSecretProtector me{"me"};
    FakeSecretProtector other{"someone-else"};
};

unsigned modeOf(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
    auto app = load();
    EXPECT_EQ(app->server(), kOrigin);
    EXPECT_TRUE(app->AutoStartOn());
    EXPECT_TRUE(app->autoDiscoverOn());
    EXPECT_TRUE(app->autoUpdateOn());
    EXPECT_TRUE(app->richToastOn());
    EXPECT_FALSE(app->HasKey());
    EXPECT_FALSE(app->IsPaired());
    EXPECT_EQ(app->key(), "");
    EXPECT_EQ(app->pollInterval(), std::chrono::seconds(15));
    EXPECT_EQ(app->bambuDefaultAccessCode(), "60917283");
    EXPECT_EQ(app->elegooDefaultPassword(), "907315");
    EXPECT_EQ(app->http.timeout, std::chrono::seconds(15));
    EXPECT_FALSE(fileExists(cfgDir())) << "loading creates nothing";

    ASSERT_TRUE(app->save());
    EXPECT_EQ(readConfig(), "{\n  \"server\": \"https://127.0.0.1:9\",\n  \"key\": \"\",\n  \"printers\": null\n}");
    EXPECT_EQ(modeOf(cfgFile()), 0600u);
    EXPECT_EQ(modeOf(cfgDir()), 0755u);
}

TEST_F(ConfigTest, PollSecondsAreClamped) {
    const std::vector<std::pair<int, int>> cases = {
        {-3, 15}, {0, 15}, {3, 5}, {5, 5}, {20, 20}, {300, 300}, {900, 300}};
    for (auto [stored, want] : cases) {
        writeConfig("{\"pollSeconds\": " + std::to_string(stored) + "}");
        EXPECT_EQ(load()->pollInterval(), std::chrono::seconds(want)) << stored;
    }
}

TEST_F(ConfigTest, EmptyServerAndNullsReadAsDefaults) {
    writeConfig(R"({"server": "", "lastState": null, "printers": null, "autoStart": null})");
    auto app = load();
    EXPECT_EQ(app->server(), kOrigin);
    EXPECT_TRUE(app->cfg.lastState.empty());
    EXPECT_TRUE(app->AutoStartOn());
    writeConfig(R"({"server": "https://ws.panel.example"})");
    EXPECT_EQ(load()->server(), "https://ws.panel.example");
}

TEST_F(ConfigTest, OptionalSwitchesAreAbsentOnOrOff) {
    writeConfig(R"({"autoStart": false, "autoDiscover": true, "richToast": false})");
    auto app = load();
    EXPECT_FALSE(app->AutoStartOn());
    EXPECT_TRUE(app->autoDiscoverOn());
    EXPECT_TRUE(app->autoUpdateOn()) << "absent reads as on";
    EXPECT_FALSE(app->richToastOn());
    ASSERT_TRUE(app->save());
    Json j = savedJson();
    EXPECT_EQ(j["autoStart"], false);
    EXPECT_EQ(j["autoDiscover"], true);
    EXPECT_FALSE(j.contains("autoUpdate")) << "an absent switch stays absent";
    EXPECT_EQ(j["richToast"], false);

    app->setAutoUpdate(false);
    app->setAutoStart(true);
    app->setAutoDiscover(false);
    EXPECT_FALSE(app->autoUpdateOn());
    ASSERT_TRUE(app->save());
    auto again = load();
    EXPECT_FALSE(again->autoUpdateOn());
    EXPECT_TRUE(again->AutoStartOn());
    EXPECT_FALSE(again->autoDiscoverOn());
}

TEST_F(ConfigTest, PlainCredentialsAreWrittenProtectedAndReadBack) {
    writeConfig(R"({"key": "ws_plain_key",
        "printers": [{"name": "P1", "printerId": "p1", "secret": "sec-p1", "agentType": "octoprint",
                      "baseUrl": "http://127.0.0.2", "apiKey": "api-p1"}],
        "machines": [{"name": "M1", "machineId": "m1", "secret": "sec-m1", "agentType": "grbl",
                      "baseUrl": "tcp://127.0.0.3:23", "apiKey": ""}]})");
    auto app = load();
    EXPECT_EQ(app->key(), "ws_plain_key");
    EXPECT_TRUE(app->HasKey());
    EXPECT_FALSE(app->IsPaired());
    ASSERT_TRUE(app->save());

    std::string text = readConfig();
    for (const char* plain : {"ws_plain_key", "sec-p1", "api-p1", "sec-m1"})
        EXPECT_EQ(text.find(plain), std::string::npos) << plain << " must not be stored in the clear";
    Json j = savedJson();
    auto stored = j["key"].get<std::string>();
    EXPECT_EQ(decodeDeviceToken(me, stored).value_or("?"), "ws_plain_key");
    EXPECT_EQ(decodeDeviceToken(me, j["printers"][0]["apiKey"].get<std::string>()).value_or("?"), "api-p1");
    EXPECT_EQ(j["machines"][0]["apiKey"], "") << "an empty credential is written empty";

    auto next = load();
    EXPECT_EQ(next->key(), "ws_plain_key");
    auto printers = next->printersSnapshot();
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_EQ(printers[0].secret, "sec-p1");
    EXPECT_EQ(printers[0].apiKey, "api-p1");
    EXPECT_EQ(next->machinesSnapshot().at(0).secret, "sec-m1");
}

TEST_F(ConfigTest, RealProtectorRoundTripAndAnotherUsersFile) {
    FileKeyProtector mine(tmp.file("keys-me/secret.key"));
    FileKeyProtector theirs(tmp.file("keys-them/secret.key"));
    auto token = encodeDeviceToken(theirs, "dt_their_token");
    auto key = encodeDeviceToken(theirs, "their_key");
    ASSERT_TRUE(token && key);
    const std::string file =
        "{\"server\": \"https://x.panel.example\", \"key\": \"" + *key + "\", \"deviceToken\": \"" + *token + "\"}";
    writeConfig(file);

    auto app = load(&mine);
    EXPECT_FALSE(app->IsPaired());
    EXPECT_FALSE(app->HasKey()) << "a protected key that does not decode is no plain key";
    EXPECT_EQ(app->key(), "");
    std::string log = runLog();
    EXPECT_NE(log.find("cihaz belirteci çözülemedi (yeniden eşleştirin): "), std::string::npos) << log;
    EXPECT_NE(log.find("kayıtlı kimlik bilgisi çözülemedi (key)"), std::string::npos) << log;
    EXPECT_EQ(log.find("dt_their_token"), std::string::npos);

    ASSERT_TRUE(app->save());
    Json j = savedJson();
    EXPECT_EQ(j["deviceToken"], *token);
    EXPECT_EQ(j["key"], *key);

    // The owner still reads it.
    auto owner = load(&theirs);
    EXPECT_TRUE(owner->IsPaired());
    EXPECT_EQ(owner->token, "dt_their_token");
    EXPECT_EQ(owner->cfg.key, "their_key");

    // This user's own values round-trip through the real protector.
    {
        std::lock_guard<std::mutex> lock(app->mu);
        app->cfg.key = "my_key";
    }
    ASSERT_TRUE(app->save());
    EXPECT_EQ(load(&mine)->key(), "my_key");
}

TEST_F(ConfigTest, UndecodableStoredSecretsAreKeptUntilReplaced) {
    auto foreign = encodeDeviceToken(other, "their-api-key");
    auto garbageToken = std::string("not base64 at all!");
    ASSERT_TRUE(foreign);
    writeConfig("{\"deviceToken\": \"" + garbageToken + "\", \"printers\": [" +
                "{\"name\": \"A\", \"printerId\": \"a\", \"secret\": \"plain-secret\", \"apiKey\": \"" + *foreign +
                "\"}, {\"name\": \"B\", \"printerId\": \"b\", \"apiKey\": \"" + *foreign + "\"}]}");
    auto app = load();
    EXPECT_FALSE(app->IsPaired());
    auto ps = app->printersSnapshot();
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].apiKey, "") << "never taken as a plain value";
    EXPECT_EQ(ps[0].secret, "plain-secret") << "a plain value of an older file is still read";
    EXPECT_NE(runLog().find("kayıtlı kimlik bilgisi çözülemedi (printers/a/apiKey)"), std::string::npos);

    ASSERT_TRUE(app->save());
    Json j = savedJson();
    EXPECT_EQ(j["deviceToken"], garbageToken);
    EXPECT_EQ(j["printers"][0]["apiKey"], *foreign);
    EXPECT_EQ(j["printers"][1]["apiKey"], *foreign);

    // A new value for a slot replaces the kept text; a printer that is gone takes its text along.
    {
        std::lock_guard<std::mutex> lock(app->mu);
        app->cfg.printers[0].apiKey = "fresh";
        app->cfg.printers.pop_back();
    }
    ASSERT_TRUE(app->save());
    j = savedJson();
    EXPECT_EQ(decodeDeviceToken(me, j["printers"][0]["apiKey"].get<std::string>()).value_or("?"), "fresh");
    {
        std::lock_guard<std::mutex> lock(app->mu);
        app->cfg.printers[0].apiKey.clear();
    }
    ASSERT_TRUE(app->save());
    EXPECT_EQ(savedJson()["printers"][0]["apiKey"], "");
}

TEST_F(ConfigTest, UnusableFileIsKeptAsBadBeforeTheFirstSave) {
    struct Case {
        const char* name;
        std::string content;  // empty: a folder in the file's place
    };
    const std::vector<Case> cases = {
        {"not json", "{\"key\": \"ws_1\", \"printers\": [ oops"},
        {"not an object", "[1, 2]"},
        {"unreadable", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cfgDir());
        ASSERT_TRUE(makeDirs(cfgDir()));
        if (c.content.empty())
            ASSERT_TRUE(makeDirs(cfgFile()));
        else
            ASSERT_TRUE(writeFileAtomic(cfgFile(), c.content));
        auto app = load();
        EXPECT_EQ(app->server(), kOrigin);
        EXPECT_FALSE(app->HasKey());
        if (!c.content.empty()) {
            EXPECT_EQ(readConfig(), c.content) << "loading leaves the file alone";
        }

        {
            std::lock_guard<std::mutex> lock(app->mu);
            app->cfg.key = "ws_new";
        }
        ASSERT_TRUE(app->save());
        if (c.content.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(cfgFile() + ".bad"));
        } else {
            EXPECT_EQ(readFile(cfgFile() + ".bad").value_or(""), c.content);
        }
        EXPECT_EQ(load()->key(), "ws_new");
        EXPECT_NE(runLog().find("agent.json.bad olarak saklandı"), std::string::npos);

        // Only the first save keeps it; later saves leave the kept file alone.
        ASSERT_TRUE(app->save());
        if (!c.content.empty()) {
            EXPECT_EQ(readFile(cfgFile() + ".bad").value_or(""), c.content);
        }
    }
}

TEST_F(ConfigTest, WrongTypedKeysKeepTheirDefaults) {
    writeConfig(R"({"server": 5, "key": "ws_1", "pollSeconds": "20", "autoStart": "no", "autoDiscover": false,
        "PollSeconds": 1, "LABELPRINTER": "tcp:127.0.0.5:9100",
        "printers": [{"name": "P1", "printerId": "p1", "baseUrl": "http://127.0.0.2", "cameraIntervalMin": "5"},
                     7, {"name": "P2", "printerId": "p2", "cameraIntervalMin": 3}],
        "machines": {"not": "a list"},
        "lastState": {"p1": "printing", "p2": 3},
        "knownDevices": ["127.0.0.9:80|octoprint", 5],
        "sliceProfiles": {"prusaslicer": {"printer": "/p.ini", "process": 1}, "orca": 5},
        "quietStart": 2200})");
    auto app = load();
    EXPECT_EQ(app->server(), kOrigin);
    EXPECT_EQ(app->key(), "ws_1");
    EXPECT_TRUE(app->AutoStartOn());
    EXPECT_FALSE(app->autoDiscoverOn());
    EXPECT_EQ(app->cfg.labelPrinter, "tcp:127.0.0.5:9100") << "keys match whatever their letter case";
    EXPECT_EQ(app->cfg.quietStart, "");
    // "pollSeconds" (exact) is wrong-typed and keeps its default; the other spelling is not used.
    EXPECT_EQ(app->pollInterval(), std::chrono::seconds(15));
    auto ps = app->printersSnapshot();
    ASSERT_EQ(ps.size(), 2u) << "one bad field does not cost the printer list";
    EXPECT_EQ(ps[0].baseUrl, "http://127.0.0.2");
    EXPECT_EQ(ps[0].cameraIntervalMin, 0);
    EXPECT_EQ(ps[1].cameraIntervalMin, 3);
    EXPECT_TRUE(app->machinesSnapshot().empty());
    EXPECT_EQ(app->cfg.lastState, (std::map<std::string, std::string>{{"p1", "printing"}}));
    EXPECT_EQ(app->cfg.knownDevices, std::vector<std::string>{"127.0.0.9:80|octoprint"});
    ASSERT_EQ(app->cfg.sliceProfiles.size(), 1u);
    EXPECT_EQ(app->cfg.sliceProfiles["prusaslicer"].Printer, "/p.ini");
}

TEST_F(ConfigTest, WrittenFileHasTheKeyOrderAndOmitRules) {
    auto app = load();
    {
        std::lock_guard<std::mutex> lock(app->mu);
        AppConfigFile& c = app->cfg;
        c.server = "https://ws.panel.example";
        c.deviceToken = "STORED==";
        c.autoStart = false;
        c.printers = {{.name = "P1", .printerId = "p1", .agentType = "moonraker", .baseUrl = "http://127.0.0.2"},
                      {.name = "P2",
                       .printerId = "p2",
                       .cameraUrl = "http://127.0.0.4/snap",
                       .cameraIntervalMin = 5,
                       .energyType = "tasmota",
                       .energyUrl = "http://127.0.0.6"}};
        c.machines = {{.name = "M1", .machineId = "m1", .cameraIntervalMin = 2}};
        c.lastSeen = "2026-12-16T02:42:07Z";
        c.lastState = {{"p2", "idle"}, {"m1", "offline"}, {"p1", "printing"}};
        c.autoDiscover = true;
        c.knownDevices = {"127.0.0.9:80|octoprint"};
        c.lastDiscoverAt = "2026-12-16T02:40:00Z";
        c.autoUpdate = false;
        c.pollSeconds = 30;
        c.labelPrinter = "tcp:127.0.0.5:9100";
        c.quietStart = "22:00";
        c.quietEnd = "07:00";
        c.richToast = true;
        c.watchFolder = "/home/u/gcode";
        c.sliceProfiles = {{"prusaslicer", {.Printer = "/p.ini", .Process = "/q.ini"}}, {"cura", {.Filament = "/f"}}};
        c.watchSince = "2026-12-16T03:42:07.5+01:00";
        c.language = "en";
        c.bambuDefaultAccessCode = "12345678";
        c.elegooDefaultPassword = "654321";
    }
    ASSERT_TRUE(app->save());
    const char* want = R"({
  "server": "https://ws.panel.example",
  "key": "",
  "deviceToken": "STORED==",
  "autoStart": false,
  "printers": [
    {
      "name": "P1",
      "printerId": "p1",
      "secret": "",
      "agentType": "moonraker",
      "baseUrl": "http://127.0.0.2",
      "apiKey": ""
    },
    {
      "name": "P2",
      "printerId": "p2",
      "secret": "",
      "agentType": "",
      "baseUrl": "",
      "apiKey": "",
      "cameraUrl": "http://127.0.0.4/snap",
      "cameraIntervalMin": 5,
      "energyType": "tasmota",
      "energyUrl": "http://127.0.0.6"
    }
  ],
  "machines": [
    {
      "name": "M1",
      "machineId": "m1",
      "secret": "",
      "agentType": "",
      "baseUrl": "",
      "apiKey": "",
      "cameraIntervalMin": 2
    }
  ],
  "lastSeen": "2026-12-16T02:42:07Z",
  "lastState": {
    "m1": "offline",
    "p1": "printing",
    "p2": "idle"
  },
  "autoDiscover": true,
  "knownDevices": [
    "127.0.0.9:80|octoprint"
  ],
  "lastDiscoverAt": "2026-12-16T02:40:00Z",
  "autoUpdate": false,
  "pollSeconds": 30,
  "labelPrinter": "tcp:127.0.0.5:9100",
  "quietStart": "22:00",
  "quietEnd": "07:00",
  "richToast": true,
  "watchFolder": "/home/u/gcode",
  "sliceProfiles": {
    "cura": {
      "filament": "/f"
    },
    "prusaslicer": {
      "printer": "/p.ini",
      "process": "/q.ini"
    }
  },
  "watchSince": "2026-12-16T03:42:07.5+01:00",
  "language": "en",
  "bambuDefaultAccessCode": "12345678",
  "elegooDefaultPassword": "654321"
})";
    EXPECT_EQ(readConfig(), want);
    auto back = load();
    EXPECT_EQ(back->bambuDefaultAccessCode(), "12345678");
    EXPECT_EQ(back->elegooDefaultPassword(), "654321");
    EXPECT_EQ(back->cfg.sliceProfiles["prusaslicer"].Process, "/q.ini");
    EXPECT_EQ(back->cfg.watchSince, "2026-12-16T03:42:07.5+01:00");
    EXPECT_EQ(back->printersSnapshot().at(1).energyUrl, "http://127.0.0.6");
}

TEST_F(ConfigTest, DeviceDefaultPasswordsAreSettings) {
    writeConfig(R"({"bambuDefaultAccessCode": "", "elegooDefaultPassword": "111222"})");
    auto app = load();
    EXPECT_EQ(app->bambuDefaultAccessCode(), "60917283") << "empty reads as the default";
    EXPECT_EQ(app->elegooDefaultPassword(), "111222");
    ASSERT_TRUE(app->save());
    Json j = savedJson();
    EXPECT_FALSE(j.contains("bambuDefaultAccessCode")) << "the default is not written into the file";
    EXPECT_EQ(j["elegooDefaultPassword"], "111222");
}

TEST_F(ConfigTest, LanguageFromFileElseFromTheDesktop) {
    writeConfig(R"({"language": "EN"})");
    load();
    EXPECT_EQ(currentLang(), "en");

    writeConfig("{}");
    LoadOptions o;
    o.configDir = cfgDir();
    o.defaultServer = kOrigin;
    o.protector = &me;
    o.displayLanguage = "tr_TR.UTF-8";
    auto app = loadApp(o);
    EXPECT_EQ(currentLang(), "tr");
    o.displayLanguage = "de_DE.UTF-8";
    loadApp(o);
    EXPECT_EQ(currentLang(), "en");
    ASSERT_TRUE(app->save());
    EXPECT_FALSE(savedJson().contains("language")) << "the desktop's choice is not stored";

    app->setLanguage("  ");
    EXPECT_EQ(currentLang(), "en") << "an empty choice changes nothing";
    app->setLanguage("tr-TR");
    EXPECT_EQ(currentLang(), "tr");
    ASSERT_TRUE(app->save());
    EXPECT_EQ(savedJson()["language"], "tr");
}

TEST_F(ConfigTest, QuietHoursAndRichToastComeFromTheFile) {
    const char* oldTz = std::getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    writeConfig(R"({"quietStart": "22:00", "quietEnd": "7:00", "richToast": false})");
    // 1970-01-01 plus 23:30 in UTC.
    ManualClock clock(std::chrono::system_clock::time_point{} + std::chrono::hours(23) + std::chrono::minutes(30));
    LoadOptions o;
    o.configDir = cfgDir();
    o.defaultServer = kOrigin;
    o.protector = &me;
    o.clock = &clock;
    auto app = loadApp(o);
    EXPECT_TRUE(app->quietNow());
    clock.advance(std::chrono::hours(8));  // 07:30
    EXPECT_FALSE(app->quietNow());
    EXPECT_FALSE(app->richToastOn());
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ConfigTest, FailedProtectionWritesNothing) {
    writeConfig(R"({"key": "ws_plain"})");
    auto app = load();
    me.setFailing(true);
    EXPECT_FALSE(app->save());
    EXPECT_EQ(readConfig(), R"({"key": "ws_plain"})");
    me.setFailing(false);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cfgDir(), ec))
        EXPECT_EQ(e.path().filename(), "agent.json") << "no temporary file is left behind";
}

TEST_F(ConfigTest, AccessorsRunBesideSaves) {
    writeConfig(R"({"key": "ws_1", "printers": [{"name": "P1", "printerId": "p1", "apiKey": "k"}]})");
    auto app = load();
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::thread saver([&] {
        while (!stop) {
            EXPECT_TRUE(app->save());
            ++saves;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                app->setAutoDiscover(i % 2 == 0);
                app->setAutoUpdate(t % 2 == 0);
                EXPECT_EQ(app->printersSnapshot().size(), 1u);
                EXPECT_EQ(app->key(), "ws_1");
                app->pollInterval();
                {
                    std::lock_guard<std::mutex> lock(app->mu);
                    app->cfg.lastState["p" + std::to_string(t)] = std::to_string(i);
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    while (saves < 3) std::this_thread::yield();
    stop = true;
    saver.join();
    ASSERT_TRUE(app->save());
    Json j = savedJson();
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["lastState"]["p0"], "299");
    EXPECT_EQ(load()->key(), "ws_1");
}

// A protector that can be held inside protect(): the save then stands in the middle of its work.
class HeldProtector : public SecretProtector {
public:
    Result<std::string> protect(std::string_view plain) override {
        std::unique_lock<std::mutex> lock(mu_);
        if (hold_) {
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !hold_; });
        }
        lock.unlock();
        return inner_.protect(plain);
    }
    Result<std::string> unprotect(std::string_view blob) override { return inner_.unprotect(blob); }
    void hold() {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = false;
        cv_.notify_all();
    }
    void waitHeld(int n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return waiting_ >= n; });
    }

private:
    FakeSecretProtector inner_{"me"};
    std::mutex mu_;
    std::condition_variable cv_;
    bool hold_ = false;
    int waiting_ = 0;
};

TEST_F(ConfigTest, SavesLeaveTheLockToAccessorsAndLandInTheOrderOfTheirCopies) {
    HeldProtector held;
    writeConfig(R"({"key": "ws_1", "labelPrinter": "first"})");
    auto app = load(&held);
    held.hold();
    std::thread older([&] { EXPECT_TRUE(app->save()); });
    held.waitHeld(1);
    // The save is busy with its copy: the accessors still answer.
    EXPECT_EQ(app->key(), "ws_1");
    {
        std::lock_guard<std::mutex> lock(app->mu);
        app->cfg.labelPrinter = "second";
    }
    std::atomic<bool> newerDone{false};
    std::thread newer([&] {
        EXPECT_TRUE(app->save());
        newerDone = true;
    });
    // The newer save waits for the older one instead of overtaking it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(newerDone);
    held.release();
    older.join();
    newer.join();
    EXPECT_EQ(savedJson()["labelPrinter"], "second");
}

TEST_F(ConfigTest, ASaveCutShortLeavesTheOldFile) {
    const std::string old = R"({"key": "ws_old", "labelPrinter": "old"})";
    writeConfig(old);
    auto app = load();
    {
        std::lock_guard<std::mutex> lock(app->mu);
        app->cfg.labelPrinter = std::string(64 * 1024, 'x');
    }
    // The disk "fills" after 4 KiB: the write fails part-way, as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = app->save();
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_FALSE(st);
    EXPECT_EQ(readConfig(), old);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(cfgDir(), ec))
        EXPECT_EQ(e.path().filename(), "agent.json") << "no temporary file is left behind";
}

TEST_F(ConfigTest, ASaveTheNextStartWouldRefuseIsNotWritten) {
    writeConfig(R"({"key": "ws_1"})");
    auto app = load();
    const std::string before = readConfig();
    {
        std::lock_guard<std::mutex> lock(app->mu);
        // Escaped on the way out (each control byte takes six), so well over the read limit.
        app->cfg.labelPrinter = std::string(kConfigFileMax / 5, '\x01');
    }
    auto st = app->save();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("agent.json kaydedilmedi"), std::string::npos) << st.error().message;
    EXPECT_EQ(readConfig(), before);
    EXPECT_NE(runLog().find("agent.json kaydedilmedi"), std::string::npos);
    EXPECT_EQ(load()->key(), "ws_1");
}

TEST_F(ConfigTest, InvalidUtf8KeepsTheRestOfTheFile) {
    writeConfig("{\"key\": \"ws_1\", \"printers\": [{\"name\": \"Yaz\xc4\xb1\x63\xff\", \"printerId\": \"p1\", "
                "\"secret\": \"s1\"}], \"labelPrinter\": \"\xe2\x82\"}");
    auto app = load();
    EXPECT_EQ(app->key(), "ws_1");
    auto printers = app->printersSnapshot();
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_EQ(printers[0].name, "Yaz\xc4\xb1" "c\xef\xbf\xbd");
    EXPECT_EQ(printers[0].secret, "s1");
    EXPECT_EQ(runLog().find("okunamadı"), std::string::npos);
}

TEST_F(ConfigTest, SpecialFilesAreUnreadableWithoutWaiting) {
    ASSERT_TRUE(makeDirs(cfgDir()));
    // A FIFO nobody writes to: opening it for reading in the usual way waits forever.
    ASSERT_EQ(::mkfifo(cfgFile().c_str(), 0600), 0);
    auto app = load();
    EXPECT_EQ(app->server(), kOrigin);
    EXPECT_FALSE(app->HasKey());
    EXPECT_NE(runLog().find("not a regular file"), std::string::npos) << runLog();
    {
        std::lock_guard<std::mutex> lock(app->mu);
        app->cfg.key = "ws_new";
    }
    ASSERT_TRUE(app->save());
    EXPECT_EQ(load()->key(), "ws_new");
}

TEST_F(ConfigTest, LeftoversOfKilledSavesAreRemovedAtStart) {
    ASSERT_TRUE(makeDirs(cfgDir()));
    writeConfig(R"({"key": "ws_1"})");
    const std::vector<std::string> leftovers = {
        "agent.json.tmp-303532383137",  // the older six-digit names
        "agent.json.tmp-" + std::string(32, 'a'),
        "executed-commands.json.tmp",
        "executed-commands.json.tmp-0123456789abcdef0123456789abcdef",
        "icon.ico.tmp-00ff00ff00ff00ff00ff00ff00ff00ff",
    };
    const std::vector<std::string> others = {"agent.json.bad", "agent.json.tmp-notours", "notes.tmp-abc"};
    for (const auto& n : leftovers) ASSERT_TRUE(writeFileAtomic(joinPath(cfgDir(), n), "{}"));
    for (const auto& n : others) ASSERT_TRUE(writeFileAtomic(joinPath(cfgDir(), n), "{}"));
    auto app = load();
    EXPECT_EQ(app->key(), "ws_1");
    for (const auto& n : leftovers) EXPECT_FALSE(fileExists(joinPath(cfgDir(), n))) << n;
    for (const auto& n : others) EXPECT_TRUE(fileExists(joinPath(cfgDir(), n))) << n;
}

TEST_F(ConfigTest, LeftoversOfKilledDownloadsAndKeyFilesAreRemovedAtStart) {
    // A download killed while it was written into the download folder, and a key file killed
    // while it was made beside its place; the files of the folder and look-alikes stay.
    const std::string downloads = joinPath(cfgDir(), "dosyalar");
    ASSERT_TRUE(makeDirs(downloads));
    const std::string hex32(32, 'c');
    const std::vector<std::string> leftovers = {
        "part.gcode.tmp-" + hex32, "Çıktı 1.3mf.tmp-0123456789abcdef0123456789abcdef", ".indiriliyor-" + hex32};
    const std::vector<std::string> others = {"part.gcode", "notes.tmp-abc", "x.tmp-" + std::string(31, 'c'),
                                             ".tmp-" + hex32, "report.tmp-" + std::string(32, 'C')};
    for (const auto& n : leftovers) ASSERT_TRUE(writeFileAtomic(joinPath(downloads, n), "G1"));
    for (const auto& n : others) ASSERT_TRUE(writeFileAtomic(joinPath(downloads, n), "G1"));
    const std::string keys = tmp.file("keys");
    ASSERT_TRUE(makeDirs(keys));
    const std::vector<std::string> keyLeftovers = {"secret.key.new-0123456789abcdef"};
    const std::vector<std::string> keyOthers = {"secret.key", "secret.key.new-xyz", "other.key.new-0123456789abcdef"};
    for (const auto& n : keyLeftovers) ASSERT_TRUE(writeFileAtomic(joinPath(keys, n), std::string(32, 'k')));
    for (const auto& n : keyOthers) ASSERT_TRUE(writeFileAtomic(joinPath(keys, n), std::string(32, 'k')));
    FileKeyProtector keyed(joinPath(keys, "secret.key"));
    auto app = load(&keyed);
    for (const auto& n : leftovers) EXPECT_FALSE(fileExists(joinPath(downloads, n))) << n;
    for (const auto& n : others) EXPECT_TRUE(fileExists(joinPath(downloads, n))) << n;
    for (const auto& n : keyLeftovers) EXPECT_FALSE(fileExists(joinPath(keys, n))) << n;
    for (const auto& n : keyOthers) EXPECT_TRUE(fileExists(joinPath(keys, n))) << n;
    EXPECT_TRUE(contains(runLog(), "yarım kalmış 3 geçici dosyalar dosyası silindi")) << runLog();
    EXPECT_TRUE(contains(runLog(), "yarım kalmış 1 geçici anahtar dosyası silindi")) << runLog();
    // The key in place is the one still used.
    auto sealed = keyed.protect("s");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(readFile(joinPath(keys, "secret.key")).value_or(""), std::string(32, 'k'));
}

TEST_F(ConfigTest, DeeplyNestedFileGivesTheDefaults) {
    struct Case {
        const char* open;
        const char* close;
    };
    for (const Case& c : {Case{"[", "]"}, Case{"{\"a\":", "}"}}) {
        SCOPED_TRACE(c.open);
        std::string text = "{\"key\": \"ws_1\", \"labelPrinter\": ";
        for (int i = 0; i < 300000; ++i) text += c.open;
        text += "1";
        for (int i = 0; i < 300000; ++i) text += c.close;
        text += "}";
        writeConfig(text);
        auto app = load();
        EXPECT_FALSE(app->HasKey());
        EXPECT_NE(runLog().find("agent.json okunamadı (geçersiz JSON)"), std::string::npos);
    }
}

TEST(ConfigFolder, FollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/tmp/kelvora-cfg-home", 1);
    EXPECT_EQ(configDir(), "/tmp/kelvora-cfg-home/KelvoraAgent");
    EXPECT_EQ(configPath(), "/tmp/kelvora-cfg-home/KelvoraAgent/agent.json");
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    EXPECT_FALSE(deviceName().empty());
}

}  // namespace
}  // namespace kelvora
