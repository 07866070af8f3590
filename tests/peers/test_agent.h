#pragma once

// An agent object for tests that talk to the test service. Header-only: only tests that link
// the app library include it.

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "app/core.h"
#include "base/fileutil.h"
#include "platform/log.h"
#include "platform/secret_protector.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_service.h"

namespace kelvora::peers {

// A DesktopApp loaded from its own temporary configuration folder (agent.json written first when
// given), trusting the test CA, with defaultOrigin as its built-in origin and a fake protector.
// The run log goes to the same folder for the life of the object.
class TestAgent {
public:
    explicit TestAgent(const std::string& defaultOrigin, const std::string& agentJson = "",
                       const std::string& language = "tr") {
        if (!agentJson.empty()) {
            (void)makeDirs(dir.path());
            (void)writeFileAtomic(configFile(), agentJson);
        }
        (void)openLog(dir.path());
        LoadOptions o;
        o.configDir = dir.path();
        o.defaultServer = defaultOrigin;
        o.caFile = TestService::caFile();
        o.protector = &protector;
        o.displayLanguage = language;
        app = loadApp(o);
    }
    ~TestAgent() {
        // Tasks the object started (command checks, the scan) must end before it goes.
        for (int i = 0; i < 30000 && app && app->loopTasksRunning.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        closeLog();
    }
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    DesktopApp& operator*() { return *app; }
    DesktopApp* operator->() { return app.get(); }

    std::string configFile() const { return dir.file("agent.json"); }
    // agent.json as saved ("" when never saved).
    std::string savedConfig() const { return readFile(configFile()).value_or(""); }
    std::string runLog() const {
        flushLog();
        return readFile(dir.file("run.log")).value_or("");
    }

    TempDir dir;
    FakeSecretProtector protector{"me"};
    std::unique_ptr<DesktopApp> app;
};

}  // namespace kelvora::peers
