#include "tests/peers/mtconnect_peer.h"

namespace kelvora::peers {

MTConnectPeer::MTConnectPeer() {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        res.status = status_;
        res.set_content(body_, type_);
    };
    server().Get("/current", handler);
    server().Get(R"(/([A-Za-z0-9_.-]+)/current)", handler);
    start();
}

void MTConnectPeer::setDocument(std::string body, std::string contentType) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
    type_ = std::move(contentType);
}

void MTConnectPeer::setStatus(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
}

std::string MTConnectPeer::currentDocument(const std::string& events, const std::string& condition) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<MTConnectStreams xmlns:m="urn:mtconnect.org:MTConnectStreams:1.3" xmlns="urn:mtconnect.org:MTConnectStreams:1.3" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="urn:mtconnect.org:MTConnectStreams:1.3 http://schemas.mtconnect.org/schemas/MTConnectStreams_1.3.xsd">
  <Header creationTime="2026-12-11T10:15:02Z" sender="agent" instanceId="1700000000" version="1.3.0.18" bufferSize="131072" nextSequence="4812" firstSequence="1" lastSequence="4811"/>
  <Streams>
    <DeviceStream name="VMC-3Axis" uuid="000">
      <ComponentStream component="Controller" name="controller" componentId="cont">
        <Events>
)" + events +
           R"(
        </Events>
        <Condition>
)" + condition +
           R"(
        </Condition>
      </ComponentStream>
    </DeviceStream>
  </Streams>
</MTConnectStreams>
)";
}

}  // namespace kelvora::peers
