// The layout of agent.json: key order, the keys left out when empty, and a tolerant reading in
// which one wrong-typed value never costs the rest of the file.
#include "app/core.h"

namespace kelvora {
namespace {

void putIf(OrderedJson& j, const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
}
void putIf(OrderedJson& j, const char* k, int64_t v) {
    if (v != 0) j[k] = v;
}
void putIf(OrderedJson& j, const char* k, const std::optional<bool>& v) {
    if (v) j[k] = *v;
}

// One element of a tolerant list or map: false when it is skipped (wrong type). A record is
// read field by field, so a wrong-typed field keeps its default (err says which) and the record
// is still kept.
template <class T>
bool decodeEntry(const Json& v, T& out, std::string& err) {
    if constexpr (requires(JsonIn& in, T& t) { decodeFields(in, t); }) {
        if (!v.is_object()) {
            err = "expected an object";
            return false;
        }
        JsonIn sub(v, true);
        decodeFields(sub, out);
        if (!sub.ok()) err = sub.error();
        return true;
    } else {
        return decodeValue(v, out, err);
    }
}

// The key's value when a tolerant read should walk it entry by entry; null otherwise (absent,
// null — which empties out — or of the wrong kind, which is reported and keeps out).
template <class C>
const Json* tolerantStart(JsonIn& in, std::string_view key, C& out, bool wantArray) {
    if (!in.tolerant()) {
        in.field(key, out);
        return nullptr;
    }
    const Json* v = in.find(key);
    if (!v) return nullptr;
    if (v->is_null()) {
        out.clear();
        return nullptr;
    }
    if (wantArray ? !v->is_array() : !v->is_object()) {
        in.setError("json: field \"" + std::string(key) + "\": expected " + (wantArray ? "an array" : "an object"));
        return nullptr;
    }
    return v;
}

// A list in tolerant reading: an element of the wrong type is skipped.
template <class T>
void tolerantList(JsonIn& in, std::string_view key, std::vector<T>& out) {
    const Json* v = tolerantStart(in, key, out, true);
    if (!v) return;
    std::vector<T> tmp;
    for (const auto& item : *v) {
        if (item.is_null()) continue;
        T t{};
        std::string err;
        bool kept = decodeEntry(item, t, err);
        if (!err.empty()) in.setError("json: field \"" + std::string(key) + "\": " + err);
        if (kept) tmp.push_back(std::move(t));
    }
    out = std::move(tmp);
}

// A map in tolerant reading: an entry of the wrong type is skipped.
template <class T>
void tolerantMap(JsonIn& in, std::string_view key, std::map<std::string, T>& out) {
    const Json* v = tolerantStart(in, key, out, false);
    if (!v) return;
    std::map<std::string, T> tmp;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (it.value().is_null()) continue;
        T t{};
        std::string err;
        bool kept = decodeEntry(it.value(), t, err);
        if (!err.empty()) in.setError("json: field \"" + std::string(key) + "\": " + err);
        if (kept) tmp[it.key()] = std::move(t);
    }
    out = std::move(tmp);
}

}  // namespace

OrderedJson encodeJson(const PrinterSetting& p) {
    OrderedJson j = OrderedJson::object();
    j["name"] = p.name;
    j["printerId"] = p.printerId;
    j["secret"] = p.secret;
    j["agentType"] = p.agentType;
    j["baseUrl"] = p.baseUrl;
    j["apiKey"] = p.apiKey;
    putIf(j, "cameraUrl", p.cameraUrl);
    putIf(j, "cameraIntervalMin", p.cameraIntervalMin);
    putIf(j, "energyType", p.energyType);
    putIf(j, "energyUrl", p.energyUrl);
    return j;
}

OrderedJson encodeJson(const MachineSetting& m) {
    OrderedJson j = OrderedJson::object();
    j["name"] = m.name;
    j["machineId"] = m.machineId;
    j["secret"] = m.secret;
    j["agentType"] = m.agentType;
    j["baseUrl"] = m.baseUrl;
    j["apiKey"] = m.apiKey;
    putIf(j, "cameraUrl", m.cameraUrl);
    putIf(j, "cameraIntervalMin", m.cameraIntervalMin);
    return j;
}

OrderedJson encodeJson(const SliceProfile& s) {
    OrderedJson j = OrderedJson::object();
    putIf(j, "printer", s.Printer);
    putIf(j, "process", s.Process);
    putIf(j, "filament", s.Filament);
    return j;
}

