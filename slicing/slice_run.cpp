// Slice profiles, the slicers' command lines, the slicer run and the print-file upload.
#include "slicing/slice_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "app/core.h"
#include "app/service_client.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/pathtext.h"
#include "base/safename.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/i18n.h"
#include "platform/child_process.h"
#include "slicing/slicer.h"
#include "software/software_catalog.h"
#include "software/software_detect.h"

namespace kelvora {
namespace {

// The print time CuraEngine writes into a header it writes before the figures are known.
constexpr int64_t kCuraUnknownTime = 6666;

std::atomic<int64_t> sliceLimitMs{std::chrono::duration_cast<std::chrono::milliseconds>(kSliceLimit).count()};

// A program file of this system carries no ".exe": its twins are looked for without it too.
bool systemProgramName(std::string_view exe) {
    std::string_view base = baseNameAny(exe);
    return !exe.empty() && exe.front() == '/' && base.find('.') == std::string_view::npos;
}

// A path as the slicer must see it: absolute, so a name that starts with "-" is never an option.
std::string absolutePath(const std::string& p) {
    if (p.empty()) return p;
    std::error_code ec;
    std::string abs = std::filesystem::absolute(p, ec).string();
    return ec ? p : abs;
}

SliceProfile absoluteProfile(SliceProfile p) {
    p.Printer = absolutePath(p.Printer);
    p.Process = absolutePath(p.Process);
    p.Filament = absolutePath(p.Filament);
    return p;
}

// The size of a regular file, or why it has none ("open <path>: <reason>", as Go says it).
Result<uint64_t> regularFileSize(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        std::string why = std::error_code(errno, std::generic_category()).message();
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
        return fail(strf("open %s: %s", p, why));
    }
    if (!S_ISREG(st.st_mode)) return fail(strf("open %s: not a regular file", p));
    return static_cast<uint64_t>(st.st_size);
}

// Two runs for models of the same stem would share one output file: runs are taken one at a time.
std::mutex sliceRunMu;

}  // namespace

void setSliceLimit(std::chrono::milliseconds limit) { sliceLimitMs = limit.count(); }
std::chrono::milliseconds sliceLimit() { return std::chrono::milliseconds(sliceLimitMs.load()); }

std::string consoleExe(const std::string& exe, const std::function<bool(const std::string&)>& exists) {
    const std::string b = asciiLower(baseNameAny(exe));
    const std::string d(dirNameAny(exe));
    std::vector<std::string> candidates;
    if (b.find("prusa") != std::string::npos) {
        candidates = {"prusa-slicer-console.exe"};
    } else if (b.find("cura") != std::string::npos) {
        candidates = {"CuraEngine.exe", "curaengine.exe"};
    } else if (b.find("superslicer") != std::string::npos) {
        candidates = {"superslicer_console.exe", "superslicer-console.exe"};
    }
    const bool bare = systemProgramName(exe);
    for (auto name : candidates) {
        if (bare) name.resize(name.size() - 4);
        std::string p = d.empty() ? name : d + exe[d.size()] + name;
        if (exists(p)) return p;
    }
    return exe;
}

std::string sliceStem(std::string_view model) {
    std::string name = safeFileName(model);
    auto dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    if (endsWith(name, ".gcode")) name.resize(name.size() - 6);
    return name;
}

std::optional<Error> profilePathRefused(const SliceProfile& profile) {
    for (const std::string* p : {&profile.Printer, &profile.Process, &profile.Filament})
        if (p->find(';') != std::string::npos) return Error(Tf("sx.semicolon", *p));
    return std::nullopt;
}

