#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// Flashforge: the JSON API on port 8898 when the apiKey holds "serial:checkcode" (or "|", ";"),
// else the G-code line protocol on port 8899.
Result<PrinterState> readFlashforge(const PrinterSetting& s);
Result<PrinterState> readFlashforgeHTTP(const std::string& baseUrl, const std::string& serial,
                                        const std::string& checkCode);
Result<PrinterState> readFlashforgeLegacy(const std::string& baseUrl);

// What the line protocol's M119, M27 and M105 replies say.
struct FlashforgeLegacyStatus {
    std::string state;  // may be empty
    std::optional<double> progress;
    std::optional<double> nozzle, nozzleTarget, bed, bedTarget;
    std::string file;
};
FlashforgeLegacyStatus parseFlashforgeLegacy(std::string_view m119, std::string_view m27, std::string_view m105);
std::string flashforgeHTTPState(std::string_view status);

// The job roads of the HTTP API; the apiKey holds "serial:checkcode" (or "|", ";").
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

}  // namespace kelvora
