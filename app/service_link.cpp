#include "app/service_link.h"

#include "base/strings.h"

namespace kelvora {

std::optional<std::string> looksLikePairingCode(std::string_view text) {
    std::string t = trimSpace(text);
    std::string code;
    for (char c : t)
        if (c != '-' && c != ' ') code += asciiUpper(c);
    if (code.size() != 8) return std::nullopt;
    for (char c : code)
        if (kPairingAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    return code;
}

void decodeFields(JsonIn& in, ServerPrinter& p) {
    in.field("id", p.id)
        .field("name", p.name)
        .field("agentType", p.agentType)
        .field("agentBaseUrl", p.agentBaseUrl)
        .field("agentApiKey", p.agentApiKey)
        .field("agentSecret", p.agentSecret)
        .field("agentEnabled", p.agentEnabled)
        .field("cameraUrl", p.cameraUrl)
        .field("cameraIntervalMin", p.cameraIntervalMin)
        .field("energyMeterType", p.energyMeterType)
        .field("energyMeterUrl", p.energyMeterUrl);
}

void decodeFields(JsonIn& in, ServerMachine& m) {
    in.field("id", m.id)
        .field("kind", m.kind)
        .field("name", m.name)
        .field("agentType", m.agentType)
        .field("agentBaseUrl", m.agentBaseUrl)
        .field("agentApiKey", m.agentApiKey)
        .field("agentSecret", m.agentSecret)
        .field("agentEnabled", m.agentEnabled)
        .field("cameraUrl", m.cameraUrl)
        .field("cameraIntervalMin", m.cameraIntervalMin);
}

void decodeFields(JsonIn& in, PrinterList& l) { in.field("printers", l.printers); }
void decodeFields(JsonIn& in, MachineList& l) { in.field("machines", l.machines); }

PrinterSetting toSetting(const ServerPrinter& p) {
    return PrinterSetting{.name = p.name,
                          .printerId = p.id,
                          .secret = p.agentSecret,
                          .agentType = p.agentType,
                          .baseUrl = p.agentBaseUrl,
                          .apiKey = p.agentApiKey,
                          .cameraUrl = p.cameraUrl,
                          .cameraIntervalMin = p.cameraIntervalMin,
                          .energyType = p.energyMeterType,
                          .energyUrl = p.energyMeterUrl};
}

MachineSetting toSetting(const ServerMachine& m) {
    return MachineSetting{.name = m.name,
                          .machineId = m.id,
                          .secret = m.agentSecret,
                          .agentType = m.agentType,
                          .baseUrl = m.agentBaseUrl,
                          .apiKey = m.agentApiKey,
                          .cameraUrl = m.cameraUrl,
                          .cameraIntervalMin = m.cameraIntervalMin};
}

void decodeFields(JsonIn& in, RegisteredPrinter& r) {
    in.field("printerId", r.printerId)
        .field("agentSecret", r.agentSecret)
        .field("agentBaseUrl", r.agentBaseUrl)
        .field("agentType", r.agentType)
        .field("name", r.name);
}

void decodeFields(JsonIn& in, RegisteredMachine& r) {
    in.field("machineId", r.machineId)
        .field("agentSecret", r.agentSecret)
        .field("agentBaseUrl", r.agentBaseUrl)
        .field("agentType", r.agentType)
        .field("name", r.name);
}

void decodeFields(JsonIn& in, RegisteredPrinters& r) { in.field("printers", r.printers); }
void decodeFields(JsonIn& in, RegisteredMachines& r) { in.field("machines", r.machines); }

Json registrationItem(const DiscoverEntry& e, bool machine) {
    Json o = Json::object();
    o["host"] = e.host;
    o["port"] = e.port;
    o["kind"] = e.kind;
    if (machine && !e.deviceClass.empty()) o["deviceClass"] = e.deviceClass;
    if (e.name && !e.name->empty()) o["name"] = *e.name;
    if (e.manufacturer) o["manufacturer"] = *e.manufacturer;
    if (e.model) o["model"] = *e.model;
    return o;
}

void mergeRegistered(std::vector<PrinterSetting>& stored, const std::vector<RegisteredPrinter>& got) {
    for (const auto& r : got) {
        PrinterSetting* hit = nullptr;
        for (auto& s : stored)
            if (s.printerId == r.printerId) {
                hit = &s;
                break;
            }
        if (hit) {
            hit->secret = r.agentSecret;
            hit->agentType = r.agentType;
            hit->baseUrl = r.agentBaseUrl;
        } else {
            stored.push_back(PrinterSetting{.name = r.name,
                                            .printerId = r.printerId,
                                            .secret = r.agentSecret,
                                            .agentType = r.agentType,
                                            .baseUrl = r.agentBaseUrl});
        }
    }
}

void mergeRegistered(std::vector<MachineSetting>& stored, const std::vector<RegisteredMachine>& got) {
    for (const auto& r : got) {
        MachineSetting* hit = nullptr;
        for (auto& s : stored)
            if (s.machineId == r.machineId) {
                hit = &s;
                break;
            }
        if (hit) {
            hit->secret = r.agentSecret;
            hit->agentType = r.agentType;
            hit->baseUrl = r.agentBaseUrl;
        } else {
            stored.push_back(MachineSetting{.name = r.name,
                                            .machineId = r.machineId,
                                            .secret = r.agentSecret,
                                            .agentType = r.agentType,
                                            .baseUrl = r.agentBaseUrl});
        }
    }
}

void decodeFields(JsonIn& in, WhoAmI& w) { in.field("ok", w.ok).field("slug", w.slug).field("origin", w.origin); }

std::string originHost(std::string_view origin) {
    auto p = origin.find("://");
    std::string_view rest = p == std::string_view::npos ? origin : origin.substr(p + 3);
    auto end = rest.find_first_of("/?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    auto at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest);
}

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validPort(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    for (char c : p)
        if (c < '0' || c > '9') return false;
    auto n = parseInt(p);
    return n && *n >= 1 && *n <= 65535;
}

bool validHostName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    if (h.back() == '.') h.remove_suffix(1);
    for (const auto& label : split(h, "."))
        if (!validDnsLabel(label)) return false;
    return true;
}

bool validIPv6Literal(std::string_view h) {
    if (h.size() < 3) return false;
    for (char c : h)
        if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return h.find(':') != std::string_view::npos;
}

}  // namespace

bool validDnsLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!isAlnum(c) && c != '-') return false;
    return true;
}

