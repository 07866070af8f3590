// Wall time of PushAll over N printers (64 unless given), 8 reads at a time, as a ratio to the
// time of an ideal pool that starts the next read the moment a slot frees, with the peak thread
// count and RSS of the agent's process during the run. Two runs: every reply delayed 50 ms (the
// bound is ceil(N/8) single reads), and mixed speeds, one printer in eight answering in 200 ms and
// the others in 20 ms (the bound is the pool's schedule of the measured single reads in PushAll's
// order; a pool that waited for a whole batch of eight would take about twice as long). The
// service counts the pushes it accepted: every read must have given one, or the run fails.
//
//   push_all_bench [printers=64] [outage]
//
// "outage": the service answers 503 to every push (the run must then fail).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/service_client.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "bench/proc_status.h"
#include "platform/secret_protector.h"
#include "tests/peers/child_peers.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using bench::statusField;
using Clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr int kSlots = 8;
constexpr double kGoal = 1.15;

milliseconds equalDelay(int) { return milliseconds(50); }
milliseconds mixedDelay(int i) { return milliseconds(i % kSlots == 0 ? 200 : 20); }

// The peers' process: the test service and two sets of printers (equal and mixed speeds).
void servePeers(int printers, bool outage, const peers::ChildPeers::Ready& ready) {
    auto svc = std::make_unique<peers::TestService>();
    std::atomic<long> accepted{0};
    svc->on("POST", "/api/agent/state", [&](const peers::RecordedRequest&) {
        if (outage) return peers::Reply::json({{"ok", false}}, 503);
        ++accepted;
        return peers::Reply::json({{"ok", true}});
    });
    svc->on("GET", "/bench/accepted",
            [&](const peers::RecordedRequest&) { return peers::Reply::text(std::to_string(accepted.load())); });
    std::vector<std::unique_ptr<peers::FakeOctoPrint>> devices;
    std::vector<std::string> lines{peers::TestService::caFile(), svc->origin()};
    for (auto delay : {equalDelay, mixedDelay}) {
        for (int i = 0; i < printers; ++i) {
            auto p = std::make_unique<peers::FakeOctoPrint>();
            p->setReplyDelay(delay(i));
            p->start();
            lines.push_back(p->baseUrl());
            devices.push_back(std::move(p));
        }
    }
    ready(lines);
}

double seconds(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// When the last of the tasks ends if each starts on the first free of `slots` slots, in order.
double poolSchedule(const std::vector<double>& tasks, int slots) {
    std::priority_queue<double, std::vector<double>, std::greater<>> freeAt;
    for (int s = 0; s < slots; ++s) freeAt.push(0);
    double end = 0;
    for (double t : tasks) {
        double start = freeAt.top();
        freeAt.pop();
        freeAt.push(start + t);
        end = std::max(end, start + t);
    }
    return end;
}

struct Run {
    const char* name;
    double bound = 0;
    std::vector<double> walls;
};

}  // namespace

