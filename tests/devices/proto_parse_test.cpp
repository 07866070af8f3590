/*
 * Checks the text parsers for industrial device settings. parseIndustrialURL turns a URL with an
 * optional scheme, host, port and query into an industrialMap. modbusRegister turns a point name
 * into a function code and a zero-based address. classify and opcuaSecurity read that map,
 * modbusParseResponse checks a Modbus/TCP reply frame, and splitCredentials splits a user:password
 * setting. Points stay as text in the map and become registers only through a separate
 * modbusRegister call, as the first test shows.
 */
#include "devices/proto_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelvora;

using Strings = std::vector<std::string>;

TEST(IndustrialURL, FullModbusAddress) {
    // The default port 502 is appended because the host names none; the points are kept as
    // written, and unit=2 and scale=10 fill unitId and progressDivisor.
    auto m = parseIndustrialURL("modbus://192.168.1.50?state=40001&alarm=h:5&progress=30001&scale=10&unit=2", 502);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, "192.168.1.50:502");
    EXPECT_EQ(m->unitId, 2);
    EXPECT_EQ(m->statePoint, "40001");
    EXPECT_EQ(m->alarmPoint, "h:5");
    EXPECT_EQ(m->progressPoint, "30001");
    EXPECT_EQ(m->progressDivisor, 10);
    EXPECT_EQ(m->spindlePoint, "");
    // No run, pause or error keys are given, so the lists keep their defaults of 1, 2 and 3.
    EXPECT_EQ(m->runningValues, Strings{"1"});
    EXPECT_EQ(m->pausedValues, Strings{"2"});
    EXPECT_EQ(m->errorValues, Strings{"3"});

    // A five-digit 4xxxx point is a holding register read with function code 3, and a 3xxxx point
    // is an input register read with code 4. Both count from 1, so 40001 and 30001 each give
    // address 0, while h:5 names holding address 5 directly.
    auto state = modbusRegister(m->statePoint);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->functionCode, 3);
    EXPECT_EQ(state->address, 0);
    auto alarm = modbusRegister(m->alarmPoint);
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->functionCode, 3);
    EXPECT_EQ(alarm->address, 5);
    auto progress = modbusRegister(m->progressPoint);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->functionCode, 4);
    EXPECT_EQ(progress->address, 0);
}

TEST(IndustrialURL, AddressForms) {
    struct Case {
        std::string in;
        int defaultPort;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {"", 502, std::nullopt},
        {"   ", 502, std::nullopt},
        {"modbus://", 502, std::nullopt},
        {" opc.tcp:// ", 4840, std::nullopt},
        {"modbus://?state=1", 502, std::nullopt},
        {"opc.tcp://plc:4840/UA/Server?state=ns=2;s=Line1.State", 4840, "plc:4840"},
        {"[fe80::1]?state=1", 502, "[fe80::1]:502"},
        {"[fe80::1]:1502", 502, "[fe80::1]:1502"},
        {"10.0.0.5:1502", 502, "10.0.0.5:1502"},
        {"  http://10.0.0.7/x  ", 23, "10.0.0.7:23"},
        {"grbl.local///", 23, "grbl.local:23"},
        {"tcp://host:23/a/b?x", 23, "host:23"},
    };
    for (const auto& c : cases) {
        auto m = parseIndustrialURL(c.in, c.defaultPort);
        if (!c.address) {
            EXPECT_FALSE(m) << c.in;
            continue;
        }
        ASSERT_TRUE(m) << c.in;
        EXPECT_EQ(m->address, *c.address) << c.in;
    }
    // A value keeps everything after its key's first equals sign, semicolons included.
    EXPECT_EQ(parseIndustrialURL("opc.tcp://plc:4840/UA/Server?state=ns=2;s=Line1.State", 4840)->statePoint,
              "ns=2;s=Line1.State");
}

