#include "tests/peers/fake_octoprint.h"

using nlohmann::json;

namespace kelvora::peers {
namespace {

json orNull(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

bool has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// OctoPrint's Printer.is_operational(): connected and in none of the error or offline states.
bool operational(const FakeOctoPrint::Printer& p) {
    return p.connected && !has(p.stateText, "Error") && !has(p.stateText, "Offline");
}

// The state text as OctoPrint reports it; a closed connection is "Offline".
std::string stateText(const FakeOctoPrint::Printer& p) {
    if (!p.connected && !has(p.stateText, "Offline") && !has(p.stateText, "Error")) return "Offline";
    return p.stateText;
}

// The state flags OctoPrint derives from its state.
json flags(const FakeOctoPrint::Printer& p) {
    const std::string& t = p.stateText;
    bool printing = has(t, "Printing");
    bool pausing = has(t, "Pausing");
    bool paused = has(t, "Paused");
    bool cancelling = has(t, "Cancelling");
    bool error = has(t, "Error");
    return {{"operational", p.connected && !error},
            {"printing", printing},
            {"cancelling", cancelling},
            {"pausing", pausing},
            {"resuming", false},
            {"finishing", false},
            {"closedOrError", !p.connected || error},
            {"error", error},
            {"paused", paused},
            {"ready", p.connected && !printing && !paused && !pausing && !error},
            {"sdReady", true}};
}

}  // namespace

FakeOctoPrint::FakeOctoPrint(std::string apiKey) : apiKey_(std::move(apiKey)) {
    auto forbidden = [](httplib::Response& res) {
        // OctoPrint answers an API call without a valid key with 403 and its standard error text.
        sendJSON(res,
                 {{"error",
                   "You don't have the permission to access the requested resource. It is either "
                   "read-protected or not readable by the server."}},
                 403);
    };
    server().Get("/api/version", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        sendJSON(res, {{"api", "0.1"}, {"server", "1.10.2"}, {"text", "OctoPrint 1.10.2"}});
    });
    server().Get("/api/printer", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        if (!operational(printer_)) return sendJSON(res, {{"error", "Printer is not operational"}}, 409);
        json body = {
            {"sd", {{"ready", true}}},
            {"state", {{"text", printer_.stateText}, {"error", ""}, {"flags", flags(printer_)}}},
            {"temperature",
             {{"tool0",
               {{"actual", orNull(printer_.toolActual)}, {"target", orNull(printer_.toolTarget)}, {"offset", 0}}},
              {"bed",
               {{"actual", orNull(printer_.bedActual)}, {"target", orNull(printer_.bedTarget)}, {"offset", 0}}}}},
        };
        sendJSON(res, body);
    });
    server().Get("/api/job", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        const bool hasFile = !printer_.fileName.empty();
        json file = {{"name", hasFile ? json(printer_.fileName) : json(nullptr)},
                     {"path", hasFile ? json(printer_.fileName) : json(nullptr)},
                     {"origin", hasFile ? json("local") : json(nullptr)},
                     {"size", nullptr},
                     {"date", nullptr},
                     {"display", hasFile ? json(printer_.fileName) : json(nullptr)}};
        json body = {
            {"job",
             {{"file", file},
              {"estimatedPrintTime", nullptr},
              {"averagePrintTime", nullptr},
              {"lastPrintTime", nullptr},
              {"filament", nullptr},
              {"user", nullptr}}},
            {"progress",
             {{"completion", orNull(printer_.completion)},
              {"filepos", nullptr},
              {"printTime", orNull(printer_.printTime)},
              {"printTimeLeft", orNull(printer_.printTimeLeft)},
              {"printTimeLeftOrigin", nullptr}}},
            {"state", stateText(printer_)},
        };
        sendJSON(res, body);
    });
    addJobRoutes();
}

bool FakeOctoPrint::authorised(const httplib::Request& req) const {
    if (apiKey_.empty()) return true;
    if (req.get_header_value("X-Api-Key") == apiKey_) return true;
    if (req.get_param_value("apikey") == apiKey_) return true;
    return req.get_header_value("Authorization") == "Bearer " + apiKey_;
}

void FakeOctoPrint::setPrinter(const Printer& p) {
    std::lock_guard<std::mutex> lock(mu_);
    printer_ = p;
}

FakeOctoPrint::Printer FakeOctoPrint::printer() const {
    std::lock_guard<std::mutex> lock(mu_);
    return printer_;
}

void FakeOctoPrint::setApiKey(std::string key) {
    std::lock_guard<std::mutex> lock(mu_);
    apiKey_ = std::move(key);
}

}  // namespace kelvora::peers
