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

namespace {

const char* const kStreamsHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<MTConnectStreams xmlns:m="urn:mtconnect.org:MTConnectStreams:2.0" xmlns="urn:mtconnect.org:MTConnectStreams:2.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="urn:mtconnect.org:MTConnectStreams:2.0 http://schemas.mtconnect.org/schemas/MTConnectStreams_2.0.xsd">
  <Header creationTime="2026-12-11T10:15:02Z" sender="agent" instanceId="1700000000" version="2.2.0.16" bufferSize="131072" nextSequence="4812" firstSequence="1" lastSequence="4811"/>
  <Streams>
)";

const char* const kAgentStream = R"(    <DeviceStream name="Agent" uuid="0b49a3a0-18ca-0139-8748-2cde48001122">
      <ComponentStream component="Agent" name="Agent" componentId="agent_2cde48001122">
        <Events>
          <Availability dataItemId="agent_avail" timestamp="2026-12-11T09:00:00.000Z" sequence="1">AVAILABLE</Availability>
          <DeviceAdded dataItemId="device_added" timestamp="2026-12-11T09:00:00.000Z" sequence="2">000</DeviceAdded>
        </Events>
      </ComponentStream>
      <ComponentStream component="Adapter" name="_127.0.0.1_7878" componentId="_127.0.0.1_7878">
        <Events>
          <ConnectionStatus dataItemId="_127.0.0.1_7878_connection_status" timestamp="2026-12-11T09:00:01.000Z" sequence="5">ESTABLISHED</ConnectionStatus>
        </Events>
      </ComponentStream>
    </DeviceStream>
)";

const char* const kStreamsTail = R"(  </Streams>
</MTConnectStreams>
)";

}  // namespace

std::string MTConnectPeer::currentDocument(const std::string& events, const std::string& condition, bool withAgent) {
    return kStreamsHead + std::string(withAgent ? kAgentStream : "") + R"(    <DeviceStream name="VMC-3Axis" uuid="000">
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
)" + kStreamsTail;
}

std::string MTConnectPeer::agentOnlyDocument() { return kStreamsHead + std::string(kAgentStream) + kStreamsTail; }

}  // namespace kelvora::peers
