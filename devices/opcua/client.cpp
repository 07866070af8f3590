/*
 * Runs an OPC UA binary client over one TCP connection. openChannel dials, trades HEL for ACK to
 * learn the server's buffer limits, then opens a secure channel with one OPN exchange, which is
 * signed and encrypted asymmetrically when a security policy is in force. After that every service
 * goes through call: writeRequestHeader frames the request, sendSymmetric splits it into MSG
 * chunks, and unwrapSymmetric checks each answer chunk before it is reassembled. openSession
 * creates and activates a session on that channel, checking certificates, signatures and the
 * endpoint list before any credential is sent. The request handle, request id, send sequence and
 * the server's last sequence number are counters shared by all of these; close ends the session
 * and then the channel under a short deadline.
 */
#include "devices/opcua/client.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace kelvora::opcua {
namespace {

// Binary encoding ids of the service structures.
constexpr uint32_t kOpenSecureChannelRequest = 446;
constexpr uint32_t kCloseSecureChannelRequest = 452;
constexpr uint32_t kGetEndpointsRequest = 428;
constexpr uint32_t kCreateSessionRequest = 461;
constexpr uint32_t kActivateSessionRequest = 467;
constexpr uint32_t kCloseSessionRequest = 473;
constexpr uint32_t kReadRequest = 631;
constexpr uint32_t kAnonymousIdentityToken = 321;
constexpr uint32_t kUserNameIdentityToken = 324;

constexpr uint32_t kAttributeValue = 13;
constexpr uint32_t kTimestampsNeither = 3;
// The smallest buffer a server may offer.
constexpr uint32_t kMinBuffer = 8192;
// Requested lifetime of the channel's security token, in milliseconds (ten minutes), sent in the
// OpenSecureChannel request.
constexpr uint32_t kChannelLifetimeMs = 600000;
// Requested session timeout in milliseconds (one minute); a double because CreateSession writes it
// with f64.
constexpr double kSessionTimeoutMs = 60000;
// Length of the client nonce sent in CreateSession. The server must sign it together with our
// certificate.
constexpr size_t kSessionNonceLength = 32;
// Bounds the whole of close, covering both the CloseSession call and the CloseSecureChannel send.
constexpr auto kCloseLimit = std::chrono::milliseconds(1000);

const char* const kProductUri = "urn:kelvora:desktop-agent";
const char* const kApplicationName = "Kelvora Desktop Agent";

// Writes the chunk's current length, little-endian, into bytes 4 to 7, the size field after the
// three type letters and the chunk-type byte. The 8-byte header must already be in place and the
// chunk must be at its final length; a 300-byte chunk gets 2C 01 00 00.
void putSize(std::string& chunk) {
    const auto n = static_cast<uint32_t>(chunk.size());
    for (int k = 0; k < 4; ++k) chunk[4 + k] = static_cast<char>((n >> (8 * k)) & 0xFF);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. Inputs of different lengths return
// false before any byte is compared.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Builds the plaintext that is RSA-encrypted for a user-name token: a 4-byte little-endian length
// of password plus nonce, then the password, then the server nonce. A 6-byte password and a
// 32-byte nonce give the prefix 38.
std::string passwordSecret(std::string_view password, std::string_view serverNonce) {
    Writer w;
    w.u32(static_cast<uint32_t>(password.size() + serverNonce.size()));
    w.raw(password);
    w.raw(serverNonce);
    return w.out;
}

// Returns the first token policy of the requested type. For UserName, a later policy that encrypts
// replaces an earlier one that does not. So the result is the first encrypting policy if there is
// one, otherwise the first of that type, and nullptr when the endpoint offers none.
const UserTokenPolicy* userTokenFor(const EndpointDescription& e, UserTokenType kind) {
    // A user name goes with a token policy that encrypts the password whenever the server has one.
    const UserTokenPolicy* token = nullptr;
    for (const auto& t : e.userIdentityTokens) {
        if (t.tokenType != kind) continue;
        if (!token || (kind == UserTokenType::UserName && encryptsToken(t, e.securityPolicyUri) &&
                       !encryptsToken(*token, e.securityPolicyUri)))
            token = &t;
    }
    return token;
}

// A token policy without a URI of its own uses the channel's. The result is true only when that
// URI names a known policy other than None; an unknown URI gives false.
bool encryptsToken(const UserTokenPolicy& t, const std::string& channelPolicyUri) {
    const std::string& uri = t.securityPolicyUri.empty() ? channelPolicyUri : t.securityPolicyUri;
    const SecurityPolicy* p = policyByUri(uri);
    return p && !p->isNone();
}

// Without a configured policy the None policy is used. A None policy always forces the None mode,
// so it never runs with a signing or encrypting mode.
Client::Client(ClientConfig config)
    : cfg_(std::move(config)), policy_(cfg_.policy ? cfg_.policy : &nonePolicy()), mode_(cfg_.mode) {
    if (policy_->isNone()) mode_ = MessageSecurityMode::None;
}

// close sends CloseSession and CloseSecureChannel only for what is still open, so destroying a
// client that was never connected does nothing.
Client::~Client() { close(); }

// Each step has its own limit but never runs past the overall deadline of the config; the earlier
// of the two wins.
Deadline Client::stepDeadline(std::chrono::milliseconds limit) const {
    return std::min(deadlineIn(limit), cfg_.deadline);
}

// Reads one chunk: 8 header bytes (three type letters, the chunk type, the size), then the rest.
// The size must cover at least the header and at most the larger of our receive buffer and 8192.
// An ERR chunk becomes a failure built from its body.
Result<Client::Chunk> Client::readChunk(Deadline deadline) {
    auto header = conn_.readExact(8, deadline);
    if (!header) return fail(header.error());
    Reader h(std::string_view(*header).substr(4));
    const uint32_t size = h.u32();
    if (size < 8 || size > std::max(cfg_.receiveBufferSize, kMinBuffer))
        return fail(strf("message chunk of %d bytes exceeds the receive buffer", size));
    auto rest = conn_.readExact(size - 8, deadline);
    if (!rest) return fail(rest.error());
    Chunk c;
    // bytes keeps the header, so later offsets count from the start of the chunk and the header
    // can be signed or verified with the body.
    c.type = header->substr(0, 3);
    c.chunkType = (*header)[3];
    c.bytes = *header + *rest;
    if (c.type == "ERR") return fail(transportError(std::string_view(c.bytes).substr(8)));
    return c;
}

// Sends HEL with protocol version 0, our four limits and the endpoint URL, then requires an ACK.
// The server's limits it carries bound every later send and the OPN request.
Status Client::sendHello() {
    Writer w;
    w.raw("HELF");
    // The size placeholder, filled in by putSize once the message is complete.
    w.u32(0);
    w.u32(0);  // protocol version
    w.u32(cfg_.receiveBufferSize);
    w.u32(cfg_.sendBufferSize);
    w.u32(cfg_.maxMessageSize);
    w.u32(cfg_.maxChunkCount);
    w.str(cfg_.endpointUrl);
    putSize(w.out);
    const Deadline d = stepDeadline(cfg_.requestTimeout);
    if (auto s = conn_.writeAll(w.out, d); !s) return fail(s.error());
    auto ack = readChunk(d);
    if (!ack) return fail(ack.error());
    if (ack->type != "ACK") return fail("unexpected " + ack->type + " message instead of ACK");
    auto limits = decodeAcknowledge(std::string_view(ack->bytes).substr(8));
    if (!limits) return fail(limits.error());
    serverReceiveBuffer_ = limits->receiveBufferSize;
    serverSendBuffer_ = limits->sendBufferSize;
    serverMaxMessage_ = limits->maxMessageSize;
    serverMaxChunks_ = limits->maxChunkCount;
    // sendSymmetric subtracts the headers, padding and signature from the server's receive buffer,
    // so the buffers must be at least the protocol minimum to leave room for a body.
    if (serverReceiveBuffer_ < kMinBuffer || serverSendBuffer_ < kMinBuffer)
        return fail(
            strf("server buffer sizes %d/%d are below %d bytes", serverReceiveBuffer_, serverSendBuffer_, kMinBuffer));
    return {};
}

Status Client::openChannel() {
    // Time left until the overall deadline; this can be negative when the deadline has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.deadline - deadlineIn({}));
    // The dial gets the configured dial timeout cut to the time left, but never less than 1 ms, so
    // even a spent deadline gives a short dial attempt rather than a zero or negative timeout.
    auto conn =
        TcpConn::dial(cfg_.host, cfg_.port, std::max(std::chrono::milliseconds(1), std::min(cfg_.dialTimeout, left)));
    if (!conn) return fail(conn.error());
    conn_ = std::move(*conn);
    if (auto s = sendHello(); !s) return s;
    // For a secured channel, both certificates and both key lengths are checked against the policy
    // before anything is signed or encrypted.
    if (secured()) {
        if (!cfg_.clientKey || cfg_.clientCertificate.empty())
            return fail("no client certificate for a secured channel");
        if (cfg_.serverCertificate.empty()) return fail("the endpoint has no server certificate");
        auto key = publicKeyOfCert(cfg_.serverCertificate);
        if (!key) return fail(key.error());
        serverKey_ = std::move(*key);
        if (auto s = checkKeyLength(*policy_, serverKey_.get(), "the server's"); !s) return s;
        if (auto s = checkKeyLength(*policy_, cfg_.clientKey, "the client's"); !s) return s;
        // The optional callback can reject the server's certificate before the channel is opened.
        if (cfg_.checkServerCertificate)
            if (auto s = cfg_.checkServerCertificate(cfg_.serverCertificate); !s) return s;
    }
    if (auto s = openSecureChannel(); !s) return fail(errorf("OpenSecureChannel: %w", s.error()));
    return {};
}

// Writes the RequestHeader that starts each request: the session's authentication token (null
// until CreateSession sets it), the current time, a new request handle, no diagnostics, a null
// audit entry id, the timeout hint and no additional header.
void Client::writeRequestHeader(Writer& w, uint32_t timeoutMs) {
    w.nodeId(authToken_);
    w.dateTime(nowTicks());
    w.u32(++requestHandle_);
    w.u32(0);  // no diagnostics
    w.nullStr();
    w.u32(timeoutMs);
    w.nullExtension();
}

// Sends OpenSecureChannel as one OPN chunk and reads the server's OPN answer. On success it stores
// the channel id, token id and server nonce, and for a secured channel derives both key sets from
// the two nonces.
Status Client::openSecureChannel() {
    // The nonce length is the policy's own. An unsecured channel sends an empty nonce and derives
    // no keys.
    clientNonce_ = secured() ? randomBytes(static_cast<size_t>(policy_->nonceLength)) : std::string();
    Writer body;
    body.nodeId(NodeId::num(kOpenSecureChannelRequest));
    writeRequestHeader(body, static_cast<uint32_t>(cfg_.requestTimeout.count()));
    body.u32(0);  // client protocol version
    body.u32(0);  // issue
    body.u32(static_cast<uint32_t>(mode_));
    body.str(clientNonce_);
    body.u32(kChannelLifetimeMs);

    Writer h;
    h.raw("OPNF");
    h.u32(0);
    h.u32(0);  // no channel yet
    h.str(policy_->uri);
    if (secured()) {
        h.str(cfg_.clientCertificate);
        // The receiver thumbprint is the SHA-1 of the server's certificate, telling the server
        // which of its keys the chunk is encrypted for.
        h.str(sha1(cfg_.serverCertificate));
    } else {
        h.nullStr();
        h.nullStr();
    }
    // The request id and sequence counters are shared with later MSG chunks, so the numbering
    // continues from this request.
    const uint32_t requestId = ++requestId_;
    Writer plain;
    plain.u32(++sequence_);
    plain.u32(requestId);
    plain.raw(body.out);

    std::string chunk;
    if (!secured()) {
        chunk = h.out + plain.out;
        putSize(chunk);
    } else {
        // Asymmetric: signed with our key, then encrypted block by block with the server's.
        const int serverBytes = keyBytes(serverKey_.get());
        const int sigSize = keyBytes(cfg_.clientKey);
        const int block = plainBlockSize(policy_->asymmetricEncryption, serverBytes);
        if (block <= 0 || sigSize <= 0) return fail("the RSA keys are too short for " + std::string(policy_->name));
        // With keys longer than 256 bytes, the padding count can exceed 255, so a second byte
        // carries its high part.
        const int extra = serverBytes > 256 ? 1 : 0;
        // len counts the plaintext, the padding-size byte, any extra byte and the signature, and
        // pad rounds it up to whole blocks. With a block of 214, a 300-byte plaintext and a
        // 256-byte signature, len is 557 and pad is 85, so 642 bytes make exactly 3 blocks.
        const size_t len = plain.out.size() + 1 + static_cast<size_t>(extra + sigSize);
        const size_t pad = (static_cast<size_t>(block) - len % static_cast<size_t>(block)) % static_cast<size_t>(block);
        // Writes pad+1 bytes, each the low byte of pad; the last of them is read back as the
        // padding size.
        plain.out.append(pad + 1, static_cast<char>(pad & 0xFF));
        if (extra) plain.out += static_cast<char>(pad >> 8);
        // Counting the signature, the padded plaintext is a whole number of blocks, and each block
        // encrypts to one key-sized block.
        const size_t blocks = (plain.out.size() + static_cast<size_t>(sigSize)) / static_cast<size_t>(block);
        // The signature covers the header with the size of the encrypted chunk already in it.
        const size_t total = h.out.size() + blocks * static_cast<size_t>(serverBytes);
        // The header is grown to the final encrypted length only so that putSize writes that
        // length, then cut back; the size field keeps the final value.
        std::string sized = h.out;
        sized.resize(total);
        putSize(sized);
        sized.resize(h.out.size());
        auto sig = rsaSign(policy_->asymmetricSignature, cfg_.clientKey, sized + plain.out);
        if (!sig) return fail(sig.error());
        auto enc = rsaEncrypt(policy_->asymmetricEncryption, serverKey_.get(), plain.out + *sig);
        if (!enc) return fail(enc.error());
        chunk = sized + *enc;
        if (chunk.size() != total) return fail("asymmetric encryption gave an unexpected size");
    }
    if (chunk.size() > serverReceiveBuffer_) return fail("the OpenSecureChannel request exceeds the server's buffer");
    const Deadline d = stepDeadline(cfg_.requestTimeout);
    if (auto s = conn_.writeAll(chunk, d); !s) return fail(s.error());

    auto reply = readChunk(d);
    if (!reply) return fail(reply.error());
    if (reply->type != "OPN") return fail("unexpected " + reply->type + " message instead of OPN");
    const std::string& bytes = reply->bytes;
    auto asym = decodeAsymmetricHeader(std::string_view(bytes).substr(8));
    if (!asym) return fail(asym.error());
    const std::string& senderCert = asym->senderCertificate;
    const std::string& thumbprint = asym->receiverThumbprint;
    if (asym->policyUri != policy_->uri)
        return fail("the server answered with security policy " + asym->policyUri.substr(0, 100));
    // The answer's plaintext part starts after the 8-byte message header and the asymmetric
    // security header.
    const size_t headerEnd = 8 + asym->size;
    std::string payload;
    if (!secured()) {
        payload = bytes.substr(headerEnd);
    } else {
        if (!sameBytes(senderCert, cfg_.serverCertificate))
            return fail("the server's certificate differs from the one of its endpoint");
        // An empty thumbprint is accepted; a present one must match our certificate.
        if (!thumbprint.empty() && !sameBytes(thumbprint, sha1(cfg_.clientCertificate)))
            return fail("the server encrypted its answer for another certificate");
        auto dec = rsaDecrypt(policy_->asymmetricEncryption, cfg_.clientKey, std::string_view(bytes).substr(headerEnd));
        if (!dec) return fail(dec.error());
        // The server signs with its own key, so the signature has that key's length and sits at
        // the end of the decrypted bytes.
        const size_t sigLen = static_cast<size_t>(keyBytes(serverKey_.get()));
        if (dec->size() < sigLen + 1) return fail("OpenSecureChannel answer too short");
        const std::string sig = dec->substr(dec->size() - sigLen);
        std::string content = dec->substr(0, dec->size() - sigLen);
        if (auto v =
                rsaVerify(policy_->asymmetricSignature, serverKey_.get(), bytes.substr(0, headerEnd) + content, sig);
            !v)
            return fail("the server's signature does not verify");
        // The server encrypted for our key, so our key's size decides whether the padding has a
        // second size byte.
        const size_t extra = keyBytes(cfg_.clientKey) > 256 ? 1 : 0;
        if (content.size() < 1 + extra) return fail("OpenSecureChannel answer too short");
        // The padding size is the byte before the extra byte, or the last byte when there is none.
        // The padding bytes and size bytes are then cut off.
        size_t pad = static_cast<uint8_t>(content[content.size() - 1 - extra]);
        if (extra) pad |= static_cast<size_t>(static_cast<uint8_t>(content.back())) << 8;
        if (content.size() < pad + 1 + extra) return fail("OpenSecureChannel answer has bad padding");
        content.resize(content.size() - pad - 1 - extra);
        payload = std::move(content);
    }
    auto seq = decodeSequenceHeader(payload);
    if (!seq) return fail(seq.error());
    if (seq->requestId != requestId) return fail("OpenSecureChannel answer for another request");
    // The server's chunks count on from the number of this one.
    serverSequence_ = seq->sequenceNumber;
    // Offset 8 skips the sequence header that decodeSequenceHeader read from the front of the
    // payload.
    auto fields = serviceResponseFields(std::string_view(payload).substr(8), kOpenSecureChannelResponse);
    if (!fields) return fail(fields.error());
    auto opened = decodeOpenSecureChannelFields(*fields);
    if (!opened) return fail(opened.error());
    channelId_ = opened->channelId;
    tokenId_ = opened->tokenId;
    serverNonce_ = opened->serverNonce;
    if (secured()) {
        if (serverNonce_.size() < static_cast<size_t>(policy_->nonceLength)) return fail("server nonce too short");
        // The two key sets come from the nonces in opposite order: clientKeys_ sign and encrypt
        // what is sent, and serverKeys_ check and decrypt what arrives.
        clientKeys_ = deriveKeys(*policy_, serverNonce_, clientNonce_);
        serverKeys_ = deriveKeys(*policy_, clientNonce_, serverNonce_);
    }
    // From here on close sends CloseSecureChannel.
    channelOpen_ = true;
    return {};
}

// Splits the body into chunks that fit the server's receive buffer. When encrypting, only whole
// blocks after the 16 clear header bytes count, less the 8-byte sequence header, the padding byte
// and the signature. Otherwise the 24 header bytes and the signature are subtracted. With a
// 65536-byte buffer and a 32-byte signature, maxBody is 65480, and a 100000-byte body goes out in
// 2 chunks.
Status Client::sendSymmetric(const char* messageType, uint32_t requestId, std::string_view body, Deadline deadline) {
    const bool encrypt = secured() && mode_ == MessageSecurityMode::SignAndEncrypt;
    const size_t sigSize = secured() ? static_cast<size_t>(policy_->symmetricSignatureSize()) : 0;
    const size_t buffer = serverReceiveBuffer_;
    size_t maxBody;
    if (encrypt) {
        const size_t cap = (buffer - 16) / SecurityPolicy::kBlockSize * SecurityPolicy::kBlockSize;
        maxBody = cap - 8 - 1 - sigSize;
    } else {
        maxBody = buffer - 24 - sigSize;
    }
    // An empty body still goes out as one chunk. The server's limits only apply when they are not
    // 0.
    const size_t chunks = std::max<size_t>(1, (body.size() + maxBody - 1) / maxBody);
    if ((serverMaxChunks_ && chunks > serverMaxChunks_) || (serverMaxMessage_ && body.size() > serverMaxMessage_))
        return fail("request too large for the server");
    for (size_t k = 0; k < chunks; ++k) {
        const std::string_view piece = body.substr(k * maxBody, maxBody);
        Writer w;
        w.raw(messageType);
        // Every chunk but the last is marked C (intermediate); the last is marked F (final).
        w.u8(k + 1 == chunks ? 'F' : 'C');
        w.u32(0);
        w.u32(channelId_);
        w.u32(tokenId_);
        w.u32(++sequence_);
        w.u32(requestId);
        w.raw(piece);
        if (encrypt) {
            // The encrypted part (after the 16-byte header), plus the padding-size byte and the
            // signature, must fill whole blocks. pad+1 bytes, each equal to pad, make it do so.
            const size_t len = w.out.size() - 16 + 1 + sigSize;
            const size_t pad =
                (SecurityPolicy::kBlockSize - len % SecurityPolicy::kBlockSize) % SecurityPolicy::kBlockSize;
            w.out.append(pad + 1, static_cast<char>(pad));
        }
        std::string chunk = std::move(w.out);
        // The size field must include the signature that is appended next. The chunk is grown
        // before putSize and cut back, so the HMAC covers a header carrying the final size.
        chunk.resize(chunk.size() + sigSize);
        putSize(chunk);
        chunk.resize(chunk.size() - sigSize);
        if (secured()) chunk += hmac(policy_->symmetricHash, clientKeys_.signing, chunk);
        if (encrypt) {
            // Encryption covers everything after the first 16 bytes, signature included; the
            // message header, channel id and token id stay in clear.
            auto enc = aesCbc(true, clientKeys_.encrypting, clientKeys_.iv, std::string_view(chunk).substr(16));
            if (!enc) return fail(enc.error());
            chunk = chunk.substr(0, 16) + *enc;
        }
        if (auto s = conn_.writeAll(chunk, deadline); !s) return fail(s.error());
    }
    return {};
}

// Undoes sendSymmetric in reverse: decrypt, check the HMAC over everything before the signature,
// strip the padding, then check the sequence header. Sets requestId and returns the body after the
// 24 header bytes.
Result<std::string> Client::unwrapSymmetric(const Chunk& c, uint32_t& requestId) {
    if (c.bytes.size() < 24) return fail("message chunk too short");
    // Bytes 8 to 11 hold the channel id, which must be this channel's.
    Reader h(std::string_view(c.bytes).substr(8, 8));
    if (h.u32() != channelId_) return fail("message for another secure channel");
    const bool encrypt = secured() && mode_ == MessageSecurityMode::SignAndEncrypt;
    std::string full;
    if (encrypt) {
        auto dec = aesCbc(false, serverKeys_.encrypting, serverKeys_.iv, std::string_view(c.bytes).substr(16));
        if (!dec) return fail(dec.error());
        full = c.bytes.substr(0, 16) + *dec;
    } else {
        full = c.bytes;
    }
    if (secured()) {
        const size_t sigSize = static_cast<size_t>(policy_->symmetricSignatureSize());
        if (full.size() < 16 + 8 + sigSize) return fail("message chunk too short");
        const std::string_view sig = std::string_view(full).substr(full.size() - sigSize);
        const std::string expected =
            hmac(policy_->symmetricHash, serverKeys_.signing, std::string_view(full).substr(0, full.size() - sigSize));
        if (!sameBytes(sig, expected)) return fail("message signature does not verify");
        full.resize(full.size() - sigSize);
    }
    if (encrypt) {
        const size_t pad = static_cast<uint8_t>(full.back());
        if (full.size() < 24 + pad + 1) return fail("message padding is invalid");
        full.resize(full.size() - pad - 1);
    }
    if (full.size() < 24) return fail("message chunk too short");
    auto seq = decodeSequenceHeader(std::string_view(full).substr(16, 8));
    if (!seq) return fail(seq.error());
    // The sequence number is checked before the body is handed on, and only a verified chunk can
    // advance it.
    if (auto s = acceptSequence(seq->sequenceNumber); !s) return fail(s.error());
    requestId = seq->requestId;
    return full.substr(24);
}

Status Client::acceptSequence(uint32_t number) {
    // A chunk out of order is a replayed, dropped or injected one: the channel cannot be trusted after it.
    if (!sequenceFollows(serverSequence_, number))
        return fail(strf("BadSecurityChecksFailed: the server's sequence number %d does not follow %d", number,
                         serverSequence_));
    // serverSequence_ advances only for accepted chunks, so one rejected chunk fails the call
    // without moving the count.
    serverSequence_ = number;
    return {};
}

// Sends one request and gathers the answer's chunks in order. Chunks of other requests are still
// verified, which advances the server's sequence, and are then dropped. An A chunk carries the
// server's abort error. Our own configured limits bound the count and size of the chunks. The
// fields after the response type and header are returned.
Result<std::string> Client::call(uint32_t requestType, uint32_t responseType, const Body& fields) {
    Writer b;
    b.nodeId(NodeId::num(requestType));
    writeRequestHeader(b, static_cast<uint32_t>(cfg_.requestTimeout.count()));
    fields(b);
    const uint32_t id = ++requestId_;
    const Deadline d = stepDeadline(cfg_.requestTimeout);
    if (auto s = sendSymmetric("MSG", id, b.out, d); !s) return fail(s.error());

    std::string message;
    size_t chunks = 0;
    while (true) {
        auto c = readChunk(d);
        if (!c) return fail(c.error());
        if (c->type != "MSG") return fail("unexpected " + c->type + " message");
        uint32_t rid = 0;
        auto part = unwrapSymmetric(*c, rid);
        if (!part) return fail(part.error());
        if (rid != id) continue;  // a late answer to an earlier request
        if (c->chunkType == 'A') return fail(transportError(*part));
        message += *part;
        if (++chunks > cfg_.maxChunkCount || message.size() > cfg_.maxMessageSize)
            return fail("response exceeds the message size limit");
        if (c->chunkType == 'F') break;
        if (c->chunkType != 'C') return fail("unknown chunk type");
    }
    auto answer = serviceResponseFields(message, responseType);
    if (!answer) return fail(answer.error());
    return std::string(*answer);
}

// The locale and profile lists are sent as empty arrays.
Result<std::vector<EndpointDescription>> Client::getEndpoints() {
    auto reply = call(kGetEndpointsRequest, kGetEndpointsResponse, [&](Writer& w) {
        w.str(cfg_.endpointUrl);
        w.i32(0);  // locales
        w.i32(0);  // profiles
    });
    if (!reply) return fail(errorf("GetEndpoints: %w", reply.error()));
    auto out = decodeGetEndpointsFields(*reply);
    if (!out) return fail(errorf("GetEndpoints: %w", out.error()));
    return out;
}

// Runs CreateSession, checks what it returns, then sends ActivateSession with a client signature
// and the identity token.
Status Client::openSession(const Identity& identity) {
    const std::string clientNonce = randomBytes(kSessionNonceLength);
    auto created = call(kCreateSessionRequest, kCreateSessionResponse, [&](Writer& w) {
        w.str(cfg_.applicationUri);
        w.str(kProductUri);
        // The LocalizedText encoding mask with only the text present.
        w.u8(0x02);
        w.str(kApplicationName);
        w.u32(1);  // client
        w.nullStr();
        w.nullStr();
        // An empty array of discovery URLs.
        w.i32(0);
        w.nullStr();  // server URI
        w.str(cfg_.endpointUrl);
        w.str(kApplicationName);
        w.str(clientNonce);
        if (secured()) {
            w.str(cfg_.clientCertificate);
        } else {
            w.nullStr();
        }
        w.f64(kSessionTimeoutMs);
        w.u32(cfg_.maxMessageSize);
    });
    if (!created) return fail(errorf("CreateSession: %w", created.error()));
    auto session = decodeCreateSessionFields(*created);
    if (!session) return fail(errorf("CreateSession: %w", session.error()));
    // From here on writeRequestHeader sends this token. sessionOpen_ is set before the checks
    // below, so close still sends CloseSession when one of them fails.
    authToken_ = session->authenticationToken;
    sessionNonce_ = session->serverNonce;
    sessionServerCert_ = session->serverCertificate;
    sessionOpen_ = true;

    if (secured()) {
        if (!sameBytes(sessionServerCert_, cfg_.serverCertificate))
            return fail("CreateSession: the server's certificate differs from the one of its endpoint");
        if (cfg_.checkServerCertificate)
            if (auto s = cfg_.checkServerCertificate(sessionServerCert_); !s) return s;
        // The server must sign our certificate followed by our nonce, using the channel policy's
        // algorithm and the key of its checked certificate.
        if (session->signatureAlgorithm != policy_->asymmetricSignatureUri ||
            !rsaVerify(policy_->asymmetricSignature, serverKey_.get(), cfg_.clientCertificate + clientNonce,
                       session->signature))
            return fail("CreateSession: the server's signature does not verify");
    }
    // The endpoints came first over an unsecured channel, where anyone on the way could have edited
    // them (dropped the encrypting token policies, for one); the server's own answer on this channel
    // must say the same, or the session is closed before any credential is sent.
    if (!cfg_.discoveredEndpoints.empty() && !sameEndpoints(cfg_.discoveredEndpoints, session->endpoints))
        return fail(
            "CreateSession: BadSecurityChecksFailed: the server's endpoints differ from those it listed before");
    auto endpoint = sessionEndpoint(session->endpoints, identity);
    if (!endpoint) return fail(errorf("CreateSession: %w", endpoint.error()));
    // When the identity names no policy, one is picked from the chosen endpoint. sessionEndpoint
    // only returns endpoints that offer this token type, so a policy is always found.
    const UserTokenPolicy& policy =
        identity.policy.policyId.empty() ? *userTokenFor(**endpoint, identity.type) : identity.policy;

    std::string clientSigAlgorithm, clientSignature;
    if (secured()) {
        if (auto s = checkApplicationUri(sessionServerCert_, (*endpoint)->applicationUri); !s)
            return fail(errorf("CreateSession: %w", s.error()));
        // Our signature covers the server's certificate followed by its session nonce, proving we
        // hold the key of the channel's certificate.
        auto sig = rsaSign(policy_->asymmetricSignature, cfg_.clientKey, sessionServerCert_ + sessionNonce_);
        if (!sig) return fail(errorf("ActivateSession: %w", sig.error()));
        clientSigAlgorithm = policy_->asymmetricSignatureUri;
        clientSignature = *sig;
    }

    Writer token;
    // An anonymous token carries only the policy id.
    uint32_t tokenType = kAnonymousIdentityToken;
    // Servers refuse a token that does not name one of the policies of their endpoint.
    token.str(policy.policyId);
    if (identity.type == UserTokenType::UserName) {
        tokenType = kUserNameIdentityToken;
        // A token policy without a URI of its own uses the channel's policy.
        const SecurityPolicy* tp = policy.securityPolicyUri.empty() ? policy_ : policyByUri(policy.securityPolicyUri);
        if (!tp) return fail("ActivateSession: the user token asks for an unknown security policy");
        token.str(identity.userName);
        if (tp->isNone()) {
            // In clear only where the channel itself is unsecured by choice, or encrypts.
            if (mode_ == MessageSecurityMode::Sign)
                return fail(
                    "ActivateSession: the server asks for the password in clear over a channel that only signs");
            token.str(identity.password);
            token.nullStr();
        } else {
            const std::string& cert = secured() ? sessionServerCert_ : cfg_.serverCertificate;
            if (cert.empty()) return fail("ActivateSession: no server certificate to encrypt the password for");
            // Over an unsecured channel this is the first use of the server's certificate.
            if (!secured()) {
                if (cfg_.checkServerCertificate)
                    if (auto s = cfg_.checkServerCertificate(cert); !s) return s;
                if (auto s = checkApplicationUri(cert, (*endpoint)->applicationUri); !s)
                    return fail(errorf("ActivateSession: %w", s.error()));
            }
            auto key = publicKeyOfCert(cert);
            if (!key) return fail(errorf("ActivateSession: %w", key.error()));
            if (auto s = checkKeyLength(*tp, key->get(), "the server's"); !s)
                return fail(errorf("ActivateSession: %w", s.error()));
            // The secret is encrypted under the token policy's algorithm, and the algorithm's URI
            // is sent after it.
            auto enc =
                rsaEncrypt(tp->asymmetricEncryption, key->get(), passwordSecret(identity.password, sessionNonce_));
            if (!enc) return fail(errorf("ActivateSession: %w", enc.error()));
            token.str(*enc);
            token.str(tp->asymmetricEncryptionUri);
        }
    }

    auto activated = call(kActivateSessionRequest, kActivateSessionResponse, [&](Writer& w) {
        w.str(clientSigAlgorithm);
        w.str(clientSignature);
        w.i32(0);  // software certificates
        w.i32(0);  // locales
        // The token travels as an extension object whose type id tells the server which token kind
        // the body holds.
        w.extension(tokenType, token.out);
        w.nullStr();  // user token signature
        w.nullStr();
    });
    if (!activated) return fail(errorf("ActivateSession: %w", activated.error()));
    return {};
}

Result<const EndpointDescription*> Client::sessionEndpoint(const std::vector<EndpointDescription>& endpoints,
                                                           const Identity& identity) const {
    // Among the endpoints of this channel's policy and mode that offer the login, the one named
    // by the address first.
    const EndpointDescription* found = nullptr;
    for (const auto& e : endpoints) {
        // Only endpoints with this channel's mode and policy qualify. When the identity names a
        // policy, the token must equal it and not merely share its type.
        if (e.securityMode != mode_ || e.securityPolicyUri != policy_->uri) continue;
        bool offers = false;
        for (const auto& t : e.userIdentityTokens)
            offers =
                offers || (t.tokenType == identity.type && (identity.policy.policyId.empty() || t == identity.policy));
        if (!offers) continue;
        if (!found || (e.endpointUrl == cfg_.endpointUrl && found->endpointUrl != cfg_.endpointUrl)) found = &e;
    }
    if (!found)
        return fail(strf("the server offers no %s login on its %s endpoint",
                         identity.type == UserTokenType::UserName ? "user-name" : "anonymous", policy_->name));
    return found;
}

// Passes when any URI in the certificate equals the application URI; an empty application URI
// always fails. The message quotes at most 200 characters of the URI.
Status checkApplicationUri(std::string_view der, const std::string& applicationUri) {
    for (const auto& uri : certificateUris(der))
        if (!applicationUri.empty() && uri == applicationUri) return {};
    return fail(strf("BadCertificateUriInvalid: the server's certificate is not for its application URI %s",
                     quoteGo(applicationUri.substr(0, 200))));
}

// Asks for the Value attribute of each node, with max age 0 and no timestamps. The answer must
// hold exactly one result per node.
Result<std::vector<DataValue>> Client::readValues(const std::vector<NodeId>& nodes) {
    auto reply = call(kReadRequest, kReadResponse, [&](Writer& w) {
        w.f64(0);  // max age
        w.u32(kTimestampsNeither);
        w.i32(static_cast<int32_t>(nodes.size()));
        for (const NodeId& n : nodes) {
            w.nodeId(n);
            w.u32(kAttributeValue);
            w.nullStr();  // index range
            w.u16(0);     // data encoding: none
            // The name part of that empty data-encoding qualified name.
            w.nullStr();
        }
    });
    if (!reply) return fail(reply.error());
    auto out = decodeReadFields(*reply);
    if (!out) return fail(out.error());
    if (out->size() != nodes.size()) return fail(strf("%d results for %d nodes", out->size(), nodes.size()));
    return out;
}

// Both closing steps share a deadline of at most one second from now, and the configured deadline
// is restored afterwards. The flags are cleared before each send, so a failed send is not
// repeated. CloseSession needs the channel, and CLO is sent without waiting for an answer.
void Client::close() {
    if (!conn_.isOpen()) return;
    const Deadline saved = cfg_.deadline;
    cfg_.deadline = std::min(saved, deadlineIn(kCloseLimit));
    if (sessionOpen_ && channelOpen_) {
        sessionOpen_ = false;
        (void)call(kCloseSessionRequest, kCloseSessionResponse, [](Writer& w) { w.boolean(true); });
    }
    if (channelOpen_) {
        channelOpen_ = false;
        Writer b;
        b.nodeId(NodeId::num(kCloseSecureChannelRequest));
        writeRequestHeader(b, static_cast<uint32_t>(kCloseLimit.count()));
        (void)sendSymmetric("CLO", ++requestId_, b.out, cfg_.deadline);
    }
    cfg_.deadline = saved;
    // The connection is closed even when either closing step failed.
    conn_.close();
}

}  // namespace kelvora::opcua
