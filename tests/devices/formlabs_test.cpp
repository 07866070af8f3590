/*
 * Checks the Formlabs reader, which asks a PreFormServer for its device list and picks one printer
 * from it. formlabsEndpoint splits an address into the list URL and a device name taken from the
 * fragment. formlabsPickDevice finds that device in the reply, and readFormlabs combines the two
 * against a fake server.
 */
#include "devices/formlabs.h"

#include <gtest/gtest.h>

#include "devices/http.h"
#include "devices/readers.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_formlabs.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

// An empty address defaults to localhost:44388. The fragment is percent-decoded into the device
// name ('Form%204' → 'Form 4'), and an empty fragment means no name. A malformed escape, a control
// character or a missing scheme is rejected.
TEST(Formlabs, Endpoint) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(*formlabsEndpoint(""), (P{"http://localhost:44388/devices/", ""}));
    EXPECT_EQ(*formlabsEndpoint("http://127.0.0.1:44388/#Form4-CapableLizard"),
              (P{"http://127.0.0.1:44388/devices/", "Form4-CapableLizard"}));
    EXPECT_EQ(*formlabsEndpoint("http://127.0.0.1:44388#Form%204"), (P{"http://127.0.0.1:44388/devices/", "Form 4"}));
    EXPECT_EQ(*formlabsEndpoint("http://127.0.0.1:44388#"), (P{"http://127.0.0.1:44388/devices/", ""}));
    for (const char* bad :
         {":44388", "http://127.0.0.1:44388#%zz", "http://127.0.0.1:44388#%4", "http://a\nb", "127.0.0.1:44388"}) {
        EXPECT_FALSE(formlabsEndpoint(bad)) << bad;
    }
}

// Candidates are matched on id, serial, serial_name or name without case, and only string values
// count, so the number id 5 never matches. An empty name picks the first candidate only if it is
// an object. A top-level array is itself the list, while in an object a devices value that is not
// an array is passed over for printers or items.
TEST(Formlabs, PickDevice) {
    json list =
        json::array({"junk", {{"id", 5}, {"serial", "S1"}}, {{"serial_name", "Form3-Quick"}}, {{"name", "Lab"}}});
    EXPECT_EQ(formlabsPickDevice(list, "s1"), &list[1]);  // a number id is skipped, the serial matches
    EXPECT_EQ(formlabsPickDevice(list, "FORM3-quick"), &list[2]);
    EXPECT_EQ(formlabsPickDevice(list, "lab"), &list[3]);
    EXPECT_EQ(formlabsPickDevice(list, "5"), nullptr);
    EXPECT_EQ(formlabsPickDevice(list, ""), nullptr);  // the first candidate is not an object

    json printers = {{"devices", "none"}, {"printers", json::array({{{"id", "A"}}})}, {"items", json::array()}};
    EXPECT_EQ(formlabsPickDevice(printers, ""), &printers["printers"][0]);
    json items = {{"items", json::array({{{"id", "B"}}})}};
    EXPECT_EQ(formlabsPickDevice(items, "b"), &items["items"][0]);
    EXPECT_EQ(formlabsPickDevice(json::object(), ""), nullptr);
    EXPECT_EQ(formlabsPickDevice(json("text"), ""), nullptr);
    EXPECT_EQ(formlabsPickDevice(json::array(), ""), nullptr);
}

TEST(Formlabs, Reads) {
    FakeFormlabs dev;
    json first = FakeFormlabs::device("Form4-CapableLizard", "IDLE");
    json second = FakeFormlabs::device("Form3-QuickOwl", "PRINTING", "Form 3+");
    dev.setDevices(json::array({first, second}));
    dev.start();

    // The fragment picks the second device, and each read makes one request to /devices/.
    auto chosen = readFormlabs(setting("formlabs", dev.baseUrl() + "/#form3-quickowl"));
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen->State, "printing");
    EXPECT_EQ(chosen->Message, "aktif baskı");
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/devices/");

    auto firstOne = readFormlabs(setting("formlabs", dev.baseUrl()));
    ASSERT_TRUE(firstOne);
    EXPECT_EQ(firstOne->State, "idle");

    EXPECT_EQ(readFormlabs(setting("formlabs", dev.baseUrl() + "#Form2-Nobody")).error().message,
              "PreForm'da yazıcı bulunamadı");
    dev.setDevices(json::array());
    EXPECT_EQ(readFormlabs(setting("formlabs", dev.baseUrl())).error().message, "PreForm'da yazıcı bulunamadı");
    // A server error and a refused connection both report PreFormServer as not answering; a
    // refused connection shows HTTP 0.
    dev.setReply(500, {{"error", "internal"}});
    EXPECT_EQ(readFormlabs(setting("formlabs", dev.baseUrl())).error().message,
              "PreFormServer yanıt vermedi (PreForm açık mı? HTTP 500): 500 Internal Server Error");
    auto refused = readFormlabs(setting("formlabs", closedURL()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWithText(refused.error().message, "PreFormServer yanıt vermedi (PreForm açık mı? HTTP 0): "));
    EXPECT_FALSE(readFormlabs(setting("formlabs", ":44388")));
}