bool validHttpsOrigin(std::string_view origin) {
    if (!startsWith(origin, "https://")) return false;
    std::string_view auth = origin.substr(8);
    if (auth.empty()) return false;
    // Anything beyond host and port: user information, a path, a query, a fragment, or bytes
    // that a URL parser might read differently.
    for (char c : auth) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == '%' || u <= 0x20 || u >= 0x7f)
            return false;
    }
    std::string_view host = auth;
    std::string_view port;
    if (auth.front() == '[') {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return false;
        host = auth.substr(1, close - 1);
        std::string_view after = auth.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (!validPort(port)) return false;
        }
        return validIPv6Literal(host);
    }
    auto colon = auth.find(':');
    if (colon != std::string_view::npos) {
        host = auth.substr(0, colon);
        port = auth.substr(colon + 1);
        if (!validPort(port)) return false;
    }
    return validHostName(host);
}

OriginAnswer originFromWhoami(const WhoAmI& w, std::string_view defaultServer) {
    std::string_view o = w.origin;
    if (endsWith(o, "/")) o.remove_suffix(1);
    if (startsWith(o, "http")) {
        if (!validHttpsOrigin(o)) return {OriginAnswer::Kind::Refuse, {}};
        return {OriginAnswer::Kind::Accept, std::string(o)};
    }
    if (w.slug.empty()) return {};
    if (!validDnsLabel(w.slug)) return {OriginAnswer::Kind::Refuse, {}};
    return {OriginAnswer::Kind::Accept, "https://" + w.slug + "." + originHost(defaultServer)};
}

}  // namespace kelvora
