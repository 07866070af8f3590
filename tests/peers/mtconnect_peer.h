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
    // given observation elements inside a device stream's Events and a Condition block.
    static std::string currentDocument(const std::string& events, const std::string& condition = "");

private:
    std::string body_;
    std::string type_ = "application/xml";
    int status_ = 200;
};

}  // namespace kelvora::peers
