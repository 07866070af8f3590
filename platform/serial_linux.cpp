// Serial ports on Linux through termios2, so any baud rate can be set, not only the standard ones.
// <termios.h> and <asm/termbits.h> cannot be used together; this file only needs the latter.
#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/poll_timeout.h"
#include "platform/serial.h"

namespace kelvora {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) { return std::strerror(e); }

// Errors that say the device behind the handle is gone: a hung-up terminal (EIO), an unplugged
// USB adapter (ENODEV, ENXIO).
bool goneErrno(int e) { return e == EIO || e == ENODEV || e == ENXIO; }

class LinuxSerialPort final : public SerialPort {
public:
    LinuxSerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~LinuxSerialPort() override {
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);  // also drops the flock
    }

    Status write(std::string_view data, std::chrono::milliseconds timeout) override {
        std::lock_guard<std::mutex> lock(writeMu_);
        const auto end = Clock::now() + timeout;
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && goneErrno(errno)) return fail(gone("write", errnoText(errno)));
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return fail("write " + path_ + ": " + errnoText(errno));
            pollfd p{fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, pollTimeoutMs(end));
            if (r < 0 && errno != EINTR) return fail("write " + path_ + ": " + errnoText(errno));
            if (r == 0) return fail("write " + path_ + ": i/o timeout");
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
                return fail(gone("write", "hang-up"));
        }
        return {};
    }

    Result<std::string> read(size_t max, std::chrono::milliseconds timeout) override {
        const auto end = Clock::now() + timeout;
        std::string out(max ? max : 1, '\0');
        bool hungUp = false;
        while (true) {
            ssize_t n = ::read(fd_, out.data(), out.size());
            if (n > 0) {
                out.resize(static_cast<size_t>(n));
                return out;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && goneErrno(errno)) return fail(gone("read", errnoText(errno)));
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return fail("read " + path_ + ": " + errnoText(errno));
            // Nothing to read (a raw terminal without VMIN reads 0 then). After a hang-up the
            // terminal reads 0 for good while poll reports the hang-up: what was left has been read.
            if (hungUp) return fail(gone("read", "hang-up"));
            if (Clock::now() >= end) return silence();
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, pollTimeoutMs(end));
            if (r < 0 && errno != EINTR) return fail("read " + path_ + ": " + errnoText(errno));
            if (r == 0) continue;  // the time-out, cut to whole milliseconds: the loop head decides
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) hungUp = true;
        }
    }

    const std::string& path() const override { return path_; }

private:
    Error gone(const char* op, const std::string& what) const {
        return Error(std::string(op) + " " + path_ + ": " + what, Error(kSerialGone));
    }

    // A read that waited its time-out: silence, unless the device node went away meanwhile (a
    // driver that removes the node without hanging the terminal up would otherwise read as a
    // printer that is thinking).
    Result<std::string> silence() const {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENODEV || errno == ENOTDIR))
            return fail(gone("read", "device node gone"));
        return std::string();
    }

    int fd_;
    std::string path_;
    std::mutex writeMu_;
};

// A failed step of an open; a port that another program holds (busy, locked) wraps kSerialInUse,
// one that this user may not open kSerialNoAccess.
Error openError(const std::string& what, const std::string& path, int e) {
    std::string text = what + " " + path + ": " + errnoText(e);
    if (e == EACCES || e == EPERM) return Error(std::move(text), Error(kSerialNoAccess));
    if (e == EBUSY || e == EWOULDBLOCK) return Error(std::move(text), Error(kSerialInUse));
    return Error(std::move(text));
}

}  // namespace

std::string serialDevicePath(std::string_view name) {
    if (name.find('/') == std::string_view::npos) return "/dev/" + std::string(name);
    if (name.front() == '/') return std::string(name);
    return "/" + std::string(name);
}

Result<std::unique_ptr<SerialPort>> openSerialPort(std::string_view name, int baud) {
    const std::string path = serialDevicePath(name);
    // O_NONBLOCK: the open must not wait for a carrier; reads and writes wait through poll.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(openError("open", path, errno));
    auto refuse = [&](const std::string& what, int e) -> Result<std::unique_ptr<SerialPort>> {
        ::close(fd);
        return fail(openError(what, path, e));
    };
    if (!::isatty(fd)) return refuse("open", ENOTTY);
    // The lock holds against every other process, also against one that may ignore exclusive mode
    // (root does); exclusive mode keeps out programs that only open the device.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse("lock", errno);
    if (::ioctl(fd, TIOCEXCL) != 0) return refuse("exclusive", errno);

    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return refuse("termios", errno);
    tio.c_iflag = 0;  // no flow control, no CR/LF translation, no parity marks
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // 8N1, receiver on, modem status ignored; HUPCL cleared so closing leaves DTR up and the next
    // open does not reset the board.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CBAUD | CIBAUD);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return refuse("termios", errno);
    // Bytes that waited in the driver belong to an earlier user of the port.
    ::ioctl(fd, TCFLSH, TCIFLUSH);
    return std::unique_ptr<SerialPort>(std::make_unique<LinuxSerialPort>(fd, path));
}

std::string serialPortGroup(std::string_view name) {
    const std::string path = serialDevicePath(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::vector<char> buf(16384);
        group g{};
        group* found = nullptr;
        if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found && found->gr_name)
            return found->gr_name;
    }
    return "dialout";
}

Result<std::vector<std::string>> listSerialPortNames() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        char* msg = sp_last_error_message();
        std::string text = msg ? msg : "serial port listing failed";
        sp_free_error_message(msg);
        return fail(text);
    }
    std::vector<std::string> names;
    for (sp_port** p = ports; p && *p; ++p) {
        if (const char* n = sp_get_port_name(*p)) names.emplace_back(n);
    }
    sp_free_port_list(ports);
    return names;
}

}  // namespace kelvora