TEST(IndustrialURL, QueryKeys) {
    // Each query is parsed behind a bare host, and the dereference takes that parse to succeed.
    auto parse = [](const std::string& q) { return *parseIndustrialURL("host?" + q, 502); };
    // A zero or unparsable scale falls back to a divisor of 1, so progress is never divided by
    // zero; a non-numeric unit likewise falls back to unit 1.
    EXPECT_EQ(parse("scale=0").progressDivisor, 1);
    EXPECT_EQ(parse("scale=abc").progressDivisor, 1);
    EXPECT_EQ(parse("progressScale=2.5").progressDivisor, 2.5);
    EXPECT_EQ(parse("unit=x").unitId, 1);
    EXPECT_EQ(parse("slave=7").unitId, 7);
    // State lists are split at commas, and each item is trimmed and lower-cased. Empty items are
    // dropped, so an empty value gives an empty list rather than the default.
    EXPECT_EQ(parse("run=RUN, Cycle").runningValues, (Strings{"run", "cycle"}));
    EXPECT_EQ(parse("run=").runningValues, Strings{});
    EXPECT_EQ(parse("running=a,,b").runningValues, (Strings{"a", "b"}));
    EXPECT_EQ(parse("paused=Hold").pausedValues, Strings{"hold"});
    EXPECT_EQ(parse("pause=4").pausedValues, Strings{"4"});
    EXPECT_EQ(parse("error=7,8").errorValues, (Strings{"7", "8"}));
    // SignAndEncrypt and encrypt both fold to encrypt, Sign folds to sign, and an unknown mode
    // such as basic folds to none; the policy text is kept as written.
    EXPECT_EQ(parse("mode=SignAndEncrypt").securityMode, "encrypt");
    EXPECT_EQ(parse("security=encrypt").securityMode, "encrypt");
    EXPECT_EQ(parse("mode=Sign").securityMode, "sign");
    EXPECT_EQ(parse("mode=basic").securityMode, "none");
    EXPECT_EQ(parse("policy=Basic256").securityPolicy, "Basic256");
    // Keys are trimmed and case-folded, values trimmed but not decoded; later keys win; junk is ignored.
    auto m = parse(" STATE = %41 &state=ns=3;s=A/B&spindle=h:9&nonsense&other=1&alarm=");
    EXPECT_EQ(m.statePoint, "ns=3;s=A/B");
    EXPECT_EQ(m.spindlePoint, "h:9");
    EXPECT_EQ(m.alarmPoint, "");
    EXPECT_EQ(parse(" STATE = %41 ").statePoint, "%41");
}

TEST(IndustrialURL, Classify) {
    // With the default lists, 1, 2 and 3 match by list and words match by keyword. Values are
    // trimmed first, so " 3 " is an error; E-STOP and an empty value are expected to read as idle.
    industrialMap d = *parseIndustrialURL("host", 502);
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"1", "printing"},       {"2", "paused"},        {"3", "error"},     {"0", "idle"},
        {"Running", "printing"}, {"FeedHold", "paused"}, {"E-STOP", "idle"}, {"true", "printing"},
        {"false", "idle"},       {" 3 ", "error"},       {"FAULT", "error"}, {"Interrupted", "paused"},
        {"ACTIVE", "printing"},  {"busy", "printing"},   {"", "idle"},
    };
    for (const auto& [v, want] : defaults) EXPECT_EQ(d.classify(v), want) << v;

    // run=5 replaces the running list, so 1 no longer matches any list and falls to idle, while
    // the word running still reads as printing by keyword.
    industrialMap r = *parseIndustrialURL("host?run=5", 502);
    EXPECT_EQ(r.classify("1"), "idle");
    EXPECT_EQ(r.classify("5"), "printing");
    EXPECT_EQ(r.classify("running"), "printing");
    // The lists are tested before the keywords, error first.
    industrialMap o = *parseIndustrialURL("host?run=alarm&error=run", 502);
    // alarm sits in the run list, so it reads as printing; RUN is lower-cased and found in the
    // error list, which is checked before the run list.
    EXPECT_EQ(classify(o, "alarm"), "printing");
    EXPECT_EQ(classify(o, "RUN"), "error");
}

TEST(IndustrialURL, OpcuaSecurity) {
    using P = std::pair<std::string, std::string>;
    // Without a sign mode the pair is None/None whatever the policy. With sign, a missing or NONE
    // policy becomes Basic256Sha256, and an explicit policy is kept for SignAndEncrypt.
    EXPECT_EQ(opcuaSecurity(*parseIndustrialURL("plc", 4840)), (P{"None", "None"}));
    EXPECT_EQ(opcuaSecurity(*parseIndustrialURL("plc?mode=basic&policy=Basic256", 4840)), (P{"None", "None"}));
    EXPECT_EQ(opcuaSecurity(*parseIndustrialURL("plc?mode=sign", 4840)), (P{"Sign", "Basic256Sha256"}));
    EXPECT_EQ(opcuaSecurity(*parseIndustrialURL("plc?mode=sign&policy=NONE", 4840)), (P{"Sign", "Basic256Sha256"}));
    EXPECT_EQ(opcuaSecurity(*parseIndustrialURL("plc?mode=signandencrypt&policy=Aes128_Sha256_RsaOaep", 4840)),
              (P{"SignAndEncrypt", "Aes128_Sha256_RsaOaep"}));
}

