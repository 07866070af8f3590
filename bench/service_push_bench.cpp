// CPU of the state pushes through the agent's service client, kept-alive against a new transfer
// per request (the way before), side by side in one run, both trusting the same bundle: the
// system's trust store (/etc/ssl/certs/ca-certificates.crt, what a real build loads) with the test
// CA appended.
//
// The service runs in a child process (HTTPS on 127.0.0.1, a certificate of the test CA), keeping
// connections as nginx does by default (75 s, 1000 requests; the idle time can be given). CPU is
// counted per pushing thread (CLOCK_THREAD_CPUTIME_ID around each push): what the agent spends on
// the push, nothing of the service.
//
//   service_push_bench [printers=50] [period_s=15] [cycles=3] [single=60] [keepalive_s=75]
//
// First `single` pushes per way, alternating; then `cycles` poll cycles per way, each pushing
// every printer 8 at a time as PushAll does, the two ways' cycles half a period apart. The service
// counts what arrived; a push that failed or did not arrive makes the run fail.
#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/service_client.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/secret_protector.h"
#include "tests/peers/child_peers.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_ca.h"

using namespace kelvora;
using Clk = std::chrono::steady_clock;

namespace {

constexpr const char* kSystemStore = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kSlots = 8;
constexpr double kGoalPercent = 1.0;

void serveService(int keepAliveS, const peers::ChildPeers::Ready& ready) {
    const auto& ca = peers::testCA();
    httplib::SSLServer srv(ca.certFile.c_str(), ca.keyFile.c_str());
    srv.new_task_queue = [] { return new httplib::ThreadPool(2 * kSlots + 4); };
    srv.set_keep_alive_timeout(keepAliveS);
    srv.set_keep_alive_max_count(1000);
    std::atomic<long> arrived{0};
    srv.Post("/api/agent/state", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        res.set_content(R"({"ok":true})", "application/json");
    });
    srv.Get("/bench/arrived", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(arrived.load()), "text/plain");
    });
    int port = srv.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ready({ca.caFile, "https://127.0.0.1:" + std::to_string(port)});
    srv.stop();
    t.join();
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A state push as PollPush sends it.
Json pushBody(int i) {
    return Json{{"printerId", "p" + std::to_string(i)},
                {"secret", "s"},
                {"agentType", "octoprint"},
                {"state", "printing"},
                {"measuredAt", "2026-12-16T10:00:00.123Z"},
                {"agentVersion", "2026-12-11.2"},
                {"device", "bench"},
                {"progress", 42.5},
                {"nozzleTemp", 210.1},
                {"bedTemp", 60.0}};
}

// One way of pushing: an agent object whose service client is kept-alive or not.
struct Way {
    const char* name;
    std::unique_ptr<DesktopApp> app;
    std::mutex mu;
    int pushes = 0;
    int failed = 0;
    std::vector<double> cycleCpuMs;

