// The network scan over a silent /24 and over a /24 of fake devices, each inside a network
// namespace that this program makes (nothing reaches another host).
//
// Silent /24: one end of a veth pair holds 198.51.100.1/24, the other end is up with no address,
// so every connect to .2-.254 sends ARP requests that nobody answers, as on a LAN where the
// addresses are unused (the kernel would give EHOSTUNREACH after its ARP solicitations; the scan's
// 400 ms connect time-out comes first). Printed as ratios to the bounds:
//   TCP phase   ceil(254 hosts x 14 ports / 128 in flight) x 0.4 s = 11.2 s
//   whole scan  11.2 s + the 3 s DNS-SD window = 14.2 s
// and against `nmap -sT` run in the same namespace over the same hosts and ports, with the same
// parallelism (128), one try per port and the same 400 ms per-connect time-out. nmap's own packet
// trace is counted to show it made the same connects (besides, at most, a few timing pings to the
// one address that answers, ours). Peak threads and RSS of this process during the scans too.
//
// Fake devices: every device of the whole-scan test, each of which must be identified, or the
// run did not measure what it claims (exit 2).
//
//   scan_bench                 both parts
//   scan_bench devices         the fake-device part only
//   scan_bench devices missing the fake-device part expecting one device more than there is
//                              (the run must then fail)
//
// Exit status: 0 measured and within the goals, 1 a goal missed, 2 not measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "bench/proc_status.h"
#include "bench/report.h"
#include "discovery/scan.h"
#include "tests/discovery/device_zoo.h"
#include "tests/discovery/namespace_fixture.h"
#include "tests/peers/peers.h"
#include "tests/peers/process_peer.h"

using namespace kelvora;
using bench::statusField;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

constexpr double kGoal = 1.05;
constexpr int kInFlight = 128;
constexpr auto kConnectTimeout = 400ms;
constexpr auto kMdnsWindow = 3s;
constexpr auto kProbeTimeout = 1500ms;
const char* const kLanSide = "kvscan0";
const char* const kSilentSide = "kvscan1";

double secondsSince(Clk::time_point t) { return std::chrono::duration<double>(Clk::now() - t).count(); }

// Received packets of an interface of the calling thread's network namespace.
long rxPackets(const std::string& iface) {
    std::ifstream f("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(f, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos || trimSpace(line.substr(0, colon)) != iface) continue;
        std::vector<std::string> cols;  // bytes, packets, ...
        for (auto& c : split(line.substr(colon + 1), " "))
            if (!c.empty()) cols.push_back(c);
        return cols.size() > 1 ? std::strtol(cols[1].c_str(), nullptr, 10) : -1;
    }
    return -1;
}

// The peak of this process's thread count while it runs.
class ThreadPeak {
public:
    ThreadPeak()
        : sampler_([this] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), statusField("Threads:"));
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~ThreadPeak() {
        stop_ = true;
        sampler_.join();
    }
    long peak() const { return peak_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

struct Silent {
    std::string notMeasured;
    double kernelFailSeconds = 0;
    std::string kernelError;
    long arpRequests = 0;
    double tcp = 0;
    size_t tcpHits = 0;
    double whole = 0;
    size_t wholeEntries = 0;
    std::vector<std::string> warnings;
    double nmap = 0;
    long nmapConnects = 0;
    long nmapDistinct = 0;
    std::vector<std::string> nmapRepeated;  // its timing pings: repeats of a port that answered
    long nmapUnreachable = 0;
    int nmapExit = 0;
    long threadsBefore = 0, peakThreads = 0, rssBefore = 0, peakRss = 0;
};

// One connect to a silent address without a time-out of our own: what the kernel does there.
void kernelSilentConnect(Silent& s) {
    long before = rxPackets(kSilentSide);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, "198.51.100.77", &to.sin_addr);
    auto t0 = Clk::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20000);
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    s.kernelFailSeconds = secondsSince(t0);
    s.kernelError = err == 0 ? "no error (still pending after 20 s)" : std::strerror(err);
    ::close(fd);
    s.arpRequests = rxPackets(kSilentSide) - before;
}

