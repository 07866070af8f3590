#include "tests/peers/mtconnect_peer.h"

#include <algorithm>
#include <regex>

namespace kelvora::peers {

namespace {

// The agent's own device as cppagent 2.x streams it (AgentDevice: an Agent component with its
// Availability and device changes, and one Adapter component per adapter with its connection).
const char* const kAgentUuid = "0b49a3a0-18ca-0139-8748-2cde48001122";
const char* const kAgentId = "agent_0b49a3a0";

MTConnectPeer::Device agentDevice() {
    return {
        "Agent", kAgentUuid, kAgentId,
        MTConnectPeer::component(
            "Agent", "Agent", kAgentId,
            R"(<Availability dataItemId="agent_avail" name="agent_avail" sequence="1" timestamp="2026-12-11T09:00:00.000Z">AVAILABLE</Availability>
          <DeviceAdded dataItemId="device_added" sequence="2" timestamp="2026-12-11T09:00:00.000Z">000</DeviceAdded>)") +
            MTConnectPeer::component(
                "Adapter", "127.0.0.1:7878", "_127.0.0.1_7878",
                R"(<ConnectionStatus dataItemId="_127.0.0.1_7878_connection_status" sequence="5" timestamp="2026-12-11T09:00:01.000Z">ESTABLISHED</ConnectionStatus>)")};
}

int schemaNumber(const std::string& schema) {
    auto dot = schema.find('.');
    int major = std::stoi(schema.substr(0, dot));
    int minor = dot == std::string::npos ? 0 : std::stoi(schema.substr(dot + 1));
    return major * 100 + minor;
}

// Puts "m:" before every element name (start and end tags), leaving declarations and the
// processing instruction alone.
std::string prefixElements(const std::string& doc) {
    static const std::regex tag(R"(<(/?)([A-Za-z]))");
    return std::regex_replace(doc, tag, "<$1m:$2");
}

std::string errorDocument(const std::string& code, const std::string& text) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<MTConnectError xmlns:m="urn:mtconnect.org:MTConnectError:2.2" xmlns="urn:mtconnect.org:MTConnectError:2.2" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="urn:mtconnect.org:MTConnectError:2.2 http://schemas.mtconnect.org/schemas/MTConnectError_2.2.xsd">
  <Header creationTime="2026-12-11T10:15:02Z" sender="agent" instanceId="1700000000" version="2.2.0.16" deviceModelChangeTime="2026-12-11T09:00:00.000000Z" bufferSize="131072"/>
  <Errors>
    <Error errorCode=")" +
           code + R"(">)" + text + R"(</Error>
  </Errors>
</MTConnectError>
)";
}

// The document of exactly these device streams, in the agent's order.
std::string streamsOf(std::vector<MTConnectPeer::Device> devices, const std::string& schema) {
    const int version = schemaNumber(schema);
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    const std::string ns = "urn:mtconnect.org:MTConnectStreams:" + schema;
    std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<MTConnectStreams xmlns:m=")" +
                      ns + R"(" xmlns=")" + ns +
                      R"(" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation=")" + ns +
                      " http://schemas.mtconnect.org/schemas/MTConnectStreams_" + schema + R"(.xsd">
  <Header creationTime="2026-12-11T10:15:02Z" sender="agent" instanceId="1700000000" version=")" +
                      (version >= 200 ? "2.2.0.16" : "1.3.0.18") + "\"" +
                      (version >= 107 ? R"( deviceModelChangeTime="2026-12-11T09:00:00.000000Z")" : "") +
                      R"( bufferSize="131072" nextSequence="4812" firstSequence="1" lastSequence="4811"/>
  <Streams>
)";
    for (const auto& d : devices)
        doc += "    <DeviceStream name=\"" + d.name + "\" uuid=\"" + d.uuid + "\">\n" + d.components +
               "    </DeviceStream>\n";
    doc += "  </Streams>\n</MTConnectStreams>\n";
    return doc;
}

}  // namespace

MTConnectPeer::MTConnectPeer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!modelled_) {
            res.status = status_;
            res.set_content(body_, type_);
            return;
        }
        std::vector<Device> streamed = devices_;
        if (req.matches.size() > 1) {
            const std::string named = req.matches[1];
            if (schemaNumber(schema_) >= 107) streamed.push_back(agentDevice());
            auto it = std::find_if(streamed.begin(), streamed.end(),
                                   [&](const Device& d) { return d.name == named || d.uuid == named; });
            if (it == streamed.end()) {
                res.status = 404;
                res.set_content(errorDocument("NO_DEVICE", "Could not find the device '" + named + "'"), "text/xml");
                return;
            }
            res.status = status_;
            // A device's own request streams that device alone.
            res.set_content(streamsOf({*it}, schema_), "text/xml");
            return;
        }
        res.status = status_;
        res.set_content(streamsDocument(streamed, schema_), "text/xml");
    };
    server().Get("/current", handler);
    server().Get(R"(/([^/]+)/current)", handler);
    start();
}

void MTConnectPeer::setDocument(std::string body, std::string contentType) {
    std::lock_guard<std::mutex> lock(mu_);
    modelled_ = false;
    body_ = std::move(body);
    type_ = std::move(contentType);
}

void MTConnectPeer::setDevices(std::vector<Device> devices, std::string schema) {
    std::lock_guard<std::mutex> lock(mu_);
    modelled_ = true;
    devices_ = std::move(devices);
    schema_ = std::move(schema);
}

void MTConnectPeer::setStatus(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
}

std::string MTConnectPeer::component(const std::string& type, const std::string& name, const std::string& id,
                                     const std::string& events, const std::string& condition,
                                     const std::string& samples) {
    std::string out =
        "      <ComponentStream component=\"" + type + "\" name=\"" + name + "\" componentId=\"" + id + "\">\n";
    if (!samples.empty()) out += "        <Samples>\n          " + samples + "\n        </Samples>\n";
    if (!events.empty()) out += "        <Events>\n          " + events + "\n        </Events>\n";
    if (!condition.empty()) out += "        <Condition>\n          " + condition + "\n        </Condition>\n";
    return out + "      </ComponentStream>\n";
}

MTConnectPeer::Device MTConnectPeer::machine(const std::string& name, const std::string& uuid, const std::string& id,
                                             const std::string& events, const std::string& condition) {
    return {name, uuid, id, component("Controller", "controller", id + "_cont", events, condition)};
}

std::string MTConnectPeer::streamsDocument(std::vector<Device> devices, const std::string& schema, bool prefixed) {
    const bool hasAgent =
        std::any_of(devices.begin(), devices.end(), [](const Device& d) { return d.name == "Agent"; });
    if (schemaNumber(schema) >= 107 && !hasAgent) devices.push_back(agentDevice());
    std::string doc = streamsOf(std::move(devices), schema);
    return prefixed ? prefixElements(doc) : doc;
}

std::string MTConnectPeer::currentDocument(const std::string& events, const std::string& condition, bool withAgent) {
    // Schema 1.3 has no agent device; 2.2 streams it.
    return streamsDocument({machine("VMC-3Axis", "000", "vmc", events, condition)}, withAgent ? "2.2" : "1.3");
}

std::string MTConnectPeer::agentOnlyDocument() { return streamsDocument({}, "2.2"); }

}  // namespace kelvora::peers
