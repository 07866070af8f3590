#pragma once

#include <string>

namespace kelvora::peers {

// Real OPC UA servers (node-opcua, tests/peers/opcua/server.js) on free loopback ports, with every
// security policy and mode: the accepting one takes any client certificate, the refusing one (a
// certificate of its own) refuses unknown ones; the edited one is the accepting server seen
// through an attacker who rewrites its GetEndpoints reply so that passwords go in clear, and the
// impostor shows the accepting server's certificate under another application URI. Logins:
// anonymous, or "operator" with "s3cret"; a token that names no policy of the endpoint is refused.
// Needs node and the packages that scripts/test installs; otherwise skipReason() says why.
// Checked against a real asyncua server: tests/peers/recorded/asyncua-2.0.1-13/README.md says where
// the two servers answer differently (both as they ship).
// Whether scripts/test has installed node-opcua into the build tree.
bool nodeOpcuaInstalled();

class OpcuaPeer {
public:
    // The accepting server on `port` when given (the protocol's 4840 inside a test's namespace);
    // the edited and impostor servers only when asked for (they cost a start each).
    enum class With { Genuine, Attackers };
    explicit OpcuaPeer(int port = 0, With with = With::Genuine);
    explicit OpcuaPeer(With with) : OpcuaPeer(0, with) {}
    ~OpcuaPeer();
    OpcuaPeer(const OpcuaPeer&) = delete;
    OpcuaPeer& operator=(const OpcuaPeer&) = delete;

    const std::string& skipReason() const { return skip_; }
    int port() const { return port_; }
    int refusingPort() const { return refusingPort_; }
    int editedPort() const { return editedPort_; }  // 0 unless With::Attackers
    int impostorPort() const { return impostorPort_; }
    // The first 4000 bytes of the servers' log, for failure messages.
    std::string output() const;
    // Whether the whole log holds the text (say, "CLEAR PASSWORD").
    bool logged(const std::string& text) const;

private:
    std::string dir_;
    std::string skip_;
    int port_ = 0;
    int refusingPort_ = 0;
    int editedPort_ = 0;
    int impostorPort_ = 0;
    int pid_ = -1;
    int stdin_ = -1;
};

}  // namespace kelvora::peers
