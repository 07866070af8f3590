// A second process for the platform tests.
//   platform_helper hold|acquire|quit <dir>   the single instance and the quit request (hold
//                                             keeps its run log in <dir>)
//   platform_helper autostart                 EnsureAutoStart(true) from this program
//   platform_helper autostart-later           the same after a line on standard input; prints
//                                             "ok" or the error
//   platform_helper record <file> [args...]   writes what a started program sees into file
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/log.h"

namespace {
void say(const char* s) {
    [[maybe_unused]] ssize_t n = ::write(1, s, std::strlen(s));
}

int record(int argc, char** argv) {
    std::string out;
    for (int i = 3; i < argc; ++i) out += std::string("arg=") + argv[i] + "\n";
    out += "session-leader=" + std::to_string(getsid(0) == getpid()) + "\n";
    out += "group-leader=" + std::to_string(getpgid(0) == getpid()) + "\n";
    struct sigaction sa{};
    sigaction(SIGPIPE, nullptr, &sa);
    out += "sigpipe-default=" + std::to_string(sa.sa_handler == SIG_DFL) + "\n";
    struct stat null{}, st{};
    stat("/dev/null", &null);
    for (int fd = 0; fd <= 2; ++fd)
        out += "fd" + std::to_string(fd) + "-null=" +
               std::to_string(fstat(fd, &st) == 0 && st.st_rdev == null.st_rdev) + "\n";
    int open = 0;
    for (int fd = 3; fd < 256; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++open;
    out += "other-fds=" + std::to_string(open) + "\n";
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return 2;
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
    return rename(tmp.c_str(), argv[2]) == 0 ? 0 : 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    if (mode == "autostart") return kelvora::EnsureAutoStart(true) ? 0 : 1;
    if (mode == "autostart-later") {
        char c;
        while (::read(0, &c, 1) == 1 && c != '\n') {
        }
        auto st = kelvora::EnsureAutoStart(true);
        say(st ? "ok" : st.error().message.c_str());
        say("\n");
        return st ? 0 : 1;
    }
    if (mode == "record" && argc >= 3) return record(argc, argv);
    if (argc != 3) return 64;
    kelvora::setInstanceDir(argv[2]);
    if (mode == "acquire") return kelvora::acquireSingleInstance() ? 0 : 1;
    if (mode == "quit") return kelvora::signalQuit() ? 0 : 1;
    if (mode != "hold") return 64;
    (void)kelvora::openLog(argv[2]);
    if (!kelvora::acquireSingleInstance()) {
        say("busy\n");
        return 1;
    }
    kelvora::watchQuitEvent([](const std::string& by) {
        say(("quit " + by + "\n").c_str());
        _exit(0);
    });
    say("ready\n");
    for (;;) pause();
}
