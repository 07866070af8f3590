#include "devices/readers.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devices/bambu.h"
#include "devices/elegoo.h"
#include "devices/http.h"
#include "devices/marlin.h"
#include "devices/mtconnect.h"
#include "devices/opcua.h"
#include "devices/proto_parse.h"
#include "devices/readers_extra.h"
#include "devices/readers_machine.h"
#include "devices/remote_print.h"
#include "devices/ruida.h"

namespace kelvora {
namespace {

constexpr size_t kReasonMax = 160;
const char* const kPartialState = "durum belirlenemedi (kısmi veri)";

PrinterState failedPrinter(std::string_view reason) {
    PrinterState p;
    p.Reason = truncate(reason, kReasonMax);
    return p;
}

MachineState failedMachine(std::string_view reason) {
    MachineState m;
    m.Reason = truncate(reason, kReasonMax);
    return m;
}

template <class T>
void takeIfPresent(std::optional<T>& into, const std::optional<T>& from) {
    if (from) into = from;
}

// Device messages end up in pushes, logs and the tray's rows.
constexpr size_t kMessageMax = 256;

// A value that overflowed or came out undefined (a huge rate times 100, a division by a tiny
// scale) is no reading at all.
void keepFinite(std::optional<double>& v) {
    if (v && !std::isfinite(*v)) v.reset();
}

void keepPercent(std::optional<double>& v) {
    keepFinite(v);
    if (v) *v = std::clamp(*v, 0.0, 100.0) + 0.0;  // + 0.0 turns -0 into 0
}

template <class Reading>
void boundReading(Reading& r) {
    keepPercent(r.Progress);
    keepFinite(r.ElapsedSec);
    keepFinite(r.RemainingSec);
    keepFinite(r.TotalSec);
    r.Message = truncateUtf8(r.Message, kMessageMax);
}

PrinterState bounded(PrinterState p) {
    boundReading(p);
    keepFinite(p.NozzleTemp);
    keepFinite(p.BedTemp);
    keepFinite(p.NozzleTarget);
    keepFinite(p.BedTarget);
    keepFinite(p.LayerCurrent);
    return p;
}

MachineState bounded(MachineState m) {
    boundReading(m);
    return m;
}

}  // namespace

DeviceReaders defaultDeviceReaders() {
    DeviceReaders r;
    // An empty native reader stands for a family whose reader is not part of this build yet; such a
    // machine reads as an unsupported type, while its HTTP road already works.
    r.machines = {
        {"grbl", {MachineRoad::NativeOrJSON, {}}},   {"opcua", {MachineRoad::NativeOrJSON, {}}},
        {"modbus", {MachineRoad::NativeOrJSON, {}}}, {"ruida", {MachineRoad::NativeOrJSON, {}}},
        {"http", {MachineRoad::JSONStatus, {}}},     {"cncjs", {MachineRoad::JSONStatus, {}}},
        {"linuxcnc", {MachineRoad::JSONStatus, {}}}, {"lightburn", {MachineRoad::JSONStatus, {}}},
        {"mtconnect", {MachineRoad::Native, {}}},    {"marlin", {MachineRoad::PrinterReader, {}}},
    };
    r.printers = {
        {"octoprint", readOctoprint},
        {"moonraker", readMoonraker},
        {"creality", readCreality},
        {"prusalink", readPrusalink},
        {"rrf", readRrf},
        {"ultimaker", readUltimaker},
        {"formlabs", readFormlabs},
    };
    r.jsonStatus = readMachineHTTP;
    r.machines["grbl"].read = readGrblTCP;
    r.machines["modbus"].read = readModbus;
    r.machines["ruida"].read = [](const MachineSetting& s) { return readRuidaUDP(s); };
    r.machines["mtconnect"].read = readMTConnect;
    r.machines["opcua"].read = static_cast<Result<MachineState> (*)(const MachineSetting&)>(readOPCUA);
    r.printers["flashforge"] = readFlashforge;
    r.printers["snapmaker"] = readSnapmaker;
    r.printers["bambu"] = readBambu;
    r.printers["elegoo"] = readElegoo;
    r.printers["marlin"] = readMarlinSerial;
    return r;
}

const DeviceReaders& deviceReaders() {
    static const DeviceReaders readers = defaultDeviceReaders();
    return readers;
}

const PrinterReaders& printerReaders() { return deviceReaders().printers; }

PrinterState PrinterStateCache::mergeAndStore(const std::string& printerId, const PrinterState& reading) {
    std::lock_guard<std::mutex> lock(mu_);
    PrinterState merged = reading;
    auto it = states_.find(printerId);
    if (it != states_.end()) merged = mergeCC2(it->second, reading);
    if (!merged.State.empty()) states_[printerId] = merged;
    return merged;
}

std::optional<PrinterState> PrinterStateCache::get(const std::string& printerId) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = states_.find(printerId);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

size_t PrinterStateCache::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return states_.size();
}

