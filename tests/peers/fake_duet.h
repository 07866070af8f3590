#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A Duet board running RepRapFirmware, GET /machine/status, in one of two shapes:
//  - ObjectModel: the object model as Duet Software Framework serves it (state.status words such as
//    "processing", heaters in heat.heaters with heat.bedHeaters and tools[].heaters pointing into
//    them, job.file.size and job.filePosition);
//  - Flat: a flattened reply with heat.bed.current, heat.tools[].current and job.fileSize.
// Standalone boards (no Duet Software Framework) have no /machine/status and answer 404; they
// serve the object model as RepRapFirmware's HTTP requests reference (Duet3D/RepRapFirmware wiki,
// "HTTP requests") describes: GET /rr_model?key=&flags= answers {"key", "flags", "result"};
// GET /rr_connect?password=&time= answers {"err": 0} (1: wrong password) and opens a session;
// "every request except for rr_connect returns HTTP status code 401 if the client does not have a
// valid session", and "if no machine password is set, a user session is created whenever an
// arbitrary HTTP request is made"; /rr_disconnect ends the session. Its web server
// (Networking/HttpResponder.cpp, ProcessRequest) serves GET (a file it does not hold is 404) and
// POST only for rr_upload inside a session; any other POST, a POST without a session and every PUT
// are refused with 500 ("only rr_upload is supported for POST requests", "Unknown message type or not
// authenticated"). rr_model filters the object model by its flags as the firmware does (see
// fake_duet.cpp). The board with a computer (Duet Software Framework) needs no credentials for
// /machine/status.
class FakeDuet : public FakeHttpDevice {
public:
    enum class Shape { ObjectModel, Flat };
    struct Machine {
        std::string status = "idle";  // the firmware's own word
        std::optional<double> bed = 21.5, nozzle = 22.0;
        std::string fileName;  // empty: no job
        std::optional<double> filePosition, fileSize;
    };

    explicit FakeDuet(Shape shape = Shape::ObjectModel);
    ~FakeDuet() override { stop(); }

    void setShape(Shape shape);
    void setMachine(const Machine& m);
    void setStandalone(bool standalone);
    // The machine password of a standalone board (empty: none, the default "reprap").
    void setPassword(std::string password);
    // Sessions opened by rr_connect and still open.
    int openSessions() const;
    Machine machine() const;
    // Paths of the files stored ("0:/gcodes/...").
    std::vector<std::string> files() const;
    // Every G-code line the board received, in order.
    std::vector<std::string> gcode() const;
    // The reply exactly as rendered for the current shape and machine.
    nlohmann::json render() const;

private:
    // Upload and job-control routes, answering as the real server does.
    void addJobRoutes();
    nlohmann::json renderLocked() const;
    nlohmann::json renderObjectModelLocked() const;
    // The answer of the firmware's web server to a request it refuses (RejectMessage: status 500).
    static void reject(httplib::Response& res, const std::string& why);
    Shape shape_;
    Machine machine_;
    bool standalone_ = false;
    std::string password_;
    int sessions_ = 0;
    // A standalone board with a password refuses this request without a session (res is then set).
    bool refusedLocked(httplib::Response& res) const;
    std::vector<std::string> files_, gcode_;
    void runGcodeLocked(const std::string& line);
};

}  // namespace kelvora::peers
