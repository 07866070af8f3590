#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/records.h"
#include "devices/http.h"
#include "devices/mqtt.h"
#include "devices/state.h"
#include "devices/websocket.h"

// Elegoo printers of the Centauri Carbon line. The first generation (CC1) speaks SDCP: JSON frames
// on a WebSocket at port 3030 ("sdcp/request|response|status/<MainboardID>" topics) and chunked
// HTTP uploads on the same port (cbd-tech "SDCP V3.0.0"; OpenCentauri's Centauri notes). The
// second (CC2) answers a UDP query on 52700, runs its own MQTT broker on 1883, user "elegoo", and
// takes files by HTTP on port 80 (Elegoo's elegoo-link library, its CC2 discovery, MQTT and HTTP
// transfer adapters).
namespace kelvora {

inline constexpr int kSdcpPort = 3030;
inline constexpr int kCC2DiscoveryPort = 52700;
inline constexpr int kCC2MqttPort = 1883;
// A CC2 takes files over plain HTTP on its own port 80 (elegoo-link's CC2 HTTP transfer).
inline constexpr int kCC2HttpPort = 80;
inline constexpr size_t kCC2UploadPiece = 1u << 20;
inline constexpr const char* kDefaultElegooPasswordText = "907315";

// The CC2 MQTT password when the printer asks for no access code. Set once at start (the
// configuration's "elegooDefaultPassword"); empty or unset: "907315".
void setElegooDefaultPassword(std::function<std::string()> source);
std::string elegooDefaultPassword();

// The answer to the UDP query {"id":0,"method":7000}.
struct CC2Discovery {
    std::string sn;
    int64_t token_status = 0;
    int64_t lan_status = 0;
    std::string machine_model;
};
Result<CC2Discovery> cc2Discover(const std::string& host, std::chrono::milliseconds timeout);
// One answer datagram of that query: its "result", which must name the printer's sn.
Result<CC2Discovery> parseCC2Discovery(std::string_view datagram);
// The CC2 MQTT password: the access code (trimmed; empty when none is set) when the printer asks
// for one, else elegooDefaultPassword.
std::string cc2Password(const CC2Discovery& d, const std::string& accessCode);
// One CC2 MQTT session: user "elegoo", the client id, 4 s to dial and connect.
MqttOptions cc2MqttOptions(const std::string& host, int port, const std::string& clientId, const std::string& password);
// The registration {"client_id":…,"request_id":…} (keys in this order).
std::string cc2Registration(const std::string& clientId, const std::string& requestId);
// "0cli", five hex digits of the Unix time in ms and one random hex digit.
std::string randomClientID();

// agentType "elegoo": a CC2 over MQTT, or a CC1 over SDCP when the UDP query says so or fails.
Result<PrinterState> readElegoo(const PrinterSetting& setting);
Result<PrinterState> readCC1(const std::string& host);
// The "result" of a CC2 status answer (method 1002) or push (method 6000).
Result<PrinterState> parseCC2Status(std::string_view result);
// The state of one CC2 read that the MQTT handler and the reader share, always under mu: the
// status answers (method 1002) and pushes (6000) on the api_status and api_response topics, each
// merged over the ones before.
struct CC2Read {
    std::mutex mu;
    std::condition_variable cv;
    PrinterState merged;
    bool mergedAny = false;
    std::optional<Error> parseError;
    std::optional<PrinterState> answer;  // the one-place queue of full answers

