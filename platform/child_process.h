#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvora {

// One run of a command-line program that the agent waits for (a slicer).
struct ChildRun {
    std::string program;  // a path; a bare name is looked up on PATH
    std::vector<std::string> args;
    // At the limit the program and everything it started are killed: its process group on Linux,
    // its job object on Windows (where whatever the program leaves running ends with the run too).
    std::chrono::milliseconds limit{std::chrono::minutes(15)};
    // The end of the combined standard output and error output kept (the rest is read and dropped).
    size_t keepBytes = 64u << 10;
    // How long the output may stay open after the program itself ended (a child it left behind
    // holds it): then reading stops, so the run never hangs on a program that is done.
    std::chrono::milliseconds drainAfterExit{2000};
};

struct ChildOutcome {
    bool started = false;
    bool timedOut = false;
    // How the run failed, in Go's words: the start failure, "exit status N", "signal: killed"
    // (a run killed at the limit on Linux; on Windows Go's kill gives "exit status 1").
    // Absent when the program ended with status 0.
    std::optional<Error> error;
    std::string output;  // the last keepBytes of what the program wrote

    bool ok() const { return !error; }
};

// Starts the program from an argument list, never through a shell, with standard input on the
// null device, both output streams on one pipe, default signal handling, no other open
// descriptors, a process group of its own and no console window; waits until it ends or the
// limit passes. Windows batch files are refused: cmd.exe would read their arguments.
ChildOutcome runChild(const ChildRun& run);

// Keeps the last n bytes of a stream that arrives piece by piece.
class TailBuffer {
public:
    explicit TailBuffer(size_t n) : n_(n) {}
    void append(const char* data, size_t len);
    std::string take();

private:
    size_t n_;
    std::string buf_;
};

}  // namespace kelvora
