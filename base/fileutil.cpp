/*
 * Provides file helpers built on POSIX calls. They cover crash-safe writes through a uniquely
 * named temporary file, removal of the temporaries that interrupted writes leave, size-capped
 * reads that refuse anything but a regular file, recursive folder creation, a free-space check and
 * the removal of local paths from outgoing text. randomHexName feeds atomicTempName, whose ".tmp-"
 * plus 32 hex digits is the pattern the leftover cleaners match. UntrustedFolder holds a
 * descriptor of a folder, lists it through a second descriptor, and reopens a listed name relative
 * to the first only while its device, inode and size still match. The file comes back as a
 * ReadOnlyFile that closes its descriptor when destroyed.
 */
#include "base/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/format.h"
#include "base/strings.h"

namespace kelvora {
namespace {
std::string sysErr(const std::string& what, int err) { return what + ": " + std::strerror(err); }

constexpr const char* kTempMark = ".tmp-";

}  // namespace

// 128 bits from the kernel; a short read (never seen for 16 bytes) falls back to a seeded engine.
std::string randomHexName() {
    // 16 bytes become the 32 hex digits the leftover cleaners look for.
    unsigned char raw[16];
    ssize_t got = ::getrandom(raw, sizeof raw, 0);
    if (got != static_cast<ssize_t>(sizeof raw)) {
        // Seeded once per thread, on the first short read in that thread.
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        // Two 64-bit draws fill the 16 bytes.
        for (size_t i = 0; i < sizeof raw; i += 8) {
            uint64_t v = rng();
            std::memcpy(raw + i, &v, 8);
        }
    }
    return hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

namespace {

bool allHex(std::string_view s) {
    // An empty run is rejected, so a bare "name.tmp-" is not taken for a temporary file.
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::pair<std::string, std::string> splitDirBase(const std::string& path) {
    auto slash = path.rfind('/');
    // "a/b" gives {"a","b"}, "/x" gives {"/","x"}, "x" gives {".","x"} and "a/" gives {"a",""}.
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}
}  // namespace

std::string atomicTempName(const std::string& path) { return path + kTempMark + randomHexName(); }

int removeLeftovers(const std::string& dir, const std::function<bool(std::string_view name)>& ours) {
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened removes nothing and reports no error.
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || !ours(name)) continue;
        std::string full = joinPath(dir, name);
        struct stat st{};
        // lstat does not follow links, so a link is skipped rather than its target removed, as is
        // any file owned by another user.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(full.c_str()) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

int removeAtomicLeftovers(const std::string& path) {
    auto [dir, base] = splitDirBase(path);
    // A path ending in '/' names no file, so nothing matches.
    if (base.empty()) return 0;
    const std::string mark = base + kTempMark;
    const std::string fixed = base + ".tmp";
    return removeLeftovers(dir, [&](std::string_view name) {
        // Any non-empty run of lower-case hex after the mark is accepted, not only 32 digits, and
        // so is the fixed "base.tmp".
        return name == fixed || (startsWith(name, mark) && allHex(name.substr(mark.size())));
    });
}

int removeAtomicLeftoversIn(const std::string& dir) {
    return removeLeftovers(dir, [](std::string_view name) {
        const size_t mark = name.rfind(kTempMark);
        // The mark must have a name before it; rfind finds the last mark when a name holds more
        // than one.
        if (mark == std::string_view::npos || mark == 0) return false;
        std::string_view digits = name.substr(mark + std::strlen(kTempMark));
        // Exactly 32 digits, as randomHexName makes them, so other files of the folder that merely
        // contain ".tmp-" stay.
        return digits.size() == 32 && allHex(digits);
    });
}

namespace {
std::string sizeText(uint64_t bytes) {
    // Below 1 MiB the size is rounded up to whole KB: 1500 bytes gives (1500 + 1023) / 1024 = 2,
    // shown as "2 KB".
    if (bytes < (1u << 20)) return strf("%d KB", (bytes + 1023) / 1024);
    // From 1 MiB on, one decimal of MB: 3,145,728 bytes gives "3.0 MB".
    return strf("%.1f MB", static_cast<double>(bytes) / (1u << 20));
}
}  // namespace

Status roomFor(const std::string& dir, uint64_t bytes) {
    struct statvfs st{};
    // When the system cannot say, the check passes and the write itself reports any shortage.
    if (::statvfs(dir.c_str(), &st) != 0) return {};
    // f_bavail counts the blocks an unprivileged process may use, multiplied by the fragment size.
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (bytes <= free) return {};
    return fail(strf("diskte yer yok: dosya %s, boş yer %s", sizeText(bytes), sizeText(free)));
}

namespace {
// Where a path can begin in a message, and where it ends.
bool pathMayStartAfter(char c) {
    // A slash after one of these characters can start a path; one after a letter, as in "a/b",
    // cannot.
    return c == ' ' || c == '\t' || c == '(' || c == '"' || c == '\'' || c == '[' || c == '=';
}
bool pathEndsAt(std::string_view text, size_t i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ')' || c == ']' || c == ',' || c == ';' ||
        c == ':')
        return true;
    return text.substr(i, 3) == "\xE2\x80\x9D";  // a closing typographic quote
}
}  // namespace

std::string withoutLocalPaths(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A path opens at a '/' followed by anything but '/' or a space, at the start of the text,
        // after a delimiter or after an opening typographic quote.
        const bool opens =
            text[i] == '/' && i + 1 < text.size() && text[i + 1] != '/' && text[i + 1] != ' ' &&
            (i == 0 || pathMayStartAfter(text[i - 1]) || (i >= 3 && text.substr(i - 3, 3) == "\xE2\x80\x9C"));
        if (!opens) {
            out += text[i++];
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && !pathEndsAt(text, end)) ++end;
        std::string_view path = text.substr(i, end - i);
        // The first element, for example "/home" for "/home/a/x". With no second slash, find gives
        // npos and the whole path is taken.
        const std::string top(path.substr(0, path.find('/', 1)));
        struct stat st{};
        std::string_view last = path;
        while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
        last = last.substr(last.rfind('/') + 1);
        // A device node ("/dev/ttyUSB0", "/dev/pts/12") names a port, not a user's folder: a
        // result that names it says which port, and keeps it whole.
        if (!last.empty() && top != "/dev" && ::stat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            out += last;
        } else {
            out += path;
        }
        i = end;
    }
    return out;
}

Status keepAsBad(const std::string& path) {
    const std::string bad = path + std::string(kBadSuffix);
    // rename replaces an older .bad file of the same name. ENOENT means there is nothing to keep
    // and counts as success.
    if (::rename(path.c_str(), bad.c_str()) != 0 && errno != ENOENT) return fail(sysErr("rename " + path, errno));
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    std::string tmp;
    int fd = -1;
    // A clash with an existing name (a leftover, or a name drawn twice) draws again.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = atomicTempName(path);
        // O_EXCL with O_NOFOLLOW never opens an existing file or a link placed under the drawn
        // name.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return fail(sysErr("open " + tmp, errno));
    }
    // All 8 drawn names already existed.
    if (fd < 0) return fail(sysErr("open " + tmp, EEXIST));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            // An interrupted write is retried, and a partial write continues from off.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(sysErr("write " + tmp, e));
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(sysErr("sync " + tmp, e));
    }
    ::fchmod(fd, mode);
    ::close(fd);
    // rename replaces the target in one step, so readers see either the old content or the new.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(sysErr("rename " + path, e));
    }
    // Make the rename itself durable.
    std::string dir = ".";
    auto slash = path.rfind('/');
    // The same folder rule as splitDirBase: "/x" syncs "/", and a path with no slash syncs ".".
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not fail the write, which has already replaced
    // the target.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(sysErr("open " + path, errno));
    struct stat st{};
    // The check runs on the opened descriptor, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("open " + path + ": not a regular file");
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(sysErr("read " + path, e));
        }
        if (n == 0) break;
        // The check comes before appending. A file of exactly maxBytes is read, and one byte more
        // fails.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return fail("read " + path + ": file too large");
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return {};
    std::string cur;
    // Running to i == size handles the last element, which has no slash after it.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            // For "/a/b" this creates "/a" and then "/a/b". The empty prefix and "/" itself are
            // skipped.
            if (!cur.empty() && cur != "/") {
                if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(sysErr("mkdir " + cur, errno));
                struct stat st{};
                // An existing non-folder also yields EEXIST, which this stat turns into "not a
                // folder".
                if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("mkdir " + cur + ": not a folder");
            }
        }
        if (i < path.size()) cur += path[i];
    }
    return {};
}

