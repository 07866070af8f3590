/*
 * Serves GET /devices/ with a stored status and body that setReply or setDevices swap under the
 * same mutex the handler takes, so a test can change the answer while the server runs.
 */
#include "tests/peers/fake_formlabs.h"

using nlohmann::json;

namespace kelvora::peers {

FakeFormlabs::FakeFormlabs() {
    server().Get("/devices/", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        sendJSON(res, reply_, status_);
    });
}

json FakeFormlabs::device(std::string id, std::string status, std::string productName) {
    return {{"id", std::move(id)},         {"product_name", std::move(productName)},
            {"status", std::move(status)}, {"is_connected", true},
            {"connection_type", "LAN"},    {"ip_address", "203.0.113.40"},
            {"firmware_version", "1.8.0"}};
}

// The count is the array's size, so an empty array answers {"count":0,"devices":[]} with status
// 200.
void FakeFormlabs::setDevices(const json& devices) { setReply(200, {{"count", devices.size()}, {"devices", devices}}); }

void FakeFormlabs::setReply(int status, const json& body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    reply_ = body;
}

}  // namespace kelvora::peers
