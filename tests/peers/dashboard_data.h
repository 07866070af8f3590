#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "tests/peers/test_service.h"

namespace kelvora::peers {

// A workshop's dashboard as the service serves it to the agent's window: the lists of the
// window's pages and the summary's devices. The service counts the summary from the lists, as
// the dashboard does, so that a tab's counter and the count on its page never disagree.
struct DashboardData {
    std::string brandName;
    Json devices = Json::array();        // the summary's devices with their remote capabilities
    Json requests = Json::array();       // open customer requests
    Json orders = Json::array();         // active orders
    Json materials = Json::array();      // with "low" on those low on stock
    Json notifications = Json::array();  // with "read" on those read
    Json files = Json::array();          // print files, queue and recent commands of the Jobs page
    Json queue = Json::array();
    Json jobs = Json::array();
};

// A small Turkish workshop on an ordinary day, every entry created at `now`: three open
// requests (one untitled), two active orders, three materials of which one is low, an unread
// and a read notification, two print files, one of them queued, and two recent commands. No
// devices: the caller adds those it runs.
DashboardData sampleDashboard(std::chrono::system_clock::time_point now);

// The summary of the data: its brand name and devices, and counts taken from its lists.
Json dashboardSummary(const DashboardData& data);

// Serves the data on svc: GET of the summary (counted at each request), the requests, orders,
// materials, notifications and queue, and POST of notifications/read ({"ids": [...]} or
// {"all": true}), which marks them read in both the list and the summary. The routes own the
// data from then on.
void serveDashboard(TestService& svc, DashboardData data);

}  // namespace kelvora::peers
