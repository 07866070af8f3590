#include "tests/peers/child_peers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#include "base/strings.h"

namespace kelvora::peers {

ChildPeers::ChildPeers(const std::function<void(const Ready&)>& serve) {
    int up[2], down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) {
        ::close(up[0]);
        ::close(up[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(up[0]);
        ::close(down[1]);
        int out = up[1], in = down[0];
        int code = 0;
        try {
            serve([&](const std::vector<std::string>& lines) {
                std::string info;
                for (const auto& l : lines) info += l + "\n";
                (void)!::write(out, info.data(), info.size());
                ::close(out);
                out = -1;
                char c;
                while (::read(in, &c, 1) > 0) {
                }
            });
        } catch (const std::exception&) {
            code = 1;
        }
        _exit(code);
    }
    ::close(up[1]);
    ::close(down[0]);
    down_ = down[1];
    if (child_ < 0) {
        ::close(up[0]);
        return;
    }
    std::string info;
    char buf[4096];
    for (ssize_t n; (n = ::read(up[0], buf, sizeof buf)) > 0;) info.append(buf, static_cast<size_t>(n));
    ::close(up[0]);
    if (!trimSpace(info).empty()) lines_ = split(trimSpace(info), "\n");
}

ChildPeers::~ChildPeers() { stop(); }

void ChildPeers::stop() {
    if (down_ >= 0) ::close(down_);
    down_ = -1;
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    child_ = -1;
}

}  // namespace kelvora::peers
