/*
 * Decodes the OPC UA binary replies a client receives: each decoder wraps the bytes in a Reader
 * and reads fields strictly in wire order, reading unneeded fields only to move past them. The
 * Reader keeps its first failure, and the code checks it after the reads, so a short or malformed
 * message becomes an error. serviceResponseFields strips the type id and response header, then
 * hands the rest to the matching decode*Fields function; decodeEndpoint serves both GetEndpoints
 * and CreateSession.
 */
#include "devices/opcua/messages.h"

#include "base/format.h"

namespace kelvora::opcua {
namespace {

// Past this a sender's sequence numbers start again below kSequenceRestart.
constexpr uint32_t kSequenceRollover = 4294966271u;
constexpr uint32_t kSequenceRestart = 1024;

// Consumes the header up to the service fields; the reader is checked before the service result,
// so truncated bytes report the reader's error rather than a status read from garbage.
Status readResponseHeader(Reader& r) {
    r.i64();  // timestamp
    r.u32();  // request handle
    uint32_t result = r.u32();
    r.skipDiagnosticInfo();
    r.strings();
    r.extension();
    if (!r.ok()) return fail(r.error());
    if (!statusGood(result)) return fail(statusError(result));
    return {};
}

// Only these fields are compared; endpointUrl, applicationUri and serverCertificate are left out,
// so a session list that omits them can still match.
bool sameEndpoint(const EndpointDescription& a, const EndpointDescription& b) {
    return a.securityMode == b.securityMode && a.securityPolicyUri == b.securityPolicyUri &&
           a.transportProfileUri == b.transportProfileUri && a.securityLevel == b.securityLevel &&
           a.userIdentityTokens == b.userIdentityTokens;
}

}  // namespace

Result<Acknowledge> decodeAcknowledge(std::string_view body) {
    Reader r(body);
    r.u32();  // protocol version
    Acknowledge a;
    a.receiveBufferSize = r.u32();
    a.sendBufferSize = r.u32();
    a.maxMessageSize = r.u32();
    a.maxChunkCount = r.u32();
    if (!r.ok()) return fail(r.error());
    return a;
}

Error transportError(std::string_view body) {
    Reader r(body);
    uint32_t code = r.u32();
    std::string reason = r.str();
    std::string text = statusText(code);
    // The reason is appended only when the whole body parsed and it is not empty, cut to 200
    // characters; otherwise the text is the status code's alone.
    if (r.ok() && !reason.empty()) text += ": " + reason.substr(0, 200);
    return Error(text);
}

Result<AsymmetricHeader> decodeAsymmetricHeader(std::string_view afterMessageHeader) {
    Reader r(afterMessageHeader);
    AsymmetricHeader h;
    h.channelId = r.u32();
    h.policyUri = r.str();
    h.senderCertificate = r.str();
    h.receiverThumbprint = r.str();
    if (!r.ok()) return fail(r.error());
    // The bytes consumed, so the caller knows where the sequence header starts after the
    // variable-length strings.
    h.size = r.position();
    return h;
}

Result<SequenceHeader> decodeSequenceHeader(std::string_view content) {
    Reader r(content);
    SequenceHeader s;
    s.sequenceNumber = r.u32();
    s.requestId = r.u32();
    if (!r.ok()) return fail(r.error());
    return s;
}

// Below the roll-over point only previous + 1 passes: 5 then 6 is accepted, 5 then 7 is not. At or
// past it any next below kSequenceRestart also passes; for the largest uint32, previous + 1 wraps
// to 0, which that second test accepts too.
bool sequenceFollows(uint32_t previous, uint32_t next) {
    if (previous < kSequenceRollover) return next == previous + 1;
    return next == previous + 1 || next < kSequenceRestart;
}

Result<std::string_view> serviceResponseFields(std::string_view message, uint32_t responseType) {
    Reader r(message);
    const NodeId type = r.nodeId();
    if (!r.ok()) return fail(r.error());
    // A ServiceFault is accepted here besides the expected type; both must be numeric ids in
    // namespace 0.
    const bool fault = type.ns == 0 && type.kind == NodeId::Kind::Numeric && type.numeric == kServiceFault;
    if (!fault && !(type.ns == 0 && type.kind == NodeId::Kind::Numeric && type.numeric == responseType))
        return fail(strf("unexpected response type %s", nodeIdText(type)));
    // The header is read for a fault too, so a fault with a bad status returns that status, and
    // only one with a Good result reaches the generic message.
    if (auto s = readResponseHeader(r); !s) return fail(s.error());
    if (fault) return fail("service fault");
    // The returned view points into message, which must outlive it.
    return message.substr(r.position());
}

Result<OpenSecureChannelResult> decodeOpenSecureChannelFields(std::string_view fields) {
    Reader p(fields);
    OpenSecureChannelResult o;
    p.u32();  // server protocol version
    o.channelId = p.u32();
    o.tokenId = p.u32();
    p.i64();  // created at
    p.u32();  // revised lifetime
    o.serverNonce = p.str();
    if (!p.ok()) return fail(p.error());
    return o;
}

EndpointDescription decodeEndpoint(Reader& r) {
    EndpointDescription e;
    // When charge refuses, a default description comes back with nothing more read; read failures
    // stay in the reader for the caller's r.ok() check.
    if (!r.charge(sizeof(EndpointDescription))) return e;
    e.endpointUrl = r.str();
    e.applicationUri = r.str();
    r.str();            // product URI
    r.localizedText();  // application name
    r.u32();            // application type
    r.str();            // gateway server URI
    r.str();            // discovery profile URI
    r.strings();        // discovery URLs
    e.serverCertificate = r.str();
    e.securityMode = static_cast<MessageSecurityMode>(r.u32());
    e.securityPolicyUri = r.str();
    const size_t tokens = r.arrayLength(20);
    // Each token policy is charged before it is read, so the loop may stop short of the announced
    // count.
    for (size_t k = 0; k < tokens && r.charge(sizeof(UserTokenPolicy)); ++k) {
        UserTokenPolicy t;
        t.policyId = r.str();
        t.tokenType = static_cast<UserTokenType>(r.u32());
        t.issuedTokenType = r.str();
        t.issuerEndpointUrl = r.str();
        t.securityPolicyUri = r.str();
        e.userIdentityTokens.push_back(std::move(t));
    }
    e.transportProfileUri = r.str();
    e.securityLevel = r.u8();
    return e;
}

Result<std::vector<EndpointDescription>> decodeGetEndpointsFields(std::string_view fields) {
    Reader r(fields);
    std::vector<EndpointDescription> out;
    const size_t n = r.arrayLength(30);
    // The loop stops once the reader fails, because decodeEndpoint itself returns no error.
    for (size_t k = 0; k < n && r.ok(); ++k) out.push_back(decodeEndpoint(r));
    if (!r.ok()) return fail(r.error());
    return out;
}

Result<CreateSessionResult> decodeCreateSessionFields(std::string_view fields) {
    Reader r(fields);
    CreateSessionResult c;
    r.nodeId();  // session id
    c.authenticationToken = r.nodeId();
    r.f64();  // revised time-out
    c.serverNonce = r.str();
    c.serverCertificate = r.str();
    const size_t endpoints = r.arrayLength(30);
    for (size_t k = 0; k < endpoints && r.ok(); ++k) c.endpoints.push_back(decodeEndpoint(r));
    const size_t softwareCerts = r.arrayLength(8);
    for (size_t k = 0; k < softwareCerts && r.ok(); ++k) {
        r.str();
        r.str();
    }
    c.signatureAlgorithm = r.str();
    c.signature = r.str();
    r.u32();  // max request size
    if (!r.ok()) return fail(r.error());
    return c;
}

Result<std::vector<DataValue>> decodeReadFields(std::string_view fields) {
    Reader r(fields);
    std::vector<DataValue> out;
    const size_t n = r.arrayLength(1);
    for (size_t k = 0; k < n && r.ok(); ++k) out.push_back(r.dataValue());
    const size_t diags = r.arrayLength(1);
    for (size_t k = 0; k < diags && r.ok(); ++k) r.skipDiagnosticInfo();
    if (!r.ok()) return fail(r.error());
    return out;
}

bool sameEndpoints(const std::vector<EndpointDescription>& discovered,
                   const std::vector<EndpointDescription>& session) {
    auto same = [](const std::vector<EndpointDescription>& a, const std::vector<EndpointDescription>& b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k)
            if (!sameEndpoint(a[k], b[k])) return false;
        return true;
    };
    if (same(discovered, session)) return true;
    // Keeps, in discovered order, each discovered endpoint whose URL equals a non-empty URL of
    // some session endpoint: discovered at A, A, B against a session at A, A gives A, A.
    std::vector<EndpointDescription> atSessionUrls;
    for (const auto& d : discovered)
        for (const auto& s : session)
            if (!s.endpointUrl.empty() && s.endpointUrl == d.endpointUrl) {
                atSessionUrls.push_back(d);
                break;
            }
    // The filtered list counts only if it dropped an entry; otherwise it equals discovered, which
    // already failed.
    return atSessionUrls.size() < discovered.size() && same(atSessionUrls, session);
}

}  // namespace kelvora::opcua
