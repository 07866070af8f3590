#include "devices/opcua/binary.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace kelvora::opcua {
namespace {

// Variants inside variants, data values and diagnostic infos nest; deeper input is refused.
constexpr int kMaxDepth = 8;

const std::map<uint32_t, const char*>& statusNames() {
    static const std::map<uint32_t, const char*> names = {
        {0x00000000, "Good"},
        {0x40000000, "Uncertain"},
        {0x80000000, "Bad"},
        {0x80010000, "BadUnexpectedError"},
        {0x80020000, "BadInternalError"},
        {0x80030000, "BadOutOfMemory"},
        {0x80040000, "BadResourceUnavailable"},
        {0x80050000, "BadCommunicationError"},
        {0x80060000, "BadEncodingError"},
        {0x80070000, "BadDecodingError"},
        {0x80080000, "BadEncodingLimitsExceeded"},
        {0x80090000, "BadUnknownResponse"},
        {0x800A0000, "BadTimeout"},
        {0x800B0000, "BadServiceUnsupported"},
        {0x800C0000, "BadShutdown"},
        {0x800D0000, "BadServerNotConnected"},
        {0x800E0000, "BadServerHalted"},
        {0x800F0000, "BadNothingToDo"},
        {0x80100000, "BadTooManyOperations"},
        {0x80110000, "BadDataTypeIdUnknown"},
        {0x80120000, "BadCertificateInvalid"},
        {0x80130000, "BadSecurityChecksFailed"},
        {0x80140000, "BadCertificateTimeInvalid"},
        {0x80150000, "BadCertificateIssuerTimeInvalid"},
        {0x80160000, "BadCertificateHostNameInvalid"},
        {0x80170000, "BadCertificateUriInvalid"},
        {0x80180000, "BadCertificateUseNotAllowed"},
        {0x80190000, "BadCertificateIssuerUseNotAllowed"},
        {0x801A0000, "BadCertificateUntrusted"},
        {0x801B0000, "BadCertificateRevocationUnknown"},
        {0x801C0000, "BadCertificateIssuerRevocationUnknown"},
        {0x801D0000, "BadCertificateRevoked"},
        {0x801E0000, "BadCertificateIssuerRevoked"},
        {0x801F0000, "BadUserAccessDenied"},
        {0x80200000, "BadIdentityTokenInvalid"},
        {0x80210000, "BadIdentityTokenRejected"},
        {0x80220000, "BadSecureChannelIdInvalid"},
        {0x80230000, "BadInvalidTimestamp"},
        {0x80240000, "BadNonceInvalid"},
        {0x80250000, "BadSessionIdInvalid"},
        {0x80260000, "BadSessionClosed"},
        {0x80270000, "BadSessionNotActivated"},
        {0x802A0000, "BadRequestHeaderInvalid"},
        {0x802B0000, "BadTimestampsToReturnInvalid"},
        {0x80310000, "BadNoCommunication"},
        {0x80320000, "BadWaitingForInitialData"},
        {0x80330000, "BadNodeIdInvalid"},
        {0x80340000, "BadNodeIdUnknown"},
        {0x80350000, "BadAttributeIdInvalid"},
        {0x80360000, "BadIndexRangeInvalid"},
        {0x80370000, "BadIndexRangeNoData"},
        {0x80380000, "BadDataEncodingInvalid"},
        {0x80390000, "BadDataEncodingUnsupported"},
        {0x803A0000, "BadNotReadable"},
        {0x803C0000, "BadOutOfRange"},
        {0x803D0000, "BadNotSupported"},
        {0x803E0000, "BadNotFound"},
        {0x80400000, "BadNotImplemented"},
        {0x80530000, "BadRequestTypeInvalid"},
        {0x80540000, "BadSecurityModeRejected"},
        {0x80550000, "BadSecurityPolicyRejected"},
        {0x80560000, "BadTooManySessions"},
        {0x80570000, "BadUserSignatureInvalid"},
        {0x80580000, "BadApplicationSignatureInvalid"},
        {0x80590000, "BadNoValidCertificates"},
        {0x807D0000, "BadTcpServerTooBusy"},
        {0x807E0000, "BadTcpMessageTypeInvalid"},
        {0x807F0000, "BadTcpSecureChannelUnknown"},
        {0x80800000, "BadTcpMessageTooLarge"},
        {0x80810000, "BadTcpNotEnoughResources"},
        {0x80820000, "BadTcpInternalError"},
        {0x80830000, "BadTcpEndpointUrlInvalid"},
        {0x80840000, "BadRequestInterrupted"},
        {0x80850000, "BadRequestTimeout"},
        {0x80860000, "BadSecureChannelClosed"},
        {0x80870000, "BadSecureChannelTokenUnknown"},
        {0x80880000, "BadSequenceNumberInvalid"},
        {0x808A0000, "BadNotConnected"},
        {0x808B0000, "BadDeviceFailure"},
        {0x808C0000, "BadSensorFailure"},
        {0x808D0000, "BadOutOfService"},
        {0x80AB0000, "BadInvalidArgument"},
        {0x80AC0000, "BadConnectionRejected"},
        {0x80AD0000, "BadDisconnect"},
        {0x80AE0000, "BadConnectionClosed"},
        {0x80AF0000, "BadInvalidState"},
        {0x80B70000, "BadMaxConnectionsReached"},
        {0x80B80000, "BadRequestTooLarge"},
        {0x80B90000, "BadResponseTooLarge"},
        {0x80BE0000, "BadProtocolVersionUnsupported"},
        {0x80E40000, "BadRequestNotAllowed"},
        {0x80E60000, "BadSecurityModeInsufficient"},
        {0x80EE0000, "BadServerTooBusy"},
        {0x81140000, "BadCertificatePolicyCheckFailed"},
    };
    return names;
}

std::string hex32(uint32_t v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" as the 16 bytes of the binary encoding.
std::optional<std::string> parseGuid(std::string_view t) {
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    std::string hex;
    for (char c : t)
        if (c != '-') hex += c;
    std::string be;  // the bytes in text order
    for (size_t i = 0; i < 32; i += 2) {
        auto hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (!hi || !lo) return std::nullopt;
        be += static_cast<char>(*hi << 4 | *lo);
    }
    // Data1, Data2 and Data3 are little-endian on the wire; Data4 is a plain byte run.
    std::string wire;
    wire += {be[3], be[2], be[1], be[0], be[5], be[4], be[7], be[6]};
    wire += be.substr(8);
    return wire;
}

std::string guidText(std::string_view w) {
    if (w.size() != 16) return "";
    static const char digits[] = "0123456789ABCDEF";
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s;
    for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) s += '-';
        auto b = static_cast<uint8_t>(w[order[k]]);
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// Go's time.Time text in UTC of 100 ns ticks since 1601.
std::string dateTimeText(int64_t ticks) {
    constexpr int64_t kEpochDelta = 116444736000000000LL;             // ticks from 1601 to 1970
    const int64_t sinceUnix = (ticks < 0 ? 0 : ticks) - kEpochDelta;  // before 1601 is not a DateTime
    return goTimeUTC(sinceUnix / 10000000, sinceUnix % 10000000 * 100);
}

std::string scalarText(uint8_t type, const Scalar& s) {
    switch (type) {
        case Boolean:
            return s.u ? "true" : "false";
        case SByte:
        case Int16:
        case Int32:
        case Int64:
            return std::to_string(s.i);
        case Byte:
        case UInt16:
        case UInt32:
        case UInt64:
            return std::to_string(s.u);
        case Float:
            return formatFloat32Shortest(static_cast<float>(s.d));
        case Double:
            return formatFloatShortest(s.d);
        case DateTime:
            return dateTimeText(s.i);
        case Guid:
            return guidText(s.s);
        case ByteString: {
            std::string out = "[";
            for (size_t k = 0; k < s.s.size(); ++k) {
                if (k) out += ' ';
                out += std::to_string(static_cast<uint8_t>(s.s[k]));
            }
            return out + "]";
        }
        case NodeIdType:
        case ExpandedNodeId:
            return nodeIdText(s.node);
        case StatusCode:
            return statusText(static_cast<uint32_t>(s.u));
        case ExtensionObject:
            return "{" + nodeIdText(s.node) + "}";
        default:  // texts, and the text of nested values
            return s.s;
    }
}

}  // namespace

Result<NodeId> parseNodeId(std::string_view text) {
    NodeId id;
    std::string_view rest = text;
    if (startsWith(rest, "nsu=")) return fail(strf("node id %s: namespace URIs are not supported", quoteGo(text)));
    if (startsWith(rest, "ns=")) {
        auto semi = rest.find(';');
        if (semi == std::string_view::npos) return fail("node id: missing \";\" after the namespace");
        auto ns = parseInt(rest.substr(3, semi - 3));
        if (!ns || *ns < 0 || *ns > 0xFFFF) return fail("node id: invalid namespace index");
        id.ns = static_cast<uint16_t>(*ns);
        rest = rest.substr(semi + 1);
    }
    if (rest.size() < 2 || rest[1] != '=') return fail("node id: expected i=, s=, g= or b=");
    const char kind = rest[0];
    std::string_view value = rest.substr(2);
    switch (kind) {
        case 'i': {
            auto n = parseInt(value);
            if (!n || *n < 0 || *n > 0xFFFFFFFFLL) return fail("node id: invalid numeric identifier");
            id.kind = NodeId::Kind::Numeric;
            id.numeric = static_cast<uint32_t>(*n);
            return id;
        }
        case 's':
            if (value.empty()) return fail("node id: empty string identifier");
            id.kind = NodeId::Kind::String;
            id.text = std::string(value);
            return id;
        case 'g': {
            auto g = parseGuid(value);
            if (!g) return fail("node id: invalid GUID");
            id.kind = NodeId::Kind::Guid;
            id.text = *g;
            return id;
        }
        case 'b': {
            auto b = base64Decode(value);
            if (!b || b->empty()) return fail("node id: invalid base64 identifier");
            id.kind = NodeId::Kind::Opaque;
            id.text = *b;
            return id;
        }
        default:
            return fail("node id: expected i=, s=, g= or b=");
    }
}

std::string nodeIdText(const NodeId& id) {
    std::string out = id.ns ? "ns=" + std::to_string(id.ns) + ";" : "";
    switch (id.kind) {
        case NodeId::Kind::Numeric:
            return out + "i=" + std::to_string(id.numeric);
        case NodeId::Kind::String:
            return out + "s=" + id.text;
        case NodeId::Kind::Guid:
            return out + "g=" + guidText(id.text);
        case NodeId::Kind::Opaque:
            return out + "b=" + base64Encode(id.text);
    }
    return out;
}

std::string statusText(uint32_t code) {
    auto it = statusNames().find(code & 0xFFFF0000u);
    std::string name = it != statusNames().end() ? it->second : "StatusCode";
    return name + " (" + hex32(code) + ")";
}

Error statusError(uint32_t code) { return Error(statusText(code)); }

std::string Variant::text() const {
    if (type == Null) return "<nil>";
    if (!array) return items.empty() ? "<nil>" : scalarText(type, items.front());
    std::string out = "[";
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ' ';
        out += scalarText(type, items[k]);
    }
    return out + "]";
}

