// libFuzzer target: the service's notifications (GET /api/agent/notifications): the reply's Date
// header on the first line, then the body, read as the poll cycle reads them: each item's time
// and mark, the newest time, and the cursor it makes, written back as the agent stores it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "app/service_link.h"
#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto nl = in.find('\n');
    const std::string_view date = in.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const auto serviceNow = parseHttpDate(date);
    if (serviceNow) (void)rfc3339(*serviceNow);
    auto list = decodeJson<NoticeList>(body);
    if (!list) return 0;
    std::optional<SysTime> newest;
    std::set<std::string> marks;
    for (const auto& n : list->items) {
        auto t = parseRfc3339(n.createdAt);
        if (t && (!newest || *t > *newest)) newest = t;
        const std::string mark = noticeMark(n);
        if (mark.empty() || (!n.id.empty() && mark != n.id)) std::abort();
        marks.insert(mark);
    }
    if (newest) {
        // The cursor as stored reads back as the same time.
        const std::string text = rfc3339(*newest);
        auto again = parseRfc3339(text);
        if (!again ||
            std::chrono::floor<std::chrono::seconds>(*again) != std::chrono::floor<std::chrono::seconds>(*newest))
            std::abort();
    }
    return 0;
}
