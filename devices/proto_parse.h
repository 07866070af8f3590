#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "devices/state.h"

namespace kelvora {

// A machine address with its data points, as the user writes it into baseUrl, for example
// modbus://198.51.100.7:502?state=40001&unit=2 or opc.tcp://plc:4840?state=ns=2;s=Line1.State.
struct industrialMap {
    std::string address;  // host and port joined by ":" (IPv6 hosts keep their brackets)
    int unitId = 1;       // Modbus unit (slave) id
    std::string statePoint;
    std::string progressPoint;
    double progressDivisor = 1;
    std::string spindlePoint;
    std::string alarmPoint;
    std::vector<std::string> runningValues{"1"};
    std::vector<std::string> pausedValues{"2"};
    std::vector<std::string> errorValues{"3"};
    std::string securityMode;  // "sign", "encrypt", "none" or empty
    std::string securityPolicy;

    // The state word of a read value: the value lists first, then keywords.
    std::string classify(std::string_view value) const;
    // OPC UA security mode and policy names ("None"/"None" unless signing or encrypting).
    std::pair<std::string, std::string> opcuaSecurity() const;
};

// Parses a machine address; nullopt when it has no host. Unknown keys and unreadable numbers in the
// query are ignored. The port defaults to defaultPort.
std::optional<industrialMap> parseIndustrialURL(std::string_view address, int defaultPort);
inline std::string classify(const industrialMap& m, std::string_view value) { return m.classify(value); }
inline std::pair<std::string, std::string> opcuaSecurity(const industrialMap& m) { return m.opcuaSecurity(); }

// A Modbus register text as function code (3 holding, 4 input) and register address.
struct ModbusRegister {
    int functionCode = 3;
    uint16_t address = 0;
};
// "h:N", "i:N", 4xxxxx/3xxxxx, 4xxxx/3xxxx or a plain register number; nullopt when none fits.
std::optional<ModbusRegister> modbusRegister(std::string_view text);

// A Modbus protocol failure: its text is "modbus: " and the Turkish cause.
Error errModbus(std::string_view text);
// The first register value of a Modbus TCP reply (header included), checked against the request.
Result<uint16_t> modbusParseResponse(uint16_t transactionId, int functionCode, std::string_view reply);

// "user:password" (the user not empty, the password may be) into its two parts; nullopt otherwise.
std::optional<std::pair<std::string, std::string>> splitCredentials(std::string_view text);

// A reading found in any JSON status document by the names of its keys: a state word, nozzle and bed
// temperatures, progress and a file name. OK is true; the state is "idle" unless a keyword says
// otherwise. Members are visited in sorted key order, depth first.
PrinterState parseGenericStatus(const Json& object);

}  // namespace kelvora
