// libFuzzer target: a Duet board's replies. The first byte chooses the road: a reading (the Duet
// Software Framework's /machine/status, or on a standalone board a session and the rr_model parts
// state, job, heat and tools), or an upload, with or without a start (the DSF file route, or
// rr_upload with its {"err":n} reply and rr_gcode), with or without a machine password.
#include <cstddef>
#include <cstdint>

#include "devices/duet.h"
#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string password = data[0] & 1 ? "reprap" : "";
    // The reader remembers each board's road by its address for the process's life: every run
    // speaks to a board of its own (a path of its own on the peer), so that no run depends on
    // the runs before it.
    static uint64_t run = 0;
    const std::string base = peer.base() + "/board" + std::to_string(++run);
    switch ((data[0] >> 1) % 3) {
        case 0:
            fuzz::readOnce({.name = "P", .printerId = "p1", .agentType = "rrf", .baseUrl = base, .apiKey = password});
            break;
        case 1:
            (void)rrfUpload(base, password, "part.gcode", "G28\nG1 X10\n", false);
            break;
        default:
            (void)rrfUpload(base, password, "part.gcode", "G28\nG1 X10\n", true);
            break;
    }
    return 0;
}
