#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// DNS-SD over multicast DNS: our own browser (RFC 6762/6763) and the scan's collection of the
// services that printers and machines announce.
namespace kelvora {

// A text from the network as it may be shown: valid UTF-8, control characters as blanks.
std::string printableText(std::string_view s);

// One announced address of a service instance.
struct MdnsCandidate {
    std::string host;  // IPv4, dotted
    int port = 0;
    std::string kind;
    std::optional<std::string> name;
};
struct MdnsResult {
    std::vector<MdnsCandidate> candidates;
    std::string warning;  // non-empty only with no candidates
};

struct MdnsService {
    const char* type;
    const char* kind;
};
// The browsed service types and the device kind each stands for, in browse order.
const std::vector<MdnsService>& mdnsServices();

// Browses every service type for the listening time (at least 0.5 s). Only addresses on a local
// network of this computer's interfaces (onLocalScanNetwork) become candidates, and at most
// kMaxMdnsCandidates of them: whatever a responder announces, the scan reaches nothing else.
inline constexpr size_t kMaxMdnsCandidates = 128;
MdnsResult collectMDNS(std::chrono::milliseconds listen);

// ---- DNS messages ----

namespace dns {
constexpr uint16_t kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kANY = 255;
constexpr size_t kMaxPacket = 9000;  // the largest multicast DNS message (RFC 6762 section 17)
constexpr size_t kMaxRecords = 256;  // records read from one message

struct Record {
    std::string name;  // lower-cased, dotted, without the trailing dot; "." and "\\" inside a label escaped by "\\"
    uint16_t type = 0;
    std::string target;  // PTR: the instance; SRV: the host (both lower-cased)
    std::string targetShown;  // the SRV host as sent (for display)
    uint16_t port = 0;    // SRV
    std::string address;  // A: 4 raw bytes; AAAA: 16
};
struct Message {
    uint16_t id = 0;
    bool response = false;
    std::vector<std::pair<std::string, uint16_t>> questions;
    std::vector<Record> records;  // every section, in order
};
// Reads a whole message; nullopt when it is malformed anywhere (bounds, names, lengths).
std::optional<Message> parse(std::string_view packet);
// A query with one question (QM) per name, all of one type.
std::string query(const std::vector<std::string>& names, uint16_t type);
// A name's wire form ("\\" takes the next character into the label, so "\\." is a dot of a label);
// empty when a label is empty or longer than 63 bytes, or the name longer than 255.
std::string encodeName(std::string_view dotted);
}  // namespace dns

// A closable queue of resolved instances, filled by the browser and drained by one collector.
struct MdnsInstance {
    std::string serviceType;  // the browse's own type, e.g. "_octoprint._tcp"
    std::string hostName;     // as announced, e.g. "octopi.local."
    int port = 0;
    std::vector<std::string> ipv4;  // dotted
};
class MdnsQueue {
public:
    void push(MdnsInstance i);
    void close();
    // The next instance; nullopt once the queue is closed and empty.
    std::optional<MdnsInstance> pop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<MdnsInstance> items_;
    bool closed_ = false;
};

// One IPv4 network of a local interface.
struct IfaceNet {
    unsigned index = 0;
    uint32_t address = 0;  // host order
    uint32_t mask = 0;     // host order
    bool multicast = false;
    bool pointToPoint = false;  // a link to one peer (PPP, many VPNs): its mask names no local network
};
// Every IPv4 address of the interfaces that are up.
std::vector<IfaceNet> localIPv4Networks();
// The network that scans and probes may reach around an interface's address: the interface's
// own network with its real prefix, at most the /24 around the address where the prefix is wider;
// nothing for a /31 or /32, a mask that is no prefix, or a point-to-point link, whose other
// addresses belong to a peer or to networks beyond it. Network and mask in host order.
std::optional<std::pair<uint32_t, uint32_t>> scanNetworkOf(const IfaceNet& n);
// Whether an address (host order) is a host address of such a network of one of the interfaces.
bool onLocalScanNetwork(const std::vector<IfaceNet>& nets, uint32_t address);
// Whether a sender (host order) lies on a network of the interface the packet arrived on.
bool senderOnLink(const std::vector<IfaceNet>& nets, unsigned arrivalIndex, uint32_t sender);

// One IPv6 network of a local interface.
struct IfaceNet6 {
    unsigned index = 0;
    std::array<uint8_t, 16> address{};
    std::array<uint8_t, 16> mask{};
    bool multicast = false;
};
// Every IPv6 address of the interfaces that are up.
std::vector<IfaceNet6> localIPv6Networks();
// Whether an IPv6 sender lies on a network of the arrival interface; a link-local sender (fe80::/10)
// counts when the interface has IPv6 at all, since it can only have come over that link.
bool senderOnLink6(const std::vector<IfaceNet6>& nets, unsigned arrivalIndex, const std::array<uint8_t, 16>& sender);

// The multicast DNS browser: a socket on the IPv4 group and, where the system has IPv6, one on the
// IPv6 group (port 5353 shared with a system responder), each joined on every suitable interface;
// browses end at one shared deadline.
class MdnsBrowser {
public:
    static Result<std::unique_ptr<MdnsBrowser>> create();
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;
    // Starts browsing a service type in "local."; each resolved instance is pushed once. The queue
    // is closed when the browser stops.
    Status browse(const std::string& serviceType, std::shared_ptr<MdnsQueue> into);
    // Runs until the deadline (or cancel) and closes every queue.
    void run(std::chrono::steady_clock::time_point deadline);
    void cancel();

    struct Impl;

private:
    MdnsBrowser();
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora
