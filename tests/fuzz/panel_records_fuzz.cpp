// libFuzzer target: the replies of the panel's service calls, by the first byte: the summary,
// the queue (files, queue items, jobs), the request, order, material and notification lists, and
// the answer of a panel POST, decoded as the panel decodes them and put into the texts the panel
// shows (dates, sizes, a file's figures).
#include <cstddef>
#include <cstdint>

#include "service/app_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0: {
            AppSummary s;
            (void)decodeJsonInto(body, s);
            break;
        }
        case 1: {
            AppQueue q;
            if (!decodeJsonInto(body, q)) break;
            for (const auto& f : q.files) {
                (void)humanSize(f.sizeBytes);
                (void)shortDate(f.createdAt);
                (void)f.MetaText();
            }
            for (const auto& i : q.queue) (void)shortDate(i.createdAt);
            for (const auto& j : q.jobs) (void)shortDate(j.createdAt);
            break;
        }
        case 2: {
            AppItems<AppRequest> l;
            if (decodeJsonInto(body, l))
                for (const auto& r : l.items) (void)shortDate(r.createdAt);
            break;
        }
        case 3: {
            AppItems<AppOrder> l;
            if (decodeJsonInto(body, l))
                for (const auto& r : l.items) (void)shortDate(r.createdAt);
            break;
        }
        case 4: {
            AppItems<AppMaterial> l;
            (void)decodeJsonInto(body, l);
            break;
        }
        case 5: {
            AppItems<AppNotification> l;
            if (decodeJsonInto(body, l))
                for (const auto& r : l.items) (void)shortDate(r.createdAt);
            break;
        }
        default: {
            AppResult r;
            (void)decodeJsonInto(body, r);
            break;
        }
    }
    return 0;
}
