#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// A shell script that stands in for a command-line program: "#!/bin/sh" and the body, written to
// the folder under the name and made executable. Its full path.
std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// While it lives, no file of this process grows past `bytes` (RLIMIT_FSIZE, with SIGXFSZ
// ignored): a write that would is cut short at the limit, and the next one fails (EFBIG), as on
// a full disk. It stops root as well, unlike a folder's permissions. Process-wide: for tests that
// run alone in their process, as every test here does.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    uint64_t before_;
};

// The Node.js that the npm test peers run on: the one that scripts/test installs into the build
// tree where the system's is older than the peers' packages need, else `node` from PATH. Empty
// when there is none.
std::string nodeProgram();

// Moves the calling thread (and every process it starts afterwards) into a network namespace of
// its own with only loopback, brought up, and multicast routed to it, so that nothing a test
// starts can reach another host even by mistake. Without root it goes through a user namespace
// in which the user is root, where the kernel allows that (a process with one thread only).
// False, with the reason, when the system does not allow it (the caller skips).
bool enterOwnNetworkNamespace(std::string* why = nullptr);

// Whether this process may listen on TCP ports under 1024 where it is (root, or root of the user
// namespace that owns its network namespace); the reason when not.
bool mayListenOnPrivilegedPorts(std::string* why = nullptr);

// For a test whose peer listens where its device does, on a port under 1024 (an Elegoo CC2's file
// transfer on 80): moves the calling thread into a network namespace of its own, as
// enterOwnNetworkNamespace does, where even without root the user may listen there. Call it first
// in the test, while the process has one thread. Where no namespace can be made but this process
// may listen on such ports as it is (root), the test goes on where it is; otherwise false, with
// the reason (the test skips).
bool enterNamespaceForPrivilegedPorts(std::string* why = nullptr);

// Why a mount namespace of a child's own could not keep its mounts to itself: `err` from making /
// private after unshare(CLONE_NEWNS). In a chroot / is not a mount point, and that cannot be done.
std::string privateRootFailure(int err);

// Moves the calling process (it must have one thread) into a mount namespace of its own whose
// mounts stay in it (/ made private); without root, inside a user namespace in which the user is
// root. False, with the reason, where that cannot be.
bool enterOwnMountNamespace(std::string* why = nullptr);

// In a process that entered a mount namespace of its own (enterOwnMountNamespace): a tmpfs of
// `bytes` mounted on dir (made when missing), a disk that really fills up. False, with the
// reason, where that cannot be.
bool mountSmallDisk(const std::string& dir, uint64_t bytes, std::string* why = nullptr);
// Takes such a disk off dir again, so that the folder around it can be removed when the test ends.
void unmountSmallDisk(const std::string& dir);

// Whether a child process that runs as root may lay files over the system's in a mount namespace of
// its own (unshare(CLONE_NEWNS), then / made private, so that nothing leaks out); the reason when not.
bool mayMakePrivateMountNamespace(std::string* why);

// Runs fn in a child process of its own, in a fresh network and mount namespace whose only
// name server (127.0.0.1:53, named by a resolv.conf mounted over the system's) reads every
// question and never answers, as a resolver behind a dead link does. The child's exit status
// is fn's result; a child still running after `limit` is killed (status -2). -1, with the
// reason, when the system does not allow the namespaces (the caller skips). Without root the
// namespaces are made inside a user namespace, as above.
int runUnderSilentResolver(const std::function<int()>& fn, std::chrono::seconds limit, std::string* why = nullptr);

// Runs fn in a child process of its own, in a network namespace made as enterOwnNetworkNamespace
// makes it. A thread of a process that already runs others cannot make a user namespace, so this
// is the way for a test that must also run without root. Status and skips as above.
int runInOwnNetworkNamespace(const std::function<int()>& fn, std::chrono::seconds limit, std::string* why = nullptr);
// The same for a child that has something to tell: fn writes it (what failed, what it found; at
// most 60,000 bytes) into its argument, which reaches `said`.
int runInOwnNetworkNamespaceSaying(const std::function<int(std::string&)>& fn, std::chrono::seconds limit,
                                   std::string* said, std::string* why = nullptr);
// The same in a child process with no namespace of its own, for a test whose child changes what
// the test process must keep (its user, its root, its mounts). -1 only when no child could start.
int runInChildSaying(const std::function<int(std::string&)>& fn, std::chrono::seconds limit, std::string* said);

}  // namespace kelvora::peers