    void onMessage(const std::string& topic, const std::string& payload);
    std::optional<PrinterState> takeAnswer(std::chrono::milliseconds wait);
};
// An SDCP status message ("Status" object, else the whole message): the generic parser for
// temperatures, progress and file name, the numeric machine and print states as state words, and
// the print's times and layer.
PrinterState parseSDCPStatus(const Json& message);

// 2n lower-case hex digits of n random bytes.
std::string randHex(size_t n);
// One request frame (compact JSON, keys sorted).
std::string sdcpRequest(const std::string& mainboardID, int cmd, const std::optional<Json>& args, int64_t unixTime);
Result<std::pair<int, Json>> sdcpControlCmd(const std::string& verb, const std::string& fileName);
std::string sdcpMainboardFromTopic(std::string_view topic);
std::string sdcpMainboardID(std::string_view message);
// A number, or a text holding one; nullopt for anything else.
std::optional<double> toFloat(const Json& v);

// An open SDCP connection with the MainboardID learnt when connecting.
class sdcpConn {
public:
    sdcpConn(WsConn ws, std::string mainboardID) : ws_(std::move(ws)), mainboardID_(std::move(mainboardID)) {}
    // Sends a command; the inner Data object of its answer.
    Result<Json> send(int cmd, const Json& args);
    void Close() { ws_.close(); }
    const std::string& mainboardID() const { return mainboardID_; }

private:
    WsConn ws_;
    std::string mainboardID_;
};
Result<sdcpConn> sdcpDial(const std::string& host);

// One piece of an SDCP upload: its place in the file and the multipart frame around it (the plain
// fields S-File-MD5, Check, Offset, Uuid, TotalSize, then the "File" part). The piece itself is sent
// from where the content is, between head and tail, never copied into a body.
struct SdcpUploadPart {
    size_t offset = 0;
    size_t length = 0;
    std::string head;
    std::string tail;
    std::string contentType;
};
Result<std::vector<SdcpUploadPart>> sdcpUploadParts(const std::string& name, std::string_view content,
                                                    const std::string& uploadID);
// The printer's answer to one piece. As Elegoo's own CC transfer reads it, only code "000000"
// takes the piece; any other code, and an answer without one (empty, not JSON), is a refusal in
// words. HTTP failures are returned as printerHTTP words them.
Status sdcpUploadAnswer(const PrinterReply& reply, const SdcpUploadPart& part, size_t total);
Status sdcpUpload(const std::string& host, const std::string& name, std::string_view content, bool start);
Result<std::string> sdcpCommand(const std::string& host, const std::string& verb, const std::string& fileName);
// Switches the camera stream on; its address, which must point at the printer itself.
Result<std::string> sdcpVideoURL(const std::string& host);

// A CC2's job commands over its broker: method and parameters of a verb, and one command sent in
// its own registered session, answered by error_code 0.
Result<std::pair<int, Json>> cc2ControlCmd(const std::string& verb, const std::string& fileName);
Result<std::string> cc2Command(const std::string& host, int port, const CC2Discovery& d, const std::string& password,
                               const std::string& verb, const std::string& fileName);
// The result of a command's answer: an api_response message of the command's method and id; nullopt
// for any other message.
std::optional<Json> cc2AnswerResult(std::string_view topic, std::string_view payload, int method, int64_t id);
// What that result says: error_code 0, or the refusal in words.
Status cc2AnswerStatus(const Json& result);

// A CC2 upload as elegoo-link's CC2 HTTP transfer sends it: the file in pieces of at most 1 MiB,
// each a PUT of the raw bytes to "/upload" with its byte range (Content-Range "bytes a-b/total"),
// the file name, the whole file's MD5 and the access code as X-Token. The printer answers each
// piece with {"error_code":0}; 1000 is a refused token, and 401, 403 and 429 are HTTP refusals.
struct CC2UploadPiece {
    size_t offset = 0;
    size_t length = 0;
    HttpHeaders headers;
};
std::vector<CC2UploadPiece> cc2UploadPieces(const std::string& name, size_t total, const std::string& md5,
                                            const std::string& token);
// The printer's answer to one piece: nothing, or the refusal in words.
Status cc2UploadAnswer(const PrinterReply& reply, const CC2UploadPiece& piece, size_t total);
// The pieces streamed from where the content is, then, with start, the print started over the
// broker (method 1020).
Status cc2Upload(const std::string& host, int port, const CC2Discovery& d, const std::string& password,
                 const std::string& name, std::string_view content, bool start);

// The upload and control roads of agentType "elegoo": both choose SDCP or the CC2 ways as the
// reader does.
Status elegooUpload(const PrinterSetting& setting, const std::string& name, std::string_view content, bool start);
Result<std::string> elegooControl(const PrinterSetting& setting, const std::string& verb, const std::string& fileName);

}  // namespace kelvora
