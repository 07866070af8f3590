// libFuzzer target: the replies of a printer's FTPS server, line by line, as the upload reads
// its PASV answer. A port that is read is always one a connection can go to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/ftps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (auto port = parsePASVPort(line); port && (*port < 0 || *port > 65535)) std::abort();
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return 0;
}
