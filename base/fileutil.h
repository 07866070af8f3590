#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvora {

// Writes a file so that a crash leaves either the old or the new content: a temporary file in
// the same folder, flushed to disk, then renamed over the target.
// The temporary file is named path + ".tmp-" + 32 random hex digits and opened exclusively; a
// name that exists already is drawn again.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// The name of a temporary file for path (a fresh random suffix at each call).
std::string atomicTempName(const std::string& path);
// 128 random bits as 32 lower-case hex digits, for names that must not be guessed or repeat.
std::string randomHexName();
// Removes the regular files of this user in dir whose names `ours` accepts; the number removed.
int removeLeftovers(const std::string& dir, const std::function<bool(std::string_view name)>& ours);
// Removes what interrupted atomic writes of path left behind (regular files named as
// atomicTempName makes them, and the older path + ".tmp-<hex>" and path + ".tmp"). Run at
// start, before this process writes path. The number of files removed.
int removeAtomicLeftovers(const std::string& path);
// A kept file (agent.json, executed-commands.json) that is there but cannot be read is never
// overwritten: before the first new write it is moved aside to path + kBadSuffix (replacing an
// older one), so that what it held can still be recovered by hand. A path that is gone is no failure.
inline constexpr std::string_view kBadSuffix = ".bad";
Status keepAsBad(const std::string& path);
// Removes the temporary files of interrupted atomic writes of any file in dir (regular files named
// as atomicTempName makes them, whatever the name before the mark): for a folder of files that
// come and go, such as downloads. Run at start. The number of files removed.
int removeAtomicLeftoversIn(const std::string& dir);
// Whether the file system of dir has room for bytes more (as far as the system says; when it
// cannot say, the write itself will tell). The error says how much is needed and free, and names
// no path.
Status roomFor(const std::string& dir, uint64_t bytes);
// The text with every absolute path of this machine (one whose first folder exists here) cut to
// its last element, for texts that leave the machine: "mkdir /home/a/.config/x: ..." becomes
// "mkdir x: ...". Paths of elsewhere ("/api/files" in a device's reply) and device nodes
// ("/dev/ttyUSB0") stay.
std::string withoutLocalPaths(std::string_view text);
// Reads a regular file without ever blocking on its opening: a FIFO, a device or a folder is
// an error ("not a regular file"), as is a file over maxBytes.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);
// mkdir -p with the given mode for folders it creates.
Status makeDirs(const std::string& path, unsigned mode = 0755);
std::string joinPath(std::string_view a, std::string_view b);
bool fileExists(const std::string& path);

// A file of a folder that other local users may write, as the folder's listing saw it.
struct ListedFile {
    std::string name;
    uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
    // Which file it was (0 where the system gives no such numbers).
    uint64_t device = 0;
    uint64_t inode = 0;
};

// A file opened for positioned reads; closed with the object.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    explicit ReadOnlyFile(intptr_t handle) : handle_(handle) {}
    ReadOnlyFile(ReadOnlyFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();
    // Up to n bytes from offset; fewer only at the end of the file.
    Result<size_t> readAt(char* buf, size_t n, uint64_t offset) const;

private:
    intptr_t handle_ = -1;
};

// A folder that other local users may write (the watched folder, a share), read without trust.
// Its listing follows no link, and a listed file is opened relative to the folder that was
// listed, without following a link and without blocking (a FIFO or a device swapped in is
// refused at once, not waited for), and only while it is still the regular file of the listing,
// of the same size.
class UntrustedFolder {
public:
    // The folder itself may be a link (a person chose it); what is in it is not followed.
    static Result<UntrustedFolder> open(const std::string& path);
    UntrustedFolder(UntrustedFolder&& o) noexcept;
    UntrustedFolder& operator=(UntrustedFolder&& o) noexcept;
    UntrustedFolder(const UntrustedFolder&) = delete;
    UntrustedFolder& operator=(const UntrustedFolder&) = delete;
    ~UntrustedFolder();

    const std::string& path() const { return path_; }
    // Its regular files, in no fixed order: no sub-folder, link, FIFO or device.
    std::vector<ListedFile> files() const;
    // The listed file, or why it is not read ("not the listed file" when something else stands
    // under its name now).
    Result<ReadOnlyFile> openListed(const ListedFile& file) const;

private:
    UntrustedFolder(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    intptr_t handle_ = -1;
};

}  // namespace kelvora
