#include "platform/task.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>

#include "platform/log.h"

namespace kelvora {
namespace {

std::atomic<bool> startsFail{false};

std::thread newThread(std::function<void()> body) {
    if (startsFail.load()) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
    return std::thread(std::move(body));
}

}  // namespace

bool runGuarded(std::string_view what, const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        logf("%s: beklenmeyen hata: %s", what, e.what());
    } catch (...) {
        logf("%s: beklenmeyen hata (türü bilinmiyor)", what);
    }
    return false;
}

bool startDetached(std::string what, std::function<void()> fn) {
    try {
        newThread([what, fn = std::move(fn)] { (void)runGuarded(what, fn); }).detach();
        return true;
    } catch (const std::system_error& e) {
        logf("%s: görev başlatılamadı: %s", what, e.what());
        return false;
    }
}

std::thread guardedThread(std::string what, std::function<void()> fn) {
    return newThread([what = std::move(what), fn = std::move(fn)] { (void)runGuarded(what, fn); });
}

bool GuardedThreads::start(std::string_view what, std::function<void()> fn) noexcept {
    try {
        if (threads_.size() == threads_.capacity()) threads_.reserve(std::max<size_t>(4, 2 * threads_.size()));
        std::thread t = guardedThread(std::string(what), std::move(fn));
        threads_.push_back(std::move(t));  // within the room made above: cannot throw
        return true;
    } catch (const std::exception& e) {
        try {
            logf("%s: görev başlatılamadı: %s", what, e.what());
        } catch (...) {  // no memory even for the line: the false says it all
        }
        return false;
    }
}

void GuardedThreads::join() noexcept {
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        try {
            t.join();
        } catch (const std::system_error&) {  // not joinable after all: nothing to wait for
        }
    }
    threads_.clear();
}

void setThreadStartsFail(bool fail) { startsFail.store(fail); }

}  // namespace kelvora
