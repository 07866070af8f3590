// CPU of the state pushes through the agent's kept-alive service client against bare libcurl
// with keep-alive (one handle per pushing thread, kept across pushes: the least a client can
// spend), side by side in one run, interleaved. Both trust the same bundle, the system's trust
// store (/etc/ssl/certs/ca-certificates.crt, what a real build loads) with the test CA appended,
// and send the same headers and the same body, serialised anew for every push.
//
// The service runs in a child process (HTTPS on 127.0.0.1, a certificate of the test CA), keeping
// connections as nginx does by default (75 s, 1000 requests; the idle time can be given). CPU is
// counted per pushing thread (CLOCK_THREAD_CPUTIME_ID around each push): what the client spends
// on the push, nothing of the service.
//
//   service_push_bench [printers=50] [period_s=15] [cycles=3] [single=200] [keepalive_s=75]
//
// First `single` pushes per way, alternating which goes first; then `cycles` poll cycles per way
// (after one of each that is not counted: its connections are new), each pushing every printer 8
// at a time as PushAll does, the two ways' cycles half a period apart. The service counts what arrived; a push that
// failed or did not arrive makes the run fail.
#include <curl/curl.h>
#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "base/version.h"
#include "bench/report.h"
#include "platform/secret_protector.h"
#include "tests/peers/child_peers.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_ca.h"

using namespace kelvora;
using Clk = std::chrono::steady_clock;

namespace {

constexpr const char* kSystemStore = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kSlots = 8;
constexpr double kPushGoal = 1.5;
constexpr double kCoreGoalPercent = 1.0;

void serveService(int keepAliveS, const peers::ChildPeers::Ready& ready) {
    const auto& ca = peers::testCA();
    httplib::SSLServer srv(ca.certFile.c_str(), ca.keyFile.c_str());
    srv.new_task_queue = [] { return new httplib::ThreadPool(2 * kSlots + 4); };
    srv.set_keep_alive_timeout(keepAliveS);
    srv.set_keep_alive_max_count(1000);
    srv.set_tcp_nodelay(true);  // as nginx (tcp_nodelay on)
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
                {"agentVersion", kAgentVersion},
                {"device", "bench"},
                {"progress", 42.5},
                {"nozzleTemp", 210.1},
                {"bedTemp", 60.0}};
}

size_t keepReply(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The baseline: one libcurl handle kept for every push of its thread, set up once, with the
// agent's request headers; per push only the body is serialised and handed over.
class BareClient {
public:
    BareClient(const std::string& url, const std::string& bundle) : c_(curl_easy_init()) {
        for (const char* h : {"Content-Type: application/json", "Accept-Language: en", "x-agent-key: bench", "Expect:"})
            headers_ = curl_slist_append(headers_, h);
        headers_ = curl_slist_append(headers_, (std::string("x-agent-version: ") + kAgentVersion).c_str());
        curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c_, CURLOPT_CAINFO, bundle.c_str());
        curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(c_, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, 15000L);
        curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, &keepReply);
        curl_easy_setopt(c_, CURLOPT_WRITEDATA, &reply_);
    }
    ~BareClient() {
        curl_easy_cleanup(c_);
        curl_slist_free_all(headers_);
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;
    bool push(const Json& body) {
        const std::string text = dumpJson(body);
        reply_.clear();
        curl_easy_setopt(c_, CURLOPT_POSTFIELDS, text.data());
        curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
        long status = 0;
        const bool ok = curl_easy_perform(c_) == CURLE_OK;
        curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
        return ok && status == 200;
    }

private:
    CURL* c_;
    curl_slist* headers_ = nullptr;
    std::string reply_;
};

// One way of pushing, from any number of threads: each thread has a pusher of its own.
struct Way {
    const char* name;
    std::function<std::function<bool(const Json&)>()> pusherForThread;
    std::mutex mu;
    int pushes = 0;
    int failed = 0;
    std::vector<double> cycleCpuMs;

