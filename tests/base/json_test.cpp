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

TEST(JsonDepth, DeepDocumentsAreRefusedAtParseTime) {
    struct Case {
        const char* name;
        std::string open, close;
    } cases[] = {{"arrays", "[", "]"}, {"objects", "{\"a\":", "}"}};
    for (const auto& c : cases) {
        auto nest = [&](size_t depth) {
            std::string t;
            for (size_t i = 0; i < depth; ++i) t += c.open;
            t += "1";
            for (size_t i = 0; i < depth; ++i) t += c.close;
            return t;
        };
        const std::string deep = nest(300000);
        EXPECT_FALSE(parseJson(deep)) << c.name;
        EXPECT_FALSE(parseFirstJsonValue(deep + " trailing")) << c.name;
        auto r = decodeJson<Outer>(R"({"name":"x","raw":)" + deep + "}");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, "invalid character in JSON reply") << c.name;

        // Up to the bound the document is read, copied and written out as usual.
        auto atBound = parseJson(nest(kJsonMaxDepth));
        ASSERT_TRUE(atBound) << c.name;
        Json copy = *atBound;
        EXPECT_EQ(dumpJson(copy), nest(kJsonMaxDepth)) << c.name;
        EXPECT_FALSE(parseJson(nest(kJsonMaxDepth + 1))) << c.name;
    }
    auto first = parseFirstJsonValue(R"({"a":1} {"b":2})");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["a"], 1);
}