int main(int argc, char** argv) {
    const int printers = argc > 1 ? std::atoi(argv[1]) : 64;
    const bool outage = argc > 2 && std::strcmp(argv[2], "outage") == 0;
    if (printers <= 0 || (argc > 2 && !outage)) {
        std::fprintf(stderr, "usage: %s [printers] [outage]\n", argv[0]);
        return 2;
    }
    peers::ChildPeers peerProcess(
        [&](const peers::ChildPeers::Ready& ready) { servePeers(printers, outage, ready); });
    const auto& lines = peerProcess.lines();
    if (lines.size() != 2 + 2 * static_cast<size_t>(printers)) {
        std::fprintf(stderr, "NOT MEASURED: the peers did not start\n");
        return 2;
    }

    // Two agents: one over the printers of equal speed, one over the mixed ones.
    FakeSecretProtector protector;
    peers::TempDir dir;
    auto makeApp = [&](int set) {
        Json list = Json::array();
        for (int i = 0; i < printers; ++i)
            list.push_back({{"name", "P" + std::to_string(i)},
                            {"printerId", "p" + std::to_string(i)},
                            {"secret", "s"},
                            {"agentType", "octoprint"},
                            {"baseUrl", lines[2 + set * printers + i]},
                            {"apiKey", ""}});
        std::string cfg = dir.file(std::to_string(set));
        (void)makeDirs(cfg);
        (void)writeFileAtomic(joinPath(cfg, "agent.json"),
                              dumpJson(Json{{"server", lines[1]}, {"key", "bench"}, {"printers", list}}));
        LoadOptions o;
        o.configDir = cfg;
        o.defaultServer = lines[1];
        o.caFile = lines[0];
        o.protector = &protector;
        o.displayLanguage = "en";
        return loadApp(o);
    };
    auto equalApp = makeApp(0);
    auto mixedApp = makeApp(1);
    long pushes = 0;

    // A printer's read and push, alone: the median of seven after a warm-up.
    auto single = [&](DesktopApp& app, const PrinterSetting& p) {
        std::vector<double> t;
        app.PollPush(p);
        for (int i = 0; i < 7; ++i) {
            auto t0 = Clk::now();
            app.PollPush(p);
            t.push_back(seconds(Clk::now() - t0));
        }
        pushes += 8;
        return median(t);
    };
    const auto equalList = equalApp->printersSnapshot();
    const auto mixedList = mixedApp->printersSnapshot();
    const double one = single(*equalApp, equalList[0]);
    Run equal{"equal delays (50 ms)"};
    equal.bound = ((printers + kSlots - 1) / kSlots) * one;
    // The mixed set has two speeds: printer 0 is a slow one, printer 1 a fast one.
    const double slow = single(*mixedApp, mixedList[0]);
    const double fast = printers > 1 ? single(*mixedApp, mixedList[1]) : slow;
    std::vector<double> tasks;
    for (int i = 0; i < printers; ++i) tasks.push_back(mixedDelay(i) == mixedDelay(0) ? slow : fast);
    Run mixed{"mixed delays (200/20 ms)"};
    mixed.bound = poolSchedule(tasks, kSlots);

    std::atomic<bool> sampling{true};
    std::atomic<long> peakThreads{0};
    long threadsBefore = statusField("Threads:");
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads.load(), statusField("Threads:"));
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    for (int r = 0; r < 3; ++r) {
        for (auto [app, run] : {std::pair{equalApp.get(), &equal}, std::pair{mixedApp.get(), &mixed}}) {
            auto t0 = Clk::now();
            app->PushAll();
            run->walls.push_back(seconds(Clk::now() - t0));
            pushes += printers;
        }
    }
    sampling = false;
    sampler.join();

    auto count = serviceDo(ServiceHttp{.caFile = lines[0]}, {.url = lines[1] + "/bench/accepted"});
    const long accepted = count.ok() && count.status == 200 ? parseInt(count.body).value_or(-1) : -1;

    std::printf("PushAll over %d printers, %d reads at a time\n", printers, kSlots);
    std::printf("  one read and push: %.1f ms at 50 ms; %.1f ms at 200 ms, %.1f ms at 20 ms (medians of 7)\n",
                one * 1000, slow * 1000, fast * 1000);
    for (Run* run : {&equal, &mixed}) {
        const double wall = median(run->walls);
        std::sort(run->walls.begin(), run->walls.end());
        std::printf("  %-26s wall %.1f ms (median of %zu; %.1f .. %.1f), bound %.1f ms, ratio %.3f (goal <= %.2f) %s\n",
                    run->name, wall * 1000, run->walls.size(), run->walls.front() * 1000, run->walls.back() * 1000,
                    run->bound * 1000, wall / run->bound, kGoal, wall / run->bound <= kGoal ? "ok" : "OVER");
    }
    std::printf("  threads: %ld before, peak %ld during the runs (sampler included)\n", threadsBefore,
                peakThreads.load());
    std::printf("  peak RSS: %ld KiB, RSS now %ld KiB\n", statusField("VmHWM:"), statusField("VmRSS:"));
    std::printf("  pushes: %ld made, %ld accepted by the service\n", pushes, accepted);
    if (accepted != pushes) {
        std::printf("NOT MEASURED: pushes failed or did not arrive\n");
        return 2;
    }
    return 0;
}
