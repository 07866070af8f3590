#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/local_http.h"

namespace kelvora::peers {

// A smart plug's HTTP interface: Tasmota's /cm?cmnd=Status%208, a first-generation Shelly's
// /status and a second-generation Shelly's /rpc/Switch.GetStatus?id=0, each answering the body
// it is given (the plug's own JSON by default).
class EnergyPlugPeer {
public:
    EnergyPlugPeer();
    std::string base() const { return http_.base(); }
    void setBody(const std::string& kind, std::string body);
    void setStatus(int status);
    // Requests as "path?query".
    std::vector<std::string> requests() const;

    static std::string tasmotaBody(const std::string& energyMembers);
    static std::string shellyGen1Body(const std::string& meters);
    static std::string shellyGen2Body(const std::string& members);

private:
    mutable std::mutex mu_;
    std::string tasmota_, gen1_, gen2_;
    int status_ = 200;
    std::vector<std::string> requests_;
    LocalHttp http_;
};

}  // namespace kelvora::peers
