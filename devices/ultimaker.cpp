#include "devices/ultimaker.h"

#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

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
    const std::string base = trimSlashes(s.baseUrl);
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

}  // namespace kelvora
