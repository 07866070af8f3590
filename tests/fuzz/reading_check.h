// What every reading that a reader hands on must be, whatever the device sent: a known state
// word, finite numbers, a percentage inside 0-100, and texts within their caps. A reading that
// breaks one aborts the fuzz run. With KELVORA_FUZZ_TRACE set, each reading goes to standard error.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "devices/readers.h"
#include "devices/state.h"

namespace kelvora::fuzz {

inline void checkNumber(const std::optional<double>& v) {
    if (v && !std::isfinite(*v)) std::abort();
}

inline void checkStateWord(const std::string& s) {
    if (s != "printing" && s != "paused" && s != "idle" && s != "error" && s != "offline") std::abort();
}

// A reading after readPrinter or readMachine: failed with a reason of at most 160 bytes, or read.
inline void checkReading(const PrinterState& p) {
    if (p.Reason.size() > 160) std::abort();
    if (!p.OK) {
        if (p.Reason.empty()) std::abort();
        return;
    }
    checkStateWord(p.State);
    checkNumber(p.Progress);
    if (p.Progress && (*p.Progress < 0 || *p.Progress > 100)) std::abort();
    for (const auto* v : {&p.NozzleTemp, &p.BedTemp, &p.NozzleTarget, &p.BedTarget, &p.ElapsedSec, &p.RemainingSec,
                          &p.TotalSec, &p.LayerCurrent})
        checkNumber(*v);
    if (p.Message.size() > 256) std::abort();
}

inline void checkReading(const MachineState& m) {
    if (m.Reason.size() > 160) std::abort();
    if (!m.OK) {
        if (m.Reason.empty()) std::abort();
        return;
    }
    if (m.State.empty()) std::abort();
    checkNumber(m.Progress);
    if (m.Progress && (*m.Progress < 0 || *m.Progress > 100)) std::abort();
    for (const auto* v : {&m.ElapsedSec, &m.RemainingSec, &m.TotalSec}) checkNumber(*v);
    if (m.Message.size() > 256) std::abort();
}

// One printer reading through the agent's reader table, as the poll cycle makes it.
inline PrinterState readOnce(const PrinterSetting& s) {
    PrinterStateCache cache;
    PrinterState p = readPrinter(s, deviceReaders(), cache);
    if (std::getenv("KELVORA_FUZZ_TRACE"))
        std::fprintf(stderr, "reading: ok=%d state=%s progress=%g message=%s reason=%s\n", p.OK, p.State.c_str(),
                     p.Progress.value_or(-1), p.Message.c_str(), p.Reason.c_str());
    checkReading(p);
    return p;
}

// One machine reading through the agent's reader table.
inline MachineState readMachineOnce(const MachineSetting& s) {
    MachineState m = readMachine(s, deviceReaders());
    if (std::getenv("KELVORA_FUZZ_TRACE"))
        std::fprintf(stderr, "reading: ok=%d state=%s progress=%g message=%s reason=%s\n", m.OK, m.State.c_str(),
                     m.Progress.value_or(-1), m.Message.c_str(), m.Reason.c_str());
    checkReading(m);
    return m;
}

}  // namespace kelvora::fuzz
