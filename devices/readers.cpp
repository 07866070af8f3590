#include "devices/readers.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devices/bambu.h"
#include "devices/duet.h"
#include "devices/elegoo.h"
#include "devices/flashforge.h"
#include "devices/formlabs.h"
#include "devices/grbl.h"
#include "devices/http.h"
#include "devices/marlin.h"
#include "devices/modbus.h"
#include "devices/moonraker.h"
#include "devices/mtconnect.h"
#include "devices/octoprint.h"
#include "devices/opcua.h"
#include "devices/proto_parse.h"
#include "devices/prusalink.h"
#include "devices/ruida.h"
#include "devices/snapmaker.h"
#include "devices/ultimaker.h"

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
    if (it != states_.end()) merged = mergePrinterReading(it->second, reading);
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

PrinterState mergePrinterReading(const PrinterState& older, const PrinterState& newer) {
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
    // Kept values fill a gap of the same job only. A printer that says it runs none (idle, in
    // error, offline) keeps no job values; one that reports no temperature either has lost its
    // printer (a halted firmware, a closed port, Klipper not ready) and keeps nothing at all, unless
    // the report names only what changed.
    const bool noJob = newer.StateKnown && newer.State != "printing" && newer.State != "paused";
    if (noJob) {
        out.Progress = newer.Progress;
        out.ElapsedSec = newer.ElapsedSec;
        out.RemainingSec = newer.RemainingSec;
        out.TotalSec = newer.TotalSec;
        out.LayerCurrent = newer.LayerCurrent;
        out.Message = newer.Message;
    }
    out.Partial = newer.Partial;
    if (noJob && !newer.Partial && !newer.NozzleTemp && !newer.BedTemp && !newer.NozzleTarget && !newer.BedTarget) {
        out.NozzleTemp.reset();
        out.BedTemp.reset();
        out.NozzleTarget.reset();
        out.BedTarget.reset();
        out.FilamentDetected = newer.FilamentDetected;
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
        failed.Awaiting = read.error().is(kAwaitingUser) || read.error().is(kAwaitingReport);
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
    if (reply.status != 200 || reply.object.empty()) return fail(strf("durum JSON'u alınamadı (%s)", reply.cause()));
    return machineFromPrinter(parseGenericStatus(reply.object));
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
