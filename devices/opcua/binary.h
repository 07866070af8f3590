#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The OPC UA binary encoding of the types the client's services need: little-endian integers,
// length-prefixed strings, node ids, variants and data values.
namespace kelvora::opcua {

// A node id: the namespace index and one of the four identifier kinds.
struct NodeId {
    enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
    uint16_t ns = 0;
    Kind kind = Kind::Numeric;
    uint32_t numeric = 0;
    std::string text;  // the string identifier, the 16 GUID bytes (wire order) or the opaque bytes

    static NodeId num(uint32_t id, uint16_t ns = 0) {
        NodeId n;
        n.ns = ns;
        n.numeric = id;
        return n;
    }
    bool isNull() const { return ns == 0 && kind == Kind::Numeric && numeric == 0; }
    bool operator==(const NodeId& o) const {
        return ns == o.ns && kind == o.kind && numeric == o.numeric && text == o.text;
    }
};

// The standard text form: "i=2258", "ns=2;s=Machine.State", "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a",
// "ns=1;b=M/RbKBsRVkePCePcx24oRA==". The namespace part is optional (0).
Result<NodeId> parseNodeId(std::string_view text);
std::string nodeIdText(const NodeId& id);

// A status code's symbolic name and hexadecimal value, e.g. "BadNodeIdUnknown (0x80340000)".
std::string statusText(uint32_t code);
inline bool statusGood(uint32_t code) { return (code & 0xC0000000u) == 0; }
// The error "<name> (0x...)" of a status code.
Error statusError(uint32_t code);

// Built-in type ids of a variant.
enum BuiltinType : uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeIdType = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValueType = 23,
    VariantType = 24,
    DiagnosticInfo = 25,
};

// One element of a variant. Numbers sit in i (signed, DateTime, StatusCode), u (unsigned) or d
// (Float and Double); texts, byte strings, GUID bytes and the text of a localized text in s.
struct Scalar {
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string s;
    uint16_t ns = 0;  // QualifiedName namespace
    NodeId node;      // NodeId, ExpandedNodeId, ExtensionObject type
};

struct Variant {
    uint8_t type = Null;
    bool array = false;
    std::vector<Scalar> items;  // one for a scalar
    std::vector<int32_t> dims;

    bool empty() const { return type == Null; }
    // The value as Go's %v prints it: true/false, numbers in their shortest decimal form, texts as
    // they are, arrays as "[a b c]", no value as "<nil>".
    std::string text() const;

    static Variant scalar(uint8_t type, Scalar s) {
        Variant v;
        v.type = type;
        v.items.push_back(std::move(s));
        return v;
    }
};

struct DataValue {
    std::optional<Variant> value;
    uint32_t status = 0;  // Good when absent
};

// Writes the binary encoding into a growing byte text.
class Writer {
public:
    std::string out;

    void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u64(uint64_t v);
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void f64(double v);
    void str(std::string_view s);  // String and ByteString
    void nullStr() { i32(-1); }
    void nodeId(const NodeId& n);
    void variant(const Variant& v);
    void dateTime(int64_t ticks) { i64(ticks); }
    // An empty extension object (no type, no body).
    void nullExtension() {
        nodeId(NodeId{});
        u8(0);
    }
    // An extension object with a binary body.
    void extension(uint32_t typeId, std::string_view body) {
        nodeId(NodeId::num(typeId));
        u8(1);
        str(body);
    }
    void strings(const std::vector<std::string>& list);
    void raw(std::string_view bytes) { out.append(bytes); }
};

// What one message may cost once decoded: a fixed factor of its own size, plus a floor for small
// messages. A value of one wire byte (a Boolean, an empty data value) becomes a structure of a
// hundred bytes, so without a bound a message of a few MiB decodes into hundreds.
inline constexpr size_t kDecodeFactor = 8;
inline constexpr size_t kDecodeFloor = 256 * 1024;
inline size_t decodeBudget(size_t messageBytes) { return kDecodeFactor * messageBytes + kDecodeFloor; }

// Reads the binary encoding from a byte text; every read checks what is left, and a failed read
// makes every later one fail, so a decoder checks ok() once at its end. What the decoded values
// hold in memory is charged against decodeBudget of the text; past it the read fails.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data), budget_(decodeBudget(data.size())) {}

    uint8_t u8();
    bool boolean() { return u8() != 0; }
    uint16_t u16();
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64();
    int64_t i64() { return static_cast<int64_t>(u64()); }
    double f64();
    float f32();
    std::string str();  // String and ByteString; null reads as empty
    std::vector<std::string> strings();
    NodeId nodeId();
    NodeId expandedNodeId();
    Variant variant();
    DataValue dataValue();
    void skipDiagnosticInfo();
    // An extension object: its type id and binary body (empty when it has none).
    std::pair<NodeId, std::string> extension();
    std::string localizedText();  // the text, locale dropped
    // An array length: -1 and 0 both give 0; a length that the remaining bytes cannot hold fails.
    size_t arrayLength(size_t minElementBytes = 1);
    std::string_view bytes(size_t n);
    // Counts bytes of decoded memory; false (and the read fails) once the budget is spent.
    bool charge(size_t n);

    bool ok() const { return ok_; }
    size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    size_t position() const { return pos_; }
    void failWith(std::string why);
    const std::string& why() const { return why_; }
    // The failure as an error (the first problem found).
    Error error() const;

private:
    bool need(size_t n);
    Variant variantAt(int depth);
    DataValue dataValueAt(int depth);
    void skipDiagnosticInfoAt(int depth);
    Scalar scalarOf(uint8_t type, int depth);

    std::string_view data_;
    size_t pos_ = 0;
    size_t budget_;
    bool ok_ = true;
    std::string why_;
};

// 100-nanosecond ticks since 1601-01-01 UTC (DateTime) of the system clock.
int64_t nowTicks();

}  // namespace kelvora::opcua