void runNmap(Silent& s, const std::vector<std::string>& hosts, const peers::TempDir& dir) {
    std::string trace = dir.file("nmap.log");
    std::string timeout = std::to_string(std::chrono::milliseconds(kConnectTimeout).count()) + "ms";
    std::vector<std::string> argv = {"/usr/bin/nmap",
                                     "-sT",
                                     "-Pn",
                                     "-n",
                                     "-p",
                                     joinPorts(discoverPorts()),
                                     "--min-parallelism",
                                     std::to_string(kInFlight),
                                     "--max-parallelism",
                                     std::to_string(kInFlight),
                                     "--min-hostgroup",
                                     std::to_string(hosts.size()),
                                     "--max-retries",
                                     "0",
                                     "--initial-rtt-timeout",
                                     timeout,
                                     "--min-rtt-timeout",
                                     timeout,
                                     "--max-rtt-timeout",
                                     timeout,
                                     "--packet-trace",
                                     hosts.front() + "-" + split(hosts.back(), ".").back()};
    auto t0 = Clk::now();
    s.nmapExit = peers::runProgram(argv, trace);
    s.nmap = secondsSince(t0);
    // "CONN (0.0418s) TCP localhost > 198.51.100.7:80 => Operation now in progress" is one connect;
    // a later CONN line of the same target with another result reports how it ended.
    std::ifstream f(trace);
    std::string line;
    std::vector<std::string> targets;
    while (std::getline(f, line)) {
        if (!startsWith(line, "CONN ")) continue;
        auto gt = line.find(" > ");
        auto arrow = line.find(" => ");
        if (gt == std::string::npos || arrow == std::string::npos) continue;
        std::string result = line.substr(arrow + 4);
        if (result == "No route to host") ++s.nmapUnreachable;
        if (result != "Operation now in progress") continue;
        ++s.nmapConnects;
        targets.push_back(line.substr(gt + 3, arrow - gt - 3));
    }
    std::sort(targets.begin(), targets.end());
    for (size_t i = 1; i < targets.size(); ++i)
        if (targets[i] == targets[i - 1]) s.nmapRepeated.push_back(targets[i]);
    s.nmapDistinct = std::unique(targets.begin(), targets.end()) - targets.begin();
}

Silent silentNetwork(bool withNmap) {
    Silent s;
    std::thread([&] {
        s.notMeasured = testns::enterTestNamespace();
        if (!s.notMeasured.empty()) return;
        const std::string ip = "/usr/sbin/ip";
        if (peers::runProgram({ip, "link", "add", kLanSide, "type", "veth", "peer", "name", kSilentSide}) != 0 ||
            peers::runProgram({ip, "addr", "add", "198.51.100.1/24", "dev", kLanSide}) != 0 ||
            peers::runProgram({ip, "link", "set", kLanSide, "up"}) != 0 ||
            peers::runProgram({ip, "link", "set", kSilentSide, "up"}) != 0) {
            s.notMeasured = "could not make the veth pair";
            return;
        }
        if (testns::seesDefaultRoute()) {
            s.notMeasured = "a default route appeared inside the namespace";
            return;
        }
        // IPv4 only on the link, so the silent side counts nothing but our ARP requests.
        for (const char* side : {kLanSide, kSilentSide})
            std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + side + "/disable_ipv6") << "1\n";
        // Wait for the link (veth carrier) so no connect meets an interface still coming up.
        std::this_thread::sleep_for(500ms);
        kernelSilentConnect(s);

        std::vector<std::string> hosts;
        hostsIn(testns::subnet24(198, 51, 100), [&](const std::string& h) { hosts.push_back(h); });
        s.threadsBefore = statusField("Threads:");
        s.rssBefore = statusField("VmRSS:");
        {
            ThreadPeak peak;
            auto t0 = Clk::now();
            s.tcpHits = tcpScan(hosts, discoverPorts(), kConnectTimeout).size();
            s.tcp = secondsSince(t0);
            t0 = Clk::now();
            auto r = discover({testns::subnet24(198, 51, 100)}, discoverPorts(), kMdnsWindow, kConnectTimeout,
                              kProbeTimeout);
            s.whole = secondsSince(t0);
            s.wholeEntries = r.entries.size();
            s.warnings = r.warnings;
            s.peakThreads = peak.peak();
        }
        s.peakRss = statusField("VmHWM:");
        if (withNmap) {
            peers::TempDir dir;
            runNmap(s, hosts, dir);
        }
    }).join();
    return s;
}

