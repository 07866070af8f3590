#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"

namespace kelvora::peers {

// An MTConnect agent as the reference agent (mtconnect/cppagent 2.x) serves its "current" documents:
// - routes (src/mtconnect/sink/rest_sink/rest_service.cpp): GET /current streams every device,
//   GET /<device>/current only the device of that name or uuid (findDeviceByUUIDorName), and an
//   unknown device is 404 with an MTConnectError document ("NO_DEVICE"). Query parameters that
//   /current does not declare (device=) are ignored by its routing (rest_sink/routing.hpp matches
//   only the declared ones), so /current?device=X streams every device as well.
// - documents (src/mtconnect/printer/xml_printer.cpp, printSample): root MTConnectStreams with the
//   schema's namespace both as default and as "m", a Header (deviceModelChangeTime from schema 1.7
//   on), and the device streams ordered by device id, not by the order of the device file
//   (observation/observation.hpp, DataItem::operator<).
// - the agent's own device (src/mtconnect/agent.cpp, createAgentDevice): from schema 1.7 on the
//   agent streams a device named "Agent" with id "agent_" and the first block of its uuid, whose
//   Availability is the agent's (AVAILABLE while it runs).
class MTConnectPeer : public FakeHttpDevice {
public:
    // One device as the agent streams it.
    struct Device {
        std::string name, uuid, id;  // the agent orders its streams by id
        std::string components;      // the device's ComponentStream elements
    };

    MTConnectPeer();
    ~MTConnectPeer() override { stop(); }
    std::string base() const { return baseUrl(); }
    // One fixed document for every current request (an agent behind a proxy, a broken agent).
    void setDocument(std::string body, std::string contentType = "application/xml");
    // The agent's devices, served by the agent's routes as above, in the given schema version.
    void setDevices(std::vector<Device> devices, std::string schema = "2.2");
    void setStatus(int status);

    // A ComponentStream with the given observations (each category left out when empty).
    static std::string component(const std::string& type, const std::string& name, const std::string& id,
                                 const std::string& events, const std::string& condition = "",
                                 const std::string& samples = "");
    // A machine with one Controller component holding the given events and condition.
    static Device machine(const std::string& name, const std::string& uuid, const std::string& id,
                          const std::string& events, const std::string& condition = "");
    // A "current" document of these devices in the given schema, the agent's own device among them
    // from schema 1.7 on. With prefixed, every element carries the "m:" prefix that the root
    // declares for the same namespace (the same document as XML tools write it out again).
    static std::string streamsDocument(std::vector<Device> devices, const std::string& schema = "2.2",
                                       bool prefixed = false);
    // The document of one machine named "VMC-3Axis" with the given observation elements inside its
    // controller's Events and Condition; with withAgent the agent's own device streams beside it.
    static std::string currentDocument(const std::string& events, const std::string& condition = "",
                                       bool withAgent = true);
    // A "current" document of an agent that streams only its own device (its adapter has not
    // registered the machine yet).
    static std::string agentOnlyDocument();

private:
    std::string body_;
    std::string type_ = "application/xml";
    int status_ = 200;
    bool modelled_ = false;
    std::vector<Device> devices_;
    std::string schema_;
};

}  // namespace kelvora::peers
