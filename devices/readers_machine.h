#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// One GRBL status report ("<Idle|MPos:...|FS:0,0>", or the older "<Idle,MPos:...>").
struct GrblStatus {
    bool found = false;
    std::string raw;    // the state field, e.g. "Hold:0"
    std::string state;  // its state word
    std::optional<double> spindle;
};
GrblStatus parseGrblStatus(std::string_view text);

// A GRBL controller behind a TCP serial bridge (default port 23).
Result<MachineState> readGrblTCP(const MachineSetting& s);

// One holding or input register over an open Modbus TCP connection; `counter` is the
// connection's transaction counter and is advanced for each request.
Result<uint16_t> modbusRead(TcpConn& conn, uint16_t& counter, int unitId, const std::string& reg);
// A Modbus TCP device described by its industrial address (default port 502).
Result<MachineState> readModbus(const MachineSetting& s);

}  // namespace kelvora
