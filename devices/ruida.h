#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/net.h"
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

// The local UDP port that Ruida controllers answer to, whatever port a request came from. One
// socket on it serves every read at the same time: each datagram goes to the reads waiting for
// its sender. The socket is open only while reads wait, so that LightBurn or RDWorks can have
// the port otherwise; a read fails at once while another program holds it.
class RuidaPort {
public:
    explicit RuidaPort(int localPort);
    ~RuidaPort();
    RuidaPort(const RuidaPort&) = delete;
    RuidaPort& operator=(const RuidaPort&) = delete;
    int localPort() const { return port_; }
    // Sends the datagram to target and hands each datagram from target's host to `done` until
    // it returns true; the receive failure (also the deadline) otherwise.
    Status exchange(const SockAddr& target, std::string_view datagram, Deadline deadline,
                    const std::function<bool(const std::string&)>& done);

private:
    struct Waiter {
        SockAddr target;
        std::deque<std::string> inbox;
    };
    Status acquire();
    void release();
    void receiveLoop();

    const int port_;
    std::mutex life_;  // one open or close at a time
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Waiter*> waiters_;
    UdpSocket sock_;
    std::thread rx_;
    bool stop_ = false;
    int users_ = 0;
};

// The process-wide port, 40200.
RuidaPort& ruidaPort();

// Reads one controller memory word: a request to UDP port 50200, the answer on the port.
Result<uint64_t> ruidaReadMem(const std::string& host, uint16_t address);
Result<uint64_t> ruidaReadMem(RuidaPort& port, const std::string& host, uint16_t address);

Result<MachineState> readRuidaUDP(const MachineSetting& s);
Result<MachineState> readRuidaUDP(const MachineSetting& s, RuidaPort& port);

}  // namespace kelvora
