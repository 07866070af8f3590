#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelvora::peers {

// A real CUPS scheduler on a free loopback port with its own folders, and two raw queues:
// "label" (accepting; each job's bytes land in a file of their own) and "closed" (refusing jobs).
// It needs cupsd and root; otherwise skipReason() says why and nothing runs.
class CupsPeer {
public:
    CupsPeer();
    ~CupsPeer();
    CupsPeer(const CupsPeer&) = delete;
    CupsPeer& operator=(const CupsPeer&) = delete;

    const std::string& skipReason() const { return skip_; }
    bool running() const { return pid_ > 0; }
    // "127.0.0.1:port", for cupsSetServer.
    std::string server() const;
    // The bytes of the next job that reached the "label" queue's device, in job order.
    std::optional<std::string> nextJob(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string errorLog() const;

private:
    std::string dir_;
    std::string skip_;
    int port_ = 0;
    int pid_ = -1;
    int seen_ = 0;
};

}  // namespace kelvora::peers
