// Lines per second that a GRBL stream sends to a controller that answers every line at once, over
// loopback, as a ratio to the round-trip bound: with one line in flight no sender can beat one
// write-and-wait-for-"ok" per line, so the bound is a bare loop of exactly that against the same
// fake on a connection of its own, run side by side. Both end the job as GRBL's interface
// documentation advises, with a "G4 P0.01" dwell whose "ok" comes once the moves have ended.
// A ratio near 1 means the stream adds nothing to the round trip; the goal is at least kGoal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/net.h"
#include "bench/report.h"
#include "devices/grbl.h"
#include "tests/peers/fake_grbl.h"

using namespace kelvora;
using Clk = std::chrono::steady_clock;

namespace {

// Many short pairs, each side right after the other, so a busy machine slows both sides of a pair alike.
constexpr int kLines = 1000;
constexpr int kRounds = 41;
constexpr double kGoal = 0.9;

std::string gcode() {
    std::string text = "; bench\n";
    for (int i = 0; i < kLines; ++i) text += "G1 X" + std::to_string(i % 300) + ".125 Y7.5 F1200 ; move\n";
    return text;
}

// The stream as its task runs it: cancel and hold flags and every write under the stream's lock.
double streamed(int port, const std::string& text) {
    auto conn = TcpConn::dial("127.0.0.1", port, std::chrono::seconds(2));
    if (!conn) return 0;
    std::mutex mu;
    bool cancelled = false, held = false;
    GrblStreamHooks hooks;
    hooks.cancelled = [&] {
        std::lock_guard<std::mutex> l(mu);
        return cancelled;
    };
    hooks.held = [&] {
        std::lock_guard<std::mutex> l(mu);
        return held;
    };
    hooks.write = [&](std::string_view line) {
        std::lock_guard<std::mutex> l(mu);
        return conn->writeAll(line, deadlineIn(std::chrono::seconds(10)));
    };
    const auto t0 = Clk::now();
    GrblStreamOutcome out = grblStreamLines(*conn, text, std::chrono::seconds(10), hooks);
    const double s = std::chrono::duration<double>(Clk::now() - t0).count();
    if (out.error || out.sent != kLines) {
        std::fprintf(stderr, "stream failed after %d lines: %s\n", out.sent, out.error ? out.error->message.c_str() : "");
        return 0;
    }
    return out.sent / s;
}

// The bound: the same cleaned lines and the closing dwell, written and answered one by one with
// nothing else around them.
double roundTrips(int port) {
    auto conn = TcpConn::dial("127.0.0.1", port, std::chrono::seconds(2));
    if (!conn) return 0;
    std::vector<std::string> wire;
    for (int i = 0; i < kLines; ++i) wire.push_back("G1 X" + std::to_string(i % 300) + ".125 Y7.5 F1200\n");
    wire.push_back("G4 P0.01\n");
    const auto t0 = Clk::now();
    for (const std::string& line : wire) {
        if (!conn->writeAll(line, deadlineIn(std::chrono::seconds(10)))) return 0;
        while (true) {
            auto r = conn->readLine(deadlineIn(std::chrono::seconds(10)));
            if (!r) return 0;
            if (*r == "ok") break;
        }
    }
    return kLines / std::chrono::duration<double>(Clk::now() - t0).count();
}

}  // namespace

int main() {
    peers::FakeGrbl fake({.bannerOnConnect = false});
    const std::string text = gcode();
    std::vector<double> stream, bound, ratios;
    for (int r = 0; r < kRounds; ++r) {
        // Alternate the order, so neither side always runs second.
        double b = 0, s = 0;
        if (r % 2 == 0) {
            b = roundTrips(fake.port());
            s = streamed(fake.port(), text);
        } else {
            s = streamed(fake.port(), text);
            b = roundTrips(fake.port());
        }
        if (s <= 0 || b <= 0) {
            bench::Goals goals;
            goals.notMeasured("GRBL stream", "a run failed");
            return goals.exitCode();
        }
        stream.push_back(s);
        bound.push_back(b);
        ratios.push_back(s / b);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ratio = median(ratios);
    std::printf("GRBL stream over loopback, %d pairs of %d lines, medians\n", kRounds, kLines);
    std::printf("  streamed:          %.0f lines/s\n", median(stream));
    std::printf("  round-trip bound:  %.0f lines/s (bare write + wait for ok)\n", median(bound));
    std::printf("  ratio:             %.3f (goal >= %.2f)\n", ratio, kGoal);
    bench::Goals goals;
    goals.check("GRBL stream, lines per second", bench::fmt("%.0f lines/s", median(stream)),
                bench::fmt("%.0f lines/s write-and-wait", median(bound)), ratio, kGoal, true);
    return goals.exitCode();
}
