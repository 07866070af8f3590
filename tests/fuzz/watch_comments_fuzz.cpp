// libFuzzer target: a G-code file in the watched folder (written by the slicing PCs of a share),
// read for the comments the agent reports: the comment lines of its first and last 256 KiB,
// thumbnails and credential settings left out, within the budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "slicing/watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    std::istringstream file(std::string(reinterpret_cast<const char*>(data), size));
    const std::string comments = extractComments(file, size);
    if (comments.size() > kWatchCommentsMax) std::abort();
    size_t start = 0;
    while (start < comments.size()) {
        size_t nl = comments.find('\n', start);
        if (nl == std::string::npos) std::abort();  // every line ends with a line feed
        std::string_view line(comments.data() + start, nl - start);
        if (line.empty() || line.front() != ';' || line.size() > kWatchLineMax) std::abort();
        start = nl + 1;
    }
    return 0;
}