OrderedJson encodeJson(const AppConfigFile& c) {
    OrderedJson j = OrderedJson::object();
    j["server"] = c.server;
    j["key"] = c.key;
    putIf(j, "deviceToken", c.deviceToken);
    putIf(j, "autoStart", c.autoStart);
    // An empty list is written as null, as files of earlier versions have it.
    if (c.printers.empty()) {
        j["printers"] = nullptr;
    } else {
        OrderedJson list = OrderedJson::array();
        for (const auto& p : c.printers) list.push_back(encodeJson(p));
        j["printers"] = std::move(list);
    }
    if (!c.machines.empty()) {
        OrderedJson list = OrderedJson::array();
        for (const auto& m : c.machines) list.push_back(encodeJson(m));
        j["machines"] = std::move(list);
    }
    putIf(j, "lastSeen", c.lastSeen);
    if (!c.shownNotices.empty()) j["shownNotices"] = c.shownNotices;
    if (!c.lastState.empty()) {
        OrderedJson m = OrderedJson::object();
        for (const auto& [id, word] : c.lastState) m[id] = word;  // std::map: in key order
        j["lastState"] = std::move(m);
    }
    putIf(j, "autoDiscover", c.autoDiscover);
    if (!c.knownDevices.empty()) j["knownDevices"] = c.knownDevices;
    putIf(j, "lastDiscoverAt", c.lastDiscoverAt);
    putIf(j, "autoUpdate", c.autoUpdate);
    putIf(j, "pollSeconds", c.pollSeconds);
    putIf(j, "labelPrinter", c.labelPrinter);
    putIf(j, "quietStart", c.quietStart);
    putIf(j, "quietEnd", c.quietEnd);
    putIf(j, "richToast", c.richToast);
    putIf(j, "watchFolder", c.watchFolder);
    if (!c.sliceProfiles.empty()) {
        OrderedJson m = OrderedJson::object();
        for (const auto& [id, prof] : c.sliceProfiles) m[id] = encodeJson(prof);
        j["sliceProfiles"] = std::move(m);
    }
    putIf(j, "watchSince", c.watchSince);
    if (!c.watchSinceNames.empty()) j["watchSinceNames"] = c.watchSinceNames;
    putIf(j, "language", c.language);
    putIf(j, "bambuDefaultAccessCode", c.bambuDefaultAccessCode);
    putIf(j, "elegooDefaultPassword", c.elegooDefaultPassword);
    return j;
}

void decodeFields(JsonIn& in, PrinterSetting& p) {
    in.field("name", p.name)
        .field("printerId", p.printerId)
        .field("secret", p.secret)
        .field("agentType", p.agentType)
        .field("baseUrl", p.baseUrl)
        .field("apiKey", p.apiKey)
        .field("cameraUrl", p.cameraUrl)
        .field("cameraIntervalMin", p.cameraIntervalMin)
        .field("energyType", p.energyType)
        .field("energyUrl", p.energyUrl);
}

void decodeFields(JsonIn& in, MachineSetting& m) {
    in.field("name", m.name)
        .field("machineId", m.machineId)
        .field("secret", m.secret)
        .field("agentType", m.agentType)
        .field("baseUrl", m.baseUrl)
        .field("apiKey", m.apiKey)
        .field("cameraUrl", m.cameraUrl)
        .field("cameraIntervalMin", m.cameraIntervalMin);
}

void decodeFields(JsonIn& in, SliceProfile& s) {
    in.field("printer", s.Printer).field("process", s.Process).field("filament", s.Filament);
}

void decodeFields(JsonIn& in, AppConfigFile& c) {
    in.field("server", c.server)
        .field("key", c.key)
        .field("deviceToken", c.deviceToken)
        .field("autoStart", c.autoStart);
    tolerantList(in, "printers", c.printers);
    tolerantList(in, "machines", c.machines);
    in.field("lastSeen", c.lastSeen);
    tolerantList(in, "shownNotices", c.shownNotices);
    tolerantMap(in, "lastState", c.lastState);
    in.field("autoDiscover", c.autoDiscover);
    tolerantList(in, "knownDevices", c.knownDevices);
    in.field("lastDiscoverAt", c.lastDiscoverAt)
        .field("autoUpdate", c.autoUpdate)
        .field("pollSeconds", c.pollSeconds)
        .field("labelPrinter", c.labelPrinter)
        .field("quietStart", c.quietStart)
        .field("quietEnd", c.quietEnd)
        .field("richToast", c.richToast)
        .field("watchFolder", c.watchFolder);
    tolerantMap(in, "sliceProfiles", c.sliceProfiles);
    in.field("watchSince", c.watchSince);
    tolerantList(in, "watchSinceNames", c.watchSinceNames);
    in.field("language", c.language)
        .field("bambuDefaultAccessCode", c.bambuDefaultAccessCode)
        .field("elegooDefaultPassword", c.elegooDefaultPassword);
}

}  // namespace kelvora
