#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// A PrusaLink printer: by default the printers' own firmware (MK4/XL/MINI, prusa3d/Prusa-Firmware-
// Buddy, lib/WUI/nhttp/req_parser.cpp, status_page.cpp, link_content/prusa_link_api_v1.cpp,
// nhttp/gcode_upload.cpp), or with runAsPrusaLinkPi the Raspberry Pi edition beside an MK3
// (prusa3d/Prusa-Link on PoorWSGI: prusa/link/web/lib/auth.py, web/main.py, web/files.py,
// conditions.py; PoorHttp/PoorWSGI poorwsgi/digest.py, results.py, session.py).
//
// The firmware's authentication as the printer is set up:
//  - none;
//  - an API key: an "X-Api-Key" that differs gets 401 with `WWW-Authenticate: ApiKey
//    realm="Printer API"`; a request without one is asked for Digest as below (the firmware's
//    default), its password being the key, its user "maker";
//  - user and password: HTTP Digest (MD5). A request without a valid Authorization gets 401 with
//    `WWW-Authenticate: Digest realm="Printer API", nonce="…", stale=false` (with qop="auth" when
//    offerQop), the nonce fresh for each challenge. The answer is checked in full: user, realm, a
//    nonce this printer issued, the uri against the request target, and the response (with qop
//    also nc and cnonce).
// The firmware takes an upload of any Content-Type and judges the file by its name (.gcode, .g,
// .gco, .bgcode; else 415 "Not a GCODE").
//
// Prusa-Link on a Pi: Digest as PoorWSGI checks it: `Digest realm="Administrator",qop="auth",
// algorithm="MD5-sess",nonce="…",opaque="…"`; the answer must carry the same algorithm and opaque,
// qop=auth, the realm, a known user, a uri that ends in the request's path, a nonce this server
// issued to the same User-Agent (else 401 with stale=true), and the response (the -sess forms
// hash HA1 with nonce and cnonce; an answer without nc or cnonce breaks its formatting: 500). A
// wrong "X-Api-Key" gets 403 "Bad X-Api-Key.". Its storage is "local"; an upload must say
// text/x.gcode or application/octet-stream (else 415), and for octet-stream the type is asked of
// libmagic at the final path before the upload is moved there: a new name fails with 500 and
// leaves ".<name>.part", a name already there is deleted and answered with 415 "Only G-Code for
// FDM printer can be uploaded.". Its status names the conditions of the printer and the Connect
// link (status_printer, status_connect). Its "usb" storage is 404 "Location Not Found".
//
// A print that cannot start (another job runs): an upload with Print-After-Upload is stored first
// and then answered 409 (Prusa-Link: "Not in state to print" / "Printer is not in state to
// print.", web/files.py; the firmware: "Can't print right now", nhttp/gcode_upload.cpp); a start
// by POST gets the same condition from Prusa-Link and a 409 without a message from the firmware
// (link_content/prusa_api_helpers.cpp print_file). Errors are JSON for a client that accepts it,
// else text (Prusa-Link: "title\ntext\n\n\nSee: <url>"; the firmware: "409: Conflict\n\n<why>\n").
//
// Prusa-Link on a Pi as recorded (recorded/prusalink-0.8.1): a print starts from IDLE or READY only;
// a cancelled job leaves the printer STOPPED; pause, resume and cancel name the job by its id, which
// stays the current one after the job ends (another id: 404 "Not Current Job"; the wrong state: 409
// "Printer Is Not Printing" / "Printer Is Not Paused"); /api/v1/job names the file by its own name
// and size, and answers 500 for a job whose file has no G-code extension; a name over 248 bytes is
// refused with a 500 page and not stored.
//
// Bearer tokens are not accepted in any mode.
// As PrusaLink's published OpenAPI description (prusa3d/Prusa-Link-Web, API v1) has it,
// GET /api/v1/status carries the job's id, progress, time_remaining and time_printing but never
// its file; GET /api/v1/job answers 204 without a job, else the job with its file (name as the
// 8.3 short name, display_name as the long one, path, size) and the same times.
class FakePrusaLink : public FakeHttpDevice {
public:
    FakePrusaLink();
    ~FakePrusaLink() override { stop(); }

    void requireApiKey(std::string key);
    void requireDigest(std::string user, std::string password, bool offerQop = false);
    // Prusa-Link 0.8 on a Raspberry Pi: Digest with this algorithm ("MD5", "MD5-sess", "SHA-256",
    // "SHA-256-sess"; PoorWSGI's default is MD5-sess), the API key when not empty, storage "local".
    void runAsPrusaLinkPi(std::string user, std::string password, std::string apiKey = "",
                          std::string algorithm = "MD5-sess");
    // The whole /api/v1/status reply; it starts as an idle printer's. A "file" given in its job is
    // taken as the job's file name: the status itself never shows it.
    void setStatus(const nlohmann::json& status);
    // Number of Digest answers that were accepted.
    int digestAccepted() const;
    // The one storage this printer has: "usb" (MK4, XL, MINI) or "local" (Prusa-Link on an MK3).
    void setStorage(std::string storage);
    // Files stored, as "storage/name".
    std::vector<std::string> files() const;

    // Shared by routes that later tasks add (uploads, control): false when the request was refused
    // (the refusal is already written into res). Call with mu_ not held.
    bool checkAuth(const httplib::Request& req, httplib::Response& res);

private:
    // Upload and job-control routes, answering as the real server does.
    void addJobRoutes();
    bool digestOk(const httplib::Request& req);

    bool poorWsgiDigestOk(const httplib::Request& req, int& failStatus);
    void putFile(const httplib::Request& req, httplib::Response& res, const std::string& name);
    void putFilePi(const httplib::Request& req, httplib::Response& res, const std::string& name);
    void startLocked(const std::string& name);
    bool busyLocked() const;
    void notCurrentJob(const httplib::Request& req, httplib::Response& res);
    void piJobLocked(const httplib::Request& req, httplib::Response& res);

    enum class Mode { None, ApiKey, Digest, PrusaLinkPi } mode_ = Mode::None;
    std::string apiKey_, user_, password_, algorithm_;
    bool offerQop_ = false;
    std::set<std::string> nonces_;
    std::map<std::string, std::string> nonceAgents_;  // Pi: the User-Agent each nonce was issued to
    int nonceCounter_ = 0;
    int accepted_ = 0;
    nlohmann::json status_;
    std::string storage_ = "usb";
    std::vector<std::string> files_;
    int jobId_ = 0;  // 0: no job yet; on a Pi the last job's id stays current after it ends
    std::string jobFile_;
    size_t jobSize_ = 0;
    std::map<std::string, size_t> sizes_;  // of the files stored, by name
};

}  // namespace kelvora::peers
