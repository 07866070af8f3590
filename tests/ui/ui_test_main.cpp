/*
 * Test entry point and helpers for the interface tests. main() points HOME, the XDG folders and
 * the session bus at temporary places, starts a private dbus-daemon, then runs all tests inside
 * one QApplication. whenModal(), whenBox() and waitFor() let a test act on windows opened modally
 * by the code under test: a timer polls the active modal widget from the event loop that the modal
 * call itself runs.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/peers/peers.h"
#include "tests/ui/ui_test_env.h"

namespace kelvora::uitest {

namespace {
// Set once by startPrivateBus() before the tests run; stays empty if no bus was started.
std::string busAddress;
}

const std::string& privateBusAddress() { return busAddress; }

namespace {
void whenModalMatching(std::function<void(QWidget*)> fn, int timeoutMs, std::function<bool(QWidget*)> match) {
    // Has no parent; it deletes itself once it has fired for a match or run out of time.
    auto* timer = new QTimer;
    auto started = std::chrono::steady_clock::now();
    QObject::connect(timer, &QTimer::timeout, [timer, fn, started, timeoutMs, match] {
        QWidget* w = QApplication::activeModalWidget();
        if (w && !match(w)) w = nullptr;
        bool late = std::chrono::steady_clock::now() - started > std::chrono::milliseconds(timeoutMs);
        // Keeps polling every 20 ms until a matching window is active or timeoutMs has passed; on
        // time-out fn is never called.
        if (!w && !late) return;
        timer->stop();
        timer->deleteLater();
        if (w) fn(w);
    });
    timer->start(20);
}
}  // namespace

void whenModal(std::function<void(QWidget*)> fn, int timeoutMs) {
    whenModalMatching(std::move(fn), timeoutMs, [](QWidget*) { return true; });
}

void whenBox(std::function<void(QWidget*)> fn, int timeoutMs) {
    // Only message boxes match, so a dialog already active while waiting for its box is passed
    // over.
    whenModalMatching(std::move(fn), timeoutMs, [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; });
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs) { return QTest::qWaitFor(cond, timeoutMs); }

}  // namespace kelvora::uitest

namespace {

// A bus of this process's own, so that no test ever reaches the desktop's real session bus.
pid_t startPrivateBus(const std::string& dir) {
    std::string socket = dir + "/bus";
    std::string address = "--address=unix:path=" + socket;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr};
    // Forked before any thread exists; the bus ends with this process even when a test crashes.
    pid_t parent = getpid();
    pid_t pid = fork();
    // Returning 0 makes main skip killing and waiting for a bus.
    if (pid < 0) return 0;
    if (pid == 0) {
        // The daemon receives SIGTERM when this process dies; the getppid() check covers a parent
        // that died before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // Only returns if dbus-daemon could not be started; exit code 127 then reports that.
        execvp("dbus-daemon", const_cast<char**>(argv));
        _exit(127);
    }
    // Waits up to 500 × 10 ms, five seconds, for the daemon to create its socket.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kelvora::uitest::busAddress = "unix:path=" + socket;
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A platform set by the caller is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The desktop's own folders stay untouched: autostart entries, keys and settings land here.
    kelvora::peers::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.file(".local/share").c_str(), 1);
    std::filesystem::create_directories(home.file("run"));
    // owner_all alone gives mode 0700, the permission the XDG base directory rules require for the
    // runtime directory.
    std::filesystem::permissions(home.file("run"), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", home.file("run").c_str(), 1);
    kelvora::peers::TempDir busDir;
    pid_t bus = startPrivateBus(busDir.path());
    // Without a private bus the address points at a path that does not exist, so no test reaches
    // the desktop's session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", kelvora::uitest::busAddress.empty() ? "unix:path=/nonexistent"
                                                                          : kelvora::uitest::busAddress.c_str(),
           1);
    int rc = 0;
    {
        // Scoped so the application is destroyed before the bus is stopped.
        QApplication app(argc, argv);
        // Tests close their dialogs and windows all the time; without this the application would
        // quit when the last one closed.
        QApplication::setQuitOnLastWindowClosed(false);
        // Set after QApplication, because on Unix its construction takes the locale from the
        // environment, which can change how numbers are formatted.
        std::setlocale(LC_NUMERIC, "C");
        rc = RUN_ALL_TESTS();
    }
    if (bus > 0) {
        kill(bus, SIGTERM);
        waitpid(bus, nullptr, 0);
    }
    return rc;
}
