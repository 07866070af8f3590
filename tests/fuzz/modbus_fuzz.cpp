// libFuzzer target: what a Modbus TCP device sends back to a reading (a peer on 127.0.0.1 sends
// the input, then closes): the state, alarm, progress and spindle registers read one after the
// other over one connection, each reply framed by its MBAP header.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/loopback_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::LoopbackPeer peer;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data), size));
    MachineSetting m{.name = "PLC",
                     .machineId = "m1",
                     .agentType = "modbus",
                     .baseUrl = "modbus://127.0.0.1:" + std::to_string(peer.port()) +
                                "?state=40001&alarm=40002&progress=40003&spindle=30004&scale=10&unit=1"};
    fuzz::readMachineOnce(m);
    return 0;
}
