#include "tests/peers/ruida_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/peers/socket_peer.h"

namespace kelvora::peers {

uint8_t RuidaPeer::scramble(uint8_t b) {
    uint8_t swapped = static_cast<uint8_t>((b & 0x7E) | ((b & 0x80) >> 7) | ((b & 0x01) << 7));
    return static_cast<uint8_t>((swapped ^ 0x88) + 1);
}

uint8_t RuidaPeer::unscramble(uint8_t b) {
    uint8_t x = static_cast<uint8_t>(static_cast<uint8_t>(b - 1) ^ 0x88);
    return static_cast<uint8_t>((x & 0x7E) | ((x & 0x80) >> 7) | ((x & 0x01) << 7));
}

std::string RuidaPeer::memoryReply(uint16_t address, uint64_t value) {
    std::string p = {'\xDA', '\x01', static_cast<char>(address >> 8), static_cast<char>(address & 0xFF)};
    for (int i = 4; i >= 0; --i) p += static_cast<char>((value >> (7 * i)) & 0x7F);
    return p;
}

RuidaPeer::RuidaPeer() {
    auto b = bindLoopbackFixedPort(SOCK_DGRAM, 50200);
    fd_ = b.fd;
    host_ = b.host;
    intruderFd_ = bindLoopbackOther(SOCK_DGRAM, {host_, "127.0.0.1"}).fd;
    thread_ = std::thread([this] { loop(); });
}

RuidaPeer::~RuidaPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(intruderFd_);
}

void RuidaPeer::setMemory(uint16_t address, uint64_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    memory_[address] = value;
}

void RuidaPeer::setIntruder(uint64_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    intruder_ = true;
    intruderValue_ = value;
}

std::vector<RuidaPeer::Seen> RuidaPeer::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

void RuidaPeer::loop() {
    auto scrambled = [](const std::string& plain) {
        std::string out;
        for (char c : plain) out += static_cast<char>(scramble(static_cast<uint8_t>(c)));
        return out;
    };
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        Seen s;
        s.raw.assign(buf, static_cast<size_t>(n));
        s.sourcePort = ntohs(from.sin_port);
        if (n >= 2) {
            unsigned sum = 0;
            for (ssize_t i = 2; i < n; ++i) sum += static_cast<uint8_t>(buf[i]);
            unsigned want = static_cast<uint8_t>(buf[0]) << 8 | static_cast<uint8_t>(buf[1]);
            s.checksumOk = (sum & 0xFFFF) == want;
            for (ssize_t i = 2; i < n; ++i) s.plain += static_cast<char>(unscramble(static_cast<uint8_t>(buf[i])));
        }
        bool intruder;
        uint64_t intruderValue, value = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(s);
            intruder = intruder_;
            intruderValue = intruderValue_;
        }
        Mode mode = mode_;
        if (mode == Mode::Silent) continue;
        sockaddr_in to = from;
        to.sin_port = htons(static_cast<uint16_t>(replyPort_.load()));
        auto send = [&](int fd, const std::string& d) {
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        };
        if (!s.checksumOk) {
            send(fd_, std::string(1, '\x46'));  // the controller's "checksum error"
            continue;
        }
        send(fd_, std::string(1, '\xC6'));
        bool memRead = s.plain.size() >= 4 && static_cast<uint8_t>(s.plain[0]) == 0xDA && s.plain[1] == 0;
        if (!memRead || mode == Mode::AckOnly) continue;
        uint16_t addr = static_cast<uint16_t>(static_cast<uint8_t>(s.plain[2]) << 8 | static_cast<uint8_t>(s.plain[3]));
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = memory_.find(addr);
            if (it != memory_.end()) value = it->second;
        }
        if (intruder) send(intruderFd_, scrambled(memoryReply(addr, intruderValue)));
        if (mode == Mode::OtherMemory) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3600);
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                send(fd_, scrambled(memoryReply(static_cast<uint16_t>(addr + 1), value)));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        // Give the intruder's datagram a head start, as a faster device on the network would have.
        if (intruder) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(fd_, scrambled(memoryReply(addr, value)));
    }
}

}  // namespace kelvora::peers
