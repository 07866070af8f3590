#include "devices/moonraker.h"

#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

// Moonraker answers only the attributes it is asked for, and only for objects Klipper has:
// display_status exists only with a [display] or [display_status] section, so the progress of
// virtual_sdcard is asked for too. total_duration (the time since the start, pauses included)
// is not the job's length and is not asked for.
const char* const kMoonrakerStatusQuery =
    "/printer/objects/query?print_stats=state,message,filename,progress,print_duration"
    "&heater_bed=temperature&extruder=temperature&display_status=message,progress"
    "&virtual_sdcard=progress";

Result<PrinterState> readMoonraker(const PrinterSetting& s) {
    const std::string url = trimSlashes(s.baseUrl) + kMoonrakerStatusQuery;
    // The key goes in the header: Moonraker reads it from nowhere else, and a URL ends up in failure texts.
    auto reply = jsonHTTPGet(url, s.apiKey, false, kDeviceReadTimeout);
    if (!reply) return fail(reply.error());
    const Json& status = jsonPath(*reply, {"result", "status"});
    const Json& printStats = member(status, "print_stats");
    const Json& display = member(status, "display_status");

    PrinterState st;
    const std::string state = asciiLower(anyString(member(printStats, "state")));
    st.State = state == "printing" || state == "paused" || state == "error" ? state : "idle";
    st.NozzleTemp = fptr(jsonPath(status, {"extruder", "temperature"}));
    st.BedTemp = fptr(jsonPath(status, {"heater_bed", "temperature"}));
    std::optional<double> progress = fptr(member(printStats, "progress"));
    if (!progress) progress = fptr(member(display, "progress"));
    if (!progress) progress = fptr(jsonPath(status, {"virtual_sdcard", "progress"}));
    if (progress) st.Progress = round1(*progress * 100);
    st.Message = anyString(member(display, "message"));
    if (st.Message.empty()) st.Message = anyString(member(printStats, "filename"));
    st.ElapsedSec = fptr(member(printStats, "print_duration"));
    return st;
}

Result<PrinterState> readCreality(const PrinterSetting& s) { return readMoonraker(s); }

Status moonrakerUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start) {
    return multipartUpload(base + "/server/files/upload", apiKey, name, content,
                           {{"root", "gcodes"}, {"print", start ? "true" : "false"}});
}

Result<ControlRequest> moonrakerControlRequest(std::string_view agentType, std::string_view baseUrl,
                                               std::string_view verb, std::string_view fileName) {
    std::string base = trimSlashes(baseUrl);
    if (verb == "pause" || verb == "resume" || verb == "cancel")
        return ControlRequest{"POST", base + "/printer/print/" + std::string(verb), ""};
    if (verb == "start")
        return ControlRequest{"POST", base + "/printer/print/start?filename=" + queryEscape(safeFileName(fileName)),
                              ""};
    return fail(strf("%s için %s desteklenmiyor", agentType, verb));
}

}  // namespace kelvora
