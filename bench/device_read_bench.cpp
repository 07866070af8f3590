// CPU and wall time of one OctoPrint and one Moonraker read against a local fake device, next to the
// same HTTP requests (the reader's own URLs and headers) made with libcurl alone, each on a
// connection of its own as the reader makes them. The difference is the reader's own cost (its
// request set-up, JSON decoding and mapping), which must stay small beside the requests it makes.
// The cases run in a random order, repetition by repetition (Google Benchmark's random
// interleaving), and the medians of the repetitions are compared. Beside them, for information
// only, the same requests on one kept-alive connection: device reads open their own by design (a
// kept connection holds one of a small board's few slots).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/report.h"
#include "devices/http.h"
#include "devices/moonraker.h"
#include "devices/octoprint.h"
#include "devices/readers.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"

using namespace kelvora;

namespace {

// The reader may cost at most this much more CPU time per read than the bare requests.
constexpr double kCpuBound = 1.5;

const char* const kKey = "bench-key";
const char* const kMoonrakerQuery =
    "/printer/objects/query?print_stats=state,message,filename,progress,print_duration,total_duration"
    "&heater_bed=temperature&extruder=temperature&display_status=message,progress";

struct Devices {
    peers::FakeOctoPrint octo{kKey};
    peers::FakeMoonraker moon{kKey};
    Devices() {
        peers::FakeOctoPrint::Printer p;
        p.stateText = "Printing";
        p.toolActual = 215;
        p.bedActual = 60;
        p.fileName = "bench.gcode";
        p.completion = 41.5;
        octo.setPrinter(p);
        moon.setAttribute("print_stats", "state", "printing");
        moon.setAttribute("print_stats", "filename", "bench.gcode");
        moon.setAttribute("display_status", "progress", 0.415);
        octo.start();
        moon.start();
    }
};

Devices& devices() {
    static Devices d;
    return d;
}

size_t keepBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// One GET as a bare libcurl client makes it: the same request headers and the same
// content-encoding offer as the agent's HTTP helper, the body kept. keep: a handle kept for the
// next request, with its connection; null: a fresh handle, and a connection, for this one.
bool rawGet(const std::string& url, CURL* keep = nullptr) {
    CURL* c = keep ? keep : curl_easy_init();
    if (!c) return false;
    std::string body;
    curl_slist* h = nullptr;
    h = curl_slist_append(h, "Accept: application/json");
    h = curl_slist_append(h, "X-Api-Key: bench-key");
    h = curl_slist_append(h, (std::string("User-Agent: ") + kBrowserUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // gzip only, as the agent offers: "" (every codec) costs more and is not the agent's request.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 6000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keepBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(h);
    if (!keep) curl_easy_cleanup(c);
    benchmark::DoNotOptimize(body);
    return rc == CURLE_OK && status == 200;
}

PrinterSetting setting(const std::string& type, const std::string& base) {
    PrinterSetting s;
    s.agentType = type;
    s.baseUrl = base;
    s.apiKey = kKey;
    return s;
}

void readLoop(benchmark::State& state, Result<PrinterState> (*reader)(const PrinterSetting&), const PrinterSetting& s) {
    for (auto _ : state) {
        auto r = reader(s);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
}

void rawLoop(benchmark::State& state, const std::vector<std::string>& urls, bool keepAlive = false) {
    CURL* kept = keepAlive ? curl_easy_init() : nullptr;
    for (auto _ : state) {
        for (const auto& u : urls) {
            if (!rawGet(u, kept)) {
                state.SkipWithError("raw request failed");
                break;
            }
        }
    }
    if (kept) curl_easy_cleanup(kept);
}

std::vector<std::string> octoPrintUrls() {
    const std::string b = devices().octo.baseUrl();
    return {b + "/api/version", b + "/api/printer", b + "/api/job"};
}
std::vector<std::string> moonrakerUrls() { return {devices().moon.baseUrl() + kMoonrakerStatusQuery}; }

void BM_OctoPrintRead(benchmark::State& state) {
    readLoop(state, readOctoprint, setting("octoprint", devices().octo.baseUrl()));
}
void BM_OctoPrintRawCurl(benchmark::State& state) { rawLoop(state, octoPrintUrls()); }
void BM_OctoPrintKeptCurl(benchmark::State& state) { rawLoop(state, octoPrintUrls(), true); }
void BM_MoonrakerRead(benchmark::State& state) {
    readLoop(state, readMoonraker, setting("moonraker", devices().moon.baseUrl()));
}
void BM_MoonrakerRawCurl(benchmark::State& state) { rawLoop(state, moonrakerUrls()); }
void BM_MoonrakerKeptCurl(benchmark::State& state) { rawLoop(state, moonrakerUrls(), true); }

BENCHMARK(BM_OctoPrintRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OctoPrintRawCurl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OctoPrintKeptCurl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoonrakerRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoonrakerRawCurl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoonrakerKeptCurl)->Unit(benchmark::kMicrosecond);

// The console report, with the per-iteration times of every repetition kept for the medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    struct Times {
        std::vector<double> cpu, wall;
    };
    std::map<std::string, Times> times;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto& t = times[r.run_name.function_name];
            t.cpu.push_back(r.GetAdjustedCPUTime());
            t.wall.push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Unless told otherwise: repetitions, interleaved at random, so a change of the machine's load
    // weighs on every case alike.
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
        return false;
    };
    std::string reps = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true";
    if (!given("--benchmark_repetitions")) args.push_back(reps.data());
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    devices();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::fputs(strf("\nreader time per read over the same requests with libcurl alone (CPU goal <= %.2fx), medians:\n",
                    kCpuBound)
                   .c_str(),
               stdout);
    bench::Goals goals;
    for (const char* family : {"OctoPrint", "Moonraker"}) {
        auto read = reporter.times.find(std::string("BM_") + family + "Read");
        auto raw = reporter.times.find(std::string("BM_") + family + "RawCurl");
        auto kept = reporter.times.find(std::string("BM_") + family + "KeptCurl");
        if (read == reporter.times.end() || raw == reporter.times.end() ||
            RatioReporter::median(raw->second.cpu) <= 0) {
            // A case that errored has no time: no ratio, and no figure to pass.
            goals.notMeasured(std::string(family) + " read", "a case failed or did not run");
            continue;
        }
        const double readCpu = RatioReporter::median(read->second.cpu), rawCpu = RatioReporter::median(raw->second.cpu);
        const double readWall = RatioReporter::median(read->second.wall),
                     rawWall = RatioReporter::median(raw->second.wall);
        std::fputs(strf("  %s: CPU %.2fx (%.1f us vs %.1f us), wall %.2fx (%.1f us vs %.1f us)\n", family,
                        readCpu / rawCpu, readCpu, rawCpu, readWall / rawWall, readWall, rawWall)
                       .c_str(),
                   stdout);
        goals.check(std::string(family) + " read, CPU", strf("%.1f us", readCpu), strf("%.1f us bare libcurl", rawCpu),
                    readCpu / rawCpu, kCpuBound);
        if (kept != reporter.times.end()) {
            const double keptCpu = RatioReporter::median(kept->second.cpu);
            std::fputs(
                strf("  %s, for information: the same requests on one kept-alive connection %.1f us CPU, %.1f us "
                     "wall\n",
                     family, keptCpu, RatioReporter::median(kept->second.wall))
                    .c_str(),
                stdout);
            if (keptCpu > 0)
                goals.info(std::string(family) + " read, CPU (kept-alive libcurl)", strf("%.1f us", readCpu),
                           strf("%.1f us kept-alive libcurl", keptCpu), readCpu / keptCpu);
        }
    }
    curl_global_cleanup();
    return goals.exitCode();
}