struct Devices {
    std::string notMeasured;
    double seconds = 0;
    std::vector<std::string> missing, unexpected;
    size_t expected = 0;
};

Devices fakeDevices(bool oneMissing) {
    Devices d;
    std::string skip = testns::runOnThreadInNamespace([&] {
        peers::TempDir dir;
        testns::DeviceZoo zoo(dir);
        if (!zoo.skipReason().empty()) {
            d.notMeasured = zoo.skipReason();
            return;
        }
        auto want = zoo.expectedRows();
        if (oneMissing) want.push_back("octoprint printer 198.51.100.40:80 - - - key");
        std::sort(want.begin(), want.end());
        d.expected = want.size();
        auto t0 = Clk::now();
        auto got =
            discover(testns::DeviceZoo::networks(), discoverPorts(), kMdnsWindow, kConnectTimeout, kProbeTimeout);
        d.seconds = secondsSince(t0);
        std::vector<std::string> rows;
        for (const auto& e : got.entries) rows.push_back(testns::entryRow(e));
        std::sort(rows.begin(), rows.end());
        std::set_difference(want.begin(), want.end(), rows.begin(), rows.end(), std::back_inserter(d.missing));
        std::set_difference(rows.begin(), rows.end(), want.begin(), want.end(), std::back_inserter(d.unexpected));
    });
    if (!skip.empty()) d.notMeasured = skip;
    return d;
}

const char* verdict(double ratio) { return ratio <= kGoal ? "within goal" : "OVER GOAL"; }

}  // namespace

