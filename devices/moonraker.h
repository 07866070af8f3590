#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"
#include "devices/http.h"
#include "devices/remote_print.h"
#include "devices/state.h"

namespace kelvora {

// Moonraker/Klipper (apiKey as "X-Api-Key"); Creality printers run Moonraker and are read alike.
Result<PrinterState> readMoonraker(const PrinterSetting& s);
// The path and query of readMoonraker's one request.
extern const char* const kMoonrakerStatusQuery;
Result<PrinterState> readCreality(const PrinterSetting& s);
// With start: started, queued behind the running job (Moonraker's job queue), or a failure
// wrapping kPrintNotStarted when Klipper did not start it.
Result<UploadStart> moonrakerUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                                    std::string_view content, bool start);
// The job-control request; agentType ("moonraker" or "creality") names the family in refusals.
Result<ControlRequest> moonrakerControlRequest(std::string_view agentType, std::string_view baseUrl,
                                               std::string_view verb, std::string_view fileName);

}  // namespace kelvora
