#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/records.h"

namespace kelvora {

// The failure of a printer HTTP request whose reply status is 300 or more.
struct httpStatusError {
    int Code = 0;
    std::string Body;  // the first 160 bytes of the reply body
    std::string Error() const;
};

// The outcome of one printer HTTP request: the reply body (at most 64 KiB, also beside a status
// error) and, on failure, the error; status is set when the failure is a reply status >= 300.
struct PrinterReply {
    std::string body;
    std::optional<kelvora::Error> error;
    std::optional<httpStatusError> status;
    bool ok() const { return !error; }
    // True for a status error with this code (callers choose their fallbacks by it).
    bool statusIs(int code) const { return status && status->Code == code; }
};

// One device HTTP request with its own total time-out; the reply is read up to 64 KiB. Redirects
// are followed only when the request carries no credential (deviceRedirects); a credential that
// travels in the body (credentialInBody) counts as one.
PrinterReply printerHTTP(HttpRequest req, std::chrono::milliseconds timeout, bool credentialInBody = false);

// A multipart/form-data upload body: the plain fields in order, then the file part.
struct MultipartBody {
    std::string body;
    std::string contentType;  // "multipart/form-data; boundary=..."
};
// The same body around a file's content that is not copied: head, the content, then tail.
struct MultipartFrame {
    std::string head;
    std::string tail;
    std::string contentType;
};
Result<MultipartFrame> multipartFrame(std::string_view fileField, std::string_view fileName,
                                      const std::vector<std::pair<std::string, std::string>>& fields);
Result<MultipartBody> multipartBody(std::string_view fileField, std::string_view fileName, std::string_view content,
                                    const std::vector<std::pair<std::string, std::string>>& fields);

// The control request of the OctoPrint and Moonraker families.
struct ControlRequest {
    std::string method;
    std::string url;
    std::string body;
};
Result<ControlRequest> printerControlRequest(std::string_view agentType, std::string_view baseUrl,
                                             std::string_view verb, std::string_view fileName);

// The MD5 of s in lower-case hex (HTTP Digest, the Elegoo upload checks).
std::string md5Hex(std::string_view s);

// HTTP Digest (RFC 7616 with MD5, qop=auth when offered) for a challenge (the WWW-Authenticate value).
Result<std::string> digestAuthorization(std::string_view challenge, std::string_view method, std::string_view uri,
                                        std::string_view user, std::string_view password);
// The same with a given client nonce, for tests.
Result<std::string> digestAuthorizationWithCnonce(std::string_view challenge, std::string_view method,
                                                  std::string_view uri, std::string_view user,
                                                  std::string_view password, std::string_view cnonce);

// One PrusaLink request: a plain apiKey goes as X-Api-Key; "user:password" sends the first request
// without credential and answers one Digest challenge. The body is sent from where it is (not
// copied): it must stay alive for the call.
PrinterReply prusalinkDo(const std::string& method, const std::string& url, const std::string& apiKey,
                         std::string_view body, const HttpHeaders& headers, std::chrono::milliseconds timeout);

Status octoprintUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start);
Status moonrakerUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start);
Status prusalinkUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start);
Status prusalinkControl(const std::string& base, const std::string& apiKey, const std::string& verb,
                        const std::string& fileName);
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

struct FlashforgeKey {
    std::string serial;
    std::string checkCode;
};
Result<FlashforgeKey> flashforgeKey(std::string_view apiKey);
Status flashforgeCheck(std::string_view reply);
Status flashforgeUpload(const std::string& baseUrl, const std::string& serial, const std::string& checkCode,
                        const std::string& name, bool start, std::string_view content);
Status flashforgeControl(const std::string& baseUrl, const std::string& serial, const std::string& checkCode,
                         const std::string& verb, const std::string& fileName);

// The total time-out of one upload request (600 s; tests shorten it).
void setUploadTimeout(std::chrono::milliseconds timeout);

// Stores a file on the printer (and starts it when start is set) in the protocol of its agentType.
// The result text goes to the service.
Result<std::string> remoteUpload(const std::string& name, std::string_view content, bool start,
                                 const PrinterSetting& setting);
// "start" (of fileName), "pause", "resume" or "cancel" on the printer.
Result<std::string> remoteControl(const std::string& verb, const std::string& fileName, const PrinterSetting& setting);

}  // namespace kelvora
