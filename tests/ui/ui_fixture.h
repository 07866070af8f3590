#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"
#include "tests/ui/ui_test_env.h"
#include "ui/ui.h"
#include "ui/ui_pages.h"

namespace kelvora::uitest {

// Records the programs the interface starts (the browser, the text editor) instead of starting
// them.
class RecordingStarter : public ProgramStarter {
public:
    Status start(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> lock(mu);
        started.push_back({program, args});
        return {};
    }
    std::vector<std::string> opened() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        for (const auto& [p, a] : started)
            if (p == "xdg-open" && !a.empty()) out.push_back(a[0]);
        return out;
    }
    // What the desktop's opener answers within its wait; none (still running) unless set.
    Result<std::optional<int>> startAndWait(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds) override {
        (void)start(program, args);
        std::lock_guard<std::mutex> lock(mu);
        return openerExit;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu);
        started.clear();
    }
    std::optional<int> openerExit;
    std::mutex mu;
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
};

// One agent paired with the test service and its main window, built like start-up builds it.
class UiFixture : public ::testing::Test {
protected:
    // agent.json of the agent; empty: a fresh agent.
    virtual std::string agentJson() { return ""; }
    virtual std::string language() { return "tr"; }
    // The agent's built-in origin.
    virtual std::string defaultOrigin() { return svc.origin(); }

    void SetUp() override {
        setProgramStarter(&starter);
        agent = std::make_unique<peers::TestAgent>(defaultOrigin(), agentJson(), language());
        desktopApp = agent->app.get();
        applyQtTranslations();
        ASSERT_TRUE(buildMainWindow().has_value());
    }

    void TearDown() override {
        settle();
        if (trayIcon) delete trayIcon.data();
        if (mainWindow) delete mainWindow.data();
        QApplication::processEvents();
        desktopApp = nullptr;
        agent.reset();
        setProgramStarter(nullptr);
        setTrayProbe(nullptr);
        setLang("tr");
        applyQtTranslations();
        setLastNoticeLink("");
    }

    // Waits until every task of the interface has ended and its posted steps have run.
    void settle() {
        ASSERT_TRUE(waitFor([] { return tasksRunning() == 0; }, 20000));
        QApplication::processEvents();
        QApplication::processEvents();
    }

    std::string cell(int row, int col) { return deviceModel->Value(row, col); }
    std::string tabText(int i) { return tabWidget->tabText(i).toStdString(); }

    peers::TestService svc;
    RecordingStarter starter;
    std::unique_ptr<peers::TestAgent> agent;
};

}  // namespace kelvora::uitest
