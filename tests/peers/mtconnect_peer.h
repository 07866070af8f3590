#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// An MTConnect agent: GET /current, or /<device>/current, answers the document it is given.
class MTConnectPeer : public FakeHttpDevice {
public:
    MTConnectPeer();
    ~MTConnectPeer() override { stop(); }
    std::string base() const { return baseUrl(); }
    void setDocument(std::string body, std::string contentType = "application/xml");
    void setStatus(int status);

    // A "current" document of one device as agents (cppagent 1.x/2.x) print it, with the
    // given observation elements inside a device stream's Events and a Condition block. With
    // withAgent, the agent's own device comes first, as agents of MTConnect 1.7 and later stream
    // it (MTConnect Standard, Part 2: the Agent is a Device of its own, named "Agent", whose
    // Availability is always AVAILABLE while the agent runs).
    static std::string currentDocument(const std::string& events, const std::string& condition = "",
                                       bool withAgent = true);
    // A "current" document of an agent that streams only its own device (its adapter has not
    // registered the machine yet).
    static std::string agentOnlyDocument();

private:
    std::string body_;
    std::string type_ = "application/xml";
    int status_ = 200;
};

}  // namespace kelvora::peers
