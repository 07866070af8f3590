#pragma once

#include <string>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// The Formlabs PreForm local server (PreFormServer, port 44388 on the PC): GET /devices/ lists the
// printers it discovered as {"count": N, "devices": [...]}. Reading needs no credentials.
class FakeFormlabs : public FakeHttpDevice {
public:
    FakeFormlabs();
    ~FakeFormlabs() override { stop(); }

    // The device list; setDevices replaces it, setReply sets the whole reply (any shape or status).
    void setDevices(const nlohmann::json& devices);
    void setReply(int status, const nlohmann::json& body);
    static nlohmann::json device(std::string id, std::string status, std::string productName = "Form 4");

private:
    int status_ = 200;
    nlohmann::json reply_ = {{"count", 0}, {"devices", nlohmann::json::array()}};
};

}  // namespace kelvora::peers