bool fileExists(const std::string& path) {
    struct stat st{};
    // stat follows links, so a link to a missing target counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
    if (this != &o) {
        // The old descriptor is closed before another is taken over.
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<size_t> ReadOnlyFile::readAt(char* buf, size_t n, uint64_t offset) const {
    size_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's own offset alone, so each read starts at its own offset.
        ssize_t r = ::pread(static_cast<int>(handle_), buf + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(sysErr("read", errno));
        // End of file ends the loop with the count read so far.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

Result<UntrustedFolder> UntrustedFolder::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(sysErr("open " + path, errno));
    return UntrustedFolder(path, fd);
}

UntrustedFolder::UntrustedFolder(UntrustedFolder&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) {
    o.handle_ = -1;
}

UntrustedFolder& UntrustedFolder::operator=(UntrustedFolder&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        path_ = std::move(o.path_);
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

UntrustedFolder::~UntrustedFolder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::vector<ListedFile> UntrustedFolder::files() const {
    std::vector<ListedFile> out;
    const int dfd = static_cast<int>(handle_);
    // The listing reads its own descriptor of the same folder (readdir moves it), never the path
    // again: a folder swapped under the name meanwhile is not the one listed.
    int listFd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    // A folder that cannot be reopened lists as empty.
    if (listFd < 0) return out;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Names are checked relative to the held descriptor without following links, so links,
        // FIFOs, devices and sub-folders are skipped.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ListedFile f;
        f.name = std::string(name);
        f.size = static_cast<uint64_t>(st.st_size);
        // The modification time keeps its nanoseconds, converted to the system clock's resolution.
        f.modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        f.device = static_cast<uint64_t>(st.st_dev);
        f.inode = static_cast<uint64_t>(st.st_ino);
        out.push_back(std::move(f));
    }
    ::closedir(d);
    return out;
}

Result<ReadOnlyFile> UntrustedFolder::openListed(const ListedFile& file) const {
    const std::string shown = joinPath(path_, file.name);
    // Only a single element of this folder is opened; a name with a slash could reach elsewhere.
    if (file.name.empty() || file.name.find('/') != std::string::npos || file.name == "." || file.name == "..")
        return fail("open " + shown + ": not a file of the folder");
    int fd = ::openat(static_cast<int>(handle_), file.name.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(sysErr("open " + shown, errno));
    // Wrapped at once, so every failure return below closes the descriptor.
    ReadOnlyFile opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(sysErr("stat " + shown, errno));
    // A file of another type, another identity or another size since the listing is refused, even
    // under the same name.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != file.device ||
        static_cast<uint64_t>(st.st_ino) != file.inode || static_cast<uint64_t>(st.st_size) != file.size)
        return fail("open " + shown + ": not the listed file");
    return opened;
}

}  // namespace kelvora