    double push(const std::function<bool(const Json&)>& pusher, int i) {
        const Json body = pushBody(i);
        double t0 = threadCpuMs();
        bool ok = pusher(body);
        double spent = threadCpuMs() - t0;
        std::lock_guard<std::mutex> l(mu);
        ++pushes;
        if (!ok) ++failed;
        return spent;
    }
    // Every printer, kSlots at a time, as PushAll runs them; each slot thread keeps its pusher
    // for the next cycle (PushAll's threads are new each cycle, the client's handles are not).
    std::vector<std::function<bool(const Json&)>> slotPushers;
    void cycle(int printers, bool counted = true) {
        while (slotPushers.size() < kSlots) slotPushers.push_back(pusherForThread());
        std::atomic<int> next{0};
        std::mutex m;
        double spent = 0;
        std::vector<std::thread> slots;
        for (int s = 0; s < kSlots; ++s)
            slots.emplace_back([&, s] {
                for (int i; (i = next++) < printers;) {
                    double d = push(slotPushers[s], i);
                    std::lock_guard<std::mutex> l(m);
                    spent += d;
                }
            });
        for (auto& t : slots) t.join();
        if (counted) cycleCpuMs.push_back(spent);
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
    const int single = argOr(argc, argv, 4, 200);
    const int keepAliveS = argOr(argc, argv, 5, 75);
    bench::Goals goals;
    if (printers <= 0 || periodS <= 0 || cycles <= 0 || single <= 0 || keepAliveS <= 0) {
        std::fprintf(stderr, "usage: %s [printers] [period_s] [cycles] [single] [keepalive_s]\n", argv[0]);
        return 2;
    }
    auto system = readFile(kSystemStore, 64u << 20);
    if (!system || system->empty()) {
        goals.notMeasured("service push", std::string("no system trust store at ") + kSystemStore);
        return goals.exitCode();
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    peers::ChildPeers service([&](const peers::ChildPeers::Ready& ready) { serveService(keepAliveS, ready); });
    const auto& lines = service.lines();
    if (lines.size() != 2) {
        goals.notMeasured("service push", "the service did not start");
        return goals.exitCode();
    }
    const std::string origin = lines[1];
    const std::string url = origin + "/api/agent/state";
    auto testCa = readFile(lines[0]);
    peers::TempDir dir;
    const std::string bundle = dir.file("trust.pem");
    (void)writeFileAtomic(bundle, *system + "\n" + testCa.value_or(""));
    size_t certs = 0;
    for (size_t p = 0; (p = system->find("BEGIN CERTIFICATE", p)) != std::string::npos; ++p) ++certs;

    FakeSecretProtector protector;
    const std::string cfg = dir.file("agent");
    (void)makeDirs(cfg);
    (void)writeFileAtomic(joinPath(cfg, "agent.json"), dumpJson(Json{{"server", origin}, {"key", "bench"}}));
    LoadOptions o;
    o.configDir = cfg;
    o.defaultServer = origin;
    o.caFile = bundle;
    o.protector = &protector;
    o.displayLanguage = "en";
    std::unique_ptr<DesktopApp> app = loadApp(o);
    if (!app->http.client) {
        goals.notMeasured("service push", "the agent object has no kept-alive client");
        return goals.exitCode();
    }

    Way bare{"bare libcurl, kept alive"};
    std::vector<std::shared_ptr<BareClient>> bareClients;
    bare.pusherForThread = [&]() -> std::function<bool(const Json&)> {
        auto c = std::make_shared<BareClient>(url, bundle);
        bareClients.push_back(c);
        return [c](const Json& body) { return c->push(body); };
    };
    Way agent{"agent's service client"};
    agent.pusherForThread = [&]() -> std::function<bool(const Json&)> {
        return [&](const Json& body) {
            ServiceReply r = app->doJSON("POST", "/api/agent/state", {}, body);
            return !r.error && r.status == 200;
        };
    };

    // Single pushes, alternating which way goes first; the first of each way (its first
    // connection) is left out.
    auto bareOne = bare.pusherForThread();
    auto agentOne = agent.pusherForThread();
    bare.push(bareOne, 0);
    agent.push(agentOne, 0);
    std::vector<double> oneBare, oneAgent;
    for (int i = 0; i < single; ++i) {
        if (i % 2 == 0) {
            oneBare.push_back(bare.push(bareOne, i));
            oneAgent.push_back(agent.push(agentOne, i));
        } else {
            oneAgent.push_back(agent.push(agentOne, i));
            oneBare.push_back(bare.push(bareOne, i));
        }
    }

    // Poll cycles: each way every period, the two half a period apart, alternating which is first.
    // A first cycle of each, not counted, opens the connections that the later ones keep using.
    bare.cycle(printers, false);
    agent.cycle(printers, false);
    const auto period = std::chrono::seconds(periodS);
    auto start = Clk::now();
    for (int c = 0; c < cycles; ++c) {
        Way* first = c % 2 == 0 ? &bare : &agent;
        Way* second = c % 2 == 0 ? &agent : &bare;
        std::this_thread::sleep_until(start + c * period);
        first->cycle(printers);
        std::this_thread::sleep_until(start + c * period + period / 2);
        second->cycle(printers);
    }

    auto count = serviceDo(ServiceHttp{.caFile = bundle}, {.url = origin + "/bench/arrived"});
    const long arrived = count.ok() && count.status == 200 ? parseInt(count.body).value_or(-1) : -1;
    const long sent = bare.pushes + agent.pushes;

    const double mb = median(oneBare), ma = median(oneAgent);
    const double cb = median(bare.cycleCpuMs), ca = median(agent.cycleCpuMs);
    const double coreA = ca / (periodS * 1000.0) * 100;
    std::printf("State pushes over HTTPS to 127.0.0.1, trust store %s (%zu certificates) + test CA,\n", kSystemStore,
                certs);
    std::printf("service keeps idle connections %d s\n", keepAliveS);
    std::printf("  CPU per push (median of %d):   %-26s %7.3f ms\n", single, bare.name, mb);
    std::printf("                                 %-26s %7.3f ms   ratio %.3f (goal <= %.2f)\n", agent.name, ma,
                ma / mb, kPushGoal);
    std::printf("  %d printers every %d s (median of %d cycles, %d at a time):\n", printers, periodS, cycles, kSlots);
    std::printf("    %-26s CPU %8.1f ms per cycle\n", bare.name, cb);
    std::printf("    %-26s CPU %8.1f ms per cycle = %6.2f %% of one core (goal < %.0f %%)\n", agent.name, ca, coreA,
                kCoreGoalPercent);
    std::printf("    ratio: %.3f\n", ca / cb);
    std::printf("  pushes: %ld sent, %ld arrived; failed %d (bare), %d (agent)\n", sent, arrived, bare.failed,
                agent.failed);
    if (bare.failed + agent.failed > 0 || arrived != sent) {
        goals.notMeasured("service push", "pushes failed or did not arrive");
        return goals.exitCode();
    }
    goals.check("service push, CPU per push", bench::fmt("%.3f ms", ma), bench::fmt("%.3f ms bare libcurl", mb),
                ma / mb, kPushGoal);
    goals.info(bench::fmt("service push, CPU per cycle of %d", printers), bench::fmt("%.1f ms", ca),
               bench::fmt("%.1f ms bare libcurl", cb), ca / cb);
    goals.check(bench::fmt("service push, share of a core at %d every %d s", printers, periodS),
                bench::fmt("%.2f %%", coreA), "-", coreA / kCoreGoalPercent, 1.0);
    return goals.exitCode();
}
