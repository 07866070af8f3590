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

// Whether a Duet board runs RepRapFirmware on its own (no single-board computer): such a board has
// none of the /machine/ routes of Duet Software Framework and answers GET /machine/status with 404,
// and its web server refuses every POST but rr_upload and every PUT with 500, so it is only spoken
// to through the rr_ requests.
Result<bool> rrfIsStandalone(const std::string& base, std::chrono::milliseconds timeout);

// A session with a standalone board. The firmware answers every rr_ request but rr_connect with 401
// while the client holds no session and the board has a machine password: with a password,
// rr_connect opens one and the end of this object gives it back with rr_disconnect (the board holds
// only a few); without one, the board makes a session itself on the first request.
class RrfSession {
public:
    static Result<RrfSession> open(const std::string& base, const std::string& password,
                                   std::chrono::milliseconds timeout);
    RrfSession(RrfSession&& other) noexcept;
    RrfSession& operator=(RrfSession&&) = delete;
    ~RrfSession();

private:
    explicit RrfSession(std::string base) : base_(std::move(base)) {}
    std::string base_;  // empty: nothing to give back
};

// G-code lines to a board behind Duet Software Framework: POST /machine/code, and after a 404 one
// GET /rr_gcode per line.
Status rrfSendGcode(const std::string& base, const std::string& code);
// G-code lines to a board by what it is: a standalone board through one rr_gcode per line inside a
// session opened with the machine password (empty: none).
Status rrfControl(const std::string& base, const std::string& password, const std::string& code);
Status rrfUpload(const std::string& base, const std::string& password, const std::string& name,
                 std::string_view content, bool start);

}  // namespace kelvora
