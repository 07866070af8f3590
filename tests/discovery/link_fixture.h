#pragma once

// Two network namespaces made by the test, joined by a veth pair: the test's own ("kvnear") and a
// far one ("kvfar") whose jobs run on a thread of its own inside it, so that peers started there
// answer over a real link with their own source addresses. Nothing else is reachable from either.
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/mdns.h"
#include "tests/discovery/namespace_fixture.h"

namespace kelvora::testns {

inline const std::string kIp = "/usr/sbin/ip";

inline void writeSysctl(const std::string& path, const std::string& value) { std::ofstream(path) << value << "\n"; }

// A namespace of its own, on a thread that runs the jobs handed to it.
class FarNamespace {
public:
    FarNamespace() : thread_([this] { loop(); }) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return started_; });
    }
    ~FarNamespace() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    FarNamespace(const FarNamespace&) = delete;
    FarNamespace& operator=(const FarNamespace&) = delete;
    const std::string& error() const { return error_; }
    pid_t tid() const { return tid_; }
    // Runs fn on the thread inside the namespace and waits for it.
    void run(const std::function<void()>& fn) {
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back([&] {
                fn();
                std::lock_guard<std::mutex> l(mu_);
                done = true;
            });
        }
        cv_.notify_all();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return done; });
    }

private:
    void loop() {
        std::string why = enterTestNamespace();
        if (why.empty()) peers::runProgram({kIp, "route", "del", "224.0.0.0/4", "dev", "lo"});
        {
            std::lock_guard<std::mutex> lock(mu_);
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            error_ = why;
            started_ = true;
        }
        cv_.notify_all();
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            cv_.notify_all();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool started_ = false, stop_ = false;
    pid_t tid_ = 0;
    std::string error_;
    std::thread thread_;
};

// Waits until the interface has an IPv6 address (its link-local one); false after 10 s.
inline bool waitForIPv6(const std::string& iface) {
    unsigned index = if_nametoindex(iface.c_str());
    for (int i = 0; i < 500 && index != 0; ++i) {
        for (const auto& n : localIPv6Networks())
            if (n.index == index) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs the body of a test (as runBodyInChild runs it) inside a fresh namespace ("kvnear" holding
// nearCidr) linked to a far one ("kvfar" holding farCidrs); both ends up, IPv6 duplicate detection
// off so link-local addresses are usable at once. Skips when the system does not allow it.
inline ChildResult runLinked(const std::string& nearCidr, const std::vector<std::string>& farCidrs,
                             const std::function<void(FarNamespace&)>& fn) {
    return runBodyInChild(
        [] { return seesDefaultRoute() ? std::string("a default route is visible inside the namespace") : ""; },
        [&] {
            peers::runProgram({kIp, "route", "del", "224.0.0.0/4", "dev", "lo"});
            FarNamespace far;
            if (!far.error().empty()) GTEST_SKIP() << far.error();
            bool ok = peers::runProgram({kIp, "link", "add", "kvnear", "type", "veth", "peer", "name", "kvfar"}) == 0 &&
                      peers::runProgram({kIp, "link", "set", "kvfar", "netns", std::to_string(far.tid())}) == 0 &&
                      peers::runProgram({kIp, "addr", "add", nearCidr, "dev", "kvnear"}) == 0;
            if (ok) {
                writeSysctl("/proc/sys/net/ipv6/conf/kvnear/accept_dad", "0");
                ok = peers::runProgram({kIp, "link", "set", "kvnear", "up"}) == 0;
            }
            far.run([&] {
                for (const auto& cidr : farCidrs)
                    ok = ok && peers::runProgram({kIp, "addr", "add", cidr, "dev", "kvfar"}) == 0;
                writeSysctl("/proc/sys/net/ipv6/conf/kvfar/accept_dad", "0");
                ok = ok && peers::runProgram({kIp, "link", "set", "kvfar", "up"}) == 0;
            });
            if (!ok) GTEST_SKIP() << "could not make the veth pair";
            if (seesDefaultRoute()) GTEST_SKIP() << "a default route appeared inside the namespace";
            fn(far);
        });
}

}  // namespace kelvora::testns
