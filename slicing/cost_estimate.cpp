#include "slicing/cost_estimate.h"

#include <cmath>

#include "app/core.h"
#include "base/strings.h"
#include "i18n/i18n.h"

namespace kelvora {

void decodeFields(JsonIn& in, CostLine& l) { in.field("key", l.key).field("amount", l.amount).field("detail", l.detail); }
void decodeFields(JsonIn& in, CostMissing& m) {
    in.field("key", m.key).field("label", m.label).field("required", m.required);
}
void decodeFields(JsonIn& in, CostWarning& w) { in.field("message", w.message); }
void decodeFields(JsonIn& in, CostResult& r) {
    in.field("lines", r.lines)
        .field("total", r.total)
        .field("perUnit", r.perUnit)
        .field("missing", r.missing)
        .field("warnings", r.warnings);
}
void decodeFields(JsonIn& in, CostEstimate& e) {
    in.field("ok", e.ok).field("error", e.error).field("technologyLabel", e.technologyLabel).field("result", e.result);
}

namespace {
// Half away from zero, to one decimal.
double round1Away(double x) { return std::round(x * 10) / 10; }
}  // namespace

Json costParamsFromMeta(const SliceMeta& meta) {
    Json params = Json::object();
    if (meta.printSeconds > 0) params["printMinutes"] = round1Away(static_cast<double>(meta.printSeconds) / 60);
    if (meta.filamentGrams > 0) params["grams"] = round1Away(meta.filamentGrams);
    return params;
}

CostReply EstimateCost(DesktopApp& app, const std::string& technology, const SliceMeta& meta) {
    CostReply out;
    if (!app.HasKey()) {
        out.error = Error(T("e.pairFirst"));
        return out;
    }
    Json body{{"technology", technology}, {"params", costParamsFromMeta(meta)}, {"lang", currentLang()}};
    ServiceReply r = app.doJSON("POST", "/api/agent/app/estimate", {}, body);
    if (r.error) {
        out.error = *r.error;
        return out;
    }
    CostEstimate got;
    if (!decodeJsonInto(r.body, got)) {
        out.error = Error(Tf("e.badResp", r.status));
        return out;
    }
    out.estimate = std::move(got);
    if (r.status != 200 || !out.estimate.ok)
        out.error = Error(!out.estimate.error.empty() ? out.estimate.error : Tf("e.srvHTTP", r.status));
    return out;
}

std::string tl(double amount) {
    std::string n = formatFloatFixed(amount, 2);
    if (currentLang() == "en") return "₺" + n;
    return replaceAll(n, ".", ",") + " ₺";
}

std::string costLineTr(const std::string& key) {
    std::string k = "cl." + key;
    return lookupMessage(k) ? T(k) : key;
}

std::string FormatCostShort(const CostEstimate& e) {
    const CostResult& r = e.result;
    if (r.total) return Tf("c.short", tl(*r.total));
    std::vector<std::string> required;
    for (const auto& m : r.missing)
        if (m.required) required.push_back(m.label);
    if (!required.empty()) return Tf("c.short", Tf("c.missingShort", join(required, ", ")));
    return Tf("c.short", T("c.na"));
}

std::string FormatCostDetail(const CostEstimate& e) {
    const CostResult& r = e.result;
    std::string out;
    if (!e.technologyLabel.empty()) out += e.technologyLabel + "\n\n";
    for (const auto& l : r.lines) {
        out += costLineTr(l.key) + ": " + tl(l.amount);
        if (!l.detail.empty()) out += "  (" + l.detail + ")";
        out += "\n";
    }
    out += "\n" + Tf("c.total", r.total ? tl(*r.total) : T("c.na")) + "\n";
    if (!r.missing.empty()) {
        out += "\n" + T("c.missing") + "\n";
        for (const auto& m : r.missing) {
            out += "• " + m.label;
            if (m.required) out += " (" + T("c.required") + ")";
            out += "\n";
        }
    }
    for (const auto& w : r.warnings) out += "⚠ " + w.message + "\n";
    return out;
}

}  // namespace kelvora
