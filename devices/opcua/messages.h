#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devices/opcua/binary.h"

// What an OPC UA server sends, decoded: the transport's ACK and ERR, the headers of the secure
// channel's chunks and the service responses that the client reads. Every decoder takes the bytes
// as they came from the network and refuses what does not fit; the client, its tests and the fuzz
// target share them.
namespace kelvora::opcua {

enum class MessageSecurityMode : uint32_t { None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class UserTokenType : uint32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };

struct UserTokenPolicy {
    std::string policyId;
    UserTokenType tokenType = UserTokenType::Anonymous;
    std::string securityPolicyUri;  // empty: the channel's policy
    std::string issuedTokenType;
    std::string issuerEndpointUrl;
    bool operator==(const UserTokenPolicy&) const = default;
};

struct EndpointDescription {
    std::string endpointUrl;
    std::string applicationUri;     // of the server
    std::string serverCertificate;  // DER
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string securityPolicyUri;
    std::vector<UserTokenPolicy> userIdentityTokens;
    std::string transportProfileUri;
    uint8_t securityLevel = 0;
};

// Binary encoding ids of the service structures.
inline constexpr uint32_t kOpenSecureChannelResponse = 449;
inline constexpr uint32_t kGetEndpointsResponse = 431;
inline constexpr uint32_t kCreateSessionResponse = 464;
inline constexpr uint32_t kActivateSessionResponse = 470;
inline constexpr uint32_t kCloseSessionResponse = 476;
inline constexpr uint32_t kReadResponse = 634;
inline constexpr uint32_t kServiceFault = 397;

// The server's transport limits from its ACK (the body after the 8-byte message header).
struct Acknowledge {
    uint32_t receiveBufferSize = 0;
    uint32_t sendBufferSize = 0;
    uint32_t maxMessageSize = 0;
    uint32_t maxChunkCount = 0;
};
Result<Acknowledge> decodeAcknowledge(std::string_view body);

// An ERR message, or the body of an aborted chunk: its status code and reason as one error.
Error transportError(std::string_view body);

// The security header of an OPN chunk (after the 8-byte message header) and its length.
struct AsymmetricHeader {
    uint32_t channelId = 0;
    std::string policyUri;
    std::string senderCertificate;
    std::string receiverThumbprint;
    size_t size = 0;
};
Result<AsymmetricHeader> decodeAsymmetricHeader(std::string_view afterMessageHeader);

// The sequence header that starts the plain content of every secure-channel chunk.
struct SequenceHeader {
    uint32_t sequenceNumber = 0;
    uint32_t requestId = 0;
};
Result<SequenceHeader> decodeSequenceHeader(std::string_view content);

// Whether a chunk's sequence number may follow the previous one: one more, or after the roll-over
// point a small number again.
bool sequenceFollows(uint32_t previous, uint32_t next);

// A service response (type id, response header, fields): the fields, when the type is the expected
// one and the header's result is Good; a ServiceFault gives its status as the error.
Result<std::string_view> serviceResponseFields(std::string_view message, uint32_t responseType);

struct OpenSecureChannelResult {
    uint32_t channelId = 0;
    uint32_t tokenId = 0;
    std::string serverNonce;
};
Result<OpenSecureChannelResult> decodeOpenSecureChannelFields(std::string_view fields);

EndpointDescription decodeEndpoint(Reader& r);
Result<std::vector<EndpointDescription>> decodeGetEndpointsFields(std::string_view fields);

struct CreateSessionResult {
    NodeId authenticationToken;
    std::string serverNonce;
    std::string serverCertificate;
    std::vector<EndpointDescription> endpoints;
    std::string signatureAlgorithm;
    std::string signature;
};
Result<CreateSessionResult> decodeCreateSessionFields(std::string_view fields);

// The results of a Read (diagnostics skipped).
Result<std::vector<DataValue>> decodeReadFields(std::string_view fields);

// Whether CreateSession's endpoints describe the same ones as GetEndpoints', in order: security
// mode and policy, transport profile, security level and every token policy (what a server gives
// in both; certificates and names may be left out of the second). A server that answers
// GetEndpoints for an address it does not know with the endpoints of all its addresses lists in
// CreateSession only those of the session's: then the first list is taken at those addresses.
bool sameEndpoints(const std::vector<EndpointDescription>& discovered, const std::vector<EndpointDescription>& session);

}  // namespace kelvora::opcua
