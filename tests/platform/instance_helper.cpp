// A second agent process for the single-instance tests: instance_helper <dir> hold|acquire|quit.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/instance.h"

namespace {
void say(const char* s) {
    [[maybe_unused]] ssize_t n = ::write(1, s, std::strlen(s));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    kelvora::setInstanceDir(argv[1]);
    std::string mode = argv[2];
    if (mode == "acquire") return kelvora::acquireSingleInstance() ? 0 : 1;
    if (mode == "quit") return kelvora::signalQuit() ? 0 : 1;
    if (mode != "hold") return 64;
    if (!kelvora::acquireSingleInstance()) {
        say("busy\n");
        return 1;
    }
    kelvora::watchQuitEvent([] {
        say("quit\n");
        _exit(0);
    });
    say("ready\n");
    for (;;) pause();
}
