#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"
#include "devices/http.h"
#include "devices/remote_print.h"
#include "devices/state.h"

namespace kelvora {

// OctoPrint (its REST API; apiKey as "X-Api-Key"): the reading, the upload and the job control.
Result<PrinterState> readOctoprint(const PrinterSetting& s);
// With start: a failure wrapping kPrintNotStarted when OctoPrint stored the file but did not start it.
Status octoprintUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start);
// A reply to an OctoPrint POST sent with apiKey: OctoPrint takes a key it does not know as no key
// at all, and an anonymous POST fails its CSRF check (server/util/csrf.py: 400 "CSRF validation
// failed"); with a key sent, that reads as the key refused.
PrinterReply octoprintPostReply(PrinterReply r, const std::string& apiKey);
Result<ControlRequest> octoprintControlRequest(std::string_view baseUrl, std::string_view verb,
                                               std::string_view fileName);

}  // namespace kelvora
