#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "devices/opcua/binary.h"
#include "devices/opcua/crypto.h"
#include "devices/opcua/messages.h"

// An OPC UA client over opc.tcp: the transport, one secure channel, one session and the Read
// service; just what a machine read needs.
namespace kelvora::opcua {

// Who the session logs in as.
struct Identity {
    UserTokenType type = UserTokenType::Anonymous;
    std::string userName;
    std::string password;
    // The server's policy for this kind of token on the chosen endpoint; when its id is empty the
    // session takes the policy from the endpoints that CreateSession lists.
    UserTokenPolicy policy;
};

struct ClientConfig {
    std::string host;  // always the configured address: advertised endpoint URLs are never dialled
    int port = 4840;
    std::string endpointUrl;  // sent in the hello and in CreateSession
    std::chrono::milliseconds dialTimeout{6000};
    std::chrono::milliseconds requestTimeout{5000};
    Deadline deadline = Deadline::max();  // bounds every step together with the time-outs

    const SecurityPolicy* policy = nullptr;  // null: None
    MessageSecurityMode mode = MessageSecurityMode::None;
    std::string clientCertificate;  // DER
    EVP_PKEY* clientKey = nullptr;
    std::string serverCertificate;  // DER, from the chosen endpoint
    std::string applicationUri;
    // The endpoints that GetEndpoints gave, when it was asked: the list that CreateSession returns
    // over the channel must describe the same ones, or the session is closed.
    std::vector<EndpointDescription> discoveredEndpoints;

    // Transport limits that this client offers; the server's own limits come back in its ACK.
    uint32_t receiveBufferSize = 65536;
    uint32_t sendBufferSize = 65536;
    uint32_t maxMessageSize = 4u << 20;
    uint32_t maxChunkCount = 256;

    // Checks the server's certificate (as sent in OpenSecureChannel and CreateSession) before it is
    // trusted; an error stops the connection.
    std::function<Status(const std::string& der)> checkServerCertificate;
};

class Client {
public:
    explicit Client(ClientConfig config);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // TCP, hello and OpenSecureChannel.
    Status openChannel();
    Result<std::vector<EndpointDescription>> getEndpoints();
    // CreateSession and ActivateSession.
    Status openSession(const Identity& identity);
    // The Value attribute of each node, no timestamps.
    Result<std::vector<DataValue>> readValues(const std::vector<NodeId>& nodes);
    // CloseSession when a session is open, CloseSecureChannel, then the socket. Never fails.
    void close();

    // The server's transport limits (after openChannel).
    uint32_t serverReceiveBufferSize() const { return serverReceiveBuffer_; }
    uint32_t serverSendBufferSize() const { return serverSendBuffer_; }

private:
    using Body = std::function<void(Writer&)>;
    struct Chunk {
        std::string type;  // "MSG", "OPN", "CLO", "ACK", "ERR"
        char chunkType = 'F';
        std::string bytes;  // the whole chunk
    };

    Deadline stepDeadline(std::chrono::milliseconds limit) const;
    Result<Chunk> readChunk(Deadline deadline);
    Status sendHello();
    Status openSecureChannel();
    // One service call: the request's own fields after its header; the response after its header.
    Result<std::string> call(uint32_t requestType, uint32_t responseType, const Body& fields);
    Status sendSymmetric(const char* messageType, uint32_t requestId, std::string_view body, Deadline deadline);
    Result<std::string> unwrapSymmetric(const Chunk& c, uint32_t& requestId);
    Status acceptSequence(uint32_t number);
    // The endpoint of CreateSession's list that this channel and identity use.
    Result<const EndpointDescription*> sessionEndpoint(const std::vector<EndpointDescription>& endpoints,
                                                       const Identity& identity) const;
    void writeRequestHeader(Writer& w, uint32_t timeoutMs);
    bool secured() const { return mode_ != MessageSecurityMode::None && !policy_->isNone(); }

    ClientConfig cfg_;
    const SecurityPolicy* policy_;
    MessageSecurityMode mode_;
    TcpConn conn_;
    PKey serverKey_;
    uint32_t serverReceiveBuffer_ = 0;
    uint32_t serverSendBuffer_ = 0;
    uint32_t serverMaxMessage_ = 0;
    uint32_t serverMaxChunks_ = 0;
    uint32_t channelId_ = 0;
    uint32_t tokenId_ = 0;
    uint32_t sequence_ = 0;
    uint32_t serverSequence_ = 0;  // the last one the server sent
    uint32_t requestId_ = 0;
    uint32_t requestHandle_ = 0;
    std::string clientNonce_;
    std::string serverNonce_;  // of the channel
    ChannelKeys clientKeys_;
    ChannelKeys serverKeys_;
    NodeId authToken_;
    std::string sessionNonce_;  // the server nonce of CreateSession, for the activation
    std::string sessionServerCert_;
    bool sessionOpen_ = false;
    bool channelOpen_ = false;
};

// The endpoint's token policy for a login of this kind: for a user name one that encrypts the
// password (by its own policy, or the channel's when it names none) whenever there is one; nullptr
// when the endpoint offers none of the kind.
const UserTokenPolicy* userTokenFor(const EndpointDescription& e, UserTokenType kind);
// Refuses a server certificate whose subject alternative names lack the server's application URI.
Status checkApplicationUri(std::string_view der, const std::string& applicationUri);
// Whether a token policy has the password encrypted (its own policy, or the channel's when it names none).
bool encryptsToken(const UserTokenPolicy& t, const std::string& channelPolicyUri);
// The plain text of a user-name token's secret: length, password, server nonce (before encryption).
std::string passwordSecret(std::string_view password, std::string_view serverNonce);

}  // namespace kelvora::opcua
