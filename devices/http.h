#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"

// HTTP and value helpers shared by the device readers. Every request has its own libcurl handle, a
// total time-out, a reply cap, speaks only http and https (an address without a scheme is refused),
// follows redirects only when it carries no credential (deviceRedirects), and fails with texts that
// name host and port but never a query or user info.
namespace kelvora {

// Redirects followed by a device request that carries no credential: at most this many, each only
// to the device's own scheme, host and port (a device moving a path); a redirect anywhere else is a
// failed request that names it.
constexpr int kDeviceRedirects = 10;
// The credential a request carries: user and password (its own or in its URL's user
// information), a key, token or password in its query, or a header that authenticates
// (Authorization, Cookie, X-Api-Key, and the printers' own access codes: X-Token, Checkcode).
enum class Credential { None, ApiKey, Password, Token, AccessCode, Cookie };
Credential credentialOf(const HttpRequest& req);
bool carriesCredential(const HttpRequest& req);
// The failure of a device reply with a status outside 200..299: "HTTP %d", or for a 401 or 403 to
// a request that carried a credential, a text that says the device refused the credential of the
// setting and which one it was ("cihaz ayardaki API anahtarını reddetti (HTTP 403)"), so that a
// wrong key never reads as a device that is down.
std::string deviceStatusText(long status, const HttpRequest& req);
// The refusal of the credential a request carried ("cihaz ayardaki API anahtarını reddetti (HTTP
// 401)"), for a reply that refused it with any status; empty for a request without one.
std::string credentialRefused(long status, const HttpRequest& req);
// Lets a device request follow redirects, unless it (or the caller, through credential) carries
// a credential: a key, token or password never follows a Location anywhere.
void deviceRedirects(HttpRequest& req, bool credential = false);

// The user agent that devices see from the agent.
extern const char* const kBrowserUserAgent;
// Reply caps of the device reads. A reply longer than its cap is never read as if it were whole: the
// read fails and says so (replyTooLarge).
constexpr size_t kDeviceJSONMax = 4u << 20;
constexpr size_t kDeviceTextMax = 1u << 20;
constexpr std::chrono::milliseconds kDeviceReadTimeout{6000};

// A reply cap as a text: "1 MiB", "64 KiB".
std::string capText(size_t cap);
// The failure of a reply longer than its cap: "yanıt 4 MiB'tan büyük", or with what answered,
// "priz yanıtı 64 KiB'tan büyük".
std::string replyTooLarge(size_t cap);
std::string replyTooLarge(std::string_view what, size_t cap);

// GET of a JSON object. The key goes as "X-Api-Key", or with keyInQuery as the query parameter
// "apikey". A status outside 200..299 fails with "HTTP %d"; an empty 2xx reply is an empty object; a
// reply longer than kDeviceJSONMax fails with "<host:port>: yanıt 4 MiB'tan büyük".
Result<Json> jsonHTTPGet(const std::string& url, const std::string& key, bool keyInQuery,
                         std::chrono::milliseconds timeout);
// As jsonHTTPGet with the key in the header, where a status outside 200..299 other than 401 and 403
// fails with the device's own words in its error reply (errorWords) before the status: "Klippy
// Host not connected (HTTP 503)"; "HTTP %d" when the reply holds none.
Result<Json> jsonHTTPGetExplained(const std::string& url, const std::string& key, std::chrono::milliseconds timeout);
// As jsonHTTPGet, with "Authorization: Bearer <token>" (when not empty) and extra headers.
Result<Json> jsonHTTPGetBearer(const std::string& url, const std::string& token, const HttpHeaders& extraHeaders,
                               std::chrono::milliseconds timeout);

// The status and the JSON object of a reply, whatever the status. status 0: no reply at all, or
// one longer than the cap (cut), of which nothing is read.
struct JSONReply {
    long status = 0;
    Json object = Json::object();  // empty when the reply was empty or not a JSON object
    std::optional<Error> error;    // with status 0: why no reply came, or why it was not read
    bool cut = false;              // the reply was longer than kDeviceJSONMax
    std::string refused;           // deviceStatusText when the device refused the credential
    // For failure texts: "HTTP <status>", the refusal of the credential, or for a cut reply why it
    // was not read.
    std::string cause() const;
};
JSONReply jsonHTTPGetFull(const std::string& url, std::chrono::milliseconds timeout);
// As jsonHTTPGetFull, with "X-Api-Key" when the key is not empty.
JSONReply jsonHTTPGetFullAuth(const std::string& url, const std::string& key, std::chrono::milliseconds timeout);

// As JSONReply: status 0 when no reply came, or when it was longer than kDeviceTextMax (cut).
struct TextReply {
    long status = 0;
    std::string text;
    bool cut = false;
    std::string cause() const;
};
TextReply httpGetText(const std::string& url, std::chrono::milliseconds timeout);

// The outcome of httpGetJSON: status 0 with the error when no reply came; a status other than 200 with
// no error (nothing decoded); 200 with the decoding error, if any, or with the failure of a reply
// longer than kDeviceJSONMax.
struct GetStatus {
    long status = 0;
    std::optional<Error> error;
};

namespace detail {
struct FirstJSONValue {
    long status = 0;
    std::optional<Error> error;
    Json value;  // the first JSON value of a 200 reply
};
FirstJSONValue getFirstJSONValue(const std::string& url);
}  // namespace detail

// Plain GET (6 s, no headers of its own) whose first JSON value on status 200 is decoded into target
// (a record with decodeFields, a std::string, a Json, ...).
template <class T>
GetStatus httpGetJSON(const std::string& url, T& target) {
    detail::FirstJSONValue r = detail::getFirstJSONValue(url);
    if (r.error || r.status != 200) return {r.status, std::move(r.error)};
    if constexpr (std::is_same_v<T, Json>) {
        target = std::move(r.value);
    } else {
        std::string err;
        if (!decodeValue(r.value, target, err)) return {r.status, Error("json: " + err)};
    }
    return {r.status, std::nullopt};
}

// Sends a request to a PrusaLink printer: a plain apiKey goes as "X-Api-Key"; "user:password" is
// HTTP Digest as the printer's challenge asks it (libcurl's: its algorithm, MD5, SHA-256 and their
// -sess forms, its opaque, qop=auth with nc and cnonce, or the RFC 2069 form without qop). The
// first request goes without a credential (and a body goes only with the answer). The reply that
// counts is returned whatever its status; an error only when no reply came or a 401 carried no
// Digest challenge.
Result<HttpResponse> prusalinkSend(HttpRequest req, const std::string& apiKey);
// GET of a JSON object from a PrusaLink printer, read as jsonHTTPGet reads it.
Result<Json> prusalinkGetJSON(const std::string& url, const std::string& apiKey, std::chrono::milliseconds timeout);

// Host and port of a device address (scheme mqtt/http/https dropped, one trailing "/" dropped, the
// default port when none can be read). A path stays part of the host.
std::pair<std::string, int> hostAndPort(std::string_view address, int defaultPort);
// "host:port" of a device address by the industrial address grammar; "cihaz adresi tanımlı değil"
// when it has no host.
Result<std::string> endpointHost(std::string_view address, int defaultPort);
// A TCP connection to a "host:port" address as endpointHost writes it; stop as TcpConn::dial's.
Result<TcpConn> dialHostPort(const std::string& hostPort, std::chrono::milliseconds timeout,
                             const std::function<bool()>& stop = {});
// Whether a TCP connection to host:port opens within the time-out (it is closed at once).
bool tcpPortOpen(const std::string& host, int port, std::chrono::milliseconds timeout);

// Values of decoded JSON. A missing member, a null and a value of another type read as absent.
const Json& asMap(const Json& v);                         // the object, or an empty object
const Json& member(const Json& v, std::string_view key);  // the member of an object (exact key), or null
std::string anyString(const Json& v);                     // the text, or ""
std::optional<double> numberAny(const Json& v);           // any JSON number
std::optional<double> fptr(const Json& v);                // any JSON number
// The same with the key matched in any letter case (an exact match first); nullptr when missing.
const Json* memberFold(const Json& obj, std::string_view key);
std::optional<double> numberAt(const Json& obj, std::string_view key);  // a number member, any case
std::string textAt(const Json& obj, std::string_view key);              // a text member, any case, or ""
// A job's progress as a percent: fractions up to 1 are scaled.
std::optional<double> percentAt(const Json& obj, std::string_view key);
// Rounded to one decimal: times 10, plus 0.5, fraction dropped toward zero, divided by 10.
double round1(double v);

// The requests of the printers' upload and control roads.

// The printer's own words in an error reply: OctoPrint's {"error":"…"}; Moonraker's
// {"error":{"code":…,"message":…,"traceback":…}} message, or from the traceback where the
// message is only the status's reason phrase (its last line) or Tornado's "Unknown" (the reason
// it could not send as a status line, which the traceback's exception carries: its first line);
// the "message" of PrusaLink's and Flashforge's {"message":…}. Empty where the reply is no JSON or
// holds no such text.
std::string errorWords(long status, std::string_view body);
// errorWords, or the reply itself where it has none.
std::string errorReplyText(long status, std::string_view body);

// The failure of a printer HTTP request whose reply status is 300 or more.
struct httpStatusError {
    int Code = 0;
    std::string Body;  // the first 160 bytes of the reply's error text (errorReplyText)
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
// prusalinkSend, its reply read as the upload and control calls read one (asPrinterReply, with the
// credential it carried).
PrinterReply prusalinkPrinterReply(HttpRequest req, const std::string& apiKey);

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

// The MD5 of s in lower-case hex (the Elegoo upload checks).
std::string md5Hex(std::string_view s);

// The failure of a device transfer that stopped moving (stallBound in base/http.h), around its
// cause: the device stopped taking the file (or answering after it). Every printer request has
// the bound (printerHTTP, prusalinkSend), and the socket roads apply it to each piece and each
// step of a transfer.
Error stallError(const Error& cause);
inline constexpr const char* kPrinterTakeStalled = "yazıcı dosyayı almayı bıraktı";

// Wrapped in the failure of an upload whose file landed on the printer but whose print the
// printer did not start; the failure's own text is the printer's reason or state (empty when it
// gave none). The file stays where it landed.
inline constexpr const char* kPrintNotStarted = "baskı başlamadı";
Error printNotStarted(std::string reason);
// What a printer did with an upload that was to start, where its reply says more than success.
enum class UploadStart { Started, Queued };

// The total time-out of one upload request (600 s; tests shorten it).
void setUploadTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds uploadTimeout();
// The total time-out of one control request.
inline constexpr std::chrono::milliseconds kPrinterControlTimeout{30000};

// Sets the reply cap and total time-out of a printer request (a longer reply is read up to 64 KiB).
void capReply(HttpRequest& req, std::chrono::milliseconds timeout);
// A device's reply as the upload and control calls see it: status 300 or more is an httpStatusError.
// With the request as it was sent, a 401 or 403 to one that carried a credential fails with the
// refusal of that credential (deviceStatusText), the status error kept beside it.
PrinterReply asPrinterReply(HttpResponse resp);
PrinterReply asPrinterReply(HttpResponse resp, const HttpRequest& sent);
// The reply's failure, if any.
Status asStatus(const PrinterReply& r);
// A multipart POST of the content as the part "file" after the fields (X-Api-Key when the key is
// set); the content is sent from where it is, not copied.
PrinterReply multipartUpload(const std::string& url, const std::string& apiKey, const std::string& name,
                             std::string_view content, const std::vector<std::pair<std::string, std::string>>& fields);

// A device address without its trailing slashes.
std::string trimSlashes(std::string_view base);
// The status with its reason phrase ("404 Not Found"), for failure texts of unexpected replies.
std::string statusLine(long status);
// The standard reason phrase of a status ("Not Found"); empty for one without.
std::string reasonPhrase(long status);
// The error of a reading, or the reason phrase of its status.
std::string failureText(const GetStatus& st);
// The value at a path of object members (null where one is missing).
const Json& jsonPath(const Json& v, std::initializer_list<std::string_view> keys);

}  // namespace kelvora