PrinterStateCache& lastPrinterStates() {
    static PrinterStateCache cache;
    return cache;
}

PrinterState mergeCC2(const PrinterState& older, const PrinterState& newer) {
    PrinterState out = older;
    if (newer.OK) out.OK = true;
    if (newer.StateKnown) {
        out.State = newer.State;
        out.StateKnown = true;
    }
    takeIfPresent(out.Progress, newer.Progress);
    takeIfPresent(out.NozzleTemp, newer.NozzleTemp);
    takeIfPresent(out.BedTemp, newer.BedTemp);
    takeIfPresent(out.NozzleTarget, newer.NozzleTarget);
    takeIfPresent(out.BedTarget, newer.BedTarget);
    takeIfPresent(out.ElapsedSec, newer.ElapsedSec);
    takeIfPresent(out.RemainingSec, newer.RemainingSec);
    takeIfPresent(out.TotalSec, newer.TotalSec);
    takeIfPresent(out.LayerCurrent, newer.LayerCurrent);
    takeIfPresent(out.FilamentDetected, newer.FilamentDetected);
    if (!newer.Message.empty()) out.Message = newer.Message;
    // A printer that says it is idle or in error runs no job: the last job's progress, times,
    // layer and file name would otherwise stay on its row forever.
    if (newer.StateKnown && (newer.State == "idle" || newer.State == "error")) {
        out.Progress = newer.Progress;
        out.ElapsedSec = newer.ElapsedSec;
        out.RemainingSec = newer.RemainingSec;
        out.TotalSec = newer.TotalSec;
        out.LayerCurrent = newer.LayerCurrent;
        out.Message = newer.Message;
    }
    return out;
}

PrinterState readPrinter(const PrinterSetting& setting) {
    return readPrinter(setting, deviceReaders(), lastPrinterStates());
}

PrinterState readPrinter(const PrinterSetting& setting, const DeviceReaders& readers, PrinterStateCache& cache) {
    auto it = readers.printers.find(setting.agentType);
    if (it == readers.printers.end() || !it->second)
        return failedPrinter(strf("desteklenmeyen tip: %s", setting.agentType));
    Result<PrinterState> read = it->second(setting);
    if (!read) {
        PrinterState failed = failedPrinter(read.error().message);
        failed.AwaitingUser = read.error().is(kAwaitingUser);
        return failed;
    }
    PrinterState st = bounded(std::move(*read));
    st.OK = true;
    st.StateKnown = !st.State.empty();
    st.Reason.clear();
    if (!setting.printerId.empty()) st = cache.mergeAndStore(setting.printerId, st);
    if (st.State.empty()) return failedPrinter(kPartialState);
    return st;
}

MachineState readMachine(const MachineSetting& setting) { return readMachine(setting, deviceReaders()); }

namespace {
MachineState dispatchMachine(const MachineSetting& setting, const DeviceReaders& readers);
}  // namespace

MachineState readMachine(const MachineSetting& setting, const DeviceReaders& readers) {
    MachineState m = dispatchMachine(setting, readers);
    return m.OK ? bounded(std::move(m)) : m;
}

