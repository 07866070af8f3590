#pragma once

#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A Moonraker server in front of Klipper (also what Creality printers run). GET
// /printer/objects/query answers, like Moonraker, only the objects and attributes that the query
// names (an object named without attributes gets all of them; unknown objects and attributes are
// left out). Printer objects start as an idle Klipper printer's; print_stats has no "progress", as
// in Klipper. With an API key set, a request without that "X-Api-Key" header gets 401 with
// Moonraker's JSON error; while Klippy is not connected the query answers 503.
class FakeMoonraker : public FakeHttpDevice {
public:
    explicit FakeMoonraker(std::string apiKey = "");
    ~FakeMoonraker() override { stop(); }

    // Replaces one printer object (for example "print_stats") with these attributes.
    void setObject(const std::string& name, const nlohmann::json& attributes);
    void setAttribute(const std::string& object, const std::string& attribute, const nlohmann::json& value);
    void removeAttribute(const std::string& object, const std::string& attribute);
    nlohmann::json object(const std::string& name) const;
    void setApiKey(std::string key);
    void setKlippyReady(bool ready);
    // Names of the files stored under the "gcodes" root.
    std::vector<std::string> files() const;

private:
    // Upload and job-control routes (fake_printer_jobs.cpp).
    void addJobRoutes();
    nlohmann::json objects_;
    std::string apiKey_;
    bool klippyReady_ = true;
    std::vector<std::string> files_;
};

}  // namespace kelvora::peers
