// CPU and wall time of one OctoPrint and one Moonraker read against a local fake device, next to the
// same HTTP requests made with libcurl alone. The difference is the reader's own cost (its request
// set-up, JSON decoding and mapping), which must stay small beside the requests it makes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "devices/http.h"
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

// One GET as a bare libcurl client makes it: a fresh handle, the same request headers and the same
// content-encoding offer as the agent's HTTP helper, the body kept.
bool rawGet(const std::string& url) {
    CURL* c = curl_easy_init();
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
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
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

void rawLoop(benchmark::State& state, const std::vector<std::string>& urls) {
    for (auto _ : state) {
        for (const auto& u : urls) {
            if (!rawGet(u)) {
                state.SkipWithError("raw request failed");
                return;
            }
        }
    }
}

void BM_OctoPrintRead(benchmark::State& state) {
    readLoop(state, readOctoprint, setting("octoprint", devices().octo.baseUrl()));
}
void BM_OctoPrintRawCurl(benchmark::State& state) {
    const std::string b = devices().octo.baseUrl();
    rawLoop(state, {b + "/api/version", b + "/api/printer", b + "/api/job"});
}
void BM_MoonrakerRead(benchmark::State& state) {
    readLoop(state, readMoonraker, setting("moonraker", devices().moon.baseUrl()));
}
void BM_MoonrakerRawCurl(benchmark::State& state) { rawLoop(state, {devices().moon.baseUrl() + kMoonrakerQuery}); }

BENCHMARK(BM_OctoPrintRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OctoPrintRawCurl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoonrakerRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoonrakerRawCurl)->Unit(benchmark::kMicrosecond);

// The console report, with the per-iteration times kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    struct Times {
        double cpu = 0, wall = 0;
    };
    std::map<std::string, Times> times;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = {r.GetAdjustedCPUTime(), r.GetAdjustedRealTime()};
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    devices();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::fputs(strf("\nreader time per read over the same requests with libcurl alone (CPU bound %.2fx):\n", kCpuBound)
                   .c_str(),
               stdout);
    bool within = true, measured = true;
    for (const char* family : {"OctoPrint", "Moonraker"}) {
        auto read = reporter.times.find(std::string("BM_") + family + "Read");
        auto raw = reporter.times.find(std::string("BM_") + family + "RawCurl");
        if (read == reporter.times.end() || raw == reporter.times.end() || raw->second.cpu <= 0) {
            // A case that errored has no time: no ratio, and no figure to pass.
            std::fputs(strf("  %s: NOT MEASURED (a case failed)\n", family).c_str(), stdout);
            measured = false;
            continue;
        }
        double cpu = read->second.cpu / raw->second.cpu;
        double wall = read->second.wall / raw->second.wall;
        bool ok = cpu <= kCpuBound;
        within = within && ok;
        std::fputs(strf("  %s: CPU %.2fx (%.1f us vs %.1f us), wall %.2fx (%.1f us vs %.1f us): %s\n", family, cpu,
                        read->second.cpu, raw->second.cpu, wall, read->second.wall, raw->second.wall,
                        ok ? "within the bound" : "OVER THE BOUND")
                       .c_str(),
                   stdout);
    }
    curl_global_cleanup();
    if (!measured) return 2;
    return within ? 0 : 1;
}
