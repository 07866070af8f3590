// kelvora-test-peers: the test service and a few fake devices as one process, for running the
// real agent against them by hand or from scripts (scripts/screenshots). Everything listens on
// 127.0.0.1 only.
//
//   kelvora-test-peers --port N --ca-out FILE [--code CODE]
//
// It copies the test CA's certificate to FILE (the agent's build trusts that file), serves the
// service on https://127.0.0.1:N with the pairing code CODE, prints "ready" and runs until it
// gets SIGTERM or SIGINT. SIGUSR1 queues one more service notification.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "tests/peers/dashboard_data.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/grbl_peer.h"
#include "tests/peers/test_ca.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;

namespace {

volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t notices = 1;
void onSignal(int) { stopping = 1; }
// SIGUSR1: one more service notification for the next poll cycle.
void onMore(int) { notices = notices + 1; }

Json printer(const std::string& id, const std::string& name, const std::string& type, const std::string& url) {
    return {{"id", id},
            {"name", name},
            {"agentType", type},
            {"agentBaseUrl", url},
            {"agentApiKey", ""},
            {"agentSecret", "s-" + id},
            {"agentEnabled", true}};
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string caOut, code = "KVRA2345";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        if (a == "--ca-out") caOut = argv[i + 1];
        if (a == "--code") code = argv[i + 1];
    }
    if (port <= 0 || caOut.empty()) {
        std::fprintf(stderr, "usage: kelvora-test-peers --port N --ca-out FILE [--code CODE]\n");
        return 2;
    }
    std::error_code ec;
    std::filesystem::copy_file(testCA().caFile, caOut, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "cannot write %s: %s\n", caOut.c_str(), ec.message().c_str());
        return 1;
    }

    // A printer in the middle of a job, an idle Klipper printer and an idle GRBL machine.
    FakeOctoPrint octo;
    FakeOctoPrint::Printer busy;
    busy.stateText = "Printing";
    busy.fileName = "bracket_v3.gcode";
    busy.completion = 42.0;
    busy.toolActual = 214.8;
    busy.toolTarget = 215;
    busy.bedActual = 59.6;
    busy.bedTarget = 60;
    busy.printTime = 1860;
    busy.printTimeLeft = 2570;
    octo.setPrinter(busy);
    octo.start();
    FakeMoonraker klipper;
    klipper.start();
    GrblPeer grbl({GrblPeer::banner11(), "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n"});

    TestService svc(port);
    svc.setPairing(code, "tok-screens");
    svc.on("GET", "/api/agent/printers",
           Reply::json({{"ok", true},
                        {"printers", Json::array({printer("p-prusa", "Prusa MK4 (atölye)", "octoprint", octo.baseUrl()),
                                                  printer("p-voron", "Voron 2.4", "moonraker", klipper.baseUrl())})}}));
    svc.on("GET", "/api/agent/machines",
           Reply::json({{"ok", true},
                        {"machines", Json::array({{{"id", "m-cnc"},
                                                   {"kind", "cnc"},
                                                   {"name", "Freze CNC"},
                                                   {"agentType", "grbl"},
                                                   {"agentBaseUrl", "tcp://" + grbl.address()},
                                                   {"agentSecret", "s-m-cnc"},
                                                   {"agentEnabled", true}}})}}));
    // The dashboard of the window's pages, whose summary lists the three devices: both printers
    // take files and are controlled remotely; the CNC takes files (streamed as it runs them) and
    // cannot be paused from the dashboard.
    DashboardData dashboard = sampleDashboard(std::chrono::system_clock::now());
    dashboard.devices = Json::array(
        {{{"target", "printer"},
          {"id", "p-prusa"},
          {"name", "Prusa MK4 (atölye)"},
          {"agentType", "octoprint"},
          {"control", true},
          {"upload", true}},
         {{"target", "printer"},
          {"id", "p-voron"},
          {"name", "Voron 2.4"},
          {"agentType", "moonraker"},
          {"control", true},
          {"upload", true}},
         {{"target", "machine"}, {"id", "m-cnc"}, {"name", "Freze CNC"}, {"agentType", "grbl"}, {"upload", true}}});
    const Json orders = dashboard.orders;
    serveDashboard(svc, std::move(dashboard));
    // Service notifications, each shown once as a balloon: one for the first poll cycle after
    // pairing, one more after every SIGUSR1, each about an order of the dashboard as it stands.
    svc.on("GET", "/api/agent/notifications", [orders](const RecordedRequest&) {
        const int n = notices;
        const Json& order = orders.at(static_cast<size_t>(n - 1) % orders.size());
        Json items = Json::array();
        items.push_back({{"id", "n-" + std::to_string(n)},
                         {"title", "Sipariş güncellendi"},
                         {"message", "Sipariş " + order.value("number", "") + " " + order.value("status", "") + ": " +
                                         order.value("title", "")},
                         {"link", "/dashboard/orders"},
                         {"createdAt", rfc3339(std::chrono::system_clock::now())}});
        return Reply::json({{"ok", true}, {"items", items}});
    });

    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGUSR1, onMore);
    std::cout << "ready " << svc.origin() << std::endl;
    while (!stopping) pause();
    svc.stop();
    return 0;
}
