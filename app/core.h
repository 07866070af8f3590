#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/service_link.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/records.h"
#include "platform/secret_protector.h"

namespace kelvora {

struct commandPayload;
struct SliceMeta;
struct SliceResult;
struct CommandFile;
struct DeviceReaders;
class CommandLanes;

// agent.json. Credentials ("key" and every "secret" and "apiKey") are plain in memory and
// written in their stored form; "deviceToken" is held in its stored form only.
struct AppConfigFile {
    std::string server;
    std::string key;
    std::string deviceToken;
    std::optional<bool> autoStart;  // optional switches: absent reads as on
    std::vector<PrinterSetting> printers;
    std::vector<MachineSetting> machines;
    std::string lastSeen;
    // Service notifications already shown, oldest first: their ids, or for an item without an id
    // a digest of its content and time. Saved with "lastSeen", so a restart shows none again.
    std::vector<std::string> shownNotices;
    std::map<std::string, std::string> lastState;
    std::optional<bool> autoDiscover;
    std::vector<std::string> knownDevices;
    std::string lastDiscoverAt;
    std::optional<bool> autoUpdate;
    int64_t pollSeconds = 0;
    std::string labelPrinter;
    std::string quietStart;
    std::string quietEnd;
    std::optional<bool> richToast;
    std::string watchFolder;
    std::map<std::string, SliceProfile> sliceProfiles;
    std::string watchSince;
    // The watched files whose modification time equals "watchSince" that were handled already, so
    // that another file saved at the very same moment is still reported (once).
    std::vector<std::string> watchSinceNames;
    std::string language;
    // Empty means the built-in default of the device family (see DesktopApp's accessors).
    std::string bambuDefaultAccessCode;
    std::string elegooDefaultPassword;
};

// The largest agent.json that is read at start, and so the largest that is written.
inline constexpr size_t kConfigFileMax = 64u << 20;
// The folder of downloaded files in the configuration folder.
inline constexpr const char* kDownloadsFolder = "dosyalar";
// How a dashboard file being downloaded into that folder begins its name (a random rest follows).
inline constexpr std::string_view kDownloadPartMark = ".indiriliyor-";

inline constexpr const char* kDefaultBambuAccessCode = "60917283";
inline constexpr const char* kDefaultElegooPassword = "907315";

// The JSON of agent.json and its records, keys in file order, empty optional keys left out.
OrderedJson encodeJson(const PrinterSetting& p);
OrderedJson encodeJson(const MachineSetting& m);
OrderedJson encodeJson(const SliceProfile& s);
OrderedJson encodeJson(const AppConfigFile& c);
// Lenient decoding of the records (see base/json.h). With a tolerant JsonIn a wrong-typed key
// keeps its default while the others are read, also inside the lists and maps of agent.json.
void decodeFields(JsonIn& in, PrinterSetting& p);
void decodeFields(JsonIn& in, MachineSetting& m);
void decodeFields(JsonIn& in, SliceProfile& s);
void decodeFields(JsonIn& in, AppConfigFile& c);

// Settings of the service client.
struct ServiceHttp {
    std::chrono::milliseconds timeout{15000};  // one overall time-out per request
    std::string caFile;                        // empty: the system's trust store
    // The kept-alive client of the service (loadApp makes it); unset: a new transfer each request.
    std::shared_ptr<HttpClient> client;
};

using NoticeFn = std::function<void(const std::string& title, const std::string& message, const std::string& link)>;

// The one agent object.
class DesktopApp {
public:
    // Guards token, cfg, lastFail, software, keptStored and keepBadFile. Never held across input
    // or output: save copies the configuration under it and writes outside it.
    std::mutex mu;
    // Serialises saves, so the file's versions follow the order of their copies of cfg.
    std::mutex saveMu;
    std::string token;  // the device token in plain text; empty: not paired
    std::string dir;    // the configuration folder
    AppConfigFile cfg;
    ServiceHttp http;
    std::string defaultServer;  // the built-in origin (pairing, the origin question, the retry)
    std::map<std::string, int> lastFail;
    // Written once by main before any reader starts; read without mu.
    NoticeFn notice;
    std::function<void()> onRows;
    std::function<void()> exitForUpdate;
    std::vector<DetectedSoftware> software;

    SecretProtector* protector = nullptr;
    Clock* clock = nullptr;
    // The reader tables of the poll cycle and the diagnostics report; unset: this build's. Set
    // once before any read (tests hand in readers of their own).
    const DeviceReaders* readers = nullptr;
    const DeviceReaders& deviceReadersInUse() const;

    // Stored credentials that this user cannot unprotect (written by another user, or damaged),
    // by slot ("key", "printers/<id>/secret", "machines/<id>/apiKey", ...). While the slot's
    // value stays empty in memory, save writes this text back unchanged; a new non-empty value
    // replaces it. Code that empties a credential on purpose erases its slot here.
    std::map<std::string, std::string> keptStored;
    // The file held something that could not be read as a configuration; the first save keeps
    // it as "agent.json.bad" before replacing it.
    bool keepBadFile = false;

