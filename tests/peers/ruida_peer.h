#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::peers {

// A Ruida laser controller on its own 127.0.0.N at UDP port 50200. Datagrams carry a 16-bit
// checksum and the controller's byte scrambling; a good one is acknowledged with one byte,
// and a memory read (DA 00 addr) is answered with DA 01 addr and five 7-bit value bytes. As the
// controller's UDP protocol is described by the programs that drive it (MeerK40t's ruida
// package, and Ruida UDP clients that send from port 40200 because the controller listens on
// 50200 and answers to 40200), every answer goes to the sender's address at the reply port,
// whatever port the request came from; the reply port is 40200 unless a test moves it.
class RuidaPeer {
public:
    enum class Mode {
        Answer,       // ack, then the memory reply
        AckOnly,      // ack and nothing more
        Silent,       // no answer at all
        OtherMemory,  // keeps answering a different address for longer than a read waits
    };
    RuidaPeer();
    ~RuidaPeer();
    RuidaPeer(const RuidaPeer&) = delete;
    RuidaPeer& operator=(const RuidaPeer&) = delete;

    const std::string& host() const { return host_; }
    void setMode(Mode m) { mode_ = m; }
    void setMemory(uint16_t address, uint64_t value);
    // A second device on another loopback address that answers the reader's port first,
    // with a memory reply that carries this value.
    void setIntruder(uint64_t value);
    // The port answers go to (40200 on a real controller).
    void setReplyPort(int port) { replyPort_ = port; }
    struct Seen {
        std::string raw;  // as received
        bool checksumOk = false;
        std::string plain;  // unscrambled payload (after the checksum)
        int sourcePort = 0;
    };
    std::vector<Seen> received() const;

    static uint8_t scramble(uint8_t b);
    static uint8_t unscramble(uint8_t b);
    static std::string memoryReply(uint16_t address, uint64_t value);  // plain bytes

private:
    void loop();
    int fd_ = -1;
    int intruderFd_ = -1;
    std::string host_;
    std::atomic<Mode> mode_{Mode::Answer};
    std::atomic<int> replyPort_{40200};
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<uint16_t, uint64_t> memory_;
    bool intruder_ = false;
    uint64_t intruderValue_ = 0;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace kelvora::peers
