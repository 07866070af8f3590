#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"

namespace kelvora {

// The upload and control roads of the families that speak their own protocols (Elegoo SDCP).
// Until their connectors are part of the build
// these answer with a fixed refusal, so a command for such a printer fails with a clear text.
Status elegooUpload(const PrinterSetting& setting, const std::string& name, std::string_view content, bool start);
Result<std::string> elegooControl(const PrinterSetting& setting, const std::string& verb, const std::string& fileName);

}  // namespace kelvora
