#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// Formlabs printers through the PreForm local server; "#selector" in the address names the printer.
Result<PrinterState> readFormlabs(const PrinterSetting& s);
// The device list URL of a PreForm server address ("http://localhost:44388" when empty) and the
// printer selector of its fragment.
Result<std::pair<std::string, std::string>> formlabsEndpoint(std::string_view baseUrl);
// The device object of a PreForm device list that the selector names (the first with an empty
// selector); nullptr when none. Points into reply.
const Json* formlabsPickDevice(const Json& reply, std::string_view selector);

}  // namespace kelvora
