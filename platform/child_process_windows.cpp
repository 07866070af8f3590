#include "platform/child_process.h"

namespace kelvora {

// The Windows build runs the slicer through CreateProcessW with a job object; not built yet.
ChildOutcome runChild(const ChildRun& run) {
    ChildOutcome out;
    out.error = Error("fork/exec " + run.program + ": not supported on this system yet");
    return out;
}

}  // namespace kelvora
