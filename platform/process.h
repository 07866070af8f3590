#pragma once

namespace kelvora {

// The one way out of the process: flushes the run log and ends at once with the code, so tasks
// that are still running never race static destructors.
[[noreturn]] void exitProcess(int code);

// A write to a closed socket or pipe must come back as an error, not end the process.
void ignoreBrokenPipe();

}  // namespace kelvora
