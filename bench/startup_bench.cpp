// Start-up and idle memory of the agent against a plain Qt window with the same widgets
// (bare_window), both run by this benchmark side by side on the same Qt platform:
// - time from the start of the process to its event loop (the agent's "olay döngüsü başlıyor"
//   line, the window's "ready" line), the two alternating, several runs each, the medians
//   compared (bound 2x), the CPU time that of every thread the program ran, the ended ones too;
// - resident memory, all of them started together and left idle for a while: the agent against
//   bare_window_https, the same window with the agent's HTTPS stack asking the test service every
//   15 s (trusting the test CA, as the agent does; every exchange must complete), bound 1.2x;
//   beside it the plain window, for how much of the agent's memory any program pays for that stack.
// The agent runs in a network namespace of the benchmark's own with a paired configuration
// against the test service on its loopback, in a home and XDG folders of its own, on the
// offscreen platform; one start of each is made first and not counted (a log-on starts an agent
// that has run before).
//
//   startup_bench [idle_seconds=120] [runs=9] [agent=<the agent of this build>]
//
// Exit 2 ("NOT MEASURED") when something could not be measured.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil.h"
#include "base/json.h"
#include "bench/proc_status.h"
#include "bench/report.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using Clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kStartGoal = 2.0, kRssGoal = 1.2;
constexpr auto kPatience = 60s;

[[noreturn]] void notMeasured(const std::string& why) {
    bench::Goals goals;
    goals.notMeasured("start-up and idle memory", why);
    std::fflush(stdout);
    std::_Exit(goals.exitCode());
}

