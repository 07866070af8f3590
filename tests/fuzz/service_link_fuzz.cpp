// libFuzzer target: the service's replies on the agent's link to it, by the first byte: the
// pairing answer, the printer and machine lists, the answers to a registration of found devices
// (merged into the stored lists) and whoami. An origin that whoami moves the agent to is always a
// plain https origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/service_link.h"
#include "base/redact.h"
#include "base/strings.h"

// The first byte, taken modulo 6, picks the reply kind and the rest is the body; for example, a
// first byte of 7 gives 7 % 6 = 1, the printer list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    // Without this, an empty input would make data[0] an out-of-range read and size - 1 would wrap
    // around.
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: {
            PairReply reply;
            // A failed decode is replaced by a default reply, so the token checked comes either
            // from a full decode or from a fresh PairReply.
            if (!decodeJsonInto(body, reply)) reply = PairReply{};
            (void)headerValueSafe(reply.token);
            break;
        }
        case 1: {
            auto list = decodeJson<PrinterList>(body);
            if (!list) break;
            for (const auto& p : list->printers) {
                PrinterSetting s = toSetting(p);
                // The conversion must carry the id and agentBaseUrl over unchanged; any difference
                // aborts.
                if (s.printerId != p.id || s.baseUrl != p.agentBaseUrl) std::abort();
                (void)redactURL(p.agentBaseUrl);
            }
            break;
        }
        case 2: {
            auto list = decodeJson<MachineList>(body);
            if (!list) break;
            for (const auto& m : list->machines) {
                MachineSetting s = toSetting(m);
                // Only the id is checked for machines.
                if (s.machineId != m.id) std::abort();
                (void)redactURL(m.agentBaseUrl);
            }
            break;
        }
        case 3: {
            auto got = decodeJson<RegisteredPrinters>(body);
            if (!got) break;
            // Two entries are stored before the merge. Afterwards there may be at most one more
            // entry per registered printer, so three registered printers allow five, and no entry
            // may have an empty id.
            std::vector<PrinterSetting> stored{{.name = "Ender", .printerId = "p1", .agentType = "octoprint"},
                                               {.name = "MK4", .printerId = "p2", .agentType = "prusalink"}};
            mergeRegistered(stored, got->printers);
            if (stored.size() > 2 + got->printers.size()) std::abort();
            for (const auto& s : stored)
                if (s.printerId.empty()) std::abort();
            break;
        }
        case 4: {
            auto got = decodeJson<RegisteredMachines>(body);
            if (!got) break;
            // The same bound with one stored machine: at most 1 + n entries after merging n
            // registered machines.
            std::vector<MachineSetting> stored{{.name = "Router", .machineId = "m1", .agentType = "grbl"}};
            mergeRegistered(stored, got->machines);
            if (stored.size() > 1 + got->machines.size()) std::abort();
            for (const auto& s : stored)
                if (s.machineId.empty()) std::abort();
            break;
        }
        default: {
            auto who = decodeJson<WhoAmI>(body);
            if (!who) break;
            // The origin is checked only for an Accept answer; other kinds of answer pass
            // unchecked.
            OriginAnswer a = originFromWhoami(*who, "https://panel.kelvora.example");
            if (a.kind == OriginAnswer::Kind::Accept &&
                (!startsWith(a.origin, "https://") || !validHttpsOrigin(a.origin)))
                std::abort();
            break;
        }
    }
    return 0;
}
