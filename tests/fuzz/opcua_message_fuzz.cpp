// libFuzzer target: any message an OPC UA server sends, handed to the decoder that the client
// uses for it (the first byte picks which: the transport's ACK and ERR, an OPN chunk after its
// message header, or the body of a MSG chunk answering GetEndpoints, CreateSession, Read or
// another service). Nothing may crash, read out of bounds or loop, and what a decoder accepts
// keeps its memory within the decoding budget of the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/opcua/messages.h"

namespace {

using namespace kelvora::opcua;

size_t endpointCost(const EndpointDescription& e) {
    size_t n = sizeof e + e.endpointUrl.size() + e.applicationUri.size() + e.serverCertificate.size() +
               e.securityPolicyUri.size() + e.transportProfileUri.size();
    for (const auto& t : e.userIdentityTokens)
        n += sizeof t + t.policyId.size() + t.securityPolicyUri.size() + t.issuedTokenType.size() +
             t.issuerEndpointUrl.size();
    return n;
}

void endpoints(std::string_view fields) {
    auto list = decodeGetEndpointsFields(fields);
    if (!list) return;
    size_t cost = 0;
    for (const auto& e : *list) cost += endpointCost(e);
    if (cost > decodeBudget(fields.size())) std::abort();
    (void)sameEndpoints(*list, *list);
}

void session(std::string_view fields) {
    auto s = decodeCreateSessionFields(fields);
    if (!s) return;
    size_t cost = 0;
    for (const auto& e : s->endpoints) cost += endpointCost(e);
    if (cost > decodeBudget(fields.size())) std::abort();
}

void read(std::string_view fields) {
    auto values = decodeReadFields(fields);
    if (!values) return;
    size_t cost = 0;
    for (const auto& dv : *values) {
        cost += sizeof dv;
        if (!dv.value) continue;
        cost += dv.value->items.size() * sizeof(Scalar) + dv.value->dims.size() * sizeof(int32_t);
        // What the reader makes of the value stays within the budget too.
        if (dv.value->text().size() > decodeBudget(fields.size())) std::abort();
    }
    if (cost > decodeBudget(fields.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            (void)decodeAcknowledge(message);
            (void)transportError(message);
            break;
        case 1: {
            auto header = decodeAsymmetricHeader(message);
            if (!header) break;
            if (header->size > message.size()) std::abort();
            const std::string_view content = message.substr(header->size);
            if (!decodeSequenceHeader(content) || content.size() < 8) break;
            auto fields = serviceResponseFields(content.substr(8), kOpenSecureChannelResponse);
            if (fields) (void)decodeOpenSecureChannelFields(*fields);
            break;
        }
        case 2:
            if (auto fields = serviceResponseFields(message, kGetEndpointsResponse)) endpoints(*fields);
            break;
        case 3:
            if (auto fields = serviceResponseFields(message, kCreateSessionResponse)) session(*fields);
            break;
        case 4:
            if (auto fields = serviceResponseFields(message, kReadResponse)) read(*fields);
            break;
        default:
            (void)serviceResponseFields(message, kActivateSessionResponse);
            (void)serviceResponseFields(message, kCloseSessionResponse);
            break;
    }
    return 0;
}