    double push(int i) {
        double t0 = threadCpuMs();
        ServiceReply r = app->doJSON("POST", "/api/agent/state", {}, pushBody(i));
        double spent = threadCpuMs() - t0;
        std::lock_guard<std::mutex> l(mu);
        ++pushes;
        if (r.error || r.status != 200) ++failed;
        return spent;
    }
    // Every printer, kSlots at a time, as PushAll runs them.
    void cycle(int printers) {
        std::atomic<int> next{0};
        std::mutex m;
        double spent = 0;
        std::vector<std::thread> slots;
        for (int s = 0; s < kSlots; ++s)
            slots.emplace_back([&] {
                for (int i; (i = next++) < printers;) {
                    double d = push(i);
                    std::lock_guard<std::mutex> l(m);
                    spent += d;
                }
            });
        for (auto& t : slots) t.join();
        cycleCpuMs.push_back(spent);
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int argOr(int argc, char** argv, int i, int def) { return argc > i ? std::atoi(argv[i]) : def; }

}  // namespace

int main(int argc, char** argv) {
    const int printers = argOr(argc, argv, 1, 50);
    const int periodS = argOr(argc, argv, 2, 15);
    const int cycles = argOr(argc, argv, 3, 3);
    const int single = argOr(argc, argv, 4, 60);
    const int keepAliveS = argOr(argc, argv, 5, 75);
    if (printers <= 0 || periodS <= 0 || cycles <= 0 || single <= 0 || keepAliveS <= 0) {
        std::fprintf(stderr, "usage: %s [printers] [period_s] [cycles] [single] [keepalive_s]\n", argv[0]);
        return 2;
    }
    auto system = readFile(kSystemStore, 64u << 20);
    if (!system || system->empty()) {
        std::fprintf(stderr, "NOT MEASURED: no system trust store at %s\n", kSystemStore);
        return 2;
    }
    peers::ChildPeers service([&](const peers::ChildPeers::Ready& ready) { serveService(keepAliveS, ready); });
    const auto& lines = service.lines();
    if (lines.size() != 2) {
        std::fprintf(stderr, "NOT MEASURED: the service did not start\n");
        return 2;
    }
    const std::string origin = lines[1];
    auto testCa = readFile(lines[0]);
    peers::TempDir dir;
    const std::string bundle = dir.file("trust.pem");
    (void)writeFileAtomic(bundle, *system + "\n" + testCa.value_or(""));
    size_t certs = 0;
    for (size_t p = 0; (p = system->find("BEGIN CERTIFICATE", p)) != std::string::npos; ++p) ++certs;

    FakeSecretProtector protector;
    auto makeApp = [&](const std::string& sub) {
        std::string cfg = dir.file(sub);
        (void)makeDirs(cfg);
        (void)writeFileAtomic(joinPath(cfg, "agent.json"), dumpJson(Json{{"server", origin}, {"key", "bench"}}));
        LoadOptions o;
        o.configDir = cfg;
        o.defaultServer = origin;
        o.caFile = bundle;
        o.protector = &protector;
        o.displayLanguage = "en";
        return loadApp(o);
    };
    Way before{"new transfer per request"};
    before.app = makeApp("before");
    before.app->http.client.reset();
    Way kept{"kept-alive client"};
    kept.app = makeApp("kept");
    if (!kept.app->http.client) {
        std::fprintf(stderr, "the agent object has no kept-alive client\n");
        return 1;
    }

    // Single pushes, alternating; the first of each way (its first connection) is left out.
    before.push(0);
    kept.push(0);
    std::vector<double> oneBefore, oneKept;
    for (int i = 0; i < single; ++i) {
        oneBefore.push_back(before.push(i));
        oneKept.push_back(kept.push(i));
    }

    // Poll cycles: each way every period, the two half a period apart.
    const auto period = std::chrono::seconds(periodS);
    auto start = Clk::now();
    for (int c = 0; c < cycles; ++c) {
        std::this_thread::sleep_until(start + c * period);
        before.cycle(printers);
        std::this_thread::sleep_until(start + c * period + period / 2);
        kept.cycle(printers);
    }

    auto count = serviceDo(ServiceHttp{.caFile = bundle}, {.url = origin + "/bench/arrived"});
    const long arrived = count.ok() && count.status == 200 ? parseInt(count.body).value_or(-1) : -1;
    const long sent = before.pushes + kept.pushes;

    const double mb = median(oneBefore), mk = median(oneKept);
    const double cb = median(before.cycleCpuMs), ck = median(kept.cycleCpuMs);
    const double coreB = cb / (periodS * 1000.0) * 100, coreK = ck / (periodS * 1000.0) * 100;
    std::printf("State pushes over HTTPS to 127.0.0.1, trust store %s (%zu certificates) + test CA,\n", kSystemStore,
                certs);
    std::printf("service keeps idle connections %d s\n", keepAliveS);
    std::printf("  CPU per push (median of %d):   %-26s %7.2f ms\n", single, before.name, mb);
    std::printf("                                 %-26s %7.2f ms   ratio %.3f\n", kept.name, mk, mk / mb);
    std::printf("  %d printers every %d s (median of %d cycles, %d at a time):\n", printers, periodS, cycles, kSlots);
    std::printf("    %-26s CPU %8.1f ms per cycle = %6.2f %% of one core\n", before.name, cb, coreB);
    std::printf("    %-26s CPU %8.1f ms per cycle = %6.2f %% of one core (goal < %.0f %%) %s\n", kept.name, ck, coreK,
                kGoalPercent, coreK < kGoalPercent ? "ok" : "OVER");
    std::printf("    ratio kept-alive / before: %.3f\n", ck / cb);
    std::printf("  pushes: %ld sent, %ld arrived; failed %d (before), %d (kept-alive)\n", sent, arrived, before.failed,
                kept.failed);
    if (before.failed + kept.failed > 0 || arrived != sent) {
        std::printf("NOT MEASURED: pushes failed or did not arrive\n");
        return 2;
    }
    return 0;
}
