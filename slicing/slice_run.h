#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/records.h"
#include "slicing/slice_meta.h"

namespace kelvora {

// One slicer run's outcome. Path is empty when the run did not succeed; Log is the end of what
// the slicer wrote (set on success, failure and time-out alike).
struct SliceResult {
    std::string Path;
    SliceMeta Meta;
    std::string Log;
};

// The folder in the configuration folder where sliced files are written.
inline constexpr const char* kSliceOutputDir = "dilimlenen";
inline constexpr std::chrono::seconds kSliceLimit{900};
inline constexpr size_t kSliceLogBytes = 800;
// The largest print file that is uploaded (512 MiB).
inline constexpr uint64_t kPrintFileMax = 512ull << 20;

// The console build of a slicer when one lies beside the found program (the windowed build of
// PrusaSlicer and Cura's front end cannot slice from the command line); exe otherwise.
std::string consoleExe(const std::string& exe, const std::function<bool(const std::string&)>& exists);

// The output's name: the model's safe file name without its extension and then without a
// trailing ".gcode" ("C:\models\benchy.stl" and "bracket.gcode.stl" give "benchy", "bracket").
std::string sliceStem(std::string_view model);

struct SliceCommand {
    std::vector<std::string> args;
    std::string output;  // where the slicer writes its result
};
// The command line of a slicing family; errors are the texts of the current language.
Result<SliceCommand> sliceArgs(std::string_view family, const std::string& model, const std::string& out,
                               const SliceProfile& profile);

// A profile path that the Orca families' settings list cannot carry (";" separates its files);
// the refusal text when the profile has one.
std::optional<Error> profilePathRefused(const SliceProfile& profile);

// The figures that CuraEngine prints after slicing when run verbose: the comment lines of the
// header that follows "Gcode header after slicing:" (closed by "End of gcode header." in 4.x, by
// the next log line in 5.x); nullopt when its output has no such report.
std::optional<SliceMeta> curaReportMeta(std::string_view output);

// The service's answer to an uploaded print file (POST /api/agent/print-files).
struct PrintFileReply {
    bool ok = false;
    std::string id;
    std::string error;
};
class JsonIn;
void decodeFields(JsonIn& in, PrintFileReply& r);

// The limit of one slicer run (kSliceLimit unless a test shortens it).
void setSliceLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds sliceLimit();

}  // namespace kelvora
