#include "base/json.h"

#include <cmath>

#include "base/strings.h"

namespace kelvora {

std::string dumpJson(const Json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dumpJson(const OrderedJson& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::optional<Json> parseJson(std::string_view text) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

const Json* JsonIn::find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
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
    if (!v.is_number()) {
        err = "cannot unmarshal " + std::string(v.type_name()) + " into float64";
        return false;
    }
    out = v.get<double>();
    return true;
}

bool decodeValue(const Json& v, Json& out, std::string&) {
    out = v;
    return true;
}

bool decodeIntegral(const Json& v, int64_t& out, int64_t lo, int64_t hi, std::string& err) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        int64_t x = v.get<int64_t>();
        if (x < lo || x > hi) {
            err = "number out of range";
            return false;
        }
        out = x;
        return true;
    }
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
    err = "cannot unmarshal " + std::string(v.type_name()) + " into integer";
    return false;
}

}  // namespace kelvora
