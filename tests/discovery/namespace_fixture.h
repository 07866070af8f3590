#pragma once

// Scans and multicast probes run only inside a network namespace that the test makes: loopback
// alone, multicast routed to it, and the documentation network 198.51.100.0/24 given to it, so that
// nothing can leave the machine even by mistake.
#include <gtest/gtest.h>

#include <chrono>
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
// the reason when that cannot be had (empty on success).
inline std::string enterTestNamespace() {
    std::string why;
    if (!peers::enterOwnNetworkNamespace(&why)) return why.empty() ? "no network namespace" : why;
    if (seesDefaultRoute()) return "a default route is visible inside the namespace";
    return "";
}

// Runs fn on a thread of its own inside a fresh network namespace; the skip reason when the
// system does not allow one (empty when fn ran).
inline std::string runInNamespace(const std::function<void()>& fn) {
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

#define KELVORA_IN_NAMESPACE(body)                                  \
    do {                                                            \
        std::string skipWhy = ::kelvora::testns::runInNamespace(body); \
        if (!skipWhy.empty()) GTEST_SKIP() << skipWhy;              \
    } while (0)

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