    DesktopApp() = default;
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    std::string configFile() const;

    // Writes agent.json whole through a temporary file that is renamed into place. A text that
    // the next start would refuse (over kConfigFileMax) is not written: the old file stays.
    // Must not be called while mu is held.
    Status save();

    std::string key();  // "paired" when a device token is held, else the workspace key
    bool HasKey();
    // Whether the service's last answer about this agent's key or token refused it (401 or 403);
    // a later answer of 2xx clears it. A held credential is then no connection.
    bool KeyRefused() const { return keyRefused.load(); }
    bool IsPaired();
    std::string server();
    bool AutoStartOn();
    void setAutoStart(bool on);
    bool autoDiscoverOn();
    void setAutoDiscover(bool on);
    bool autoUpdateOn();
    void setAutoUpdate(bool on);
    std::vector<PrinterSetting> printersSnapshot();
    std::vector<MachineSetting> machinesSnapshot();
    std::chrono::seconds pollInterval();
    // Stores a language ("tr" or "en" after normalising; anything else changes nothing) and
    // makes it the interface language. The caller saves.
    void setLanguage(std::string_view lang);
    bool quietNow();
    bool richToastOn();
    std::string bambuDefaultAccessCode();
    std::string elegooDefaultPassword();
    // What the interface shows (view_state.cpp): the state text of a device's last pushed state
    // ("waiting…" without one), and the stored workspace key ("" once paired).
    std::string lastStateLabel(const std::string& id);
    std::string cfgKey();

    // The service link (service_link.cpp). Every authenticated JSON call goes through doJSON;
    // raw transfers put their credential headers on with setAuth.
    ServiceReply doJSONAt(const std::string& base, const std::string& method, const std::string& path,
                          const HttpHeaders& headers, const std::optional<Json>& body);
    ServiceReply doJSON(const std::string& method, const std::string& path, const HttpHeaders& headers = {},
                        const std::optional<Json>& body = std::nullopt);
    void setAuth(HttpHeaders& headers);
    Status Pair(const std::string& code);
    Status SetKey(const std::string& key);
    Status connect();
    void resolveOrigin();
    Result<std::vector<PrinterSetting>> FetchPrinters();
    Result<std::vector<MachineSetting>> FetchMachines();
    RegisterResult RegisterDiscovered(const std::vector<DiscoverEntry>& entries);
    RegisterResult RegisterDiscoveredMachines(const std::vector<DiscoverEntry>& entries);

    // The background loops; each runs for the life of the process on a task of its own.
    void PollLoop();
    void UpdateLoop();
    void SoftwareLoop();

    // Installed programs (software/). ScanSoftware looks at the computer, stores the list and
    // reports it when paired; SoftwareList is a copy of the stored list. softwareLoopUntil is
    // SoftwareLoop with an end, for tests.
    std::vector<DetectedSoftware> ScanSoftware();
    std::vector<DetectedSoftware> SoftwareList();
    Status reportSoftware(const std::vector<DetectedSoftware>& list);
    void softwareLoopUntil(Wakeup& stop);
    // Opens the file in the detected program with that id, when it can open files.
    Status OpenInProgram(const std::string& id, const std::string& file);
    // "open": downloads the command's file into the download folder and opens it in the program
    // chosen for it, or in the text editor when none fits (software/open_command.cpp).
    Result<std::string> runOpenCommand(const std::string& id, const std::string& kind, const std::string& printerId,
                                       const std::string& machineId, const std::string& payload);
    // What the scan looks at; unset: this computer. Set once before any scan (tests).
    std::function<InstalledSources()> installedSources;

    // Slice profiles, command-line slicing and the print-file upload (slicing/slice_run.cpp).
    // SliceWithProgram and UploadPrintFile wait for the slicer and the network: call them from
    // a task.
    SliceProfile sliceProfile(const std::string& id);
    Status SetSliceProfile(const std::string& id, const SliceProfile& profile);
    std::pair<SliceResult, Status> SliceWithProgram(const std::string& id, const std::string& model);
    Result<std::string> UploadPrintFile(const std::string& path, const std::string& sourceName, const SliceMeta& meta);
    // The watched G-code folder (slicing/watch.cpp): the folder and the mark ("watchSince" read as
    // a time, the zero time when it does not read), and a change of folder, which saves.
    std::pair<std::string, std::chrono::system_clock::time_point> watchFolder();
    Status SetWatchFolder(const std::string& folder);

