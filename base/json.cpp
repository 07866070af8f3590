/*
 * Turns JSON text into values and values back into text without ever throwing. Parsing goes
 * through a SAX handler that wraps the library's own DOM builder and counts nesting, so a document
 * deeper than kJsonMaxDepth is refused while it is read. parseJson wants one whole text, while
 * parseFirstJsonValue stops after the first value. readKeptJson joins a bounded file read, UTF-8
 * repair and parseJson into a document or a reason. JsonIn::find and the decodeValue overloads are
 * what the header's field templates call, each giving a Go-like error text when the type does not
 * fit.
 */
#include "base/json.h"

#include <cmath>

#include "base/fileutil.h"
#include "base/strings.h"

namespace kelvora {

// With the replace handler, invalid UTF-8 in a string is written as U+FFFD instead of throwing.
// With ensure_ascii false, other non-ASCII text is written as it is.
std::string dumpJson(const Json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dumpJson(const OrderedJson& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// The DOM builder of the library with a bound on nesting: a start past the bound stops the
// parse, so the depth is refused before any value that deep exists.
class DepthLimitedSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // false: the DOM builder records a syntax error instead of throwing it; failed() reads it back
    // through is_errored.
    explicit DepthLimitedSax(Json& out) : dom_(out, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool key(string_t& v) { return dom_.key(v); }
    // enter() runs first, so a start past the bound never reaches the DOM builder, and its false
    // makes sax_parse stop at once.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() {
        // Only reached for a container whose start was accepted, so depth_ is back at 0 after a
        // balanced document.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
        return dom_.parse_error(pos, token, ex);
    }
    bool failed() const { return tooDeep_ || dom_.is_errored(); }

private:
    bool enter() {
        // With kJsonMaxDepth at 256, the 256th nested opening bracket is accepted and the 257th
        // sets tooDeep_.
        if (++depth_ > kJsonMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    size_t depth_ = 0;
    bool tooDeep_ = false;
};

// whole true requires the input to end after the value; false stops after the first value and
// ignores what follows. The result is refused if sax_parse returned false, if the handler recorded
// a failure, or if the value was discarded.
std::optional<Json> parseBounded(std::string_view text, bool whole) {
    Json value;
    DepthLimitedSax sax(value);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, whole);
    if (!ok || sax.failed() || value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) { return parseBounded(text, true); }

std::optional<Json> parseFirstJsonValue(std::string_view text) { return parseBounded(text, false); }

KeptJson readKeptJson(const std::string& path, size_t maxBytes) {
    KeptJson out;
    // A missing file leaves both doc and why empty, so a caller can tell an absent file from a
    // broken one.
    if (!fileExists(path)) return out;
    auto text = readFile(path, maxBytes);
    if (!text) {
        out.why = text.error().message;
        return out;
    }
    if (!validUtf8(*text)) *text = sanitizeUtf8(*text);
    out.doc = parseJson(*text);
    if (!out.doc) out.why = "geçersiz JSON";
    return out;
}

const Json* JsonIn::find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    // The exact key is tried first. Only then are the keys scanned with equalFold, and the first
    // match in the object's key order wins.
    auto it = obj_.find(std::string(key));
    if (it != obj_.end()) return &*it;
    for (auto i = obj_.begin(); i != obj_.end(); ++i)
        if (equalFold(i.key(), key)) return &i.value();
    return nullptr;
}

bool decodeValue(const Json& v, std::string& out, std::string& err) {
    if (!v.is_string()) {
        err = "cannot unmarshal " + std::string(v.type_name()) + " into string";
        return false;
    }
    out = v.get<std::string>();
    return true;
}

bool decodeValue(const Json& v, bool& out, std::string& err) {
    if (!v.is_boolean()) {
        err = "cannot unmarshal " + std::string(v.type_name()) + " into bool";
        return false;
    }
    out = v.get<bool>();
    return true;
}

bool decodeValue(const Json& v, double& out, std::string& err) {
    // Any JSON number is accepted, integer or float.
    if (!v.is_number()) {
        err = "cannot unmarshal " + std::string(v.type_name()) + " into float64";
        return false;
    }
    out = v.get<double>();
    return true;
}

// A raw Json field takes any value, copied as it is.
bool decodeValue(const Json& v, Json& out, std::string&) {
    out = v;
    return true;
}

bool decodeIntegral(const Json& v, int64_t& out, int64_t lo, int64_t hi, std::string& err) {
    // The parser stores non-negative literals as unsigned, so this branch sees the values held as
    // signed and checks both bounds.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        int64_t x = v.get<int64_t>();
        if (x < lo || x > hi) {
            err = "number out of range";
            return false;
        }
        out = x;
        return true;
    }
    // Only the upper bound matters here, because lo is never above 0. For example, 300 into a
    // uint8_t has hi 255 and fails, and for uint64_t hi is INT64_MAX, so values from 2^63 up fail.
    if (v.is_number_unsigned()) {
        uint64_t x = v.get<uint64_t>();
        if (x > static_cast<uint64_t>(hi)) {
            err = "number out of range";
            return false;
        }
        out = static_cast<int64_t>(x);
        return true;
    }
    if (v.is_number_float()) {
        // A whole number written with an exponent or ".0" is not an integer to Go either.
        err = "cannot unmarshal number " + dumpJson(v) + " into integer";
        return false;
    }
    // Strings, booleans, arrays and objects end here with their type name, e.g. "cannot unmarshal
    // string into integer".
    err = "cannot unmarshal " + std::string(v.type_name()) + " into integer";
    return false;
}

}  // namespace kelvora
