// libFuzzer target: what an open port answers to the scan's binary probes: the Modbus TCP read of
// register 0 (port 502) and the OPC UA Hello (port 4840), chosen by the first byte.
#include <cstddef>
#include <cstdint>

#include "discovery/scan.h"
#include "tests/fuzz/loopback_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    // The peer reads the probe first, as a device answers it.
    static fuzz::LoopbackPeer peer([](int fd) {
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        (void)::recv(fd, buf, sizeof buf, 0);
        return true;
    });
    if (size == 0) return 0;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const auto t = std::chrono::seconds(2);
    if (data[0] & 1)
        (void)probeOPCUA("127.0.0.1", peer.port(), t);
    else
        (void)probeModbus("127.0.0.1", peer.port(), t);
    return 0;
}
