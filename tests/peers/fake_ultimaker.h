#pragma once

#include <optional>
#include <string>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// An UltiMaker printer's local API (S-line and UltiMaker 3 printers): GET
// /api/v1/printer/status answers a JSON text ("idle", "printing", "error", "maintenance", "booting"),
// GET /api/v1/print_job the job record, or 404 when no job runs. Reading needs no credentials.
class FakeUltiMaker : public FakeHttpDevice {
public:
    FakeUltiMaker();
    ~FakeUltiMaker() override { stop(); }

    void setPrinterStatus(std::string status);
    // The job record (keys "state", "progress", "name", "time_elapsed", "time_total", ...); nullopt: no job.
    void setJob(std::optional<nlohmann::json> job);
    // The whole reply of /api/v1/printer/status, for replies that are not what the API promises.
    void setRawPrinterStatus(int status, std::string body);
    static nlohmann::json job(std::string state, double progress, std::string name, double elapsed, double total);

private:
    int statusCode_ = 200;
    std::string statusBody_ = "\"idle\"";
    std::optional<nlohmann::json> job_;
};

}  // namespace kelvora::peers
