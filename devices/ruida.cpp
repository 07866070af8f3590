#include "devices/ruida.h"

#include <netinet/in.h>

#include "base/format.h"
#include "base/net.h"
#include "devices/http.h"
#include "platform/task.h"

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

RuidaPort::RuidaPort(int localPort) : port_(localPort) {}

RuidaPort::~RuidaPort() {
    std::lock_guard<std::mutex> life(life_);
    if (rx_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        rx_.join();
    }
}

Status RuidaPort::acquire() {
    std::lock_guard<std::mutex> life(life_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (users_ > 0) {
            ++users_;
            return {};
        }
    }
    auto sock = UdpSocket::bind(AF_INET, port_);
    if (!sock)
        return fail(errorf("UDP %d başka bir programda (LightBurn veya RDWorks açık olabilir), Ruida okunamaz: %w",
                           port_, sock.error()));
    {
        std::lock_guard<std::mutex> lock(mu_);
        sock_ = std::move(*sock);
        stop_ = false;
        users_ = 1;
    }
    try {
        rx_ = guardedThread("Ruida alıcısı", [this] { receiveLoop(); });
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> lock(mu_);
        users_ = 0;
        sock_.close();
        return fail(strf("Ruida alıcısı başlatılamadı: %s", e.what()));
    }
    return {};
}

void RuidaPort::release() {
    std::lock_guard<std::mutex> life(life_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (--users_ > 0) return;
        stop_ = true;
    }
    rx_.join();
    sock_.close();
}

void RuidaPort::receiveLoop() {
    // A short receive deadline, so that the last read's release is not kept waiting.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) return;
        }
        auto d = sock_.recvFrom(deadlineIn(kSlice), 1500);
        if (!d) continue;
        std::lock_guard<std::mutex> lock(mu_);
        // Anything else on the port (another controller's answer, a stray sender) goes only to
        // the reads that wait for that sender.
        for (Waiter* w : waiters_)
            if (d->from.sameHost(w->target)) w->inbox.push_back(d->data);
        cv_.notify_all();
    }
}

Status RuidaPort::exchange(const SockAddr& target, std::string_view datagram, Deadline deadline,
                           const std::function<bool(const std::string&)>& done) {
    if (auto ok = acquire(); !ok) return ok;
    Waiter me{target, {}};
    {
        std::lock_guard<std::mutex> lock(mu_);
        waiters_.push_back(&me);
    }
    Status result;
    if (auto sent = sock_.sendTo(target, datagram, deadline); !sent) {
        result = fail(sent.error());
    } else {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            if (!cv_.wait_until(lock, deadline, [&] { return !me.inbox.empty(); })) {
                result = fail("read udp: i/o timeout");
                break;
            }
            std::string d = std::move(me.inbox.front());
            me.inbox.pop_front();
            lock.unlock();
            const bool finished = done(d);
            lock.lock();
            if (finished) break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        waiters_.remove(&me);
    }
    release();
    return result;
}

RuidaPort& ruidaPort() {
    // Never destroyed: reads may still run on detached tasks when the process ends.
    static RuidaPort* port = new RuidaPort(kRuidaLocalPort);
    return *port;
}

Result<uint64_t> ruidaReadMem(const std::string& host, uint16_t address) {
    return ruidaReadMem(ruidaPort(), host, address);
}

Result<uint64_t> ruidaReadMem(RuidaPort& port, const std::string& host, uint16_t address) {
    const Deadline end = deadlineIn(kRuidaWait);
    auto addrs = resolveHost(host, kRuidaPort, AF_INET, end);
    if (!addrs) return fail(addrs.error());
    const SockAddr target = addrs->front();

    const std::string cmd = {'\xDA', '\x00', static_cast<char>(address >> 8), static_cast<char>(address & 0xFF)};
    std::optional<uint64_t> value;
    Status st = port.exchange(target, ruidaPacket(cmd), end, [&](const std::string& d) {
        if (d.size() == 1) return false;  // an acknowledgement
        value = ruidaParseMemReply(ruidaUnswizzle(d), address);
        return value.has_value();
    });
    if (value) return *value;
    if (!st) {
        if (st.error().message == "read udp: i/o timeout")
            return fail(errorf("Ruida yanıt vermedi (UDP %d): %w", kRuidaPort, st.error()));
        return fail(st.error());
    }
    return fail("Ruida durum yanıtı alınamadı");
}

Result<MachineState> readRuidaUDP(const MachineSetting& s) { return readRuidaUDP(s, ruidaPort()); }

Result<MachineState> readRuidaUDP(const MachineSetting& s, RuidaPort& port) {
    // The controller always listens on 50200, whatever port the address names.
    auto [host, unusedPort] = hostAndPort(s.baseUrl, kRuidaPort);
    (void)unusedPort;
    if (host.empty()) return fail("Ruida IP adresi gerekli");
    auto status = ruidaReadMem(port, host, 0x0400);
    if (!status) return fail(status.error());
    MachineState m;
    m.OK = true;
    m.State = ruidaStateFromStatus(*status);
    return m;
}

}  // namespace kelvora