void Writer::u16(uint16_t v) {
    u8(v & 0xFF);
    u8(v >> 8);
}

void Writer::u32(uint32_t v) {
    for (int k = 0; k < 4; ++k) u8((v >> (8 * k)) & 0xFF);
}

void Writer::u64(uint64_t v) {
    for (int k = 0; k < 8; ++k) u8((v >> (8 * k)) & 0xFF);
}

void Writer::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void Writer::str(std::string_view s) {
    i32(static_cast<int32_t>(s.size()));
    out.append(s);
}

void Writer::strings(const std::vector<std::string>& list) {
    i32(static_cast<int32_t>(list.size()));
    for (const auto& s : list) str(s);
}

void Writer::nodeId(const NodeId& n) {
    switch (n.kind) {
        case NodeId::Kind::Numeric:
            if (n.ns == 0 && n.numeric <= 0xFF) {
                u8(0x00);
                u8(static_cast<uint8_t>(n.numeric));
            } else if (n.ns <= 0xFF && n.numeric <= 0xFFFF) {
                u8(0x01);
                u8(static_cast<uint8_t>(n.ns));
                u16(static_cast<uint16_t>(n.numeric));
            } else {
                u8(0x02);
                u16(n.ns);
                u32(n.numeric);
            }
            return;
        case NodeId::Kind::String:
            u8(0x03);
            u16(n.ns);
            str(n.text);
            return;
        case NodeId::Kind::Guid:
            u8(0x04);
            u16(n.ns);
            raw(n.text);
            return;
        case NodeId::Kind::Opaque:
            u8(0x05);
            u16(n.ns);
            str(n.text);
            return;
    }
}

