#pragma once

namespace kelvora {

// The one way out of the process: flushes the run log and ends at once with the code, so tasks
// that are still running never race static destructors.
[[noreturn]] void exitProcess(int code);

// A write to a closed socket or pipe must come back as an error, not end the process.
void ignoreBrokenPipe();

// Before the first thread: the allocator keeps few heaps. The agent's threads mostly wait on the
// network; a heap of its own for each, kept with its free memory for the life of the process,
// costs more memory than sharing ever costs time.
void limitHeaps();

// Gives memory that the allocator holds free back to the system; called once a poll cycle, after
// its reads and their TLS handshakes let go of what they used.
void releaseFreeMemory();

}  // namespace kelvora
