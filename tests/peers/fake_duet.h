#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A Duet board running RepRapFirmware, in one of two kinds.
//
// With a single-board computer (Duet Software Framework) GET /machine/status answers the object
// model in one of two shapes, without credentials:
//  - ObjectModel: the object model as Duet Software Framework serves it (state.status words such as
//    "processing", heaters in heat.heaters with heat.bedHeaters and tools[].heaters pointing into
//    them, job.file.size and job.filePosition);
//  - Flat: a flattened reply with heat.bed.current, heat.tools[].current and job.fileSize.
//
// Standalone (no computer), the firmware's own web server answers, as RepRapFirmware 3.5's
// src/Networking/HttpResponder.cpp does (ProcessRequest, SendJsonResponse, GetJsonResponse,
// SendFile, Authenticate, CheckAuthenticated, CheckSessions; HttpResponder.h):
//  - a GET whose path starts with "rr_" is a request of the firmware's HTTP API (below); any other
//    GET is a file of the SD card's /www folder (SendFile). As boards ship, the card holds the web
//    interface, and "if we were asked to return a file without a '.' in the name, return the index
//    page": GET /machine/status is 200 with index.html (served plain here; a card that holds
//    index.html.gz sends that gzip-encoded, no more JSON). Only a card without web files answers 404
//    "page not found<br>Check that the SD card is mounted and has the correct files in its /www
//    folder" (setWebFiles(false)).
//  - sessions belong to the client's IP address (no session keys: the agent asks for none), at most
//    MaxHttpSessions = 8, and end HttpSessionTimeout = 8000 ms after the last request that checked
//    them (CheckSessions: now - lastQueryTime > HttpSessionTimeout). Every rr_ request and every
//    POST or PUT checks the session and so keeps it; a file GET does not.
//  - "Try to authorise the user automatically to retain compatibility with the old web interface":
//    while no machine password is set (none, or the default "reprap"), a GET rr_ request other than
//    rr_connect opens a session by itself. A POST never does.
//  - rr_connect?password=&time= opens a session: {"err":1} when a password is set and this one is
//    not it (`!reprap.NoPasswordSet() && !reprap.CheckPassword(parameter)`, so a board without a
//    password takes any), {"err":2} when no session is free, else {"err":0,"sessionTimeout":8000,
//    "boardType",...,"apiLevel","sessionKey":0}. Without a password parameter it is refused as any
//    request outside a session is: 401 "Not authorized".
//  - rr_disconnect ends the client's session: {"err":0}, or {"err":1} without one.
//  - every other rr_ request outside a session: 401 "Not authorized". rr_model?key=&flags= answers
//    {"key", "flags", "result"}, filtered by its flags as the firmware does (see fake_duet.cpp);
//    rr_gcode?gcode= runs the line and answers {"buff":N}.
//  - POST inside a session: rr_upload?name=&time= stores the body and answers {"err":0} (an empty
//    name: 500 "could not create file"); any other POST (or one without a name) is 500 "only
//    rr_upload is supported for POST requests". A POST outside a session and every other method
//    (PUT among them) are 500 "Unknown message type or not authenticated".
// Refusals come as RejectMessage writes them: the status and an HTML page with the reason.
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
    // A board without a single-board computer; its card holds the web interface unless
    // setWebFiles(false).
    void setStandalone(bool standalone);
    void setWebFiles(bool webFiles);
    // The machine password of a standalone board (empty: none, as is the default "reprap").
    void setPassword(std::string password);
    // Sessions held by so many other clients (browsers elsewhere) from now; they end as any does.
    void addOtherClients(int clients);
    // The clock that ends sessions (the system clock unless a test hands in its own).
    void useClock(Clock& clock);
    // Sessions the board holds right now (ended ones not counted).
    int openSessions() const;
    Machine machine() const;
    // Paths of the files stored ("0:/gcodes/...").
    std::vector<std::string> files() const;
    // Every G-code line the board received, in order.
    std::vector<std::string> gcode() const;
    // The reply exactly as rendered for the current shape and machine.
    nlohmann::json render() const;

private:
    struct Session {
        std::string ip;
        Clock::Steady lastQuery;
    };
    // Upload and job-control routes, answering as the real server does.
    void addJobRoutes();
    nlohmann::json renderLocked() const;
    nlohmann::json renderObjectModelLocked() const;
    // The answer of the firmware's web server to a request it refuses (RejectMessage).
    static void reject(httplib::Response& res, const std::string& why, int status = 500);
    // A GET of a web file (SendFile).
    void sendWebFileLocked(const std::string& path, httplib::Response& res) const;
    bool noPasswordSetLocked() const;
    // Ends the sessions whose time is up, then finds the client's session and keeps it
    // (CheckSessions, CheckAuthenticated).
    bool checkAuthenticatedLocked(const httplib::Request& req);
    // Opens a session for the client unless it holds one; false when none is free.
    bool authenticateLocked(const httplib::Request& req);
    // A GET rr_ request: the automatic session without a password, then 401 without a session
    // (res is then set).
    bool refusedLocked(const httplib::Request& req, httplib::Response& res);
    // A POST or PUT that a standalone board does not take.
    void refuseLocked(const httplib::Request& req, httplib::Response& res);
    Shape shape_;
    Machine machine_;
    bool standalone_ = false;
    bool webFiles_ = true;
    std::string password_;
    Clock* clock_;
    std::vector<Session> sessions_;
    std::vector<std::string> files_, gcode_;
    void runGcodeLocked(const std::string& line);
    std::string frameworkRefusalLocked(const std::string& line) const;
};

}  // namespace kelvora::peers