Result<SliceCommand> sliceArgs(std::string_view family, const std::string& model, const std::string& out,
                               const SliceProfile& profile) {
    if (model.empty()) return fail(T("sx.noModel"));
    const std::string stem = sliceStem(model);
    SliceCommand cmd;
    if (family == "prusa") {
        if (profile.Empty()) return fail(T("sx.needIni"));
        cmd.args = {"--export-gcode"};
        for (const std::string* p : {&profile.Printer, &profile.Process, &profile.Filament}) {
            if (p->empty()) continue;
            cmd.args.push_back("--load");
            cmd.args.push_back(*p);
        }
        cmd.output = joinPath(out, stem + ".gcode");
        cmd.args.insert(cmd.args.end(), {"--output", cmd.output, model});
    } else if (family == "cura-try") {
        if (profile.Printer.empty()) return fail(T("sx.needDef"));
        if (extLower(model) != ".stl") return fail(T("sx.curaSTL"));
        cmd.output = joinPath(out, stem + ".gcode");
        cmd.args = {"slice", "-v", "-j", profile.Printer, "-l", model, "-o", cmd.output};
    } else if (family == "bambu" || family == "orca" || family == "orca-try") {
        if (profile.Printer.empty() || profile.Process.empty()) return fail(T("sx.needOrca"));
        if (auto refused = profilePathRefused(profile)) return fail(*refused);
        cmd.args = {model, "--load-settings", profile.Process + ";" + profile.Printer};
        if (!profile.Filament.empty()) cmd.args.insert(cmd.args.end(), {"--load-filaments", profile.Filament});
        cmd.args.insert(cmd.args.end(), {"--slice", "0", "--outputdir", out, "--export-3mf", stem + ".gcode.3mf"});
        cmd.output = joinPath(out, stem + ".gcode.3mf");
    } else {
        return fail(T("sx.noCLI"));
    }
    return cmd;
}

