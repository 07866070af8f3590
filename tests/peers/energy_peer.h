#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A smart plug's HTTP interface: Tasmota's /cm?cmnd=Status%208, a first-generation Shelly's
// /status and a second-generation Shelly's /rpc/Switch.GetStatus?id=0, each answering the body
// it is given (the plug's own JSON by default). The shapes follow the devices' references:
// Tasmota's ENERGY values are one number, or with several channels one per channel ("Power"),
// and with SetOption129 1 ("show phase information", xdrv_03_energy EnergyFmt) the counters
// ("Total") one per phase too; a first-generation Shelly plug (Plug S, 1PM) reports "meters"
// with "total" in watt-minutes, an EM or 3EM "emeters" (one per clamp or phase) with "total" in
// Wh (Shelly API reference, Gen1, /status).
class EnergyPlugPeer : public FakeHttpDevice {
public:
    EnergyPlugPeer();
    ~EnergyPlugPeer() override { stop(); }
    std::string base() const { return baseUrl(); }
    void setBody(const std::string& kind, std::string body);
    void setStatus(int status);

    static std::string tasmotaBody(const std::string& energyMembers);
    static std::string shellyGen1Body(const std::string& meters);
    // The /status of a Shelly EM or 3EM: "emeters" instead of "meters".
    static std::string shellyEMBody(const std::string& emeters);
    static std::string shellyGen2Body(const std::string& members);

private:
    std::string tasmota_, gen1_, gen2_;
    int status_ = 200;
};

}  // namespace kelvora::peers
