#include "devices/prusalink.h"

#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

Result<PrinterState> readPrusalink(const PrinterSetting& s) {
    const std::string base = trimSlashes(s.baseUrl);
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

PrinterReply prusalinkDo(const std::string& method, const std::string& url, const std::string& apiKey,
                         std::string_view body, const HttpHeaders& headers, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    if (!body.empty()) req.bodyPieces = {{.borrowed = body}};
    capReply(req, timeout);
    auto resp = prusalinkSend(std::move(req), apiKey);
    if (!resp) return PrinterReply{{}, resp.error(), std::nullopt};
    return asPrinterReply(std::move(*resp));
}

Status prusalinkUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start) {
    PrinterReply last;
    for (const char* storage : {"usb", "local"}) {
        HttpHeaders h{{"Content-Type", "application/octet-stream"},
                      {"Overwrite", "?1"},
                      {"Print-After-Upload", start ? "?1" : "?0"}};
        last = prusalinkDo("PUT", base + "/api/v1/files/" + storage + "/" + pathEscape(name), apiKey, content, h,
                           uploadTimeout());
        if (last.ok()) return {};
        if (!last.statusIs(404) && !last.statusIs(409)) break;
    }
    return asStatus(last);
}

namespace {
struct PrusaJob {
    Json id;
};
void decodeFields(JsonIn& in, PrusaJob& j) { in.field("id", j.id); }
}  // namespace

Status prusalinkControl(const std::string& base, const std::string& apiKey, const std::string& verb,
                        const std::string& fileName) {
    if (verb == "start") {
        PrinterReply last;
        for (const char* storage : {"usb", "local"}) {
            last = prusalinkDo("POST", base + "/api/v1/files/" + storage + "/" + pathEscape(safeFileName(fileName)),
                               apiKey, "", {}, kPrinterControlTimeout);
            if (last.ok() || !last.statusIs(404)) break;
        }
        return asStatus(last);
    }
    PrinterReply job =
        prusalinkDo("GET", base + "/api/v1/job", apiKey, "", {{"Accept", "application/json"}}, kPrinterControlTimeout);
    if (!job.ok()) return asStatus(job);
    std::string id;
    auto decoded = decodeJson<PrusaJob>(job.body);
    if (decoded && decoded->id.is_number()) id = dumpJson(decoded->id);
    if (trimSpace(job.body).empty() || id.empty()) return fail("PrusaLink: aktif iş yok");
    if (verb == "pause" || verb == "resume")
        return asStatus(
            prusalinkDo("PUT", base + "/api/v1/job/" + id + "/" + verb, apiKey, "", {}, kPrinterControlTimeout));
    if (verb == "cancel")
        return asStatus(prusalinkDo("DELETE", base + "/api/v1/job/" + id, apiKey, "", {}, kPrinterControlTimeout));
    return fail(strf("prusalink için %s desteklenmiyor", verb));
}

}  // namespace kelvora