std::optional<SliceMeta> curaReportMeta(std::string_view output) {
    static constexpr std::string_view kBegin = "Gcode header after slicing:";
    auto begin = output.rfind(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    // The header is a run of comment lines: 4.x prints it on the lines after the marker and closes
    // it with "End of gcode header.", 5.x starts it on the marker's own line and the next log line
    // follows (blank lines between). It ends at the first line that is not a comment.
    std::string_view rest = output.substr(begin + kBegin.size());
    size_t end = 0;
    while (end < rest.size()) {
        size_t nl = rest.find('\n', end);
        const size_t next = nl == std::string_view::npos ? rest.size() : nl + 1;
        std::string line = trimSpace(rest.substr(end, next - end));
        if (!line.empty() && line.front() != ';') break;
        end = next;
    }
    return parseGcodeSliceMeta(rest.substr(0, end));
}

SliceProfile DesktopApp::sliceProfile(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cfg.sliceProfiles.find(id);
    return it == cfg.sliceProfiles.end() ? SliceProfile{} : it->second;
}

Status DesktopApp::SetSliceProfile(const std::string& id, const SliceProfile& profile) {
    if (auto refused = profilePathRefused(profile)) return fail(*refused);
    {
        std::lock_guard<std::mutex> lock(mu);
        cfg.sliceProfiles[id] = profile;
    }
    return save();
}

std::pair<SliceResult, Status> DesktopApp::SliceWithProgram(const std::string& id, const std::string& model) {
    SliceResult res;
    auto failed = [&](Error e) { return std::pair<SliceResult, Status>{std::move(res), fail(std::move(e))}; };

    const catalogEntry* row = catalogByID(id);
    std::optional<DetectedSoftware> program;
    for (const auto& s : SoftwareList())
        if (s.ID == id) program = s;
    if (!row || !program || program->Path.empty() || row->SliceFamily.empty()) return failed(Error(T("sx.noCLIOpen")));
    const std::string& family = row->SliceFamily;

    const std::string out = joinPath(dir, kSliceOutputDir);
    if (auto made = makeDirs(out, 0755); !made) return failed(made.error());

    auto cmd = sliceArgs(family, absolutePath(model), out, absoluteProfile(sliceProfile(id)));
    if (!cmd) return failed(cmd.error());

    std::string exe = program->Path;
    if (family == "prusa" || family == "cura-try") exe = consoleExe(exe, programFileExists);

    std::lock_guard<std::mutex> one(sliceRunMu);
    std::error_code ec;
    std::filesystem::remove(cmd->output, ec);  // an old output must never pass for a new one

    ChildOutcome run = runChild({.program = exe, .args = cmd->args, .limit = sliceLimit()});
    res.Log = run.output.size() > kSliceLogBytes ? run.output.substr(run.output.size() - kSliceLogBytes) : run.output;
    if (run.timedOut) {
        std::filesystem::remove(cmd->output, ec);
        return failed(Error(Tf("sx.timeout", formatDuration(sliceLimit()))));
    }

    std::optional<std::string> content;
    auto size = regularFileSize(cmd->output);
    if (size && *size > kPrintFileMax) {
        // An output was produced: it is only too large to be taken (and uploaded).
        std::filesystem::remove(cmd->output, ec);
        return failed(Error(Tf("sx.tooLarge", kPrintFileMax >> 20)));
    }
    if (size && *size > 0) {
        if (auto read = readFile(cmd->output, kPrintFileMax)) content = std::move(*read);
    }
    if (!content) {
        std::filesystem::remove(cmd->output, ec);
        const std::string hint = family == "orca-try" || family == "cura-try" ? " " + T("sx.orcaHint") : "";
        if (run.error) return failed(Error(Tf("sx.failed", run.error->message, hint)));
        return failed(Error(Tf("sx.noOutput", hint)));
    }

    res.Meta = parseSliceOutput(cmd->output, *content);
    if (family == "cura-try") {
        // CuraEngine writes its header into the file before it knows the figures (";TIME:6666",
        // ";Filament used: 0m", its getFileHeader without a print time) and prints the real one in
        // its verbose report. The report's figures win; without any, the file's own header counts
        // unless it is that placeholder.
        std::optional<SliceMeta> report = curaReportMeta(run.output);
        if (report && (report->printSeconds > 0 || report->filamentMeters > 0)) {
            res.Meta.printSeconds = report->printSeconds;
            res.Meta.filamentMeters = report->filamentMeters;
            if (report->filamentGrams > 0) res.Meta.filamentGrams = report->filamentGrams;
        } else if (res.Meta.printSeconds == kCuraUnknownTime && res.Meta.filamentMeters == 0) {
            res.Meta.printSeconds = 0;
        }
    }
    if (res.Meta.slicer.empty()) res.Meta.slicer = program->Name;
    res.Path = cmd->output;
    return {std::move(res), Status{}};
}

void decodeFields(JsonIn& in, PrintFileReply& r) { in.field("ok", r.ok).field("id", r.id).field("error", r.error); }

Result<std::string> DesktopApp::UploadPrintFile(const std::string& path, const std::string& sourceName,
                                                const SliceMeta& meta) {
    // The size decides before anything is read: a file over the limit is never opened.
    auto size = regularFileSize(path);
    if (!size) return fail(size.error());
    if (*size > kPrintFileMax) return fail("dosya çok büyük");
    if (::access(path.c_str(), R_OK) != 0) return fail(strf("open %s: permission denied", path));

    HttpRequest req;
    req.method = "POST";
    req.url = server() + "/api/agent/print-files";
    req.form = {{.name = "meta", .value = dumpJson(toJson(meta))},
                {.name = "sourceName", .value = sourceName},
                {.name = "file",
                 .filePath = path,
                 .fileName = std::string(baseNameAny(path)),
                 .contentType = "application/octet-stream"}};
    setHeader(req.headers, "Accept-Language", currentLang());
    setAuth(req.headers);
    // A service that stops taking the file ends the upload then, not when the 600 s are over.
    stallBound(req);
    ServiceHttp long_ = http;
    long_.timeout = std::chrono::seconds(600);
    HttpResponse resp = serviceDo(long_, std::move(req));
    if (resp.error) return fail(transferError(resp, kServiceTakeStalled));

    PrintFileReply reply;
    (void)decodeJsonInto(truncate(resp.body, 1u << 20), reply);
    if (resp.status == 200 && reply.ok) return reply.id;
    if (!reply.error.empty()) return fail(reply.error);
    return fail(Tf("sx.uploadFail", resp.status));
}

}  // namespace kelvora
