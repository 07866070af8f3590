#pragma once

// Scans and multicast probes run only inside a network namespace that the test makes: loopback
// alone, multicast routed to it, and the documentation network 198.51.100.0/24 given to it, so that
// nothing can leave the machine even by mistake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/peers/peers.h"
#include "tests/peers/process_peer.h"

namespace kelvora::testns {

// True when the calling thread can see a default route (then nothing here may run).
inline bool seesDefaultRoute() {
    std::ifstream routes("/proc/thread-self/net/route");
    std::string iface, dest;
    std::string line;
    std::getline(routes, line);
    while (routes >> iface >> dest) {
        if (dest == "00000000") return true;
        std::getline(routes, line);
    }
    return false;
}

// Moves the calling thread into a fresh network namespace in which no default route is visible;
// the reason when that cannot be had (empty on success). Without root the thread must be the only
// one of its process (see runBodyInChild).
inline std::string enterTestNamespace() {
    std::string why;
    if (!peers::enterOwnNetworkNamespace(&why)) return why.empty() ? "no network namespace" : why;
    if (seesDefaultRoute()) return "a default route is visible inside the namespace";
    return "";
}

// Runs fn on a thread of its own inside a fresh network namespace with 198.51.100.1/24 on loopback,
// in this process (for a program that is not a test and reads fn's results); the reason when the
// system does not allow it. Without root a thread cannot make the user namespace that this needs:
// tests use runInNamespace.
inline std::string runOnThreadInNamespace(const std::function<void()>& fn) {
    std::string why;
    std::thread([&] {
        why = enterTestNamespace();
        if (!why.empty()) return;
        if (peers::runProgram({"/usr/sbin/ip", "addr", "add", "198.51.100.1/24", "dev", "lo"}) != 0) {
            why = "could not give loopback 198.51.100.1/24";
            return;
        }
        fn();
    }).join();
    return why;
}

// What a test body that ran in a child process came to.
struct ChildResult {
    bool failed = false;
    std::string failure;  // why the test fails (the body's own failures were printed by the child)
    std::string skip;     // why it skipped: the body's GTEST_SKIP, or no namespace to be had
};

// Runs the body of a test in a child process of its own: `prepare` first (it makes the child's
// namespaces and returns why it could not, empty when it did), then the body, whose assertions and
// skips are the test's. The child is forked from this thread by peers::runInOwnNetworkNamespace, so
// that it has one thread and may make a user namespace without root (a thread of the test process
// cannot). The child prints its failures as they happen; they fail the test, as a child that
// crashes or runs past `limit` does.
inline ChildResult runBodyInChild(const std::function<std::string()>& prepare, const std::function<void()>& body,
                                  std::chrono::seconds limit = std::chrono::seconds(240)) {
    ChildResult out;
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result->total_part_count();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        out.failed = true;
        out.failure = "pipe failed";
        return out;
    }
    std::fflush(nullptr);  // what is still buffered is not printed twice
    std::string why;
    const int status = peers::runInOwnNetworkNamespace(
        [&] {
            ::close(report[0]);
            std::string skip = prepare();
            bool failed = false;
            if (skip.empty()) {
                body();
                for (int i = before; i < result->total_part_count(); ++i) {
                    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
                    failed = failed || part.failed();
                    if (part.skipped() && skip.empty()) skip = *part.message() ? part.message() : "skipped";
                }
            }
            skip = skip.substr(0, 4000);  // the pipe holds it while the parent waits for the exit
            (void)!::write(report[1], skip.data(), skip.size());
            std::fflush(nullptr);
            return failed ? 1 : !skip.empty() ? 77 : 0;
        },
        limit, &why);
    ::close(report[1]);
    std::string skip;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) skip.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    if (status == -1) {
        out.skip = why.empty() ? "no network namespace" : why;
    } else if (status == 77) {
        out.skip = skip;
    } else if (status == 1) {
        out.failed = true;
        out.failure = "the test body failed in its namespace (its failures are printed above)";
    } else if (status != 0) {
        out.failed = true;
        out.failure = status == -2 ? "the test body was still running after " + std::to_string(limit.count()) + " s"
                                   : "the test body's process ended abnormally (status " + std::to_string(status) + ")";
    }
    return out;
}

// The body of a test, run as runBodyInChild runs it inside a fresh namespace as enterTestNamespace
// makes it, with 198.51.100.1/24 given to loopback.
inline ChildResult runInNamespace(const std::function<void()>& body) {
    return runBodyInChild(
        [] {
            if (seesDefaultRoute()) return std::string("a default route is visible inside the namespace");
            if (peers::runProgram({"/usr/sbin/ip", "addr", "add", "198.51.100.1/24", "dev", "lo"}) != 0)
                return std::string("could not give loopback 198.51.100.1/24");
            return std::string();
        },
        body);
}

// Reports a child's result as the test's: fails, or skips with the reason.
#define KELVORA_CHILD_RESULT(...)                                         \
    do {                                                                  \
        const ::kelvora::testns::ChildResult childResult = (__VA_ARGS__); \
        if (childResult.failed) FAIL() << childResult.failure;            \
        if (!childResult.skip.empty()) GTEST_SKIP() << childResult.skip;  \
    } while (0)

#define KELVORA_IN_NAMESPACE(...) KELVORA_CHILD_RESULT(::kelvora::testns::runInNamespace(__VA_ARGS__))

// A Python peer from tests/peers/mdns, started with Debian's python3 and waited for until it
// wrote its ready file.
class PythonPeer {
public:
    PythonPeer(const std::string& script, std::vector<std::string> args, const peers::TempDir& dir,
               const std::string& tag) {
        ready_ = dir.file(tag + ".ready");
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KELVORA_PEERS_DIR) + "/" + script};
        for (auto& a : args) argv.push_back(a);
        argv.push_back(ready_);
        log_ = dir.file(tag + ".log");
        started_ = proc_.start(argv, log_);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (started_ && !std::filesystem::exists(ready_) && std::chrono::steady_clock::now() < until) {
            if (!proc_.running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool ready() const { return std::filesystem::exists(ready_); }
    std::string log() const {
        std::ifstream f(log_);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    peers::ProcessPeer proc_;
    std::string ready_, log_;
    bool started_ = false;
};

}  // namespace kelvora::testns