namespace {

MachineState dispatchMachine(const MachineSetting& setting, const DeviceReaders& readers) {
    const std::string& type = setting.agentType;
    auto unsupported = [&] { return failedMachine(strf("desteklenmeyen makine tipi: %s", type)); };
    auto viaJSON = [&] {
        if (!readers.jsonStatus) return unsupported();
        return wrapMachine(readers.jsonStatus(setting));
    };
    auto printerReader = [&]() -> const PrinterReader* {
        auto p = readers.printers.find(type);
        return p != readers.printers.end() && p->second ? &p->second : nullptr;
    };

    auto m = readers.machines.find(type);
    if (m != readers.machines.end()) {
        const MachineReaderEntry& e = m->second;
        switch (e.road) {
            case MachineRoad::NativeOrJSON:
                if (isHTTPURL(setting.baseUrl)) return viaJSON();
                [[fallthrough]];
            case MachineRoad::Native:
                if (!e.read) return unsupported();
                return wrapMachine(e.read(setting));
            case MachineRoad::JSONStatus:
                return viaJSON();
            case MachineRoad::PrinterReader: {
                const PrinterReader* r = printerReader();
                if (!r) return unsupported();
                Result<PrinterState> p = (*r)(asPrinter(setting));
                if (!p) return failedMachine(p.error().message);
                return machineFromPrinter(*p);
            }
        }
    }
    // A printer family registered as a machine.
    const PrinterReader* r = printerReader();
    if (!r) return unsupported();
    Result<PrinterState> p = (*r)(asPrinter(setting));
    if (!p) return failedMachine(p.error().message);
    if (p->State.empty()) return failedMachine(kPartialState);
    return machineFromPrinter(*p);
}

}  // namespace

Result<MachineState> readMachineHTTP(const MachineSetting& setting) {
    std::string url = trimSpace(setting.baseUrl);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return fail("makine adresi tanımlı değil (base URL gerekli)");
    JSONReply reply = jsonHTTPGetFullAuth(url, setting.apiKey, kDeviceReadTimeout);
    if (reply.status != 200 || reply.object.empty())
        return fail(strf("durum JSON'u alınamadı (HTTP %d)", reply.status));
    return machineFromPrinter(parseGenericStatus(reply.object));
}

