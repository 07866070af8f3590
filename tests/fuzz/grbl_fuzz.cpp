// libFuzzer target: what a GRBL controller answers over its TCP bridge: the replies to a
// status query ("?") and to streamed lines (status reports, alarms and a reset's banner among
// them), from a peer on loopback. The first byte chooses the road; the status report and line
// cleaning are also read directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/net.h"
#include "base/records.h"
#include "devices/grbl.h"
#include "tests/fuzz/loopback_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::LoopbackPeer peer;
    if (size == 0) return 0;
    const std::string_view replies(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto st = parseGrblStatus(replies);
    if (st.found && st.raw.size() > replies.size()) std::abort();
    forEachRawLine(replies, [](std::string_view line) {
        // Nothing of a comment survives, nor a bare program delimiter, nor blanks at either end.
        const std::string clean = grblCleanLine(line);
        if (clean.find_first_of("(;") != std::string::npos || clean == "%") std::abort();
        if (!clean.empty() && (clean.find_first_of(" \t\r") == 0 || clean.find_last_of(" \t\r") == clean.size() - 1))
            std::abort();
        return true;
    });

    peer.setInput(replies);
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    if (data[0] & 1) {
        MachineSetting m;
        m.agentType = "grbl";
        m.baseUrl = address;
        (void)readGrblTCP(m);
    } else {
        auto conn = TcpConn::dial("127.0.0.1", peer.port(), std::chrono::seconds(2));
        if (!conn) return 0;
        GrblStreamHooks hooks;
        hooks.status = [](const GrblStatus& st) {
            if (!st.found) std::abort();
        };
        auto out = grblStreamLines(*conn, "G21\nG90\nG1 X10 Y10 F600\nM5\n", std::chrono::seconds(2), hooks);
        // Four lines at most are acknowledged; the end-of-motion dwell is none of them.
        if (out.sent < 0 || out.sent > 4 || (!out.error && out.sent != 4)) std::abort();
    }
    return 0;
}
