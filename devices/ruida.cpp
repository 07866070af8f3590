#include "devices/ruida.h"

#include <netinet/in.h>

#include "base/format.h"
#include "base/net.h"
#include "devices/http.h"

namespace kelvora {
namespace {

constexpr int kRuidaPort = 50200;
constexpr int kRuidaLocalPort = 40200;
constexpr auto kRuidaWait = std::chrono::seconds(3);

uint8_t swapBits70(uint8_t b) { return static_cast<uint8_t>((b & 0x7E) | ((b & 0x80) >> 7) | ((b & 0x01) << 7)); }

}  // namespace

uint8_t ruidaSwizzleByte(uint8_t b) { return static_cast<uint8_t>((swapBits70(b) ^ 0x88) + 1); }

uint8_t ruidaUnswizzleByte(uint8_t b) { return swapBits70(static_cast<uint8_t>(static_cast<uint8_t>(b - 1) ^ 0x88)); }

std::string ruidaSwizzle(std::string_view plain) {
    std::string out(plain.size(), '\0');
    for (size_t i = 0; i < plain.size(); ++i)
        out[i] = static_cast<char>(ruidaSwizzleByte(static_cast<uint8_t>(plain[i])));
    return out;
}

std::string ruidaUnswizzle(std::string_view wire) {
    std::string out(wire.size(), '\0');
    for (size_t i = 0; i < wire.size(); ++i)
        out[i] = static_cast<char>(ruidaUnswizzleByte(static_cast<uint8_t>(wire[i])));
    return out;
}

std::string ruidaPacket(std::string_view command) {
    std::string body = ruidaSwizzle(command);
    unsigned sum = 0;
    for (char c : body) sum += static_cast<uint8_t>(c);
    std::string out;
    out += static_cast<char>((sum >> 8) & 0xFF);
    out += static_cast<char>(sum & 0xFF);
    return out + body;
}

uint64_t ruidaDecode35(std::string_view b) {
    uint64_t v = 0;
    for (size_t i = 0; i < 5 && i < b.size(); ++i) v = (v << 7) | (static_cast<uint8_t>(b[i]) & 0x7F);
    return v;
}

std::optional<uint64_t> ruidaParseMemReply(std::string_view p, uint16_t address) {
    const char hi = static_cast<char>(address >> 8), lo = static_cast<char>(address & 0xFF);
    for (size_t i = 0; i + 9 <= p.size(); ++i) {
        if (static_cast<uint8_t>(p[i]) == 0xDA && p[i + 1] == 0x01 && p[i + 2] == hi && p[i + 3] == lo)
            return ruidaDecode35(p.substr(i + 4, 5));
    }
    return std::nullopt;
}

std::string ruidaStateFromStatus(uint64_t status) { return (status & 1) ? "printing" : "idle"; }

Result<uint64_t> ruidaReadMem(const std::string& host, uint16_t address) {
    auto sock = UdpSocket::bind(AF_INET, kRuidaLocalPort);
    if (!sock) sock = UdpSocket::bind(AF_INET, 0);
    if (!sock) return fail(sock.error());
    auto addrs = resolveHost(host, kRuidaPort, AF_INET);
    if (!addrs) return fail(addrs.error());
    const SockAddr target = addrs->front();

    const Deadline end = deadlineIn(kRuidaWait);
    const std::string cmd = {'\xDA', '\x00', static_cast<char>(address >> 8), static_cast<char>(address & 0xFF)};
    if (auto sent = sock->sendTo(target, ruidaPacket(cmd), end); !sent) return fail(sent.error());

    while (std::chrono::steady_clock::now() < end) {
        auto d = sock->recvFrom(end, 1500);
        if (!d) return fail(errorf("Ruida yanıt vermedi (UDP %d): %w", kRuidaPort, d.error()));
        // Anything else on the local port (another controller, a stray sender) is not this
        // controller's answer.
        if (!d->from.sameHost(target)) continue;
        if (d->data.size() == 1) continue;  // an acknowledgement
        if (auto v = ruidaParseMemReply(ruidaUnswizzle(d->data), address)) return *v;
    }
    return fail("Ruida durum yanıtı alınamadı");
}

Result<MachineState> readRuidaUDP(const MachineSetting& s) {
    // The controller always listens on 50200, whatever port the address names.
    auto [host, port] = hostAndPort(s.baseUrl, kRuidaPort);
    (void)port;
    if (host.empty()) return fail("Ruida IP adresi gerekli");
    auto status = ruidaReadMem(host, 0x0400);
    if (!status) return fail(status.error());
    MachineState m;
    m.OK = true;
    m.State = ruidaStateFromStatus(*status);
    return m;
}

}  // namespace kelvora