size_t occurrences(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// One user's session: home, XDG folders, the agent's configuration.
struct Session {
    peers::TempDir root;
    std::string home() const { return root.file("home"); }
    std::string runtime() const { return root.file("run"); }
    std::string cfgDir() const { return home() + "/.config/KelvoraAgent"; }
    std::vector<std::string> env() const {
        std::vector<std::string> e = {"HOME=" + home(),
                                      "XDG_CONFIG_HOME=" + home() + "/.config",
                                      "XDG_DATA_HOME=" + home() + "/.local/share",
                                      "XDG_CACHE_HOME=" + home() + "/.cache",
                                      "XDG_RUNTIME_DIR=" + runtime(),
                                      "QT_QPA_PLATFORM=offscreen",
                                      "LANG=C.UTF-8"};
        if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
        return e;
    }
};

struct Times {
    double wallMs, cpuMs;
};

// A program of the run: started with the session's environment, its output dropped.
class Child {
public:
    Child(const Session& s, std::vector<std::string> argv) {
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        auto envs = s.env();
        std::vector<char*> ev;
        for (auto& e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, s.home().c_str());
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        started_ = Clk::now();
        if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() { stop(); }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    // Until done() holds: the time since the start, none when the program ended or took too long.
    std::optional<Times> msUntil(const std::function<bool()>& done) {
        const auto until = started_ + kPatience;
        while (Clk::now() < until) {
            if (done()) {
                const double wall = std::chrono::duration<double, std::milli>(Clk::now() - started_).count();
                auto cpu = cpuMs();
                if (!cpu) return std::nullopt;
                return Times{wall, *cpu};
            }
            if (!running()) return std::nullopt;
            std::this_thread::sleep_for(500us);
        }
        return std::nullopt;
    }
    // CPU time so far of all its threads, the ended ones included (the process's CPU clock, kept
    // by the scheduler in ns): on a busy machine the wall time mostly measures the wait for a
    // core, this only the work.
    std::optional<double> cpuMs() const {
        clockid_t clock;
        timespec ts{};
        if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &ts) != 0) return std::nullopt;
        const double ms = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
        if (ms <= 0) return std::nullopt;
        return ms;
    }
    // Resident memory in KiB, from /proc.
    std::optional<long> rssKiB() const {
        const long kib = bench::statusField("VmRSS:", std::to_string(pid_));
        if (kib <= 0) return std::nullopt;
        return kib;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (auto until = Clk::now() + 10s; Clk::now() < until;) {
            if (!running()) return;
            std::this_thread::sleep_for(5ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    Clk::time_point started_;
};

struct Runner {
    std::string agent, bare, bareHttps, serviceUrl, caFile;
    Session agentSession, bareSession, bareHttpsSession;

    std::string agentLog() const { return readFile(agentSession.cfgDir() + "/run.log").value_or(""); }
    // Starts the agent and waits for its event loop: the child, the time, or a reason.
    std::optional<Times> startAgent(std::unique_ptr<Child>& c) {
        const size_t before = occurrences(agentLog(), "olay döngüsü başlıyor");
        c = std::make_unique<Child>(agentSession, std::vector<std::string>{agent});
        return c->msUntil([&] { return occurrences(agentLog(), "olay döngüsü başlıyor") > before; });
    }
    // A bare window: its marker file (first argument) gets "ready" right before its event loop.
    static std::optional<Times> startWindow(const Session& s, const std::string& program, std::vector<std::string> more,
                                            std::unique_ptr<Child>& c) {
        const std::string marker = s.root.file("ready");
        const size_t before = occurrences(readFile(marker).value_or(""), "ready");
        std::vector<std::string> argv = {program, marker};
        argv.insert(argv.end(), more.begin(), more.end());
        c = std::make_unique<Child>(s, std::move(argv));
        return c->msUntil([&] { return occurrences(readFile(marker).value_or(""), "ready") > before; });
    }
    std::optional<Times> startBare(std::unique_ptr<Child>& c) { return startWindow(bareSession, bare, {}, c); }
    std::optional<Times> startBareHttps(std::unique_ptr<Child>& c) {
        return startWindow(bareHttpsSession, bareHttps, {serviceUrl, caFile}, c);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void prepare(const Session& s) {
    if (!makeDirs(s.home()) || !makeDirs(s.runtime(), 0700)) notMeasured("the session folders could not be made");
    ::chmod(s.runtime().c_str(), 0700);
}

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 120;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    Runner r;
    r.agent = argc > 3 ? argv[3] : KELVORA_AGENT;
    // The programs start in their home folder.
    if (char* full = ::realpath(r.agent.c_str(), nullptr)) {
        r.agent = full;
        std::free(full);
    }
    r.bare = KELVORA_BARE_WINDOW;
    r.bareHttps = KELVORA_BARE_WINDOW_HTTPS;
    if (idleSeconds < 0 || runs < 1) notMeasured("usage: startup_bench [idle_seconds] [runs] [agent]");
    if (::access(r.agent.c_str(), X_OK) != 0) notMeasured("no agent at " + r.agent);

    // Before any thread: nothing the agent does can leave this namespace.
    std::string why;
    if (!peers::enterOwnNetworkNamespace(&why)) notMeasured("no network namespace: " + why);
    peers::TestService svc;
    svc.on("GET", "/api/agent/app/summary",
           peers::Reply::json({{"ok", true},
                               {"counts", {{"openRequests", 2}, {"queued", 1}}},
                               {"devices", Json::array({{{"id", "p1"}, {"control", true}, {"upload", true}}})}}));

    // The HTTPS window asks a path of its own: its exchanges are counted apart from the agent's.
    const std::string windowPath = "/bench/window/summary";
    svc.on("GET", windowPath,
           peers::Reply::json({{"ok", true},
                               {"counts", {{"openRequests", 2}, {"queued", 1}}},
                               {"devices", Json::array({{{"id", "p1"}, {"control", true}, {"upload", true}}})}}));
    r.serviceUrl = svc.origin() + windowPath;
    r.caFile = peers::TestService::caFile();
    prepare(r.agentSession);
    prepare(r.bareSession);
    prepare(r.bareHttpsSession);
    // Paired, with two printers and a machine that have no secret yet: shown, never read.
    if (!makeDirs(r.agentSession.cfgDir())) notMeasured("the configuration folder could not be made");
    const Json cfg = {
        {"server", svc.origin()},
        {"key", "ws_bench"},
        {"printers",
         Json::array(
             {{{"name", "Prusa"}, {"printerId", "p1"}, {"agentType", "prusalink"}, {"baseUrl", "http://127.0.0.2"}},
              {{"name", "Ender"}, {"printerId", "p2"}, {"agentType", "octoprint"}, {"baseUrl", "http://127.0.0.3"}}})},
        {"machines",
         Json::array(
             {{{"name", "CNC"}, {"machineId", "m1"}, {"agentType", "grbl"}, {"baseUrl", "tcp://127.0.0.4:23"}}})}};
    if (!writeFileAtomic(r.agentSession.cfgDir() + "/agent.json", cfg.dump(2)))
        notMeasured("agent.json could not be written");

    // A first start of each, not counted.
    {
        std::unique_ptr<Child> a, b;
        if (!r.startAgent(a)) notMeasured("the agent did not reach its event loop:\n" + r.agentLog());
        a->stop();
        if (!r.startBare(b)) notMeasured("the bare window did not reach its event loop");
    }

    std::vector<double> agentWall, bareWall, agentCpu, bareCpu;
    for (int i = 0; i < runs; ++i) {
        // Alternating who goes first, so a drift of the machine's load weighs on both.
        for (int k = 0; k < 2; ++k) {
            std::unique_ptr<Child> c;
            const bool agentTurn = (i + k) % 2 == 0;
            auto t = agentTurn ? r.startAgent(c) : r.startBare(c);
            if (!t) notMeasured(agentTurn ? "the agent did not reach its event loop" : "the bare window did not start");
            (agentTurn ? agentWall : bareWall).push_back(t->wallMs);
            (agentTurn ? agentCpu : bareCpu).push_back(t->cpuMs);
            c->stop();
        }
    }
    bench::Goals goals;
    std::printf("start-up to the event loop (median of %d, offscreen platform):\n", runs);
    auto line = [&](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
        const double ma = median(a), mb = median(b);
        std::printf(
            "  %s: agent %.1f ms (%.1f .. %.1f), bare Qt window %.1f ms (%.1f .. %.1f), ratio %.2f (goal <= %.1f)\n",
            what, ma, *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()), mb,
            *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()), ma / mb, kStartGoal);
        return std::pair{ma, mb};
    };
    auto [wallA, wallB] = line("wall time", agentWall, bareWall);
    auto [cpuA, cpuB] = line("CPU time ", agentCpu, bareCpu);
    std::fflush(stdout);
    // Both at once, idle side by side.
    std::unique_ptr<Child> agent, bare, bareHttps;
    if (!r.startAgent(agent)) notMeasured("the agent did not reach its event loop");
    if (!r.startBare(bare)) notMeasured("the bare window did not start");
    if (!r.startBareHttps(bareHttps)) notMeasured("the bare window with the HTTPS stack did not start");
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    if (!agent->running() || !bare->running() || !bareHttps->running()) notMeasured("a program ended while idle");
    auto agentRss = agent->rssKiB(), bareRss = bare->rssKiB(), httpsRss = bareHttps->rssKiB();
    if (!agentRss || !bareRss || !httpsRss || *bareRss <= 0) notMeasured("no resident memory in /proc");
    // One exchange at the start and one every 15 s: the stack was used, not only loaded.
    const size_t exchanges = svc.count("GET", windowPath);
    const size_t expected = std::max<size_t>(1, static_cast<size_t>(idleSeconds) / 15);
    const double ratio = static_cast<double>(*agentRss) / static_cast<double>(*httpsRss);
    const double ratioBare = static_cast<double>(*agentRss) / static_cast<double>(*bareRss);
    std::printf("resident memory after %d s idle:\n", idleSeconds);
    std::printf(
        "  agent %.1f MiB, bare window with the HTTPS stack %.1f MiB (%zu exchanges with the service), bare Qt "
        "window %.1f MiB\n",
        *agentRss / 1024.0, *httpsRss / 1024.0, exchanges, *bareRss / 1024.0);
    std::printf("  ratio %.2f (goal <= %.1f); against the plain window %.2f, the stack alone is %.2f of it\n", ratio,
                kRssGoal, ratioBare, static_cast<double>(*httpsRss) / static_cast<double>(*bareRss));
    agent->stop();
    bare->stop();
    bareHttps->stop();
    const std::string log = r.agentLog();
    if (log.find("PANIC") != std::string::npos || log.find("PENCERE HATASI") != std::string::npos)
        notMeasured("the agent failed:\n" + log);
    if (exchanges < expected)
        notMeasured("the window with the HTTPS stack completed " + std::to_string(exchanges) + " of " +
                    std::to_string(expected) + " exchanges");
    goals.check("start-up to the event loop, wall", bench::fmt("%.1f ms", wallA),
                bench::fmt("%.1f ms bare Qt window", wallB), wallA / wallB, kStartGoal);
    goals.check("start-up to the event loop, CPU", bench::fmt("%.1f ms", cpuA),
                bench::fmt("%.1f ms bare Qt window", cpuB), cpuA / cpuB, kStartGoal);
    goals.check(bench::fmt("resident memory after %d s idle", idleSeconds), bench::fmt("%.1f MiB", *agentRss / 1024.0),
                bench::fmt("%.1f MiB window with the HTTPS stack", *httpsRss / 1024.0), ratio, kRssGoal);
    goals.info(bench::fmt("resident memory after %d s idle", idleSeconds), bench::fmt("%.1f MiB", *agentRss / 1024.0),
               bench::fmt("%.1f MiB bare Qt window", *bareRss / 1024.0), ratioBare);
    return goals.exitCode();
}
