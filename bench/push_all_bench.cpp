// Wall time of PushAll over N printers, 8 reads at a time, as a ratio to the time of an ideal
// pool that starts the next read the moment a slot frees, each read as long as it takes alone,
// with the peak thread count and RSS of the agent's process during the run. Two sets: every reply
// delayed 50 ms, and mixed speeds, one printer in eight answering in 200 ms and the others in
// 20 ms (a pool that waited for a whole batch of eight would take about twice as long as the
// ideal one). The reads alone are those of the first eight printers, one after another, measured
// in every round right beside the PushAll they bound (before it in one round, after it in the
// next), so the machine's load weighs on both alike. The bound is the pool's schedule, in
// PushAll's order, of each printer's read alone (printer i read as long as printer i mod 8); the
// figure is the best round against the pool of each printer's best read alone (medians beside it). The service counts
// the pushes it accepted: every read must have given one, or the run fails.
//
//   push_all_bench [printers] [outage]     (without printers: 8, then 64)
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
#include "bench/report.h"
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
    // Connections kept as nginx keeps them by default (1000 requests), as the real service does.
    auto svc = std::make_unique<peers::TestService>(0, 1000);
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

constexpr int kRounds = 7;

struct Run {
    const char* name;
    std::vector<double> walls, ratios;
    double bound = 0, best = 0;
};

