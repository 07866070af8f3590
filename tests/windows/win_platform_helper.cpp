// A second process for the Windows platform tests.
//   hold DIR     takes the instance, watches the quit event, writes DIR\ready, and on the quit
//                request writes DIR\quit and exits 0 (exit 4 after 60 s without one)
//   acquire      exits 0 when it got the instance, 3 when another process holds it
//   args FILE .. writes its arguments to FILE, one a line
#include <windows.h>

#include <atomic>
#include <fstream>
#include <string>

#include "base/fileutil.h"
#include "base/win_text.h"
#include "platform/instance.h"

using namespace kelvora;

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::string mode = fromWide(argv[1]);
    if (mode == "acquire") return acquireSingleInstance() ? 0 : 3;
    if (mode == "hold" && argc == 3) {
        std::string dir = fromWide(argv[2]);
        if (!acquireSingleInstance()) return 3;
        std::atomic<bool> quit{false};
        watchQuitEvent([&] {
            (void)writeFileAtomic(dir + "\\quit", "quit");
            quit = true;
        });
        (void)writeFileAtomic(dir + "\\ready", "ready");
        for (int i = 0; i < 600 && !quit; ++i) Sleep(100);
        return quit ? 0 : 4;
    }
    if (mode == "args" && argc >= 3) {
        std::string out;
        for (int i = 3; i < argc; ++i) out += fromWide(argv[i]) + "\n";
        return writeFileAtomic(fromWide(argv[2]), out) ? 0 : 5;
    }
    return 2;
}
