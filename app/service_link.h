#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/records.h"

namespace kelvora {

class DesktopApp;

// The outcome of one JSON exchange with the service. A status other than 200 is no error here.
struct ServiceReply {
    std::string body;  // at most 2 MiB
    long status = 0;   // 0 when no reply arrived
    std::optional<Error> error;
    // A status line arrived: the exchange reached the service and must never be repeated.
    bool replied = false;
    // Refused before anything was sent (a header value that would split the request).
    bool refused = false;
    // The connection or the TLS handshake failed: nothing of the request reached the service.
    bool neverSent = false;

    // The reply's headers (names as sent); empty without a reply.
    HttpHeaders headers;

    bool ok() const { return !error; }
    std::optional<std::string> header(std::string_view name) const;
};

// The outcome of a registration of found devices: the HTTP status (0 without a reply) and an
// error unless the service took them.
struct RegisterResult {
    long status = 0;
    std::optional<Error> error;

    bool ok() const { return !error; }
};

// What the connect task runs after the device lists came: camera detection, a WS-Discovery
// probe and the serial-port listing. The camera stand-ins do nothing until their folders set the
// real ones at start-up.
struct ConnectTasks {
    std::function<void(DesktopApp&)> autoDetectCameras = [](DesktopApp&) {};
    std::function<std::vector<std::string>(std::chrono::milliseconds)> onvifDiscover = [](std::chrono::milliseconds) {
        return std::vector<std::string>{};
    };
    std::function<std::vector<std::string>()> listSerialPorts;  // the platform's list (listSerialPorts)
};
ConnectTasks& connectTasks();

// Wrapped in the error of a request that the service answered with 401 or 403: it refused the
// key or token that the agent sent.
inline constexpr const char* kCredentialRefused = "kimlik reddedildi";

// The alphabet of pairing codes: capital letters without I, L and O, and the digits 2 to 9.
inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// The normalised pairing code (blanks of any kind and "-" removed, upper-cased) when the text is one;
// nullopt when it is anything else (then it is a workspace key).
std::optional<std::string> looksLikePairingCode(std::string_view text);

// The service's printer record of GET /api/agent/printers. Null texts read as empty.
struct ServerPrinter {
    std::string id;
    std::string name;
    std::string agentType;
    std::string agentBaseUrl;
    std::string agentApiKey;
    std::string agentSecret;
    bool agentEnabled = false;
    std::string cameraUrl;
    int64_t cameraIntervalMin = 0;
    std::string energyMeterType;
    std::string energyMeterUrl;
};

// The service's machine record of GET /api/agent/machines.
struct ServerMachine {
    std::string id;
    std::string kind;
    std::string name;
    std::string agentType;
    std::string agentBaseUrl;
    std::string agentApiKey;
    std::string agentSecret;
    bool agentEnabled = false;
    std::string cameraUrl;
    int64_t cameraIntervalMin = 0;
};

// A list reply. Only one with its list (not null) and without "ok": false is a list; anything
// else leaves the stored devices as they are.
struct PrinterList {
    std::optional<bool> ok;
    bool hasList = false;
    std::vector<ServerPrinter> printers;
};
struct MachineList {
    std::optional<bool> ok;
    bool hasList = false;
    std::vector<ServerMachine> machines;
};

void decodeFields(JsonIn& in, ServerPrinter& p);
void decodeFields(JsonIn& in, ServerMachine& m);
void decodeFields(JsonIn& in, PrinterList& l);
void decodeFields(JsonIn& in, MachineList& l);

PrinterSetting toSetting(const ServerPrinter& p);
MachineSetting toSetting(const ServerMachine& m);

// The service's answer to a registration of found devices.
struct RegisteredPrinter {
    std::string printerId, agentSecret, agentBaseUrl, agentType, name;
};
struct RegisteredMachine {
    std::string machineId, agentSecret, agentBaseUrl, agentType, name;
};
struct RegisteredPrinters {
    std::vector<RegisteredPrinter> printers;
};
struct RegisteredMachines {
    std::vector<RegisteredMachine> machines;
};
void decodeFields(JsonIn& in, RegisteredPrinter& r);
void decodeFields(JsonIn& in, RegisteredMachine& r);
void decodeFields(JsonIn& in, RegisteredPrinters& r);
void decodeFields(JsonIn& in, RegisteredMachines& r);

// One registration item: "host", "port", "kind" always; "deviceClass" (machines only) when not
// empty; "name" when not empty; "manufacturer" and "model" whenever the scan reported them.
Json registrationItem(const DiscoverEntry& e, bool machine);

// Merges a registration answer into the stored list: a record whose id is stored updates the
// first such entry's secret, agent type and address (its name and other keys stay); any other
// record is appended with its name, id, secret, agent type and address.
void mergeRegistered(std::vector<PrinterSetting>& stored, const std::vector<RegisteredPrinter>& got);
void mergeRegistered(std::vector<MachineSetting>& stored, const std::vector<RegisteredMachine>& got);

// The reply of POST /api/agent/pair.
struct PairReply {
    bool ok = false;
    std::string token;
    std::string error;
};
void decodeFields(JsonIn& in, PairReply& r);

// One notification of GET /api/agent/notifications, and the list reply.
struct siteNotice {
    std::string id, type, title, message, link, createdAt;
};
void decodeFields(JsonIn& in, siteNotice& n);
struct NoticeList {
    std::vector<siteNotice> items;
};
void decodeFields(JsonIn& in, NoticeList& l);
// What tells a shown notification: its id, or for one without an id a digest of its content and
// time.
std::string noticeMark(const siteNotice& n);
// The time of a reply's Date header; nullopt for any other form.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

// The reply of GET /api/agent/whoami.
struct WhoAmI {
    bool ok = false;
    std::string slug;
    std::string origin;
};
void decodeFields(JsonIn& in, WhoAmI& w);

// The host (with its port, when it has one) of an origin such as "https://panel.example:8443".
std::string originHost(std::string_view origin);

// The origin that a whoami reply asks for. "origin" counts when it begins with "http": it is
// taken only as an https URL with a host (and port) and nothing else, one trailing "/" dropped.
// Otherwise a "slug" that is one DNS label names a subdomain of the default host.
struct OriginAnswer {
    enum class Kind { None, Accept, Refuse } kind = Kind::None;
    std::string origin;  // the new origin when accepted
};
OriginAnswer originFromWhoami(const WhoAmI& w, std::string_view defaultServer);

// Helpers of the origin check, exposed for their tests.
bool validHttpsOrigin(std::string_view origin);
bool validDnsLabel(std::string_view label);

}  // namespace kelvora
