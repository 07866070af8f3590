#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// The controller's wire scrambling of each byte: to send, exchange bits 7 and 0, XOR 0x88,
// add 1; to read, the reverse.
uint8_t ruidaSwizzleByte(uint8_t b);
uint8_t ruidaUnswizzleByte(uint8_t b);
std::string ruidaSwizzle(std::string_view plain);
std::string ruidaUnswizzle(std::string_view wire);

// A datagram for the controller: the 16-bit big-endian sum of the scrambled command bytes,
// then those bytes.
std::string ruidaPacket(std::string_view command);
// Five 7-bit groups, most significant first.
uint64_t ruidaDecode35(std::string_view fiveBytes);
// The value of a memory-read reply (DA 01, the address, five value bytes) found anywhere in an
// unscrambled datagram.
std::optional<uint64_t> ruidaParseMemReply(std::string_view plain, uint16_t address);
// Bit 0 of the status word at 0x0400: a job runs.
std::string ruidaStateFromStatus(uint64_t status);

// Reads one controller memory word over UDP port 50200 (local port 40200 when free).
Result<uint64_t> ruidaReadMem(const std::string& host, uint16_t address);

Result<MachineState> readRuidaUDP(const MachineSetting& s);

}  // namespace kelvora
