#include "app/service_link.h"

#include <gtest/gtest.h>

using namespace kelvora;

namespace {

TEST(PairingCode, NormalisesCodesAndRejectsEverythingElse) {
    struct Case {
        const char* text;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"ABCD2345", "ABCD2345"},
        {"  abcd-2345 ", "ABCD2345"},
        {"ab cd 23 45", "ABCD2345"},
        {"-A-B-C-D-2-3-4-5-", "ABCD2345"},
        {"\tzzzz9999\n", "ZZZZ9999"},
        // Blanks that copying leaves where the dashboard shows a gap.
        {"ABCD\xC2\xA0"
         "2345",
         "ABCD2345"},  // no-break space
        {"ABCD\t2345", "ABCD2345"},
        {"ABCD\xE2\x80\xAF"
         "2345",
         "ABCD2345"},  // narrow no-break space
        {"\xE2\x80\x8B"
         "abcd-2345\xEF\xBB\xBF",
         "ABCD2345"},  // zero width space, byte order mark
        {"AB\xE2\x80\x83"
         "CD\xE2\x81\x9F"
         "23\xE3\x80\x80"
         "45",
         "ABCD2345"},  // em space, medium mathematical space, ideographic space
        {"ABCD\xE2\x80\x89"
         "2345\xE2\x81\xA0",
         "ABCD2345"},                 // thin space, word joiner
        {"ABCI2345", std::nullopt},   // I
        {"ABCL2345", std::nullopt},   // L
        {"ABCO2345", std::nullopt},   // O
        {"ABC02345", std::nullopt},   // 0
        {"ABC12345", std::nullopt},   // 1
        {"ABCD234", std::nullopt},    // 7 characters
        {"ABCD23456", std::nullopt},  // 9 characters
        {"ABCD_345", std::nullopt},
        {"ABCD\xC3\x87"
         "2345",
         std::nullopt},  // a non-ASCII letter
        {"", std::nullopt},
        {"wk_live_0123456789abcdef", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(looksLikePairingCode(c.text), c.code) << c.text;
}

TEST(ServerRecords, DecodeLenientlyAndConvertToSettings) {
    auto list = decodeJson<PrinterList>(R"({"ok":true,"printers":[
        {"id":"p1","NAME":"Ender","agentType":"octoprint","agentBaseUrl":"http://127.0.0.5","agentApiKey":"k",
         "agentSecret":"s","agentEnabled":true,"cameraUrl":null,"cameraIntervalMin":5,"energyMeterType":"tasmota",
         "energyMeterUrl":"http://127.0.0.6","technology":"fdm","state":"idle","progress":12.5,"unknown":[1]}]})");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->printers.size(), 1u);
    PrinterSetting s = toSetting(list->printers[0]);
    EXPECT_EQ(s.name, "Ender");
    EXPECT_EQ(s.printerId, "p1");
    EXPECT_EQ(s.secret, "s");
    EXPECT_EQ(s.agentType, "octoprint");
    EXPECT_EQ(s.baseUrl, "http://127.0.0.5");
    EXPECT_EQ(s.apiKey, "k");
    EXPECT_EQ(s.cameraUrl, "");
    EXPECT_EQ(s.cameraIntervalMin, 5);
    EXPECT_EQ(s.energyType, "tasmota");
    EXPECT_EQ(s.energyUrl, "http://127.0.0.6");

    auto machines = decodeJson<MachineList>(
        R"({"machines":[{"id":"m1","kind":"cnc","name":"Router","agentType":"grbl","agentBaseUrl":"tcp://127.0.0.7:23",
            "agentSecret":"ms","agentEnabled":true,"cameraIntervalMin":0}]})");
    ASSERT_TRUE(machines);
    MachineSetting m = toSetting(machines->machines[0]);
    EXPECT_EQ(m.machineId, "m1");
    EXPECT_EQ(m.baseUrl, "tcp://127.0.0.7:23");
    EXPECT_EQ(m.secret, "ms");

    // A value of the wrong type fails the whole decode.
    EXPECT_FALSE(decodeJson<PrinterList>(R"({"printers":[{"id":"p1","agentEnabled":"yes"}]})"));
    EXPECT_FALSE(decodeJson<PrinterList>(R"({"printers":{"id":"p1"}})"));
    EXPECT_FALSE(decodeJson<MachineList>("<html>"));
}

TEST(Registration, ItemsCarryOnlyWhatTheScanReported) {
    DiscoverEntry full{.host = "127.0.0.9",
                       .port = 7125,
                       .kind = "moonraker",
                       .deviceClass = "printer",
                       .name = "voron",
                       .manufacturer = "",
                       .model = "V2"};
    DiscoverEntry bare{.host = "127.0.0.10", .port = 502, .kind = "modbus", .deviceClass = "", .name = ""};
    EXPECT_EQ(registrationItem(full, false),
              Json::parse(R"({"host":"127.0.0.9","port":7125,"kind":"moonraker","name":"voron",
                              "manufacturer":"","model":"V2"})"));
    EXPECT_EQ(registrationItem(full, true),
              Json::parse(R"({"host":"127.0.0.9","port":7125,"kind":"moonraker","deviceClass":"printer",
                              "name":"voron","manufacturer":"","model":"V2"})"));
    EXPECT_EQ(registrationItem(bare, true), Json::parse(R"({"host":"127.0.0.10","port":502,"kind":"modbus"})"));
}

