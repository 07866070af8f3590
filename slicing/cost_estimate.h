#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "slicing/slice_meta.h"

namespace kelvora {

class DesktopApp;

struct CostLine {
    std::string key;
    double amount = 0;
    std::string detail;
};
struct CostMissing {
    std::string key;
    std::string label;
    bool required = false;
};
struct CostWarning {
    std::string message;
};
struct CostResult {
    std::vector<CostLine> lines;
    std::optional<double> total;    // lira; absent when the service cannot compute it
    std::optional<double> perUnit;  // decoded, never shown
    std::vector<CostMissing> missing;
    std::vector<CostWarning> warnings;
};
// The service's answer to a cost request.
struct CostEstimate {
    bool ok = false;
    std::string error;
    std::string technologyLabel;
    CostResult result;
};
void decodeFields(JsonIn& in, CostLine& l);
void decodeFields(JsonIn& in, CostMissing& m);
void decodeFields(JsonIn& in, CostWarning& w);
void decodeFields(JsonIn& in, CostResult& r);
void decodeFields(JsonIn& in, CostEstimate& e);

// "printMinutes" and "grams", each rounded to one decimal and present only above 0.
Json costParamsFromMeta(const SliceMeta& meta);

struct CostReply {
    CostEstimate estimate;  // empty when nothing could be decoded
    std::optional<Error> error;
};
// Asks the service to price a print ("fdm" or "resin") from the file's figures. Waits for the
// network: call it from a task.
CostReply EstimateCost(DesktopApp& app, const std::string& technology, const SliceMeta& meta);

// Money in the current language: "₺12.50" / "12,50 ₺".
std::string tl(double amount);
// The text of a cost line's key ("cl." + key), else the key itself.
std::string costLineTr(const std::string& key);
// "Maliyet: …" in one line, and the breakdown in several lines (each ending in a line feed).
std::string FormatCostShort(const CostEstimate& e);
std::string FormatCostDetail(const CostEstimate& e);

}  // namespace kelvora
