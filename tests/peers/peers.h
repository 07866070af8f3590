#pragma once

#include <string>

namespace kelvora::peers {

// A fresh temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Moves the calling thread (and every process it starts afterwards) into a network namespace of
// its own with only loopback, brought up, and multicast routed to it, so that nothing a test
// starts can reach another host even by mistake. Without root it goes through a user namespace
// in which the user is root, where the kernel allows that. False, with the reason, when the
// system does not allow it (the caller skips).
bool enterOwnNetworkNamespace(std::string* why = nullptr);

}  // namespace kelvora::peers
