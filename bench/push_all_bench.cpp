// Wall time of one PushAll over 64 printers whose every reply is delayed 50 ms, as a ratio to the
// bound ceil(64/8) x the time of one printer's read and push, with the peak thread count and RSS of
// the agent's process during the run. The printers and the service run in a child process, so the
// figures are the agent's own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/secret_protector.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using Clk = std::chrono::steady_clock;

namespace {

constexpr int kPrinters = 64;
constexpr int kSlots = 8;
constexpr auto kDelay = std::chrono::milliseconds(50);
constexpr double kGoal = 1.15;

// The peers' process: the test service and the printers, until the agent closes the pipe.
[[noreturn]] void servePeers(int out, int in) {
    auto svc = std::make_unique<peers::TestService>();
    std::vector<std::unique_ptr<peers::FakeOctoPrint>> printers;
    std::string info = peers::TestService::caFile() + "\n" + svc->origin() + "\n";
    for (int i = 0; i < kPrinters; ++i) {
        auto p = std::make_unique<peers::FakeOctoPrint>();
        p->setReplyDelay(kDelay);
        p->start();
        info += p->baseUrl() + "\n";
        printers.push_back(std::move(p));
    }
    (void)!::write(out, info.data(), info.size());
    ::close(out);
    char c;
    while (::read(in, &c, 1) > 0) {
    }
    printers.clear();
    svc.reset();
    _exit(0);
}

long statusField(const char* name) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (startsWith(line, name)) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
    return -1;
}

double seconds(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        servePeers(up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    std::string info;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(up[0], buf, sizeof buf)) > 0) info.append(buf, static_cast<size_t>(n));
    auto lines = split(trimSpace(info), "\n");
    if (lines.size() != 2 + kPrinters) {
        std::fprintf(stderr, "peers did not start\n");
        return 1;
    }

    peers::TempDir dir;
    Json printers = Json::array();
    for (int i = 0; i < kPrinters; ++i) {
        printers.push_back({{"name", "P" + std::to_string(i)},
                            {"printerId", "p" + std::to_string(i)},
                            {"secret", "s"},
                            {"agentType", "octoprint"},
                            {"baseUrl", lines[2 + i]},
                            {"apiKey", ""}});
    }
    (void)writeFileAtomic(dir.file("agent.json"),
                          dumpJson(Json{{"server", lines[1]}, {"key", "bench"}, {"printers", printers}}));
    FakeSecretProtector protector;
    LoadOptions o;
    o.configDir = dir.path();
    o.defaultServer = lines[1];
    o.caFile = lines[0];
    o.protector = &protector;
    o.displayLanguage = "en";
    auto app = loadApp(o);
    const auto list = app->printersSnapshot();

    // One printer's read and push, alone: the median of seven after a warm-up.
    app->PollPush(list[0]);
    std::vector<double> single;
    for (int i = 0; i < 7; ++i) {
        auto t0 = Clk::now();
        app->PollPush(list[i % kPrinters]);
        single.push_back(seconds(Clk::now() - t0));
    }
    std::sort(single.begin(), single.end());
    const double one = single[single.size() / 2];
    const double bound = ((kPrinters + kSlots - 1) / kSlots) * one;

    std::atomic<bool> sampling{true};
    std::atomic<long> peakThreads{0};
    long threadsBefore = statusField("Threads:");
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads.load(), statusField("Threads:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<double> runs;
    for (int r = 0; r < 3; ++r) {
        auto t0 = Clk::now();
        app->PushAll();
        runs.push_back(seconds(Clk::now() - t0));
    }
    sampling = false;
    sampler.join();
    std::sort(runs.begin(), runs.end());
    const double wall = runs[runs.size() / 2];

    std::printf("PushAll over %d printers, replies delayed %lld ms, %d reads at a time\n", kPrinters,
                static_cast<long long>(kDelay.count()), kSlots);
    std::printf("  one read and push:       %.1f ms (median of %zu)\n", one * 1000, single.size());
    std::printf("  bound ceil(%d/%d) x one:  %.1f ms\n", kPrinters, kSlots, bound * 1000);
    std::printf("  PushAll wall time:       %.1f ms (median of %zu; %.1f .. %.1f)\n", wall * 1000, runs.size(),
                runs.front() * 1000, runs.back() * 1000);
    std::printf("  ratio to the bound:      %.3f (goal <= %.2f) %s\n", wall / bound, kGoal,
                wall / bound <= kGoal ? "ok" : "OVER");
    std::printf("  threads: %ld before, peak %ld during the run (sampler included)\n", threadsBefore,
                peakThreads.load());
    std::printf("  peak RSS: %ld KiB, RSS now %ld KiB\n", statusField("VmHWM:"), statusField("VmRSS:"));

    ::close(down[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}
