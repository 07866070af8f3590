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

// Which device stream of a document is the machine: the one whose name or uuid is `device`; with no
// device named, the first stream in document order that is not the agent's own ("Agent", which
// agents of MTConnect 1.7 and later stream beside the machines). A device named in the address's
// path that no stream carries is a path in front of the agent (a proxy's prefix): the first stream
// is read then; a device named in the query (strict) must be there.
struct mtcDeviceRef {
    std::string device;
    bool strict = false;
};

// Reads a "current" document leniently (missing end tags are supplied, unknown entities are
// left as written), matching elements by local name, and takes every value from the one device
// stream that `which` picks. Of several elements for one value (the Execution of each path, a
// Program of each kind) the first available one counts: UNAVAILABLE only when no other is there,
// and of the Program elements the main program (subType MAIN or none) before the active one. A
// document whose root is not MTConnectStreams (an error document, a login page) is refused.
Result<mtcSnapshot> parseMTConnectXML(std::string_view doc, const mtcDeviceRef& which = {});
MachineState mtcState(const mtcSnapshot& s);

// The "current" request of an agent address and the device it names. An address that ends in
// /current (with or without a query) is asked as it stands; any other gets /current added to its
// path, its query kept as a query. The device is a "device" query parameter, else the last path
// segment before /current.
struct mtcRequest {
    std::string url;
    mtcDeviceRef device;
};
Result<mtcRequest> mtcCurrentRequest(std::string_view baseUrl);

Result<MachineState> readMTConnect(const MachineSetting& s);

}  // namespace kelvora