    // The poll cycle (app/poll_cycle.cpp). pollLoopUntil is PollLoop with an end, for tests.
    void pollLoopUntil(Wakeup& stop);
    void tick();
    void PushAll();
    void PollPush(const PrinterSetting& setting);
    void PollPushMachine(const MachineSetting& setting);
    // After a state push: may start one snapshot task for the device's camera and returns at once
    // (camera/camera.cpp).
    void maybeCaptureCamera(const std::string& previous, const std::string& now, const PrinterSetting& setting);
    void maybeCaptureMachineCamera(const std::string& previous, const std::string& now, const MachineSetting& setting);
    void CheckNotifications();
    void autoScan();
    // One pass over the watched folder. Single-flight: while a pass runs (a slow share, a slow
    // service), another returns at once. The loop runs it as a task of its own.
    void ScanWatchFolder();
    std::mutex watchPassMu;
    // The automatic scan's look at the networks; unset: the scan of this build. Set once before
    // the loop starts (tests hand in a scan of loopback only).
    std::function<std::vector<DiscoverEntry>()> networkScan;
    // Background tasks of this object (the scan, the origin question, the command checks that
    // the cycle and the panel start) that have not ended yet; a test waits for 0 before it lets
    // the agent go.
    std::atomic<int> loopTasksRunning{0};
    // Runs fn on a detached thread counted in loopTasksRunning; what escapes fn is logged and ends
    // only the task. False (logged) when no thread could be started.
    bool startTask(std::function<void()> fn);
    // Starts CheckCommands as a task of its own (a check already running makes it return at once).
    void startCommandCheck();

    // The command channel and its dispatch (service/commands*.cpp).
    void CheckCommands();
    // The lanes the checks hand their commands to, one per device; made on first use.
    CommandLanes& commandLanes();
    bool commandTargetTracked(const std::string& id, const std::string& kind, const std::string& printerId,
                              const std::string& machineId, const std::string& payload);
    Result<std::string> runCommand(const std::string& id, const std::string& kind, const std::string& printerId,
                                   const std::string& machineId, const std::string& payload);
    Result<std::string> runMachineCommand(const commandPayload& p, const std::string& id, const std::string& kind,
                                          const std::string& printerId, const std::string& machineId,
                                          const std::string& payload);
    Result<CommandFile> downloadCommandFile(const std::string& id, const commandPayload& p);

private:
    std::mutex lanesMu;
    std::shared_ptr<CommandLanes> lanes;
    std::atomic<bool> keyRefused{false};
    // Reads in flight by device ("p:" or "m:" and the id): the read's number and start. Another
    // cycle leaves such a device alone until the read ends or outlives its watch.
    struct ReadClaim {
        uint64_t seq;
        Clock::Steady started;
    };
    std::map<std::string, ReadClaim> readsInFlight;
    // The number of the newest read whose outcome was taken, by device; an older read that ends
    // later is dropped. Guarded by mu.
    std::map<std::string, uint64_t> newestRead;
    uint64_t readSeq = 0;
    // Claims the device for a read; 0 when a read of it is already under way within its watch.
    uint64_t claimRead(const std::string& device);
    // Ends the claim; false when a newer read's outcome was already taken (this one is dropped).
    bool settleClaim(const std::string& device, uint64_t seq);
    // Counts a read in lastFail; the new number of failures in a row.
    int countRead(const std::string& id, bool ok);
    bool settleRead(const std::string& id, const std::string& name, const char* logPrefix, bool ok,
                    const std::string& reason, std::string& state, std::string& message);
    Json stateBody(const char* idKey, const std::string& id, const std::string& secret, const std::string& agentType,
                   const std::string& state);
    void sendState(const char* path, const char* logPrefix, const std::string& name, const Json& body,
                   const std::string& state);
    // Stores the pushed state in "lastState"; the one it replaces (empty when none).
    std::string swapLastState(const std::string& id, const std::string& state);
    void showNotice(const std::string& title, const std::string& message, const std::string& link);
};

// The per-user configuration folder: $XDG_CONFIG_HOME (else ~/.config) joined with
// "KelvoraAgent"; "./KelvoraAgent" when the user has no such folder. Creates nothing.
std::string configDir();
std::string configPath();
// The computer's host name, "unknown-pc" when unknown.
std::string deviceName();
// "tr" when the desktop's language is Turkish, else "en".
std::string displayLanguage();

struct LoadOptions {
    std::string configDir;                       // empty: configDir()
    std::string defaultServer;                   // empty: the built-in origin
    std::string caFile;                          // empty: the system's trust store
    SecretProtector* protector = nullptr;        // null: the current user's protector
    Clock* clock = nullptr;                      // null: the system clock
    std::optional<std::string> displayLanguage;  // unset: displayLanguage()
};

// Builds the agent object from agent.json over the defaults. Never fails and writes nothing.
std::unique_ptr<DesktopApp> loadApp(const LoadOptions& options = {});

// Hands the device connectors what they read from this agent's configuration: the Bambu default
// access code (read at each use, so an edited file counts after a restart as any setting does) and
// the configuration folder for the printers' pinned certificates. main calls it once after loadApp.
void installDeviceSettings(DesktopApp& app);

// The process-wide agent object, set once by main before any task starts.
extern DesktopApp* desktopApp;

}  // namespace kelvora
