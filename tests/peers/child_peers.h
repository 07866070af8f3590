#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvora::peers {

// Peers run in a child process, so that what a benchmark measures of its own process is the
// agent's alone. serve runs in the child: it starts the peers and calls ready with the lines that
// tell the parent where they are; ready returns when the parent is done (stop or the destructor),
// and the child ends after serve returns.
class ChildPeers {
public:
    using Ready = std::function<void(const std::vector<std::string>& lines)>;
    explicit ChildPeers(const std::function<void(const Ready&)>& serve);
    ~ChildPeers();
    ChildPeers(const ChildPeers&) = delete;
    ChildPeers& operator=(const ChildPeers&) = delete;

    // What the child handed to ready; empty when it failed before.
    const std::vector<std::string>& lines() const { return lines_; }
    // Lets the child stop its peers and waits for it to end.
    void stop();

private:
    pid_t child_ = -1;
    int down_ = -1;
    std::vector<std::string> lines_;
};

}  // namespace kelvora::peers
