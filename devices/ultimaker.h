#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// UltiMaker printers over their local API (no credentials).
Result<PrinterState> readUltimaker(const PrinterSetting& s);
// The state word of an UltiMaker printer status and print-job state.
std::string ultimakerJobState(std::string_view printerStatus, std::string_view jobState);

}  // namespace kelvora
