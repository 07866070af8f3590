#include "tests/peers/fake_ultimaker.h"

using nlohmann::json;

namespace kelvora::peers {

FakeUltiMaker::FakeUltiMaker() {
    server().Get("/api/v1/printer/status", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        res.status = statusCode_;
        res.set_content(statusBody_, "application/json");
    });
    server().Get("/api/v1/print_job", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!job_) return sendJSON(res, {{"message", "Not found"}}, 404);
        sendJSON(res, *job_);
    });
}

json FakeUltiMaker::job(std::string state, double progress, std::string name, double elapsed, double total) {
    return {{"state", std::move(state)}, {"progress", progress}, {"name", std::move(name)},
            {"time_elapsed", elapsed},   {"time_total", total},  {"uuid", "5e1c2c3a-0d5b-4b8e-9d4c-2b1f3a4c5d6e"},
            {"source", "WEB_API"},       {"result", ""},         {"datetime_started", "2026-03-02T09:15:00"}};
}

void FakeUltiMaker::setPrinterStatus(std::string status) { setRawPrinterStatus(200, json(status).dump()); }

void FakeUltiMaker::setRawPrinterStatus(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    statusCode_ = status;
    statusBody_ = std::move(body);
}

void FakeUltiMaker::setJob(std::optional<json> job) {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = std::move(job);
}

}  // namespace kelvora::peers