namespace {

std::string baseOf(const std::string& baseUrl) {
    std::string b = baseUrl;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

// The reason phrase of a status, for failure texts of requests that got an unexpected status.
std::string statusLine(long status) {
    static const std::map<long, const char*> phrases = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    auto it = phrases.find(status);
    return it == phrases.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

std::string failureText(const GetStatus& st) { return st.error ? st.error->message : statusLine(st.status); }

const Json& path(const Json& v, std::initializer_list<std::string_view> keys) {
    const Json* cur = &v;
    for (auto k : keys) cur = &member(*cur, k);
    return *cur;
}

}  // namespace

namespace {

std::string octoprintState(const std::string& text) {
    if (contains(text, "print") && !contains(text, "paus")) return "printing";
    if (contains(text, "paus")) return "paused";
    if (text == "operational" || text == "ready" || text == "idle") return "idle";
    // "Error: <what>" is the printer's own error; "Offline after error" is a closed port.
    if (startsWith(text, "error")) return "error";
    if (contains(text, "error") || contains(text, "offline") || contains(text, "closed")) return "offline";
    return "idle";
}

}  // namespace

Result<PrinterState> readOctoprint(const PrinterSetting& s) {
    const std::string base = baseOf(s.baseUrl);
    auto version = jsonHTTPGet(base + "/api/version", s.apiKey, false, kDeviceReadTimeout);
    if (!version) return fail(version.error());
    auto printer = jsonHTTPGet(base + "/api/printer", s.apiKey, false, kDeviceReadTimeout);
    // OctoPrint answers 409 whenever the printer is not operational (offline, in error); the job
    // reply still carries the state text then.
    const bool notOperational = !printer && printer.error().message == "HTTP 409";
    if (!printer && !notOperational) return fail(printer.error());
    auto job = jsonHTTPGet(base + "/api/job", s.apiKey, false, kDeviceReadTimeout);
    if (!job) return fail(job.error());

    PrinterState st;
    const Json noPrinter = Json::object();
    const Json& printerReply = notOperational ? noPrinter : *printer;
    const Json& text = notOperational ? member(*job, "state") : path(printerReply, {"state", "text"});
    st.State = octoprintState(asciiLower(anyString(text)));
    st.NozzleTemp = fptr(path(printerReply, {"temperature", "tool0", "actual"}));
    st.BedTemp = fptr(path(printerReply, {"temperature", "bed", "actual"}));
    st.Message = anyString(path(*job, {"job", "file", "name"}));
    if (st.State == "printing") st.Progress = fptr(path(*job, {"progress", "completion"}));
    return st;
}

// Moonraker answers only the attributes it is asked for, and only for objects Klipper has:
// display_status exists only with a [display] or [display_status] section, so the progress of
// virtual_sdcard is asked for too. total_duration (the time since the start, pauses included)
// is not the job's length and is not asked for.
const char* const kMoonrakerStatusQuery =
    "/printer/objects/query?print_stats=state,message,filename,progress,print_duration"
    "&heater_bed=temperature&extruder=temperature&display_status=message,progress"
    "&virtual_sdcard=progress";

Result<PrinterState> readMoonraker(const PrinterSetting& s) {
    const std::string url = baseOf(s.baseUrl) + kMoonrakerStatusQuery;
    // The key goes in the header: Moonraker reads it from nowhere else, and a URL ends up in failure texts.
    auto reply = jsonHTTPGet(url, s.apiKey, false, kDeviceReadTimeout);
    if (!reply) return fail(reply.error());
    const Json& status = path(*reply, {"result", "status"});
    const Json& printStats = member(status, "print_stats");
    const Json& display = member(status, "display_status");

    PrinterState st;
    const std::string state = asciiLower(anyString(member(printStats, "state")));
    st.State = state == "printing" || state == "paused" || state == "error" ? state : "idle";
    st.NozzleTemp = fptr(path(status, {"extruder", "temperature"}));
    st.BedTemp = fptr(path(status, {"heater_bed", "temperature"}));
    std::optional<double> progress = fptr(member(printStats, "progress"));
    if (!progress) progress = fptr(member(display, "progress"));
    if (!progress) progress = fptr(path(status, {"virtual_sdcard", "progress"}));
    if (progress) st.Progress = round1(*progress * 100);
    st.Message = anyString(member(display, "message"));
    if (st.Message.empty()) st.Message = anyString(member(printStats, "filename"));
    st.ElapsedSec = fptr(member(printStats, "print_duration"));
    return st;
}

Result<PrinterState> readCreality(const PrinterSetting& s) { return readMoonraker(s); }

Result<PrinterState> readPrusalink(const PrinterSetting& s) {
    const std::string base = baseOf(s.baseUrl);
    auto reply = prusalinkGetJSON(base + "/api/v1/status", s.apiKey, kDeviceReadTimeout);
    if (!reply) return fail(reply.error());
    const Json& printer = member(*reply, "printer");
    const Json& job = member(*reply, "job");

    PrinterState st;
    const std::string state = asciiUpper(anyString(member(printer, "state")));
    if (state == "PRINTING") {
        st.State = "printing";
    } else if (state == "PAUSED") {
        st.State = "paused";
    } else if (state == "ERROR" || state == "ATTENTION") {
        st.State = "error";
    } else {
        st.State = "idle";
    }
    st.Progress = fptr(member(job, "progress"));
    st.NozzleTemp = fptr(member(printer, "temp_nozzle"));
    st.BedTemp = fptr(member(printer, "temp_bed"));
    st.Message = anyString(member(job, "file"));
    st.RemainingSec = fptr(member(job, "time_remaining"));
    st.ElapsedSec = fptr(member(job, "time_printing"));
    if (!job.is_object() && st.State != "printing" && st.State != "paused") return st;

    // The status names no file: the job resource does, and answers 204 when no job runs. Its
    // failure costs only the file name and times.
    auto current = prusalinkGetJSON(base + "/api/v1/job", s.apiKey, kDeviceReadTimeout);
    if (!current || current->empty()) return st;
    const Json& file = member(*current, "file");
    std::string name = anyString(member(file, "display_name"));
    if (name.empty()) name = anyString(member(file, "name"));
    if (!name.empty()) st.Message = name;
    if (auto v = fptr(member(*current, "time_remaining"))) st.RemainingSec = v;
    if (auto v = fptr(member(*current, "time_printing"))) st.ElapsedSec = v;
    if (!st.Progress) st.Progress = fptr(member(*current, "progress"));
    return st;
}

namespace {

// The current temperature of heater number idx in the Duet object model.
std::optional<double> duetHeater(const Json& heaters, const Json& idx) {
    if (!heaters.is_array() || !idx.is_number_integer()) return std::nullopt;
    int64_t i = idx.get<int64_t>();
    if (i < 0 || static_cast<size_t>(i) >= heaters.size()) return std::nullopt;
    return fptr(member(heaters[static_cast<size_t>(i)], "current"));
}

}  // namespace

namespace {

// The object model of a standalone board (no single-board computer, so no /machine/status), read
// inside a session (the machine password in apiKey). rr_model answers {"key", "flags", "result"}.
// The flag "f" would leave out every member that the firmware does not mark as changing often
// (job.file, heat.bedHeaters, the tools' heaters), so each part the reading needs is asked whole:
// "d99" as deep as it goes, "v" verbose members too, "n" nulls too. One part per request, as the
// board's own web interface asks: the whole model in one reply outgrows the firmware's buffers.
Result<Json> rrfStandaloneModel(const std::string& base, const std::string& password) {
    auto session = RrfSession::open(base, password, kDeviceReadTimeout);
    if (!session) return fail(session.error());
    Json doc = Json::object();
    for (const char* key : {"state", "job", "heat", "tools"}) {
        JSONReply model = jsonHTTPGetFull(base + "/rr_model?key=" + key + "&flags=d99vn", kDeviceReadTimeout);
        const Json& result = member(model.object, "result");
        const bool usable = result.is_array() || (result.is_object() && !result.empty());
        if (model.status != 200 || (!usable && std::string_view(key) == "state"))
            return fail(strf("Duet /rr_model alınamadı (HTTP %d)", model.status));
        doc[key] = result;
    }
    return doc;
}

}  // namespace

Result<PrinterState> readRrf(const PrinterSetting& s) {
    const std::string base = baseOf(s.baseUrl);
    JSONReply reply = jsonHTTPGetFull(base + "/machine/status", kDeviceReadTimeout);
    Json doc;
    if (reply.status == 404) {
        auto model = rrfStandaloneModel(base, trimSpace(s.apiKey));
        if (!model) return fail(model.error());
        doc = std::move(*model);
    } else if (reply.status != 200 || reply.object.empty()) {
        return fail(strf("Duet /machine/status alınamadı (HTTP %d)", reply.status));
    } else {
        doc = std::move(reply.object);
    }
    const Json& heat = member(doc, "heat");
    const Json& job = member(doc, "job");
    const Json& file = member(job, "file");
    const std::string status = asciiLower(anyString(path(doc, {"state", "status"})));

    PrinterState st;
    std::optional<double> position = fptr(member(job, "filePosition"));
    std::optional<double> size;
    // The object model that Duet firmware serves lists its heaters and points into that list; the
    // flat shape carries the values directly.
    const Json& heaters = member(heat, "heaters");
    if (heaters.is_array() || member(heat, "bedHeaters").is_array()) {
        // A tool change or a macro inside a running job keeps the job running.
        const bool jobLoaded = !anyString(member(file, "fileName")).empty();
        if (status == "processing" || status == "resuming") {
            st.State = "printing";
        } else if ((status == "changingtool" || status == "busy") && jobLoaded) {
            st.State = "printing";
        } else if (status == "pausing" || status == "paused") {
            st.State = "paused";
        } else if (status == "halted") {
            st.State = "error";
        } else if (status == "disconnected" || status == "off") {
            st.State = "offline";
        } else {
            st.State = "idle";
        }
        const Json& bedHeaters = member(heat, "bedHeaters");
        if (bedHeaters.is_array() && !bedHeaters.empty()) st.BedTemp = duetHeater(heaters, bedHeaters[0]);
        const Json& tools = member(doc, "tools");
        if (tools.is_array() && !tools.empty()) {
            const Json& toolHeaters = member(tools[0], "heaters");
            if (toolHeaters.is_array() && !toolHeaters.empty()) st.NozzleTemp = duetHeater(heaters, toolHeaters[0]);
        }
        size = fptr(member(file, "size"));
    } else {
        if (contains(status, "printing")) {
            st.State = "printing";
        } else if (contains(status, "paus")) {
            st.State = "paused";
        } else if (contains(status, "halt")) {
            st.State = "error";
        } else {
            st.State = "idle";
        }
        st.BedTemp = fptr(path(heat, {"bed", "current"}));
        const Json& tools = member(heat, "tools");
        if (tools.is_array() && !tools.empty()) st.NozzleTemp = fptr(member(tools[0], "current"));
        size = fptr(member(job, "fileSize"));
    }
    st.Message = anyString(member(file, "fileName"));
    if (st.State == "printing" && position && size && *size > 0) st.Progress = round1(*position / *size * 100);
    return st;
}

namespace {

struct UltimakerJob {
    std::string state;
    std::optional<double> progress;
    std::string name;
    std::optional<double> timeElapsed;
    std::optional<double> timeTotal;
};

void decodeFields(JsonIn& in, UltimakerJob& j) {
    in.field("state", j.state)
        .field("progress", j.progress)
        .field("name", j.name)
        .field("time_elapsed", j.timeElapsed)
        .field("time_total", j.timeTotal);
}

}  // namespace

std::string ultimakerJobState(std::string_view printerStatus, std::string_view jobState) {
    const std::string job = asciiLower(jobState);
    if (job == "paused" || job == "pausing") return "paused";
    if (job == "printing" || job == "resuming" || job == "pre_print" || job == "post_print") return "printing";
    const std::string printer = asciiLower(printerStatus);
    if (printer == "error") return "error";
    if (printer == "printing") return "printing";
    return "idle";
}

Result<PrinterState> readUltimaker(const PrinterSetting& s) {
    const std::string base = baseOf(s.baseUrl);
    if (base.empty()) return fail("UltiMaker adresi gerekli");
    std::string printerStatus;
    GetStatus st = httpGetJSON(base + "/api/v1/printer/status", printerStatus);
    if (st.error || st.status != 200)
        return fail(strf("UltiMaker yerel API yanıt vermedi (HTTP %d): %v", st.status, failureText(st)));

    UltimakerJob job;
    GetStatus jobStatus = httpGetJSON(base + "/api/v1/print_job", job);
    if (jobStatus.error) job = UltimakerJob{};

    PrinterState out;
    out.State = ultimakerJobState(printerStatus, job.state);
    if (jobStatus.status == 200) {
        out.Message = job.name;
        if (job.progress) out.Progress = *job.progress * 100;
        out.ElapsedSec = job.timeElapsed;
        out.TotalSec = job.timeTotal;
        if (job.timeElapsed && job.timeTotal && *job.timeTotal >= *job.timeElapsed)
            out.RemainingSec = *job.timeTotal - *job.timeElapsed;
    }
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as a URL parser does it; nullopt for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]);
        int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The checks a URL parser makes before a request is ever built.
Status checkURL(std::string_view url) {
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
    if (auto hash = address.find('#'); hash != std::string::npos) {
        auto decoded = unescape(std::string_view(address).substr(hash + 1));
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
    if (st.error || st.status != 200)
        return fail(strf("PreFormServer yanıt vermedi (PreForm açık mı? HTTP %d): %v", st.status, failureText(st)));
    const Json* device = formlabsPickDevice(reply, endpoint->second);
    if (!device) return fail("PreForm'da yazıcı bulunamadı");
    return parseGenericStatus(*device);
}

MachineState wrapMachine(const Result<MachineState>& read) {
    if (!read) return failedMachine(read.error().message);
    return *read;
}

bool isHTTPURL(std::string_view s) {
    std::string t = asciiLower(trimSpace(s));
    return startsWith(t, "http://") || startsWith(t, "https://");
}

PrinterSetting asPrinter(const MachineSetting& m) {
    PrinterSetting p;
    p.name = m.name;
    p.printerId = m.machineId;
    p.secret = m.secret;
    p.agentType = m.agentType;
    p.baseUrl = m.baseUrl;
    p.apiKey = m.apiKey;
    p.cameraUrl = m.cameraUrl;
    p.cameraIntervalMin = m.cameraIntervalMin;
    return p;
}

MachineState machineFromPrinter(const PrinterState& p) {
    MachineState m;
    m.OK = true;
    m.State = p.State;
    m.Progress = p.Progress;
    m.Message = p.Message;
    m.ElapsedSec = p.ElapsedSec;
    m.RemainingSec = p.RemainingSec;
    m.TotalSec = p.TotalSec;
    return m;
}

}  // namespace kelvora
