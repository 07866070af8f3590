#pragma once

#include <string>

namespace kelvora::peers {

// Two real OPC UA servers (node-opcua, tests/peers/opcua/server.js) on free loopback ports, each
// with a certificate of its own and every security policy and mode: the first accepts any client
// certificate, the second refuses unknown ones. Logins: anonymous, or "operator" with "s3cret".
// Needs node and the packages that scripts/test installs; otherwise skipReason() says why.
class OpcuaPeer {
public:
    // The accepting server on `port` when given (the protocol's 4840 inside a test's namespace).
    explicit OpcuaPeer(int port = 0);
    ~OpcuaPeer();
    OpcuaPeer(const OpcuaPeer&) = delete;
    OpcuaPeer& operator=(const OpcuaPeer&) = delete;

    const std::string& skipReason() const { return skip_; }
    int port() const { return port_; }
    int refusingPort() const { return refusingPort_; }
    std::string output() const;

private:
    std::string dir_;
    std::string skip_;
    int port_ = 0;
    int refusingPort_ = 0;
    int pid_ = -1;
    int stdin_ = -1;
};

}  // namespace kelvora::peers
