// One service command that the command check decided to run: labels, "open", GRBL machines and
// printers through their own protocols.
#include "service/commands_dispatch.h"

#include "app/core.h"
#include "app/service_client.h"
#include "base/format.h"
#include "base/http.h"
#include "base/safename.h"
#include "devices/grbl_stream.h"
#include "devices/remote_print.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "service/labels.h"
#include "software/open_command.h"

namespace kelvora {

using namespace std::chrono_literals;

Status confirmStart(const commandPayload& payload, const std::string& deviceName) {
    if (payload.autoStart) return {};
    bool yes = confirmDialog(T("n.confirmTitle"), Tf("n.confirmMsg", deviceName, safeFileName(payload.fileName)));
    if (!yes) return fail("yerel onay verilmedi");
    return {};
}

Result<std::string> DesktopApp::runCommand(const std::string& id, const std::string& kind,
                                           const std::string& printerId, const std::string& machineId,
                                           const std::string& payload) {
    if (kind == "label") {
        LabelPayload label;
        auto j = parseJson(payload);
        std::string why;
        if (!j || (!j->is_null() && !decodeValue(*j, label, why))) return fail("etiket verisi geçersiz");
        std::string printer;
        {
            std::lock_guard<std::mutex> lock(mu);
            printer = cfg.labelPrinter;
        }
        auto sent = printLabelRaw(printer, BuildZPL(label));
        if (!sent) return fail(sent.error());
        return std::string("etiket basıldı");
    }
    if (kind == "open") return runOpenCommand(*this, id, kind, printerId, machineId, payload);

    commandPayload p = decodeCommandPayload(payload);
    if (!machineId.empty()) return runMachineCommand(p, id, kind, printerId, machineId, payload);

    std::optional<PrinterSetting> printer;
    for (auto& s : printersSnapshot()) {
        if (s.printerId == printerId) {
            printer = std::move(s);
            break;
        }
    }
    if (printerId.empty() || !printer) return fail(errNotTracked());
    if (printer->baseUrl.empty()) return fail("yazıcı adresi yok");
    std::string name = printer->name.empty() ? printer->printerId : printer->name;

    if (kind == "start") {
        auto ok = confirmStart(p, name);
        if (!ok) return fail(ok.error());
        return remoteControl("start", p.fileName, *printer);
    }
    if (kind == "upload") {
        if (p.startAfter) {
            auto ok = confirmStart(p, name);
            if (!ok) return fail(ok.error());
        }
        auto file = downloadCommandFile(id, p);
        if (!file) return fail(file.error());
        return remoteUpload(file->name, file->bytes, p.startAfter, *printer);
    }
    return remoteControl(kind, p.fileName, *printer);  // "pause", "resume", "cancel"
}

Result<std::string> DesktopApp::runMachineCommand(const commandPayload& p, const std::string& id,
                                                  const std::string& kind, const std::string&,
                                                  const std::string& machineId, const std::string&) {
    std::optional<MachineSetting> machine;
    for (auto& m : machinesSnapshot()) {
        if (m.machineId == machineId) {
            machine = std::move(m);
            break;
        }
    }
    if (!machine) return fail(errNotTracked());
    if (machine->agentType != "grbl") return fail(strf("%s makinesine uzaktan komut desteklenmiyor", machine->agentType));
    if (kind == "pause" || kind == "resume" || kind == "cancel") return grblRealtime(kind, *machine);
    if (kind == "upload") {
        if (!p.startAfter) return fail("GRBL dosya saklamaz; “Yükle ve başlat” kullanın");
        auto ok = confirmStart(p, machine->name.empty() ? machine->machineId : machine->name);
        if (!ok) return fail(ok.error());
        auto file = downloadCommandFile(id, p);
        if (!file) return fail(file.error());
        return grblStartStream(file->name, file->bytes, *machine);
    }
    return fail(strf("GRBL için %s desteklenmiyor", kind));
}

Result<CommandFile> DesktopApp::downloadCommandFile(const std::string& id, const commandPayload& p) {
    HttpRequest req;
    req.method = "GET";
    req.url = server() + "/api/agent/commands/" + pathEscape(id) + "/file";
    setAuth(req.headers);
    req.timeout = 600s;
    req.maxBytes = kMaxCommandFile;
    req.failOverLimit = false;  // told apart below, with the size in the text
    req.caFile = http.caFile;
    HttpResponse resp = httpDo(req);
    if (resp.error) return fail(*resp.error);
    if (resp.status != 200) return fail(strf("dosya indirilemedi (HTTP %d)", resp.status));
    if (resp.overLimit) return fail(strf("dosya çok büyük (en fazla %d MB)", 512));
    CommandFile f;
    f.bytes = std::move(resp.body);
    f.name = safeFileName(!p.fileName.empty() ? p.fileName : p.gcodePath);
    return f;
}

}  // namespace kelvora
