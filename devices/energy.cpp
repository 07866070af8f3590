#include "devices/energy.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "devices/camera_url.h"
#include "devices/http.h"

namespace kelvora {
namespace {

constexpr auto kMeterTimeout = std::chrono::seconds(4);
constexpr size_t kMeterReplyMax = 65536;

struct TasmotaEnergy {
    Json Total;  // kWh: a number, or one per phase (SetOption129 1)
    Json Power;  // W: a number, or one per channel or phase
};
void decodeFields(JsonIn& in, TasmotaEnergy& r) { in.field("Total", r.Total).field("Power", r.Power); }
struct TasmotaSNS {
    TasmotaEnergy ENERGY;
};
void decodeFields(JsonIn& in, TasmotaSNS& r) { in.field("ENERGY", r.ENERGY); }
struct TasmotaStatus {
    TasmotaSNS StatusSNS;
};
void decodeFields(JsonIn& in, TasmotaStatus& r) { in.field("StatusSNS", r.StatusSNS); }

struct ShellyMeter {
    std::optional<double> total;  // watt-minutes
    std::optional<double> power;
};
void decodeFields(JsonIn& in, ShellyMeter& r) { in.field("total", r.total).field("power", r.power); }
struct ShellyGen1 {
    std::vector<ShellyMeter> meters;   // plugs and relays: total in watt-minutes
    std::vector<ShellyMeter> emeters;  // EM and 3EM: one per clamp or phase, total in Wh
};
void decodeFields(JsonIn& in, ShellyGen1& r) { in.field("meters", r.meters).field("emeters", r.emeters); }

struct ShellyEnergy {
    std::optional<double> total;  // Wh
};
void decodeFields(JsonIn& in, ShellyEnergy& r) { in.field("total", r.total); }
struct ShellyGen2 {
    ShellyEnergy aenergy;
    std::optional<double> apower;
};
void decodeFields(JsonIn& in, ShellyGen2& r) { in.field("aenergy", r.aenergy).field("apower", r.apower); }

// A Tasmota value: a number, or the sum of a list of numbers (one per channel or phase);
// none for anything else or a sum that is not finite.
std::optional<double> tasmotaSum(const Json& v) {
    double sum = 0;
    if (v.is_number()) {
        sum = v.get<double>();
    } else if (v.is_array() && !v.empty() &&
               std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_number(); })) {
        for (const Json& e : v) sum += e.get<double>();
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(sum)) return std::nullopt;
    return sum;
}

std::optional<double> finite(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace

Result<std::string> energyEndpoint(std::string_view energyType, std::string_view energyUrl) {
    std::string addr = trimSpace(energyUrl);
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    if (!validCameraURL(addr)) return fail("geçersiz priz adresi");
    if (energyType == "tasmota") return addr + "/cm?cmnd=Status%208";
    if (energyType == "shelly_gen1") return addr + "/status";
    if (energyType == "shelly_gen2") return addr + "/rpc/Switch.GetStatus?id=0";
    return fail(strf("bilinmeyen priz türü: %s", energyType));
}

Result<EnergyReading> parseEnergy(std::string_view energyType, std::string_view body) {
    if (energyType == "tasmota") {
        auto r = decodeJson<TasmotaStatus>(body);
        if (!r) return fail(r.error());
        const TasmotaEnergy& e = r->StatusSNS.ENERGY;
        // A total that is neither a number nor a list of numbers fails the decode, as a value
        // of the wrong type does.
        if (!e.Total.is_null() && !e.Total.is_number() && !e.Total.is_array())
            return fail("json: cannot unmarshal " + std::string(e.Total.type_name()) + " into float64");
        auto total = finite(tasmotaSum(e.Total));
        if (total) total = finite(*total * 1000);
        if (!total) return fail("ENERGY.Total yok");
        return EnergyReading{*total, tasmotaSum(e.Power).value_or(0)};
    }
    if (energyType == "shelly_gen1") {
        auto r = decodeJson<ShellyGen1>(body);
        if (!r) return fail(r.error());
        // An EM or 3EM measures with clamps: every clamp (phase) of the load adds up.
        if (!r->emeters.empty()) {
            double total = 0, power = 0;
            for (const ShellyMeter& m : r->emeters) {
                if (!finite(m.total)) return fail("meters yok");
                total += *m.total;
                power += finite(m.power).value_or(0);
            }
            if (!std::isfinite(total)) return fail("meters yok");
            return EnergyReading{total, std::isfinite(power) ? power : 0};
        }
        if (r->meters.empty() || !finite(r->meters.front().total)) return fail("meters yok");
        const ShellyMeter& m = r->meters.front();
        return EnergyReading{*m.total / 60, finite(m.power).value_or(0)};
    }
    if (energyType == "shelly_gen2") {
        auto r = decodeJson<ShellyGen2>(body);
        if (!r) return fail(r.error());
        if (!finite(r->aenergy.total)) return fail("aenergy yok");
        return EnergyReading{*r->aenergy.total, finite(r->apower).value_or(0)};
    }
    return fail(strf("bilinmeyen priz türü: %s", energyType));
}

Result<std::optional<EnergyReading>> readEnergy(const PrinterSetting& s) {
    if (s.energyType.empty() || s.energyUrl.empty()) return std::optional<EnergyReading>{};
    auto url = energyEndpoint(s.energyType, s.energyUrl);
    if (!url) return fail(url.error());
    HttpRequest req;
    req.url = *url;
    req.timeout = kMeterTimeout;
    // A longer reply is no reading: the read fails and says so.
    req.maxBytes = kMeterReplyMax;
    HttpResponse res = httpDo(req);
    if (res.overLimit) return fail(replyTooLarge("priz", kMeterReplyMax));
    if (!res.ok()) return fail(*res.error);
    if (res.status != 200) return fail(strf("priz HTTP %d", res.status));
    auto r = parseEnergy(s.energyType, res.body);
    if (!r) return fail(r.error());
    if (r->TotalWh < 0 || r->PowerW < 0) return fail("geçersiz priz değeri");
    return std::optional<EnergyReading>(*r);
}

}  // namespace kelvora
