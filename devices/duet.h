#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// Duet boards (RepRapFirmware), standalone or behind Duet Software Framework; the apiKey holds the
// machine password of a standalone board, if it has one.
Result<PrinterState> readRrf(const PrinterSetting& s);

// The G-code of a control verb ("start" of fileName, "pause", "resume", "cancel").
Result<std::string> rrfControlGcode(const std::string& verb, const std::string& fileName);

// The two ways a Duet board is spoken to. With a single-board computer, Duet Software Framework
// answers GET /machine/status with the object model and takes G-code at POST /machine/code and
// files at PUT /machine/file. Standalone, RepRapFirmware's own web server answers GET
// /machine/status with a page of the web interface on its card (200, the index page for any name
// without a '.') or, without those files, 404; it refuses every POST but rr_upload and every PUT
// with 500, so it is spoken to only through the rr_ requests. Which road a board takes is learnt
// from what it answers, once per address, and asked again after a request on that road failed.
enum class RrfRoad { Framework, Standalone };
// Forgets every road learnt so far: the next request to each board asks again (a test whose new
// board takes an address that an earlier one had).
void rrfForgetRoads();

// A session with a standalone board, opened with rr_connect and given back with rr_disconnect
// when the object ends (the board holds only a few). The firmware opens a session by itself only
// for a GET rr_ request while no machine password is set, and ends every session 8 s after its
// last request, so a POST rr_upload can count on one only when rr_connect opened it. A board
// without a password takes any password in rr_connect, so an empty one opens the session there.
class RrfSession {
public:
    static Result<RrfSession> open(const std::string& base, const std::string& password,
                                   std::chrono::milliseconds timeout);
    // The same; answered tells whether rr_connect answered as the firmware does (a refusal of the
    // password or of a session too), which only a Duet does: a JSON object with a numeric "err",
    // and with a session the members that the firmware always sends with one. rr_disconnect is
    // then sent with the same time-out (at most a reading's).
    static Result<RrfSession> open(const std::string& base, const std::string& password,
                                   std::chrono::milliseconds timeout, bool& answered);
    RrfSession(RrfSession&& other) noexcept;
    RrfSession& operator=(RrfSession&&) = delete;
    ~RrfSession();

private:
    RrfSession(std::string base, std::chrono::milliseconds timeout) : base_(std::move(base)), timeout_(timeout) {}
    std::string base_;  // empty: nothing to give back
    std::chrono::milliseconds timeout_;
};

// G-code lines to a board behind Duet Software Framework: POST /machine/code, and after a 404 one
// GET /rr_gcode per line.
Status rrfSendGcode(const std::string& base, const std::string& code);
// G-code lines to a board by its road: a standalone board through one rr_gcode per line inside a
// session opened with the machine password (empty: none).
Status rrfControl(const std::string& base, const std::string& password, const std::string& code);
Status rrfUpload(const std::string& base, const std::string& password, const std::string& name,
                 std::string_view content, bool start);

}  // namespace kelvora