TEST(Modbus, RegisterTexts) {
    struct Case {
        std::string in;
        std::optional<std::pair<int, int>> want;
    };
    // Six-digit 4xxxxx and 3xxxxx points are 1-based up to 65536, so 465536 is address 65535 and
    // 465537 fails. Five-digit values outside 30001..39999 and 40001..49999, such as 40000 or
    // 50000, and bare numbers up to 65535 are raw holding addresses with code 3. h: and i:
    // prefixes are trimmed and case-folded; anything past 16 bits, negative or non-numeric fails.
    const std::vector<Case> cases = {
        {"400001", {{3, 0}}},     {"465536", {{3, 65535}}}, {"300001", {{4, 0}}},      {"365536", {{4, 65535}}},
        {"40001", {{3, 0}}},      {"49999", {{3, 9998}}},   {"39999", {{4, 9998}}},    {"30001", {{4, 0}}},
        {"40000", {{3, 40000}}},  {"30000", {{3, 30000}}},  {"50000", {{3, 50000}}},   {"0", {{3, 0}}},
        {"65535", {{3, 65535}}},  {" H:12 ", {{3, 12}}},    {"i:65535", {{4, 65535}}}, {"h:0", {{3, 0}}},
        {"65536", std::nullopt},  {"465537", std::nullopt}, {"i:65536", std::nullopt}, {"h:-1", std::nullopt},
        {"h:", std::nullopt},     {"-1", std::nullopt},     {"", std::nullopt},        {"abc", std::nullopt},
        {"4x0001", std::nullopt}, {"100000", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = modbusRegister(c.in);
        if (!c.want) {
            EXPECT_FALSE(r) << c.in;
            continue;
        }
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(r->functionCode, c.want->first) << c.in;
        EXPECT_EQ(r->address, c.want->second) << c.in;
    }
}

TEST(Modbus, ParseResponse) {
    // Builds a reply byte by byte; each int is narrowed to one char, so 0xBE lands as a single
    // byte.
    auto frame = [](std::initializer_list<int> bytes) {
        std::string s;
        for (int b : bytes) s += static_cast<char>(b);
        return s;
    };
    // transaction 0x1234, protocol 0, length 5, unit 1, fc 3, 2 bytes, value 0xBEEF
    auto ok = modbusParseResponse(0x1234, 3, frame({0x12, 0x34, 0, 0, 0, 5, 1, 3, 2, 0xBE, 0xEF}));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, 0xBEEF);
    // This input-register reply has a byte count of 4, and only its first register, bytes 0 and
    // 42, is expected as the value.
    auto input = modbusParseResponse(7, 4, frame({0, 7, 0, 0, 0, 7, 1, 4, 4, 0, 42, 0, 1}));
    ASSERT_TRUE(input);
    EXPECT_EQ(*input, 42);

    struct Case {
        std::string reply;
        int fc;
        std::string want;
    };
    // In order: a frame cut off after the function code; transaction 0x1235 against the 0x1234
    // asked; an exception reply whose code is 0x80 plus the function asked, with the exception
    // code in the message; the same exception bit on the wrong function; a normal reply of another
    // function; and byte counts of 1, or of 2 with only one data byte.
    const std::vector<Case> failures = {
        {frame({0x12, 0x34, 0, 0, 0, 3, 1, 3}), 3, "modbus: yanıt kısa"},
        {frame({0x12, 0x35, 0, 0, 0, 5, 1, 3, 2, 0, 1}), 3, "modbus: işlem kimliği uyuşmuyor"},
        {frame({0x12, 0x34, 0, 0, 0, 3, 1, 0x83, 2}), 3, "modbus: istisna kodu 2"},
        {frame({0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 11}), 4, "modbus: istisna kodu 11"},
        {frame({0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 2}), 3, "modbus: beklenmeyen yanıt"},
        {frame({0x12, 0x34, 0, 0, 0, 5, 1, 4, 2, 0, 1}), 3, "modbus: beklenmeyen yanıt"},
        {frame({0x12, 0x34, 0, 0, 0, 4, 1, 3, 1, 0}), 3, "modbus: beklenmeyen yanıt"},
        {frame({0x12, 0x34, 0, 0, 0, 4, 1, 3, 2, 0}), 3, "modbus: beklenmeyen yanıt"},
    };
    for (const auto& c : failures) {
        auto r = modbusParseResponse(0x1234, c.fc, c.reply);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message, c.want);
    }
}

TEST(Credentials, Split) {
    using P = std::pair<std::string, std::string>;
    // The split is at the first colon, so later colons stay in the password. Both parts are
    // trimmed, an empty user or a missing colon gives no result, and an empty password is allowed.
    EXPECT_EQ(splitCredentials("operator:"), (P{"operator", ""}));
    EXPECT_EQ(splitCredentials("a:b:c"), (P{"a", "b:c"}));
    EXPECT_EQ(splitCredentials("  maker:s3cret  "), (P{"maker", "s3cret"}));
    EXPECT_FALSE(splitCredentials(":password"));
    EXPECT_FALSE(splitCredentials(" :password"));
    EXPECT_FALSE(splitCredentials("justakey"));
    EXPECT_FALSE(splitCredentials(""));
}
