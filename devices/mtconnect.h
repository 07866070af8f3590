#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// The parts of an MTConnect "current" document that the reader uses.
struct mtcSnapshot {
    std::string Availability;
    std::string Execution;
    std::string EmergencyStop;
    std::string Program;
    std::string CompletionRate;
    std::vector<std::string> Faults;
};

// Reads a "current" document leniently (missing end tags are supplied, unknown entities are
// left as written), matching elements by local name. A document whose root is not
// MTConnectStreams (an error document, a login page) is refused.
Result<mtcSnapshot> parseMTConnectXML(std::string_view doc);
MachineState mtcState(const mtcSnapshot& s);

Result<MachineState> readMTConnect(const MachineSetting& s);

}  // namespace kelvora
