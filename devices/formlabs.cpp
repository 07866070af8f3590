/*
 * Reads a Formlabs printer's state from a PreForm server. formlabsEndpoint turns the configured
 * address into the device-list URL and a selector taken from its fragment. readFormlabs fetches
 * that list as JSON, formlabsPickDevice picks one device object from it, and parseGenericStatus
 * turns that object into the state. checkURL rejects a malformed address before any request is
 * built.
 */
#include "devices/formlabs.h"

#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"
#include "devices/proto_parse.h"

namespace kelvora {

namespace {

// The checks a URL parser makes before a request is ever built.
Status checkURL(std::string_view url) {
    // Any byte below 0x20, or DEL, fails the whole address before the scheme is looked at.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return fail("parse: net/url: invalid control character in URL");
    size_t i = 0;
    for (; i < url.size(); ++i) {
        char c = url[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (letter || (later && i > 0)) continue;
        if (c == ':') {
            if (i == 0) return fail("parse: missing protocol scheme");
            // A colon after at least one scheme character ends the check, so "localhost:44388"
            // passes with "localhost" read as its scheme.
            return {};
        }
        break;
    }
    // No scheme: a colon in the first path segment cannot be told from one.
    std::string_view first = url.substr(0, url.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("parse: first path segment in URL cannot contain colon");
    return {};
}

}  // namespace

Result<std::pair<std::string, std::string>> formlabsEndpoint(std::string_view baseUrl) {
    std::string address = baseUrl.empty() ? std::string("http://localhost:44388") : std::string(baseUrl);
    std::string fragment;
    // Everything after the first '#' is cut off and becomes the percent-decoded selector; only the
    // rest is checked.
    if (auto hash = address.find('#'); hash != std::string::npos) {
        auto decoded = percentDecode(std::string_view(address).substr(hash + 1));
        if (!decoded) return fail("parse: invalid URL escape");
        fragment = std::move(*decoded);
        address.erase(hash);
    }
    if (auto ok = checkURL(address); !ok) return fail(ok.error());
    while (!address.empty() && address.back() == '/') address.pop_back();
    return std::make_pair(address + "/devices/", fragment);
}

const Json* formlabsPickDevice(const Json& reply, std::string_view selector) {
    const Json* list = nullptr;
    if (reply.is_array()) {
        list = &reply;
    } else if (reply.is_object()) {
        // A bare array is the list itself; otherwise the first of these keys that holds an array
        // wins.
        for (const char* key : {"devices", "printers", "items"}) {
            const Json& v = member(reply, key);
            if (v.is_array()) {
                list = &v;
                break;
            }
        }
    }
    if (!list || list->empty()) return nullptr;
    if (selector.empty()) return (*list)[0].is_object() ? &(*list)[0] : nullptr;
    for (const Json& candidate : *list) {
        if (!candidate.is_object()) continue;
        // The first object whose id, serial, serial_name or name matches under equalFold wins;
        // entries that are not objects are skipped.
        for (const char* key : {"id", "serial", "serial_name", "name"}) {
            const Json& v = member(candidate, key);
            if (v.is_string() && equalFold(v.get<std::string>(), selector)) return &candidate;
        }
    }
    return nullptr;
}

Result<PrinterState> readFormlabs(const PrinterSetting& s) {
    auto endpoint = formlabsEndpoint(s.baseUrl);
    if (!endpoint) return fail(endpoint.error());
    Json reply;
    GetStatus st = httpGetJSON(endpoint->first, reply);
    // A transport failure and any status other than 200 both end the read here.
    if (st.error || st.status != 200)
        return fail(strf("PreFormServer yanıt vermedi (PreForm açık mı? HTTP %d): %v", st.status, failureText(st)));
    const Json* device = formlabsPickDevice(reply, endpoint->second);
    if (!device) return fail("PreForm'da yazıcı bulunamadı");
    return parseGenericStatus(*device);
}

}  // namespace kelvora
