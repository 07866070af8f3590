#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/records.h"

namespace kelvora {

// One queued command as the service sends it (an item of GET /api/agent/commands).
struct AgentCommand {
    std::string id;
    std::string kind;
    std::string printerId;
    std::string machineId;  // when set it decides the target, also beside a printerId
    std::string payload;    // the raw JSON text of "payload"; empty when the key was absent
    // Why the item could not be read (nested too deep, a field of the wrong type); it is then
    // answered as failed with this text instead of running. Empty for a command that was read.
    std::string unreadable;
};
void decodeFields(JsonIn& in, AgentCommand& c);

// The kinds this agent carries out; anything else is dropped unanswered.
inline constexpr std::string_view allowedCommandKinds[] = {"label", "upload", "pause", "resume",
                                                           "cancel", "start", "open"};
bool allowedCommandKind(std::string_view kind);

// The kept commands of a command-list reply ({"ok": ..., "items": [...]}), in the order received:
// items with an id and an allowed kind. A missing or null "items" is an empty list. Items are read
// one by one: one that cannot be read is kept (marked unreadable) when its id can be read, and
// dropped otherwise; the others are read as usual. Only a reply that is no JSON object, or whose
// "items" is no list, fails whole.
Result<std::vector<AgentCommand>> parseCommands(std::string_view body);

// Payload of "upload", "start", "pause", "resume" and "cancel".
struct commandPayload {
    std::string gcodePath;  // names the downloaded file only when fileName is empty
    std::string fileName;
    bool autoStart = false;  // "auto": start without asking the person at the PC
    bool startAfter = false;
};
void decodeFields(JsonIn& in, commandPayload& p);
// Never fails: a payload that is not JSON (or none) leaves every field empty; a wrong-typed key
// keeps its default while the others are read.
commandPayload decodeCommandPayload(std::string_view raw);

// Payload of "label".
struct LabelPayload {
    std::string qr;
    std::string barcode;
    std::string title;
    std::vector<std::string> lines;
    int64_t copies = 0;
};
void decodeFields(JsonIn& in, LabelPayload& p);

// Payload of "open".
struct openPayload {
    std::string fileName;
    std::string programId;
};
void decodeFields(JsonIn& in, openPayload& p);

// The dispatch's answer for a command whose printer or machine is not configured here; the
// command check then neither logs nor answers it.
const Error& errNotTracked();
bool isNotTracked(const Error& e);

// Whether the command's device is one of ours: a machineId must name a configured machine,
// else a printerId a configured printer; a command with neither id is tracked.
bool commandTargetTracked(const AgentCommand& c, const std::vector<PrinterSetting>& printers,
                          const std::vector<MachineSetting>& machines);

// "start", and "upload" with "startAfter": the commands that start a job on a device.
bool startsAJob(const AgentCommand& c);

// "upload", "start" and "open" report "running" while they work.
bool isLongCommand(std::string_view kind);

// Calls report at once on the caller's thread, then once per interval on a task of its own,
// until the returned stop function is called. Stop waits for the task, so no report is under way
// once it returns; calling it again does nothing.
std::function<void()> startCommandHeartbeat(std::function<void()> report, std::chrono::nanoseconds interval,
                                            Clock& clock = systemClock());

}  // namespace kelvora
