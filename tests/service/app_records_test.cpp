#include "service/app_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "i18n/i18n.h"

using namespace kelvora;

namespace {

TEST(PanelFormat, HumanSize) {
    struct Case {
        int64_t n;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {-5, "-5 B"},
        {1024, "1 KB"},
        {1536, "1 KB"},
        {1048575, "1023 KB"},
        {1048576, "1,0 MB"},
        {1572864, "1,5 MB"},
        {15938355, "15,2 MB"},
        {int64_t(5) << 30, "5120,0 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.text) << c.n;
}

class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        if (old) saved_ = old;
        had_ = old != nullptr;
        setenv("TZ", "<+03>-3", 1);
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(LocalZone, ShortDateShowsLocalDayMonthAndTime) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"2026-12-14T15:05:00Z", "14.12 18:05"},
        {"2026-12-14T15:05:00.123456Z", "14.12 18:05"},
        {"2026-01-02T22:30:00+01:00", "03.01 00:30"},
        {"yesterday", "yesterday"},
        {"", ""},
        {"2026-13-01T00:00:00Z", "2026-13-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortDate(c.in), c.out) << c.in;
}

TEST(PanelRecords, DecodeLenientlyAndFailOnWrongTypes) {
    auto s = decodeJson<AppSummary>(R"({"ok":true,"brandName":"Atölye","counts":{"openRequests":2,"QUEUED":7},
        "devices":[{"target":"printer","id":"p1","name":"Ender","agentType":"octoprint","control":true,
                    "upload":true,"startAfterUpload":false,"extra":{}}, null]})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->brandName, "Atölye");
    EXPECT_EQ(s->counts.openRequests, 2);
    EXPECT_EQ(s->counts.queued, 7);
    EXPECT_EQ(s->counts.lowStock, 0);
    ASSERT_EQ(s->devices.size(), 2u);
    EXPECT_TRUE(s->devices[0].control);
    EXPECT_TRUE(s->devices[0].upload);
    EXPECT_EQ(s->devices[1].id, "");

    auto q = decodeJson<AppQueue>(R"({"files":[{"id":"f1","fileName":"a.gcode","format":"gcode",
        "sizeBytes":6000000000,"createdAt":"2026-12-14T15:05:00Z","printSeconds":3723,"filamentGrams":12.34,
        "layerCount":250,"slicer":"Cura"}],"queue":[{"id":"q1","fileName":"a.gcode","printFileId":"f1",
        "printerName":"Ender","createdAt":"x"}],"jobs":[{"id":"j1","kind":"upload","status":"done",
        "fileName":"a.gcode","result":"ok","createdAt":"y"}]})");
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->files[0].sizeBytes, 6000000000);
    EXPECT_DOUBLE_EQ(q->files[0].filamentGrams, 12.34);
    EXPECT_EQ(q->queue[0].printFileId, "f1");
    EXPECT_EQ(q->jobs[0].status, "done");
    // The file row shows time, weight and layers only: the slicer name never.
    setLang("tr");
    EXPECT_EQ(q->files[0].MetaText(), "1 sa 2 dk · 12,3 g · 250 katman");
    EXPECT_EQ((AppFile{.filamentGrams = 0, .layerCount = 0, .slicer = "Cura"}.MetaText()), "");

    auto n = decodeJson<AppItems<AppNotification>>(
        R"({"items":[{"id":"n1","title":"T","message":"M","read":true,"createdAt":"c","link":"/dashboard"}]})");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->items[0].read);
    EXPECT_EQ(n->items[0].link, "/dashboard");
    auto m =
        decodeJson<AppItems<AppMaterial>>(R"({"items":[{"id":"m1","name":"PLA","remaining":"1,2 kg","low":true}]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->items[0].remaining, "1,2 kg");
    auto o = decodeJson<AppItems<AppOrder>>(R"({"items":[{"id":"o1","number":"K-17","title":"t","service":"s",
        "status":"open","createdAt":"c","link":"l"}]})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->items[0].number, "K-17");
    auto r = decodeJson<AppItems<AppRequest>>(R"({"items":[{"id":"r1","title":"t","service":"s","city":"İzmir",
        "status":"new","createdAt":"c","link":"l"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->items[0].city, "İzmir");

    const char* wrong[] = {
        R"({"counts":{"queued":"7"}})", R"({"devices":[{"control":"true"}]})", R"({"devices":{}})",
        R"({"brandName":5})",           R"({"counts":{"queued":1.5}})",        R"([])",
    };
    for (const char* w : wrong) EXPECT_FALSE(decodeJson<AppSummary>(w)) << w;
    EXPECT_FALSE(decodeJson<AppQueue>(R"({"files":[{"sizeBytes":"12"}]})"));
    EXPECT_FALSE(decodeJson<AppItems<AppMaterial>>(R"({"items":[{"remaining":3}]})"));
    EXPECT_FALSE(decodeJson<AppItems<AppNotification>>(R"({"items":[{"read":"no"}]})"));
}

}  // namespace
