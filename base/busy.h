#pragma once

#include <string>

namespace kelvora {

// Work that the agent must not cut short by ending itself for an update: a G-code stream that a
// machine is printing from, a command check that is answering the service. A mark lives as long
// as the work; the update asks what is running and waits for its next check while anything is.
class BusyMark {
public:
    // what: the message key that names the work ("u.busyStream", "u.busyCommands").
    explicit BusyMark(std::string what);
    ~BusyMark();
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    std::string what_;
};

// The message key of the oldest work still running; empty when nothing is.
std::string busyWork();

}  // namespace kelvora
