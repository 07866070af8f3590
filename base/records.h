#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {

// One monitored printer as the service handed it over (an entry of "printers" in agent.json).
// Credentials are plain in memory; the configuration file keeps them protected.
struct PrinterSetting {
    std::string name;
    std::string printerId;
    std::string secret;
    std::string agentType;
    std::string baseUrl;
    std::string apiKey;
    std::string cameraUrl;
    int64_t cameraIntervalMin = 0;
    std::string energyType;  // "tasmota", "shelly_gen1", "shelly_gen2"
    std::string energyUrl;
};

// One monitored CNC, laser or other machine (an entry of "machines").
struct MachineSetting {
    std::string name;
    std::string machineId;
    std::string secret;
    std::string agentType;
    std::string baseUrl;
    std::string apiKey;
    std::string cameraUrl;
    int64_t cameraIntervalMin = 0;
};

// One device found on the local network by a scan; held in memory only. The optional fields are
// absent when no probe reported them (an empty text that a probe reported is still present).
struct DiscoverEntry {
    std::string host;
    int port = 0;
    std::string kind;
    std::string deviceClass;  // "printer", "cnc", "laser", "other" or "unknown"
    std::optional<std::string> name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<bool> apiKeyRequired;
};

}  // namespace kelvora

namespace kelvora {

// The exported settings files of one slicer (an entry of "sliceProfiles", by catalog program id).
struct SliceProfile {
    std::string Printer;
    std::string Process;
    std::string Filament;

    bool Empty() const { return Printer.empty() && Process.empty() && Filament.empty(); }
};

// One recognised installed program, as the program scan found it.
struct DetectedSoftware {
    std::string ID;
    std::string Name;
    std::string Category;
    std::string Level;
    std::string Version;
    std::string Path;
};

// One uninstall entry as the registry holds it; a missing value, or one that is not text, is empty.
struct InstalledEntry {
    std::string DisplayName;
    std::string DisplayVersion;
    std::string InstallLocation;
    std::string DisplayIcon;
};

// What one look at the computer found: uninstall entries whose name is a catalog program's, and
// candidate executable paths, each in the order read.
struct InstalledSources {
    std::vector<InstalledEntry> entries;
    std::vector<std::string> paths;
    // The versions that the system's package database gives the candidate paths, by path (where
    // packages, not uninstall entries, know a program's version).
    std::map<std::string, std::string> versions;
};

// The figures of one sliced print file. Every key is left out of JSON when zero or empty.
struct SliceMeta {
    int64_t printSeconds = 0;
    double filamentGrams = 0;
    double filamentMeters = 0;
    int64_t layerCount = 0;
    double resinMl = 0;
    std::string slicer;

    // True when no figure is set; the slicer name does not count.
    bool Empty() const {
        return printSeconds == 0 && filamentGrams == 0 && filamentMeters == 0 && layerCount == 0 && resinMl == 0;
    }
};

}  // namespace kelvora
