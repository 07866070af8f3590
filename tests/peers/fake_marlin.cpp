#include "tests/peers/fake_marlin.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelvora::peers {

PtyPair::PtyPair() {
    char name[128] = {0};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    // Raw from the start: no echo and no line editing before the port's own settings arrive.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
    closeMaster();
    if (slave_ >= 0) ::close(slave_);
}

void PtyPair::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

FakeMarlin::FakeMarlin(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
}

FakeMarlin::~FakeMarlin() {
    stop_ = true;
    thread_.join();
}

std::string FakeMarlin::address(int baud) const { return "serial:" + path() + "@" + std::to_string(baud); }

std::vector<std::string> FakeMarlin::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::vector<std::string> FakeMarlin::streamed() const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
        const std::string word = l.substr(0, l.find(' '));
        if (word == "M105" || word == "M27" || word == "M23" || word == "M24" || word == "M25" || word == "M26" ||
            word == "M524")
            continue;
        out.push_back(l);
    }
    return out;
}

bool FakeMarlin::waitLines(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return lines_.size() >= n; });
}

void FakeMarlin::setScript(const Script& s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = s;
}

void FakeMarlin::send(const std::string& bytes) { write(bytes); }

void FakeMarlin::write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(pty_.master(), bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
    }
}

void FakeMarlin::run() {
    std::string buf;
    while (!stop_) {
        pollfd p{pty_.master(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        char tmp[512];
        ssize_t n = ::read(pty_.master(), tmp, sizeof tmp);
        if (n <= 0) continue;
        buf.append(tmp, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find_first_of("\r\n")) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.empty()) continue;  // Marlin ignores empty lines without an answer
            answer(line);
        }
    }
}

void FakeMarlin::answer(const std::string& line) {
    Script s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
        s = script_;
    }
    cv_.notify_all();
    if (s.silent) return;
    if (s.replyDelay.count() > 0) std::this_thread::sleep_for(s.replyDelay);
    if (!s.halted.empty()) {
        write(s.halted + "\n");
        return;
    }
    const std::string word = line.substr(0, line.find(' '));
    const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (s.unknown.count(word) || (word == "M524" && !s.m524 && s.m524Error.empty())) {
        write("echo:Unknown command: \"" + line + "\"\nok\n");
        return;
    }
    if (word == "M105") {
        std::string reply = s.m105;
        if (reply.rfind("ok", 0) != 0 && reply.find("\nok") == std::string::npos) reply += "\nok";
        write(reply + "\n");
    } else if (word == "M27") {
        bool printing;
        {
            std::lock_guard<std::mutex> lock(mu_);
            printing = sdPrinting_;
        }
        if ((printing || s.sdSize > 0) && s.sdSize >= 0)
            write("SD printing byte " + std::to_string(s.sdDone) + "/" + std::to_string(s.sdSize) + "\nok\n");
        else
            write("Not SD printing\nok\n");
    } else if (word == "M23") {
        if (s.card.count(arg))
            write("echo:Now fresh file: " + arg + "\nFile opened: " + arg + " Size: 2000\nFile selected\nok\n");
        else
            write("open failed, File: " + arg + ".\nok\n");
    } else if (word == "M24") {
        {
            std::lock_guard<std::mutex> lock(mu_);
            sdPrinting_ = true;
        }
        write("ok\n");
    } else if (word == "M524") {
        if (!s.m524Error.empty()) {
            write(s.m524Error + "\n");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            sdPrinting_ = false;
        }
        write("ok\n");
    } else if (word == "G28" || word == "M109" || word == "M190" || word == "M0" || word == "M1" || word == "M600") {
        const bool user = word == "M0" || word == "M1" || word == "M600";
        for (int i = 0; i < s.busyCount; ++i) {
            std::this_thread::sleep_for(s.busyInterval);
            write(user ? "echo:busy: paused for user\n" : "echo:busy: processing\n");
        }
        write("ok\n");
    } else {
        write("ok\n");
    }
}

}  // namespace kelvora::peers
