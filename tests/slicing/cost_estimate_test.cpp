#include "slicing/cost_estimate.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;

namespace {

TEST(CostParams, RoundedMinutesAndGrams) {
    struct Case {
        SliceMeta m;
        Json want;
    } cases[] = {
        {{.printSeconds = 3700, .filamentGrams = 12.34}, {{"printMinutes", 61.7}, {"grams", 12.3}}},
        {{.layerCount = 20}, Json::object()},
        {{.printSeconds = 90}, {{"printMinutes", 1.5}}},
        {{.printSeconds = 3}, {{"printMinutes", 0.1}}},  // 0.05 rounds away from zero
        {{.filamentGrams = 0.25, .filamentMeters = 3, .resinMl = 4, .slicer = "X"}, {{"grams", 0.3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(costParamsFromMeta(c.m), c.want) << c.want;
}

CostEstimate sample() {
    CostEstimate e;
    e.ok = true;
    e.technologyLabel = "FDM (PLA)";
    e.result.lines = {{"material", 12.5, "42 g"}, {"machine", 234.5, ""}, {"painting", 10, ""}};
    e.result.missing = {{"energy", "Elektrik fiyatı", true}, {"labour", "İşçilik", false}};
    e.result.warnings = {{"Destek hesaba katılmadı"}};
    return e;
}

TEST(CostTexts, BothLanguages) {
    CostEstimate priced = sample();
    priced.result.total = 257;
    priced.result.missing.clear();
    CostEstimate unpriced = sample();
    CostEstimate nothing;
    nothing.result.missing = {{"x", "Optional", false}};
    struct Case {
        const char* lang;
        double amount;
        const char* money;
    } money[] = {{"en", 234.5, "₺234.50"}, {"tr", 234.5, "234,50 ₺"}, {"tr", 1234567.891, "1234567,89 ₺"},
                 {"en", 0, "₺0.00"}};
    for (const auto& c : money) {
        setLang(c.lang);
        EXPECT_EQ(kelvora::tl(c.amount), c.money);
    }

    setLang("tr");
    EXPECT_EQ(FormatCostShort(priced), "Maliyet: 257,00 ₺");
    EXPECT_EQ(FormatCostShort(unpriced), "Maliyet: eksik bilgi — Elektrik fiyatı");
    EXPECT_EQ(FormatCostShort(nothing), "Maliyet: hesaplanamadı");
    EXPECT_EQ(FormatCostDetail(unpriced),
              "FDM (PLA)\n\nMalzeme: 12,50 ₺  (42 g)\nMakine süresi: 234,50 ₺\npainting: 10,00 ₺\n\n"
              "Toplam: hesaplanamadı\n\nEksik bilgi (panelde Maliyet ayarlarından girilir):\n"
              "• Elektrik fiyatı (zorunlu)\n• İşçilik\n⚠ Destek hesaba katılmadı\n");
    setLang("en");
    EXPECT_EQ(FormatCostShort(priced), "Cost: ₺257.00");
    EXPECT_EQ(FormatCostShort(unpriced), "Cost: missing info — Elektrik fiyatı");
    EXPECT_EQ(FormatCostShort(nothing), "Cost: could not be calculated");
    EXPECT_EQ(FormatCostDetail(priced),
              "FDM (PLA)\n\nMaterial: ₺12.50  (42 g)\nMachine time: ₺234.50\npainting: ₺10.00\n\nTotal: ₺257.00\n"
              "⚠ Destek hesaba katılmadı\n");
    EXPECT_EQ(FormatCostDetail(CostEstimate{}), "\nTotal: could not be calculated\n");
    EXPECT_EQ(costLineTr("postProcess"), "Post-processing");
    EXPECT_EQ(costLineTr("fm.m"), "fm.m");  // only "cl." keys
    setLang("tr");
}

class CostRequest : public ::testing::Test {
protected:
    void SetUp() override { setLang("tr"); }
    void TearDown() override { setLang("tr"); }
    TestService svc;
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
};

TEST_F(CostRequest, SendsTheFiguresAndDecodesTheReply) {
    setLang("en");
    svc.on("POST", "/api/agent/app/estimate",
           Reply::json({{"ok", true},
                        {"technologyLabel", "FDM"},
                        {"error", "ignored"},
                        {"result",
                         {{"lines", {{{"key", "material"}, {"amount", 3.5}}}},
                          {"Total", 9.25},
                          {"perUnit", nullptr},
                          {"missing", Json::array()},
                          {"unknown", 1}}}}));
    auto got = EstimateCost(*agent, "resin", SliceMeta{.printSeconds = 3700, .filamentGrams = 12.34, .layerCount = 9});
    EXPECT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.estimate.technologyLabel, "FDM");
    ASSERT_TRUE(got.estimate.result.total);
    EXPECT_EQ(*got.estimate.result.total, 9.25);
    EXPECT_FALSE(got.estimate.result.perUnit);
    ASSERT_EQ(got.estimate.result.lines.size(), 1u);
    auto req = svc.last("POST", "/api/agent/app/estimate");
    EXPECT_EQ(req.json(), (Json{{"technology", "resin"}, {"params", {{"printMinutes", 61.7}, {"grams", 12.3}}},
                                {"lang", "en"}}));
    EXPECT_EQ(req.header("x-agent-key").value_or(""), "wk-1");
}

TEST_F(CostRequest, Failures) {
    struct Case {
        Reply reply;
        const char* error;
        bool decoded;
    } cases[] = {
        {Reply::json({{"ok", false}, {"error", "maliyet ayarı yok"}}), "maliyet ayarı yok", true},
        {Reply::json({{"ok", false}}), "sunucu HTTP 200", false},
        {Reply::json({{"ok", true}, {"technologyLabel", "X"}}, 503), "sunucu HTTP 503", true},
        {Reply::json({{"ok", true}, {"error", "kota"}}, 429), "kota", true},
        {Reply::text("<html>busy</html>", 502, "text/html"), "sunucu yanıtı okunamadı (HTTP 502)", false},
        {Reply::json({{"ok", "yes"}}), "sunucu yanıtı okunamadı (HTTP 200)", false},
    };
    for (const auto& c : cases) {
        svc.on("POST", "/api/agent/app/estimate", c.reply);
        auto got = EstimateCost(*agent, "fdm", SliceMeta{});
        ASSERT_TRUE(got.error) << c.error;
        EXPECT_EQ(got.error->message, c.error);
        EXPECT_EQ(got.estimate.ok || !got.estimate.technologyLabel.empty() || !got.estimate.error.empty(), c.decoded)
            << c.error;
    }
    EXPECT_EQ(svc.last("POST", "/api/agent/app/estimate").json()["params"], Json::object());
}

TEST(CostRequestUnpaired, NeedsACredentialAndReportsTransportErrors) {
    TestAgent bare{refusedOrigin()};
    setLang("en");  // after loading, which sets the agent's language
    auto got = EstimateCost(*bare, "fdm", SliceMeta{.printSeconds = 60});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "pair this device first");
    TestAgent keyed{refusedOrigin(), R"({"key": "wk-1"})"};
    auto refused = EstimateCost(*keyed, "fdm", SliceMeta{.printSeconds = 60});
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->message, "önce cihazı eşleştir");
    EXPECT_FALSE(refused.estimate.ok);
}

}  // namespace
