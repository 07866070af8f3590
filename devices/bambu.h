#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// Carried by the errors that a printer without LAN mode, or with a wrong access code, causes.
inline constexpr const char* kBambuLanHint =
    "Bambu reddetti: yazıcıda LAN modu / Geliştirici modu açık olmalı ve erişim kodu doğru girilmeli";
// The file in the configuration folder that keeps the printers' pinned certificates.
inline constexpr const char* kBambuPinFile = "bambu-pins.json";

// What the Bambu roads take from the agent's configuration. Set once at start, before the first
// poll; tests set their own.
struct BambuConfig {
    // The status read's password when a printer has no access code; empty result: "60917283".
    std::function<std::string()> defaultAccessCode;
    // The configuration folder (kBambuPinFile lives there); empty: pins kept in memory only.
    std::string configFolder;
    // The clock that spaces the requests for a full report; null: the system clock.
    Clock* clock = nullptr;
};
void setBambuConfig(BambuConfig config);

// The status read of agentType "bambu": the first report the printer sends on its MQTT broker.
// P1 and A1 printers report only what changed, the state word only when it changes: when the
// first report carries no state word, the reader asks the printer for its full report
// ("pushing"/"pushall") and waits for it, as often as BambuFullReports allows; otherwise the
// reading merges over the last known state. While the first request to a printer whose state is
// not known yet waits for its answer, the read fails as awaiting (kAwaitingReport): the printer
// answers, it only has no state to give yet.
Result<PrinterState> readBambu(const PrinterSetting& setting);
// The community's advice for the P1P, whose hardware lags when asked more often (OpenBambuAPI
// pushing.pushall.md): a printer that sent its full report is not asked again before this.
inline constexpr std::chrono::minutes kBambuFullReportSpacing{5};
// A request that brought no full report (MQTT at QoS 0 delivers at most once) is repeated after this.
inline constexpr std::chrono::minutes kBambuUnansweredRepeat{1};

// When the status reads may ask each printer (by printer id, else host) for its full report: not
// within kBambuFullReportSpacing after a full report arrived, not within kBambuUnansweredRepeat
// after a request that brought none, and not while another read of the printer is asking. A
// request that could not be published counts for nothing.
class BambuFullReports {
public:
    // Takes the right to ask now; the caller then reports the outcome with published or notPublished.
    bool mayAsk(const std::string& printer, Clock::Steady now);
    void notPublished(const std::string& printer);
    void published(const std::string& printer, Clock::Steady at);
    // A full report arrived in answer.
    void answered(const std::string& printer, Clock::Steady at);
    // A report with the state word came, asked for or not.
    void sawState(const std::string& printer);
    // The printer's state is not known yet and only its first request, younger than
    // kBambuUnansweredRepeat, waits for an answer.
    bool awaitingFirst(const std::string& printer, Clock::Steady now);

private:
    struct Printer {
        std::optional<Clock::Steady> answeredAt, askedAt;  // askedAt: the last request without an answer
        int unanswered = 0;                                // requests in a row that brought no full report
        bool asking = false;
        bool stateSeen = false;
    };
    std::mutex mu_;
    std::map<std::string, Printer> printers_;
};
// The request for a full report (byte-exact JSON).
std::string bambuPushAllPayload();
// One report message. A report without "print", or a "print" without gcode_state (P1 and A1
// printers send only what changed), carries no state word.
Result<PrinterState> parseBambuReport(std::string_view payload);
bool isBambu3MF(std::string_view name);
// The command message of a verb (byte-exact JSON, keys in alphabetical order).
Result<std::string> bambuControlPayload(const std::string& verb, const std::string& fileName, bool ams);
// Host and access code (trimmed) for commands and uploads.
Result<std::pair<std::string, std::string>> bambuAccessCode(const PrinterSetting& setting);
// Publishes a command message to the printer's request topic.
Status bambuPublish(const std::string& payload, const PrinterSetting& setting);
// The certificate check of a printer's camera stream (its TLS port), before the access code leaves:
// the printer shows the one certificate of its other services there too (OpenBambuAPI "tls.md"),
// so a camera seen first must show a certificate pinned for the printer when one is; it is pinned
// on first use like the others. printerId empty: the printer is known by its host.
Status bambuCameraPinCheck(const std::string& printerId, const std::string& host, int port, const std::string& sha256);
// Stores a file on the printer over implicit FTPS (port 990), then starts it when asked.
Status bambuUpload(const std::string& name, std::string_view content, bool start, const PrinterSetting& setting);

}  // namespace kelvora