TEST(Registration, MergeUpdatesByIdAndAppendsNewOnes) {
    std::vector<PrinterSetting> stored = {
        {.name = "Kept name",
         .printerId = "p1",
         .secret = "old",
         .agentType = "octoprint",
         .baseUrl = "http://a",
         .apiKey = "key1",
         .cameraUrl = "http://cam"},
        {.name = "Other", .printerId = "p2", .secret = "s2"},
    };
    mergeRegistered(stored, {{.printerId = "p1",
                              .agentSecret = "new",
                              .agentBaseUrl = "http://b",
                              .agentType = "moonraker",
                              .name = "Renamed"},
                             {.printerId = "p3",
                              .agentSecret = "s3",
                              .agentBaseUrl = "http://c",
                              .agentType = "prusalink",
                              .name = "Fresh"}});
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].name, "Kept name");
    EXPECT_EQ(stored[0].secret, "new");
    EXPECT_EQ(stored[0].agentType, "moonraker");
    EXPECT_EQ(stored[0].baseUrl, "http://b");
    EXPECT_EQ(stored[0].apiKey, "key1");
    EXPECT_EQ(stored[0].cameraUrl, "http://cam");
    EXPECT_EQ(stored[1].secret, "s2");
    EXPECT_EQ(stored[2].name, "Fresh");
    EXPECT_EQ(stored[2].printerId, "p3");
    EXPECT_EQ(stored[2].baseUrl, "http://c");
    EXPECT_EQ(stored[2].apiKey, "");

    std::vector<MachineSetting> machines = {{.name = "M", .machineId = "m1", .secret = "a"},
                                            {.name = "dup", .machineId = "m1", .secret = "b"}};
    mergeRegistered(machines, {{.machineId = "m1", .agentSecret = "c", .agentType = "grbl"}});
    ASSERT_EQ(machines.size(), 2u);
    EXPECT_EQ(machines[0].secret, "c");  // the first stored record of the id
    EXPECT_EQ(machines[1].secret, "b");
}

TEST(OriginQuestion, AcceptsOnlyAPlainHttpsOriginOrOneLabel) {
    const std::string def = "https://panel.kelvora.example";
    using K = OriginAnswer::Kind;
    struct Case {
        const char* origin;
        const char* slug;
        K kind;
        const char* result;
    };
    const Case cases[] = {
        {"https://acme.kelvora.example", "", K::Accept, "https://acme.kelvora.example"},
        {"https://acme.kelvora.example/", "", K::Accept, "https://acme.kelvora.example"},
        {"https://127.0.0.1:8443", "", K::Accept, "https://127.0.0.1:8443"},
        {"https://[::1]:8443", "", K::Accept, "https://[::1]:8443"},
        {"https://Acme.Example.", "", K::Accept, "https://Acme.Example."},
        {"", "acme", K::Accept, "https://acme.panel.kelvora.example"},
        {"", "a-1", K::Accept, "https://a-1.panel.kelvora.example"},
        {"HTTPS://acme.example", "acme", K::Accept, "https://acme.panel.kelvora.example"},  // not "http": slug decides
        {"ftp://acme.example", "", K::None, ""},
        {"", "", K::None, ""},
        // Refused: plain http, anything beyond host and port, or a slug that is not one label.
        {"http://acme.kelvora.example", "acme", K::Refuse, ""},
        {"https://acme.example//", "", K::Refuse, ""},
        {"https://acme.example/path", "", K::Refuse, ""},
        {"https://acme.example?x=1", "", K::Refuse, ""},
        {"https://acme.example#f", "", K::Refuse, ""},
        {"https://user:pw@acme.example", "", K::Refuse, ""},
        {"https://evil.example\\@acme.example", "", K::Refuse, ""},
        {"https://", "", K::Refuse, ""},
        {"https://:8443", "", K::Refuse, ""},
        {"https://acme.example:0", "", K::Refuse, ""},
        {"https://acme.example:65536", "", K::Refuse, ""},
        {"https://acme.example:", "", K::Refuse, ""},
        {"https://acme.example:80a", "", K::Refuse, ""},
        {"https://ac me.example", "", K::Refuse, ""},
        {"https://acme%2eexample", "", K::Refuse, ""},
        {"https://-acme.example", "", K::Refuse, ""},
        {"https://acme..example", "", K::Refuse, ""},
        {"https://a_b.example", "", K::Refuse, ""},
        {"https://acme.example\r\n", "", K::Refuse, ""},
        {"https", "", K::Refuse, ""},
        {"", "acme.evil.example", K::Refuse, ""},
        {"", "acme/..", K::Refuse, ""},
        {"", "-acme", K::Refuse, ""},
        {"", "acme-", K::Refuse, ""},
        {"", "ac_me", K::Refuse, ""},
        {"", "evil.example#", K::Refuse, ""},
    };
    for (const auto& c : cases) {
        auto a = originFromWhoami({.slug = c.slug, .origin = c.origin}, def);
        EXPECT_EQ(static_cast<int>(a.kind), static_cast<int>(c.kind)) << "origin=" << c.origin << " slug=" << c.slug;
        EXPECT_EQ(a.origin, c.result) << "origin=" << c.origin << " slug=" << c.slug;
    }
    EXPECT_TRUE(validDnsLabel(std::string(63, 'a')));
    EXPECT_FALSE(validDnsLabel(std::string(64, 'a')));
    // The slug becomes a subdomain of the default host, its port included.
    EXPECT_EQ(originFromWhoami({.slug = "t1"}, "https://svc.localhost:4443").origin, "https://t1.svc.localhost:4443");
}

}  // namespace
