// libFuzzer target: a Moonraker server's replies as the Moonraker and Creality roads read them: the
// status query (webhooks, print_stats, extruder, heater_bed, display_status, virtual_sdcard) of a
// reading, the upload to print (its print_started and print_queued flags, then the state query of
// a print that did not start) and a control verb's refusal (its error, message and traceback).
#include <cstddef>
#include <cstdint>

#include "devices/remote_print.h"
#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    // The first byte: which family reads it, and which road.
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const char* type = data[0] & 1 ? "creality" : "moonraker";
    const PrinterSetting p{.name = "P", .printerId = "p1", .agentType = type, .baseUrl = peer.base()};
    switch ((data[0] >> 1) % 3) {
        case 0:
            fuzz::readOnce(p);
            break;
        case 1:
            (void)remoteUpload("part.gcode", "G28", true, p);
            break;
        default:
            (void)remoteControl("resume", "", p);
            break;
    }
    return 0;
}
