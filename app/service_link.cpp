#include "app/service_link.h"

#include <algorithm>

#include <thread>

#include "app/core.h"
#include "app/service_client.h"
#include "app/token_store.h"
#include "base/format.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "devices/marlin.h"
#include "i18n/i18n.h"
#include "platform/log.h"
#include "platform/os_arch.h"
#include "platform/task.h"

namespace kelvora {

ConnectTasks& connectTasks() {
    static ConnectTasks tasks = [] {
        ConnectTasks t;
        t.listSerialPorts = listSerialPorts;
        return t;
    }();
    return tasks;
}

std::optional<std::string> looksLikePairingCode(std::string_view text) {
    // A code copied from a page or a chat may carry a no-break or zero-width space, or a tab,
    // where the dashboard shows a gap: every blank goes, as the plain ones do.
    std::string code;
    for (char c : removeUnicodeBlanks(text))
        if (c != '-') code += asciiUpper(c);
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

namespace {
bool hasValue(const JsonIn& in, std::string_view key) {
    const Json* v = in.find(key);
    return v && !v->is_null();
}
}  // namespace

void decodeFields(JsonIn& in, PrinterList& l) {
    in.field("ok", l.ok).field("printers", l.printers);
    l.hasList = hasValue(in, "printers");
}
void decodeFields(JsonIn& in, MachineList& l) {
    in.field("ok", l.ok).field("machines", l.machines);
    l.hasList = hasValue(in, "machines");
}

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

namespace {
// The service's answer wins for the device credential and address; a device it names that is
// not stored yet is added.
template <class Setting, class Registered>
void mergeById(std::vector<Setting>& stored, const std::vector<Registered>& got, std::string Setting::*storedId,
               std::string Registered::*gotId) {
    for (const auto& r : got) {
        // A device without an id could never be read or pushed for; it is not stored.
        if ((r.*gotId).empty()) continue;
        auto hit = std::find_if(stored.begin(), stored.end(), [&](const Setting& s) { return s.*storedId == r.*gotId; });
        if (hit == stored.end()) {
            Setting added;
            added.name = r.name;
            added.*storedId = r.*gotId;
            hit = stored.insert(stored.end(), std::move(added));
        }
        hit->secret = r.agentSecret;
        hit->agentType = r.agentType;
        hit->baseUrl = r.agentBaseUrl;
    }
}
}  // namespace

void mergeRegistered(std::vector<PrinterSetting>& stored, const std::vector<RegisteredPrinter>& got) {
    mergeById(stored, got, &PrinterSetting::printerId, &RegisteredPrinter::printerId);
}

void mergeRegistered(std::vector<MachineSetting>& stored, const std::vector<RegisteredMachine>& got) {
    mergeById(stored, got, &MachineSetting::machineId, &RegisteredMachine::machineId);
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

namespace {

std::string trimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

void decodeFields(JsonIn& in, PairReply& r) { in.field("ok", r.ok).field("token", r.token).field("error", r.error); }

void DesktopApp::setAuth(HttpHeaders& headers) {
    std::string tok, k;
    {
        std::lock_guard<std::mutex> lock(mu);
        tok = token;
        k = cfg.key;
    }
    setHeader(headers, "x-agent-version", kAgentVersion);
    if (!tok.empty()) {
        removeHeader(headers, "x-agent-key");
        setHeader(headers, "Authorization", "Bearer " + tok);
    } else if (!k.empty()) {
        setHeader(headers, "x-agent-key", k);
    }
}

ServiceReply DesktopApp::doJSONAt(const std::string& base, const std::string& method, const std::string& path,
                                  const HttpHeaders& headers, const std::optional<Json>& body) {
    HttpRequest req;
    req.method = method;
    req.url = base + path;
    if (body) req.body = dumpJson(*body);
    setHeader(req.headers, "Content-Type", "application/json");
    setHeader(req.headers, "Accept-Language", currentLang());
    for (const auto& [name, value] : headers) setHeader(req.headers, name, value);
    setAuth(req.headers);

    ServiceReply out;
    // A key or token that would split the request is refused here, before anything is sent,
    // and is never retried elsewhere: it would fail the same way.
    for (const auto& [name, value] : req.headers) {
        if (!headerValueSafe(value) || !headerValueSafe(name)) {
            out.refused = true;
            out.error =
                errorf("%s %s: başlık değeri geçersiz karakter içeriyor: %s", method, urlHostPort(req.url), name);
            return out;
        }
    }
    // A pairing answer judges the code, not the credential the agent already holds.
    bool credentialed = path != "/api/agent/pair";
    if (credentialed) {
        credentialed = false;
        for (const auto& [name, value] : req.headers)
            if (equalFold(name, "Authorization") || equalFold(name, "x-agent-key")) credentialed = true;
    }
    HttpResponse resp = serviceDo(http, std::move(req));
    if (credentialed && resp.gotStatus) {
        if (resp.status == 401 || resp.status == 403) {
            keyRefused = true;
        } else if (resp.status >= 200 && resp.status < 300) {
            keyRefused = false;
        }
    }
    out.replied = resp.gotStatus;
    out.neverSent = resp.neverSent;
    out.status = resp.gotStatus ? resp.status : 0;
    out.error = resp.error;
    if (!out.error) {
        out.body = std::move(resp.body);
        out.headers = std::move(resp.headers);
    }
    return out;
}

std::optional<std::string> ServiceReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return std::nullopt;
}

ServiceReply DesktopApp::doJSON(const std::string& method, const std::string& path, const HttpHeaders& headers,
                                const std::optional<Json>& body) {
    const std::string base = server();
    ServiceReply first = doJSONAt(base, method, path, headers, body);
    // Only a request that never left may go again. One that the tenant origin may have read (it
    // answered late, or closed after reading) could be a command result, a state push or a
    // registration, and must not be sent twice.
    if (first.error && first.neverSent && !first.refused && trimTrailingSlashes(base) != defaultServer) {
        logf("sunucuya ulaşılamadı (%v) → %s ile yeniden deneniyor", *first.error, defaultServer);
        return doJSONAt(defaultServer, method, path, headers, body);
    }
    return first;
}

Status DesktopApp::Pair(const std::string& code) {
    Json body = {{"version", kAgentVersion}, {"code", code}, {"name", deviceName()}, {"platform", osArch()}};
    ServiceReply r = doJSONAt(defaultServer, "POST", "/api/agent/pair", {}, body);
    if (r.error) return fail(*r.error);
    PairReply reply;
    if (!decodeJsonInto(r.body, reply)) reply = PairReply{};
    if (r.status == 200 && reply.ok && !reply.token.empty()) {
        // The token goes into every request's Authorization header: one that would split it is
        // no token, and storing it would leave the agent paired with a credential it cannot send.
        if (!headerValueSafe(reply.token)) return fail(Tf("e.badResp", r.status));
        auto stored = encodeDeviceToken(*protector, reply.token);
        if (!stored) return fail(errorf(T("e.tokenStore"), stored.error()));
        {
            std::lock_guard<std::mutex> lock(mu);
            token = reply.token;
            cfg.deviceToken = *stored;
            cfg.key.clear();
            keptStored.erase("key");
            cfg.lastSeen.clear();
        }
        if (auto saved = save(); !saved) return saved;
        logf("cihaz eşleştirildi (%s); eski anahtar silindi", deviceName());
        return connect();
    }
    if (!reply.error.empty()) return fail(reply.error);
    if (r.status == 401 || r.status == 403) return fail(Tf("e.codeRefused", r.status));
    return fail(Tf("e.pairHTTP", r.status));
}

Status DesktopApp::SetKey(const std::string& newKey) {
    // The key is tried before it is kept: one that the service refuses must not replace a key
    // that works (nor leave an agent that had none holding a dead one).
    std::string oldKey, oldLastSeen;
    std::optional<std::string> oldKept;
    const bool wasRefused = keyRefused.load();
    {
        std::lock_guard<std::mutex> lock(mu);
        oldKey = cfg.key;
        oldLastSeen = cfg.lastSeen;
        if (auto it = keptStored.find("key"); it != keptStored.end()) oldKept = it->second;
        cfg.key = newKey;
        keptStored.erase("key");
        cfg.lastSeen.clear();
    }
    Status connected = connect();
    if (connected) return connected;
    if (connected.error().is(kCredentialRefused)) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (cfg.key == newKey) {
                cfg.key = oldKey;
                if (oldKept) keptStored["key"] = *oldKept;
                cfg.lastSeen = oldLastSeen;
            }
        }
        // The refusal was about the key that was tried, not the one the agent holds again.
        keyRefused = wasRefused;
        logf("girilen anahtar reddedildi; önceki anahtar korunuyor");
        // A save made meanwhile (a changed origin) may have written the refused key.
        (void)save();
        return connected;
    }
    // Any other failure (no network, the service down) keeps the key for when it comes back.
    if (auto saved = save(); !saved) return saved;
    return connected;
}

Status DesktopApp::connect() {
    resolveOrigin();
    auto printers = FetchPrinters();
    if (!printers) {
        logf("Bağlan başarısız (kimlik reddedildi ya da ağ yok): %v", printers.error());
        return fail(printers.error());
    }
    auto machines = FetchMachines();
    if (!machines) logf("Makineler alınamadı (yazıcılar yine de yüklendi): %v", machines.error());
    logf("Bağlandı — sunucudan %d yazıcı, %d makine alındı", printers->size(), machines ? machines->size() : 0);
    {
        std::lock_guard<std::mutex> lock(mu);
        cfg.printers = std::move(*printers);
        // One failed machine fetch must not delete every machine and its secret: the stored
        // list stays until a fetch succeeds.
        if (machines) cfg.machines = std::move(*machines);
    }
    ConnectTasks tasks = connectTasks();
    // Each step on its own: a failed camera detection still lets the probe and the listing run.
    (void)startDetached("bağlantı sonrası keşif", [this, tasks] {
        (void)runGuarded("kamera tespiti", [&] { tasks.autoDetectCameras(*this); });
        (void)runGuarded("ONVIF keşfi", [&] {
            auto cams = tasks.onvifDiscover(std::chrono::seconds(3));
            if (!cams.empty()) logf("ONVIF kameralar (panelden cihaza atanabilir): %s", join(cams, ", "));
        });
        (void)runGuarded("seri port listesi", [&] {
            auto ports = tasks.listSerialPorts();
            if (!ports.empty()) logf("Seri portlar (Marlin USB için serial:PORT@115200): %s", join(ports, ", "));
        });
    });
    return save();
}

Result<std::vector<PrinterSetting>> DesktopApp::FetchPrinters() {
    const std::string k = key();
    if (k.empty()) return fail(T("e.noKey"));
    ServiceReply r = doJSON("GET", "/api/agent/printers", {{"x-agent-key", k}});
    if (r.error) return fail(*r.error);
    if (r.status == 401 || r.status == 403) return fail(Error(Tf("e.keyRefused", r.status), Error(kCredentialRefused)));
    if (r.status != 200) return fail(Tf("e.printersGet", r.status));
    auto list = decodeJson<PrinterList>(r.body);
    if (!list) return fail(list.error());
    if (list->ok == false || !list->hasList) return fail(Tf("e.badResp", r.status));
    std::vector<PrinterSetting> kept;
    for (const auto& p : list->printers) {
        if (p.agentEnabled && !p.agentBaseUrl.empty()) {
            kept.push_back(toSetting(p));
        } else {
            logf("izleme dışı (atlandı): %s (etkin=%v adres=%q)", p.name, p.agentEnabled,
                 redactURL(p.agentBaseUrl));
        }
    }
    logf("FetchPrinters: %d kayıt geldi, %d takip edilecek", list->printers.size(), kept.size());
    return kept;
}

Result<std::vector<MachineSetting>> DesktopApp::FetchMachines() {
    const std::string k = key();
    if (k.empty()) return fail(T("e.noKey"));
    ServiceReply r = doJSON("GET", "/api/agent/machines", {{"x-agent-key", k}});
    if (r.error) return fail(*r.error);
    if (r.status != 200) return fail(Tf("e.machinesGet", r.status));
    auto list = decodeJson<MachineList>(r.body);
    if (!list) return fail(list.error());
    if (list->ok == false || !list->hasList) return fail(Tf("e.badResp", r.status));
    std::vector<MachineSetting> kept;
    for (const auto& m : list->machines) {
        if (m.agentEnabled && !m.agentBaseUrl.empty()) {
            kept.push_back(toSetting(m));
        } else {
            logf("izleme dışı makine (atlandı): %s (etkin=%v adres=%q)", m.name, m.agentEnabled,
                 redactURL(m.agentBaseUrl));
        }
    }
    logf("FetchMachines: %d kayıt geldi, %d takip edilecek", list->machines.size(), kept.size());
    return kept;
}

namespace {

template <class Reply, class Stored>
RegisterResult registerFound(DesktopApp& app, const std::vector<DiscoverEntry>& entries, bool machine,
                             Stored AppConfigFile::*list, const char* failKey) {
    const std::string k = app.key();
    if (k.empty()) return {0, Error(T("e.noKey"))};
    Json items = Json::array();
    for (const auto& e : entries) items.push_back(registrationItem(e, machine));
    const char* name = machine ? "machines" : "printers";
    ServiceReply r = app.doJSON("POST", std::string("/api/agent/") + name, {{"x-agent-key", k}}, Json{{name, items}});
    if (r.error) return {0, r.error};
    if (r.status != 200) return {r.status, Error(Tf(failKey, r.status, truncateUtf8(r.body, 200)))};
    // A 200 whose body is not the answer cannot be merged: reporting success would hide that
    // the devices have no secret here.
    auto got = decodeJson<Reply>(r.body);
    if (!got) return {r.status, Error(Tf("e.badResp", r.status))};
    {
        std::lock_guard<std::mutex> lock(app.mu);
        if constexpr (std::is_same_v<Reply, RegisteredMachines>) {
            mergeRegistered(app.cfg.*list, got->machines);
        } else {
            mergeRegistered(app.cfg.*list, got->printers);
        }
    }
    (void)app.save();
    return {200, std::nullopt};
}

}  // namespace

RegisterResult DesktopApp::RegisterDiscovered(const std::vector<DiscoverEntry>& entries) {
    return registerFound<RegisteredPrinters>(*this, entries, false, &AppConfigFile::printers, "e.regFail");
}

RegisterResult DesktopApp::RegisterDiscoveredMachines(const std::vector<DiscoverEntry>& entries) {
    return registerFound<RegisteredMachines>(*this, entries, true, &AppConfigFile::machines, "e.machRegFail");
}

void DesktopApp::resolveOrigin() {
    const std::string k = key();
    if (k.empty()) return;
    ServiceReply r = doJSONAt(defaultServer, "GET", "/api/agent/whoami", {{"x-agent-key", k}}, std::nullopt);
    if (r.error || r.status != 200) {
        logf("origin çözümü başarısız (mevcut korunuyor): status=%d err=%v", r.status,
             r.error ? r.error->message : std::string());
        return;
    }
    auto who = decodeJson<WhoAmI>(r.body);
    if (!who) return;
    OriginAnswer a = originFromWhoami(*who, defaultServer);
    if (a.kind == OriginAnswer::Kind::Refuse) {
        // Every credential follows "server": only a plain https origin may move it.
        logf("sunucu adresi reddedildi (mevcut korunuyor): origin=%q slug=%q", who->origin, who->slug);
        return;
    }
    if (a.kind != OriginAnswer::Kind::Accept) return;
    bool changed;
    {
        std::lock_guard<std::mutex> lock(mu);
        changed = cfg.server != a.origin;
        cfg.server = a.origin;
    }
    if (changed) {
        logf("sunucu adresi: %s", a.origin);
        (void)save();
    }
}

}  // namespace kelvora
