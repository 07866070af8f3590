/*
 * Death tests for last-resort failure handling: an exception thrown inside a posted interface
 * handler, or escaping a detached thread, must end the process with exit code 2 and write a PANIC
 * line naming the failure to run.log. Each case runs in a child process that builds its own
 * application on the offscreen platform with the log and panic handler installed.
 */
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "base/fileutil.h"
#include "platform/log.h"
#include "tests/peers/peers.h"
#include "ui/ui.h"

namespace kelvora {
namespace {

// Runs in the death test's child: an application on the offscreen platform whose interface
// thread meets a failure that nothing handles.
[[noreturn]] void failOnTheInterfaceThread(const std::string& logDir, bool inTask) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    (void)openLog(logDir);
    installPanicHandler();
    // Static because the application object keeps referring to argc and argv while it runs.
    static int argc = 1;
    static char arg0[] = "ui_test";
    static char* argv[] = {arg0, nullptr};
    AgentApplication app(argc, argv);
    if (inTask) {
        // An exception leaving a std::thread function makes the runtime call std::terminate.
        std::thread([] { throw std::runtime_error("task failed"); }).detach();
    } else {
        postToUi([] { throw std::runtime_error("handler failed"); });
    }
    app.exec();
    // Only reached if exec() returns, which gives exit code 0 and so fails the expected code 2.
    std::_Exit(0);
}

TEST(LastResort, FailureInAnEventHandlerLogsPanicAndExitsTwo) {
    peers::TempDir dir;
    EXPECT_EXIT(failOnTheInterfaceThread(dir.path(), false), testing::ExitedWithCode(2), "");
    EXPECT_NE(readFile(dir.file("run.log")).value_or("").find(" PANIC: handler failed\n"), std::string::npos);
}

TEST(LastResort, FailureEscapingATaskEndsTheProcessTheSameWay) {
    peers::TempDir dir;
    EXPECT_EXIT(failOnTheInterfaceThread(dir.path(), true), testing::ExitedWithCode(2), "");
    EXPECT_NE(readFile(dir.file("run.log")).value_or("").find(" PANIC: task failed\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvora
