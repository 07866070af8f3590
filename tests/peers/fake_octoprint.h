#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// An OctoPrint server: GET /api/version, /api/printer, /api/job as OctoPrint 1.11 answers them,
// checked against the real replies in recorded/octoprint-1.11.8. With an API key set, a GET
// without that key ("X-Api-Key" header or "apikey" query parameter) gets 403, as OctoPrint answers
// an unauthorised API call, and a POST 400 "CSRF validation failed". As the REST API reference says of
// GET /api/printer ("409 Conflict – If the printer is not operational"), it answers 409 "Printer
// is not operational" while the printer is disconnected or in an error state ("Error",
// "Offline after error"; src/octoprint/server/api/printer.py); /api/job still answers, its "state"
// the state text ("Offline" when disconnected) and, while there is one, "error" the printer's
// error text (src/octoprint/server/api/job.py). A closed port ("Offline", "Offline after error")
// has no selected file and no progress (src/octoprint/printer/standard.py).
class FakeOctoPrint : public FakeHttpDevice {
public:
    struct Printer {
        bool connected = true;
        // "Printing", "Pausing", "Paused", "Cancelling", "Error", "Offline after error"
        std::string stateText = "Operational";
        // The firmware's error that OctoPrint keeps (comm.py getErrorString), empty without one.
        std::string errorText;
        std::optional<double> toolActual = 24.5, toolTarget = 0, bedActual = 23.0, bedTarget = 0;
        std::string fileName;  // empty: no job selected
        size_t fileSize = 0;
        std::optional<double> completion;
        std::optional<double> printTime, printTimeLeft;
    };

    explicit FakeOctoPrint(std::string apiKey = "");
    ~FakeOctoPrint() override { stop(); }

    void setPrinter(const Printer& p);
    Printer printer() const;
    void setApiKey(std::string key);
    // Names of the files stored under "local".
    std::vector<std::string> files() const;

private:
    // Upload and job-control routes, answering as the real server does.
    void addJobRoutes();
    bool authorised(const httplib::Request& req) const;
    static void sendForbidden(httplib::Response& res);
    Printer printer_;
    std::string apiKey_;
    std::vector<std::string> files_;
};

}  // namespace kelvora::peers
