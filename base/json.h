#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelvora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// JSON text that never throws: invalid UTF-8 becomes U+FFFD.
std::string dumpJson(const Json& j, int indent = -1);
std::string dumpJson(const OrderedJson& j, int indent = -1);
// Documents from outside are refused past this nesting depth, so that nothing that walks a
// parsed value (copies, dumps, decoders) recurses without a bound.
inline constexpr size_t kJsonMaxDepth = 256;

// Parses without throwing; nullopt for anything that is not one valid JSON text, or that nests
// deeper than kJsonMaxDepth.
std::optional<Json> parseJson(std::string_view text);
// A file the agent keeps across restarts, as read at start: no document and no reason when it does
// not exist; no document and the reason (the read error, "geçersiz JSON") when it exists but
// cannot be read; the caller judges the document's shape. Invalid UTF-8 is replaced first, so
// that one stray byte does not cost the whole file.
struct KeptJson {
    std::optional<Json> doc;
    std::string why;
};
KeptJson readKeptJson(const std::string& path, size_t maxBytes);
// The first JSON value of a text, as a streaming decoder reads it; whatever follows is ignored.
// The same depth bound applies.
std::optional<Json> parseFirstJsonValue(std::string_view text);

// Lenient reading of service and device replies into records:
//  - a key matches a field whatever its letter case, an exact match preferred;
//  - unknown keys are ignored, a missing key (or null) leaves the field as it was;
//  - a value of the wrong JSON type fails the whole decode (the first failure is kept).
// A record type R is read by a function `void decodeFields(JsonIn& in, R& r)` found by
// argument-dependent lookup, listing its fields with in.field("name", r.name).
class JsonIn {
public:
    // tolerant: a wrong-typed field keeps its value and the other fields are still read
    // (used for the configuration file, where one bad key must not reset everything).
    explicit JsonIn(const Json& object, bool tolerant = false) : obj_(object), tolerant_(tolerant) {}

    // The value for a key, exact match first, then ASCII case-insensitive; nullptr when absent.
    const Json* find(std::string_view key) const;

    template <class T>
    JsonIn& field(std::string_view key, T& out);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    bool tolerant() const { return tolerant_; }
    void setError(std::string e) {
        if (error_.empty()) error_ = std::move(e);
    }
    const Json& object() const { return obj_; }

private:
    const Json& obj_;
    bool tolerant_;
    std::string error_;
};

// Value decoders; each returns false (with a reason) when the JSON type does not fit.
bool decodeValue(const Json& v, std::string& out, std::string& err);
bool decodeValue(const Json& v, bool& out, std::string& err);
bool decodeValue(const Json& v, double& out, std::string& err);
bool decodeValue(const Json& v, Json& out, std::string& err);
bool decodeIntegral(const Json& v, int64_t& out, int64_t lo, int64_t hi, std::string& err);

template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
bool decodeValue(const Json& v, I& out, std::string& err) {
    int64_t tmp = 0;
    constexpr int64_t lo = std::is_signed_v<I> ? static_cast<int64_t>(std::numeric_limits<I>::min()) : 0;
    constexpr int64_t hi = (sizeof(I) >= 8 && !std::is_signed_v<I>) ? std::numeric_limits<int64_t>::max()
                                                                   : static_cast<int64_t>(std::numeric_limits<I>::max());
    if (!decodeIntegral(v, tmp, lo, hi, err)) return false;
    out = static_cast<I>(tmp);
    return true;
}

template <class T>
bool decodeValue(const Json& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) return true;
    T tmp{};
    if (!decodeValue(v, tmp, err)) return false;
    out = std::move(tmp);
    return true;
}

template <class T>
bool decodeValue(const Json& v, std::vector<T>& out, std::string& err);
template <class T>
bool decodeValue(const Json& v, std::map<std::string, T>& out, std::string& err);

// Records: anything with decodeFields.
template <class R, class = decltype(decodeFields(std::declval<JsonIn&>(), std::declval<R&>()))>
bool decodeValue(const Json& v, R& out, std::string& err) {
    if (!v.is_object()) {
        err = "expected an object";
        return false;
    }
    JsonIn in(v);
    decodeFields(in, out);
    if (!in.ok()) {
        err = in.error();
        return false;
    }
    return true;
}

template <class T>
bool decodeValue(const Json& v, std::vector<T>& out, std::string& err) {
    if (v.is_null()) {
        out.clear();
        return true;
    }
    if (!v.is_array()) {
        err = "expected an array";
        return false;
    }
    std::vector<T> tmp;
    tmp.reserve(v.size());
    for (const auto& item : v) {
        T t{};
        if (!item.is_null() && !decodeValue(item, t, err)) return false;
        tmp.push_back(std::move(t));
    }
    out = std::move(tmp);
    return true;
}

template <class T>
bool decodeValue(const Json& v, std::map<std::string, T>& out, std::string& err) {
    if (v.is_null()) {
        out.clear();
        return true;
    }
    if (!v.is_object()) {
        err = "expected an object";
        return false;
    }
    std::map<std::string, T> tmp;
    for (auto it = v.begin(); it != v.end(); ++it) {
        T t{};
        if (!it.value().is_null() && !decodeValue(it.value(), t, err)) return false;
        tmp[it.key()] = std::move(t);
    }
    out = std::move(tmp);
    return true;
}

template <class T>
JsonIn& JsonIn::field(std::string_view key, T& out) {
    if (!error_.empty() && !tolerant_) return *this;
    const Json* v = find(key);
    if (!v || v->is_null()) return *this;
    T tmp = out;
    std::string err;
    if (decodeValue(*v, tmp, err)) {
        out = std::move(tmp);
    } else {
        setError("json: field \"" + std::string(key) + "\": " + err);
    }
    return *this;
}

// Decodes a whole reply body into a record; the error text is Go-like ("json: ...").
template <class R>
Result<R> decodeJson(std::string_view body, R init = R{}) {
    auto j = parseJson(body);
    if (!j) return fail("invalid character in JSON reply");
    std::string err;
    if (!decodeValue(*j, init, err)) return fail(err);
    return init;
}

// Decodes into an existing record; false and a reason on failure (the record may be partly set).
template <class R>
bool decodeJsonInto(std::string_view body, R& out, std::string* reason = nullptr) {
    auto j = parseJson(body);
    if (!j) {
        if (reason) *reason = "invalid character in JSON reply";
        return false;
    }
    std::string err;
    if (!decodeValue(*j, out, err)) {
        if (reason) *reason = err;
        return false;
    }
    return true;
}

}  // namespace kelvora