void Writer::variant(const Variant& v) {
    // Only the scalar kinds that requests carry.
    u8(v.type);
    if (v.type == Null || v.items.empty()) return;
    const Scalar& s = v.items.front();
    switch (v.type) {
        case Boolean:
            boolean(s.u != 0);
            break;
        case Int32:
            i32(static_cast<int32_t>(s.i));
            break;
        case UInt32:
            u32(static_cast<uint32_t>(s.u));
            break;
        case Double:
            f64(s.d);
            break;
        case String:
        case ByteString:
            str(s.s);
            break;
        default:
            break;
    }
}

bool Reader::need(size_t n) {
    if (!ok_) return false;
    if (data_.size() - pos_ < n) {
        failWith("message ends early");
        return false;
    }
    return true;
}

void Reader::failWith(std::string why) {
    if (ok_) why_ = std::move(why);
    ok_ = false;
}

Error Reader::error() const { return Error("decoding: " + (why_.empty() ? std::string("invalid data") : why_)); }

bool Reader::charge(size_t n) {
    if (!ok_) return false;
    if (n > budget_) {
        failWith("decoded message exceeds " + std::to_string(kDecodeFactor) + " times its size");
        return false;
    }
    budget_ -= n;
    return true;
}

std::string_view Reader::bytes(size_t n) {
    if (!need(n)) return {};
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
}

