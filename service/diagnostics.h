#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kelvora {

class DesktopApp;

// Writes "diagnostics.txt" into the configuration folder: version, system, service, a timed
// service test, a timed read of every configured device and the end of the run log, with every
// credential masked. The report's path.
Result<std::string> RunDiagnostics(DesktopApp& app);
// The last n lines of "run.log" in dir, oldest first; none when it cannot be read.
std::vector<std::string> diagLogTail(const std::string& dir, size_t n);

}  // namespace kelvora