int main(int argc, char** argv) {
    const bool devicesOnly = argc > 1 && std::strcmp(argv[1], "devices") == 0;
    const bool oneMissing = argc > 2 && std::strcmp(argv[2], "missing") == 0;
    if ((argc > 1 && !devicesOnly) || (argc > 2 && !oneMissing)) {
        std::fprintf(stderr, "usage: %s [devices [missing]]\n", argv[0]);
        return 2;
    }
    bench::Goals goals;

    if (!devicesOnly) {
        if (::access("/usr/bin/nmap", X_OK) != 0) {
            goals.notMeasured("scan of a silent /24", "nmap is not installed (Debian package nmap)");
            return goals.exitCode();
        }
        const size_t hosts = 254, ports = discoverPorts().size();
        const double tcpBound =
            std::ceil(double(hosts * ports) / kInFlight) * std::chrono::duration<double>(kConnectTimeout).count();
        const double wholeBound = tcpBound + std::chrono::duration<double>(kMdnsWindow).count();
        Silent s = silentNetwork(true);
        std::printf("\n== silent /24 (198.51.100.0/24 on a veth pair, no neighbour answers ARP) ==\n");
        if (!s.notMeasured.empty()) {
            goals.notMeasured("scan of a silent /24", s.notMeasured);
            return goals.exitCode();
        }
        std::printf("  kernel, one connect without a time-out: %s after %.2f s, %ld ARP requests unanswered\n",
                    s.kernelError.c_str(), s.kernelFailSeconds, s.arpRequests);
        std::printf("  %zu hosts x %zu ports = %zu connects, %d in flight, %lld ms each\n", hosts, ports, hosts * ports,
                    kInFlight, static_cast<long long>(kConnectTimeout.count()));
        double rTcp = s.tcp / tcpBound, rWhole = s.whole / wholeBound;
        std::printf("  TCP phase:  %6.2f s = %.3f x bound %.1f s (%s, goal <= %.2f), %zu open\n", s.tcp, rTcp, tcpBound,
                    verdict(rTcp), kGoal, s.tcpHits);
        std::printf("  whole scan: %6.2f s = %.3f x bound %.1f s (%s), %zu entries%s%s\n", s.whole, rWhole, wholeBound,
                    verdict(rWhole), s.wholeEntries,
                    s.warnings.empty() ? "" : ", warning: ", s.warnings.empty() ? "" : s.warnings[0].c_str());
        std::printf(
            "  nmap -sT:   %6.2f s, exit %d, %ld connects to %ld distinct host:port (%ld ended early by the\n"
            "              kernel's ARP failure, EHOSTUNREACH); our TCP phase = %.3f x nmap\n",
            s.nmap, s.nmapExit, s.nmapConnects, s.nmapDistinct, s.nmapUnreachable, s.tcp / s.nmap);
        std::printf(
            "  peak threads %ld (%ld before the scans, the sampler included), RSS %ld KiB before, peak %ld KiB\n",
            s.peakThreads, s.threadsBefore, s.rssBefore, s.peakRss);
        // nmap repeats a port that answered (here only 198.51.100.1's, which refuse at once) as a
        // timing ping: more work for nmap, never less, so a few are allowed.
        bool onlyPings = true;
        for (const auto& r : s.nmapRepeated) {
            std::printf("  nmap repeated %s (a timing ping)\n", r.c_str());
            onlyPings = onlyPings && startsWith(r, "198.51.100.1:");
        }
        if (s.nmapExit != 0 || s.nmapDistinct != long(hosts * ports) || !onlyPings ||
            s.nmapConnects > long(hosts * ports) + 16) {
            goals.notMeasured("scan of a silent /24", "nmap did not make the same " + std::to_string(hosts * ports) +
                                                          " connects (exit " + std::to_string(s.nmapExit) + ")");
        } else if (s.tcpHits != 0 || s.wholeEntries != 0 || !s.warnings.empty()) {
            goals.notMeasured("scan of a silent /24", "the silent network answered or DNS-SD failed");
        } else {
            goals.check("scan of a silent /24, TCP phase", bench::fmt("%.2f s", s.tcp),
                        bench::fmt("%.2f s nmap -sT", s.nmap), s.tcp / s.nmap, kGoal);
            goals.check("scan of a silent /24, TCP phase", bench::fmt("%.2f s", s.tcp),
                        bench::fmt("%.1f s connect bound", tcpBound), rTcp, kGoal);
            goals.check("scan of a silent /24, whole", bench::fmt("%.2f s", s.whole),
                        bench::fmt("%.1f s bound", wholeBound), rWhole, kGoal);
        }
    }

    Devices d = fakeDevices(oneMissing);
    std::printf("\n== fake devices (127.0.0.0/24 and 198.51.100.0/24 in a namespace) ==\n");
    if (!d.notMeasured.empty()) {
        goals.notMeasured("scan of fake devices", d.notMeasured);
        return goals.exitCode();
    }
    std::printf("  %zu of %zu devices identified, whole scan %.2f s\n", d.expected - d.missing.size(), d.expected,
                d.seconds);
    for (const auto& m : d.missing) std::printf("  not identified: %s\n", m.c_str());
    for (const auto& u : d.unexpected) std::printf("  unexpected:     %s\n", u.c_str());
    if (!d.missing.empty() || !d.unexpected.empty())
        goals.notMeasured("scan of fake devices", "not every device was identified");
    return goals.exitCode();
}