uint8_t Reader::u8() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
}

uint16_t Reader::u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint8_t>(data_[pos_]) | static_cast<uint16_t>(static_cast<uint8_t>(data_[pos_ + 1])) << 8;
    pos_ += 2;
    return v;
}

uint32_t Reader::u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + k])) << (8 * k);
    pos_ += 4;
    return v;
}

uint64_t Reader::u64() {
    if (!need(8)) return 0;
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + k])) << (8 * k);
    pos_ += 8;
    return v;
}

double Reader::f64() {
    uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

float Reader::f32() {
    uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string Reader::str() {
    int32_t n = i32();
    if (!ok_ || n <= 0) {
        if (n < -1) failWith("negative string length");
        return {};
    }
    std::string_view b = bytes(static_cast<size_t>(n));
    if (!charge(b.size())) return {};
    return std::string(b);
}

size_t Reader::arrayLength(size_t minElementBytes) {
    int32_t n = i32();
    if (!ok_ || n <= 0) {
        if (n < -1) failWith("negative array length");
        return 0;
    }
    if (static_cast<size_t>(n) > remaining() / (minElementBytes ? minElementBytes : 1)) {
        failWith("array longer than the message");
        return 0;
    }
    return static_cast<size_t>(n);
}

std::vector<std::string> Reader::strings() {
    std::vector<std::string> out;
    size_t n = arrayLength(4);
    for (size_t k = 0; k < n && charge(sizeof(std::string)); ++k) out.push_back(str());
    return out;
}

NodeId Reader::nodeId() {
    NodeId n;
    uint8_t enc = u8();
    switch (enc & 0x3F) {
        case 0x00:
            n.numeric = u8();
            break;
        case 0x01:
            n.ns = u8();
            n.numeric = u16();
            break;
        case 0x02:
            n.ns = u16();
            n.numeric = u32();
            break;
        case 0x03:
            n.ns = u16();
            n.kind = NodeId::Kind::String;
            n.text = str();
            break;
        case 0x04:
            n.ns = u16();
            n.kind = NodeId::Kind::Guid;
            n.text = std::string(bytes(16));
            break;
        case 0x05:
            n.ns = u16();
            n.kind = NodeId::Kind::Opaque;
            n.text = str();
            break;
        default:
            failWith("unknown node id encoding");
    }
    // Flags of the expanded form; a plain node id never has them, so reading them here is harmless.
    if (enc & 0x80) str();  // namespace URI
    if (enc & 0x40) u32();  // server index
    return n;
}

NodeId Reader::expandedNodeId() { return nodeId(); }

std::pair<NodeId, std::string> Reader::extension() {
    NodeId type = nodeId();
    uint8_t enc = u8();
    std::string body;
    if (enc == 1 || enc == 2) {
        body = str();
    } else if (enc != 0) {
        failWith("unknown extension object encoding");
    }
    return {type, body};
}

std::string Reader::localizedText() {
    uint8_t mask = u8();
    if (mask & 0x01) str();
    return (mask & 0x02) ? str() : std::string();
}

Scalar Reader::scalarOf(uint8_t type, int depth) {
    Scalar s;
    switch (type) {
        case Boolean:
            s.u = u8() != 0;
            break;
        case SByte:
            s.i = static_cast<int8_t>(u8());
            break;
        case Byte:
            s.u = u8();
            break;
        case Int16:
            s.i = static_cast<int16_t>(u16());
            break;
        case UInt16:
            s.u = u16();
            break;
        case Int32:
            s.i = i32();
            break;
        case UInt32:
            s.u = u32();
            break;
        case Int64:
            s.i = i64();
            break;
        case UInt64:
            s.u = u64();
            break;
        case Float:
            s.d = f32();
            break;
        case Double:
            s.d = f64();
            break;
        case String:
        case ByteString:
        case XmlElement:
            s.s = str();
            break;
        case DateTime:
            s.i = i64();
            break;
        case Guid:
            s.s = std::string(bytes(16));
            break;
        case NodeIdType:
        case ExpandedNodeId:
            s.node = nodeId();
            break;
        case StatusCode:
            s.u = u32();
            break;
        case QualifiedName:
            s.ns = u16();
            s.s = str();
            break;
        case LocalizedText:
            s.s = localizedText();
            break;
        case ExtensionObject: {
            auto ext = extension();
            s.node = ext.first;
            break;
        }
        case DataValueType: {
            DataValue dv = dataValueAt(depth + 1);
            s.s = dv.value ? dv.value->text() : "<nil>";
            charge(s.s.size());
            break;
        }
        case VariantType:
            s.s = variantAt(depth + 1).text();
            charge(s.s.size());
            break;
        case DiagnosticInfo:
            skipDiagnosticInfoAt(depth + 1);
            s.s = "{}";
            break;
        default:
            failWith("unknown variant type " + std::to_string(type));
    }
    return s;
}

Variant Reader::variant() { return variantAt(0); }

Variant Reader::variantAt(int depth) {
    Variant v;
    if (depth > kMaxDepth) {
        failWith("values nested too deeply");
        return v;
    }
    uint8_t enc = u8();
    v.type = enc & 0x3F;
    v.array = (enc & 0x80) != 0;
    if (!ok_ || v.type == Null) return v;
    if (v.type > DiagnosticInfo) {
        failWith("unknown variant type " + std::to_string(v.type));
        return v;
    }
    if (v.array) {
        size_t n = arrayLength(1);
        for (size_t k = 0; k < n && charge(sizeof(Scalar)); ++k) v.items.push_back(scalarOf(v.type, depth));
        if (enc & 0x40) {
            size_t dims = arrayLength(4);
            for (size_t k = 0; k < dims && charge(sizeof(int32_t)); ++k) v.dims.push_back(i32());
        }
    } else if (charge(sizeof(Scalar))) {
        v.items.push_back(scalarOf(v.type, depth));
    }
    return v;
}

DataValue Reader::dataValue() {
    charge(sizeof(DataValue));
    return dataValueAt(0);
}

DataValue Reader::dataValueAt(int depth) {
    DataValue dv;
    if (depth > kMaxDepth) {
        failWith("values nested too deeply");
        return dv;
    }
    uint8_t mask = u8();
    if (mask & 0x01) dv.value = variantAt(depth + 1);
    if (mask & 0x02) dv.status = u32();
    if (mask & 0x04) i64();  // source timestamp
    if (mask & 0x10) u16();  // source picoseconds
    if (mask & 0x08) i64();  // server timestamp
    if (mask & 0x20) u16();  // server picoseconds
    return dv;
}

void Reader::skipDiagnosticInfo() { skipDiagnosticInfoAt(0); }

void Reader::skipDiagnosticInfoAt(int depth) {
    if (depth > kMaxDepth) {
        failWith("diagnostics nested too deeply");
        return;
    }
    uint8_t mask = u8();
    if (mask & 0x01) i32();  // symbolic id
    if (mask & 0x02) i32();  // namespace URI
    if (mask & 0x08) i32();  // locale
    if (mask & 0x04) i32();  // localized text
    if (mask & 0x10) str();  // additional info
    if (mask & 0x20) u32();  // inner status code
    if (mask & 0x40) skipDiagnosticInfoAt(depth + 1);
}

int64_t nowTicks() {
    using namespace std::chrono;
    constexpr int64_t kEpochDelta = 116444736000000000LL;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kEpochDelta;
}

}  // namespace kelvora::opcua
