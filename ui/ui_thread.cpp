#include "ui/ui_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/log.h"

namespace kelvora {

bool onUiThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace {
std::atomic<int> running{0};
}

void runTask(std::function<void()> fn) {
    ++running;
    try {
        std::thread([fn = std::move(fn)] {
            fn();
            --running;
        }).detach();
    } catch (const std::system_error& e) {
        --running;
        logf("görev başlatılamadı: %s", e.what());
    }
}

int tasksRunning() { return running.load(); }

void postToUi(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace kelvora
