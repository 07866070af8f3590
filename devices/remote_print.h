#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"

namespace kelvora {

// The control request of the OctoPrint and Moonraker families (octoprintControlRequest or
// moonrakerControlRequest by the agentType).
struct ControlRequest {
    std::string method;
    std::string url;
    std::string body;
};
Result<ControlRequest> printerControlRequest(std::string_view agentType, std::string_view baseUrl,
                                             std::string_view verb, std::string_view fileName);

// Stores a file on the printer (and starts it when start is set) in the protocol of its agentType.
// The result text goes to the service.
Result<std::string> remoteUpload(const std::string& name, std::string_view content, bool start,
                                 const PrinterSetting& setting);
// A file's size in a job's result text: whole KB, and below 1 KiB in bytes, so a small file does not
// read as "0 KB".
std::string uploadSize(size_t bytes);

// "start" (of fileName), "pause", "resume" or "cancel" on the printer.
Result<std::string> remoteControl(const std::string& verb, const std::string& fileName, const PrinterSetting& setting);

}  // namespace kelvora
