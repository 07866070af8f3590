#include "ui/ui_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

#include "platform/task.h"

namespace kelvora {

bool onUiThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace {
std::atomic<int> running{0};
}

bool runTask(std::function<void()> fn) {
    ++running;
    bool started = startDetached("arayüz görevi", [fn = std::move(fn)] {
        // Counted down once the fault, if any, is logged: a test that waits for no task sees it.
        (void)runGuarded("arayüz görevi", fn);
        --running;
    });
    if (!started) --running;
    return started;
}

int tasksRunning() { return running.load(); }

void postToUi(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace kelvora
