#include "devices/energy.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "devices/camera_url.h"

namespace kelvora {
namespace {

constexpr auto kMeterTimeout = std::chrono::seconds(4);
constexpr size_t kMeterReplyMax = 65536;

struct TasmotaEnergy {
    std::optional<double> Total;  // kWh
    Json Power;                   // a number, or one per channel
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
    std::vector<ShellyMeter> meters;
};
void decodeFields(JsonIn& in, ShellyGen1& r) { in.field("meters", r.meters); }

struct ShellyEnergy {
    std::optional<double> total;  // Wh
};
void decodeFields(JsonIn& in, ShellyEnergy& r) { in.field("total", r.total); }
struct ShellyGen2 {
    ShellyEnergy aenergy;
    std::optional<double> apower;
};
void decodeFields(JsonIn& in, ShellyGen2& r) { in.field("aenergy", r.aenergy).field("apower", r.apower); }

double tasmotaPower(const Json& p) {
    if (p.is_number()) return p.get<double>();
    if (p.is_array() && !p.empty() && std::all_of(p.begin(), p.end(), [](const Json& e) { return e.is_number(); }))
        return p.front().get<double>();
    return 0;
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
        if (!e.Total) return fail("ENERGY.Total yok");
        return EnergyReading{*e.Total * 1000, tasmotaPower(e.Power)};
    }
    if (energyType == "shelly_gen1") {
        auto r = decodeJson<ShellyGen1>(body);
        if (!r) return fail(r.error());
        if (r->meters.empty() || !r->meters.front().total) return fail("meters yok");
        const ShellyMeter& m = r->meters.front();
        return EnergyReading{*m.total / 60, m.power.value_or(0)};
    }
    if (energyType == "shelly_gen2") {
        auto r = decodeJson<ShellyGen2>(body);
        if (!r) return fail(r.error());
        if (!r->aenergy.total) return fail("aenergy yok");
        return EnergyReading{*r->aenergy.total, r->apower.value_or(0)};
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
    // A longer reply is cut here and then fails to decode.
    req.maxBytes = kMeterReplyMax;
    req.failOverLimit = false;
    HttpResponse res = httpDo(req);
    if (!res.ok()) return fail(*res.error);
    if (res.status != 200) return fail(strf("priz HTTP %d", res.status));
    auto r = parseEnergy(s.energyType, res.body);
    if (!r) return fail(r.error());
    if (r->TotalWh < 0 || r->PowerW < 0) return fail("geçersiz priz değeri");
    return std::optional<EnergyReading>(*r);
}

}  // namespace kelvora
