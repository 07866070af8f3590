#include <gtest/gtest.h>

#include "base/json.h"

using namespace kelvora;

namespace {
struct Inner {
    std::string id;
    int64_t n = 0;
};
void decodeFields(JsonIn& in, Inner& r) { in.field("id", r.id).field("n", r.n); }

struct Outer {
    std::string name;
    bool enabled = false;
    double ratio = 0;
    std::optional<double> temp;
    std::vector<Inner> items;
    std::map<std::string, std::string> tags;
    Json raw;
};
void decodeFields(JsonIn& in, Outer& r) {
    in.field("name", r.name)
        .field("enabled", r.enabled)
        .field("ratio", r.ratio)
        .field("temp", r.temp)
        .field("items", r.items)
        .field("tags", r.tags)
        .field("raw", r.raw);
}
}  // namespace

TEST(LenientJson, KeysMatchAnyCaseExactFirst) {
    auto r = decodeJson<Outer>(R"({"NAME":"upper","name":"exact","Enabled":true,"extra":1,
        "items":[{"ID":"a","n":2}],"tags":{"k":"v"},"raw":{"x":[1]},"temp":null})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, "exact");
    EXPECT_TRUE(r->enabled);
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].id, "a");
    EXPECT_EQ(r->items[0].n, 2);
    EXPECT_EQ(r->tags.at("k"), "v");
    EXPECT_EQ(r->raw["x"][0], 1);
    EXPECT_FALSE(r->temp);
}

TEST(LenientJson, WrongTypeFailsTheWholeDecode) {
    for (const char* body : {R"({"name":5})", R"({"items":[{"n":"2"}]})", R"({"items":{}})", R"({"enabled":"yes"})",
                             R"({"items":[{"n":2.5}]})", "not json", "[1,2]"}) {
        EXPECT_FALSE(decodeJson<Outer>(body)) << body;
    }
}

TEST(LenientJson, TolerantModeKeepsDefaultsOfBadKeys) {
    auto j = parseJson(R"({"name":5,"ratio":0.5,"enabled":true})");
    ASSERT_TRUE(j);
    Outer o;
    o.name = "default";
    JsonIn in(*j, true);
    decodeFields(in, o);
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(o.name, "default");
    EXPECT_DOUBLE_EQ(o.ratio, 0.5);
    EXPECT_TRUE(o.enabled);
}

TEST(JsonOutput, InvalidUtf8BecomesReplacementCharacter) {
    Json j = {{"m", std::string("a\xC5")}};
    EXPECT_EQ(dumpJson(j), "{\"m\":\"a\xEF\xBF\xBD\"}");
}