// One N: its peers' process, two agents, the rounds. False when it could not measure.
bool measure(int printers, bool outage, bench::Goals& goals) {
    peers::ChildPeers peerProcess([&](const peers::ChildPeers::Ready& ready) { servePeers(printers, outage, ready); });
    const auto& lines = peerProcess.lines();
    const std::string figure = "PushAll of " + std::to_string(printers);
    if (lines.size() != 2 + 2 * static_cast<size_t>(printers)) {
        goals.notMeasured(figure, "the peers did not start");
        return false;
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

    // The reads and pushes of the first eight printers (or fewer), each alone, one after another.
    const int sampled = std::min(printers, kSlots);
    auto singles = [&](DesktopApp& app, const std::vector<PrinterSetting>& list) {
        std::vector<double> t;
        for (int i = 0; i < sampled; ++i) {
            auto t0 = Clk::now();
            app.PollPush(list[i]);
            t.push_back(seconds(Clk::now() - t0));
        }
        pushes += sampled;
        return t;
    };
    // The ideal pool's time: every printer's read as long as that of its sample alone (printer i
    // of the sampled i mod 8, of the same speed in both sets), the next one started the moment a
    // slot frees.
    auto idealPool = [&](const std::vector<double>& alone) {
        std::vector<double> tasks;
        for (int i = 0; i < printers; ++i) tasks.push_back(alone[i % sampled]);
        return poolSchedule(tasks, kSlots);
    };
    const auto equalList = equalApp->printersSnapshot();
    const auto mixedList = mixedApp->printersSnapshot();
    auto accepted = [&] {
        auto count = serviceDo(ServiceHttp{.caFile = lines[0]}, {.url = lines[1] + "/bench/accepted"});
        return count.ok() && count.status == 200 ? parseInt(count.body).value_or(-1) : -1;
    };
    // Warm-up: each agent's first connections, not counted. Pushes the service refused here would
    // be refused in the rounds as well: nothing to measure.
    equalApp->PushAll();
    mixedApp->PushAll();
    pushes += 2 * printers;
    if (accepted() != pushes) {
        goals.notMeasured(figure, "the service did not accept the pushes");
        return false;
    }

    Run equal{"equal delays (50 ms)"}, mixed{"mixed delays (200/20 ms)"};
    // Per set and sampled printer, its reads alone in every round.
    std::vector<std::vector<double>> aloneByPrinter[2] = {std::vector<std::vector<double>>(sampled),
                                                          std::vector<std::vector<double>>(sampled)};
    std::atomic<bool> sampling{true};
    std::atomic<long> peakThreads{0};
    long threadsBefore = statusField("Threads:");
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads.load(), statusField("Threads:"));
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    auto timed = [&](DesktopApp& app) {
        auto t0 = Clk::now();
        app.PushAll();
        pushes += printers;
        return seconds(Clk::now() - t0);
    };
    for (int r = 0; r < kRounds; ++r) {
        // The single reads right beside the run, before it in one round and after it in the next.
        const bool singleFirst = r % 2 == 0;
        double wallEqual = 0, wallMixed = 0;
        if (!singleFirst) wallEqual = timed(*equalApp);
        const std::vector<double> aloneEqual = singles(*equalApp, equalList);
        if (singleFirst) wallEqual = timed(*equalApp);
        if (!singleFirst) wallMixed = timed(*mixedApp);
        // In the mixed set printer 0 is a slow one, the other seven sampled are fast ones.
        const std::vector<double> aloneMixed = singles(*mixedApp, mixedList);
        if (singleFirst) wallMixed = timed(*mixedApp);
        for (int i = 0; i < sampled; ++i) {
            aloneByPrinter[0][i].push_back(aloneEqual[i]);
            aloneByPrinter[1][i].push_back(aloneMixed[i]);
        }
        equal.walls.push_back(wallEqual);
        mixed.walls.push_back(wallMixed);
    }
    sampling = false;
    sampler.join();

    const long acceptedPushes = accepted();
    // Each printer's read alone: the best of its rounds', as the run is the best of its rounds. A
    // busy machine stalls now one, now another read: in eight reads alone one after another some
    // stall, in eight at once the slowest does, so medians or one round's reads would weigh the
    // stalls differently on the two sides; the best of each side are the same work without them.
    std::vector<double> alone[2];
    for (int set = 0; set < 2; ++set)
        for (const auto& t : aloneByPrinter[set]) alone[set].push_back(*std::min_element(t.begin(), t.end()));
    equal.bound = idealPool(alone[0]);
    mixed.bound = idealPool(alone[1]);
    for (Run* run : {&equal, &mixed}) {
        for (double w : run->walls) run->ratios.push_back(w / run->bound);
        run->best = *std::min_element(run->walls.begin(), run->walls.end());
    }
    const double one = median(alone[0]), slow = alone[1][0];
    const double fast = sampled > 1 ? median({alone[1].begin() + 1, alone[1].end()}) : slow;

    std::printf("PushAll over %d printers, %d reads at a time, %d rounds\n", printers, kSlots, kRounds);
    std::printf("  one read and push alone: %.1f ms at 50 ms; %.1f ms at 200 ms, %.1f ms at 20 ms (best)\n", one * 1000,
                slow * 1000, fast * 1000);
    for (Run* run : {&equal, &mixed}) {
        auto sorted = run->ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf(
            "  %-26s wall %.1f ms (best; median %.1f), bound %.1f ms, ratio %.3f (goal <= %.2f; median "
            "%.3f, rounds %.3f .. %.3f)\n",
            run->name, run->best * 1000, median(run->walls) * 1000, run->bound * 1000, run->best / run->bound, kGoal,
            median(run->ratios), sorted.front(), sorted.back());
    }
    std::printf("  threads: %ld before, peak %ld during the runs (sampler included)\n", threadsBefore,
                peakThreads.load());
    std::printf("  peak RSS: %ld KiB, RSS now %ld KiB\n", statusField("VmHWM:"), statusField("VmRSS:"));
    std::printf("  pushes: %ld made, %ld accepted by the service\n", pushes, acceptedPushes);
    if (acceptedPushes != pushes) {
        goals.notMeasured(figure, "pushes failed or did not arrive");
        return false;
    }
    for (Run* run : {&equal, &mixed})
        goals.check(figure + ", " + run->name, bench::fmt("%.1f ms", run->best * 1000),
                    bench::fmt("%.1f ms ideal pool", run->bound * 1000), run->best / run->bound, kGoal);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int printers = argc > 1 ? std::atoi(argv[1]) : 0;
    const bool outage = argc > 2 && std::strcmp(argv[2], "outage") == 0;
    if ((argc > 1 && printers <= 0) || (argc > 2 && !outage)) {
        std::fprintf(stderr, "usage: %s [printers] [outage]\n", argv[0]);
        return 2;
    }
    bench::Goals goals;
    for (int n : printers > 0 ? std::vector<int>{printers} : std::vector<int>{8, 64})
        if (!measure(n, outage, goals)) break;
    return goals.exitCode();
}
