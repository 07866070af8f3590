#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// One holding or input register over an open Modbus TCP connection; `counter` is the
// connection's transaction counter and is advanced for each request.
Result<uint16_t> modbusRead(TcpConn& conn, uint16_t& counter, int unitId, const std::string& reg);
// A Modbus TCP device described by its industrial address (default port 502).
Result<MachineState> readModbus(const MachineSetting& s);

}  // namespace kelvora
