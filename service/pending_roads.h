#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"
#include "service/commands.h"

namespace kelvora {

class DesktopApp;

// Roads of the command dispatch whose own parts are not in this build yet. Each stand-in fails
// with a fixed text, so the service hears why the command did not run; each is replaced where its
// part is built.

// "open": downloads the command's file and opens it in the chosen program.
Result<std::string> runOpenCommand(DesktopApp& app, const std::string& id, const std::string& kind,
                                   const std::string& printerId, const std::string& machineId,
                                   const std::string& payload);

}  // namespace kelvora
