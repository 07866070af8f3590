#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// A printer reader: one reading of the device, or why it could not be read. It need not set OK or
// StateKnown (readPrinter does) and leaves State empty only when the device gave no state word.
using PrinterReader = std::function<Result<PrinterState>(const PrinterSetting&)>;
// A machine reader sets OK itself on success.
using MachineReader = std::function<Result<MachineState>(const MachineSetting&)>;

// agentType (exact, case-sensitive) to its printer reader.
using PrinterReaders = std::map<std::string, PrinterReader>;

// How readMachine reaches one machine family.
enum class MachineRoad {
    Native,         // the family's own machine reader
    NativeOrJSON,   // an http(s) baseUrl is read as a JSON status document, any other address natively
    JSONStatus,     // always a JSON status document (readMachineHTTP)
    PrinterReader,  // the printer reader of the same agentType, its reading taken as a machine reading
};

struct MachineReaderEntry {
    MachineRoad road = MachineRoad::Native;
    // The native reader; empty while the family's reader is not part of this build (the machine then
    // reads as an unsupported type).
    MachineReader read;
};

// agentType (exact) to the way its machines are read. Types not listed here are read by the printer
// reader of the same type when there is one.
using MachineReaders = std::map<std::string, MachineReaderEntry>;

// Every reader the dispatch knows. Built once before the first poll and only read afterwards, so it
// needs no lock; tests build their own.
struct DeviceReaders {
    PrinterReaders printers;
    MachineReaders machines;
    MachineReader jsonStatus;  // the reader of JSON status documents (readMachineHTTP)
};

// The tables of this build: every printer and machine family that has a reader.
DeviceReaders defaultDeviceReaders();
// The process-wide tables (defaultDeviceReaders, built on first use).
const DeviceReaders& deviceReaders();
// The process-wide printer table.
const PrinterReaders& printerReaders();

// The last merged reading that carried a state word, per printer id. It only grows; its lock is
// held for one look-up, merge and store, never during a device exchange.
class PrinterStateCache {
public:
    // mergePrinterReading(cached entry, reading) when there is an entry; the result is stored when it has a state word.
    PrinterState mergeAndStore(const std::string& printerId, const PrinterState& reading);
    std::optional<PrinterState> get(const std::string& printerId) const;
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, PrinterState> states_;
};

// The process-wide cache used by readPrinter.
PrinterStateCache& lastPrinterStates();

// One printer reading through the reader of its agentType, merged over the cached one. Never fails:
// a failed reading has OK false and a Reason of at most 160 bytes.
PrinterState readPrinter(const PrinterSetting& setting);
PrinterState readPrinter(const PrinterSetting& setting, const DeviceReaders& readers, PrinterStateCache& cache);

// One machine reading by the dispatch of its agentType. Never cached or merged; never fails.
MachineState readMachine(const MachineSetting& setting);
MachineState readMachine(const MachineSetting& setting, const DeviceReaders& readers);

// A machine that publishes a JSON status document at its baseUrl (apiKey, when set, as "X-Api-Key").
Result<MachineState> readMachineHTTP(const MachineSetting& setting);

// The older reading with every value that the newer one carries laid over it.
PrinterState mergePrinterReading(const PrinterState& older, const PrinterState& newer);
// A failed machine read becomes a reading with only its Reason (160 bytes at most).
MachineState wrapMachine(const Result<MachineState>& read);
// True for a text that, trimmed and in any letter case, begins with "http://" or "https://".
bool isHTTPURL(std::string_view s);
// The printer setting a printer reader expects for a machine.
PrinterSetting asPrinter(const MachineSetting& m);
// The machine reading of a printer reading (OK true, no temperatures, layer or filament).
MachineState machineFromPrinter(const PrinterState& p);

}  // namespace kelvora
