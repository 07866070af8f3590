#include <gtest/gtest.h>
#include <sys/mman.h>

#include "base/strings.h"
#include "devices/remote_print.h"

using namespace kelvora;

TEST(PrinterControlRequest, MethodUrlAndBodyPerFamily) {
    struct Case {
        std::string type, verb, file, method, url, body;
    } cases[] = {
        {"moonraker", "pause", "", "POST", "http://m/printer/print/pause", ""},
        {"creality", "resume", "", "POST", "http://m/printer/print/resume", ""},
        {"moonraker", "cancel", "", "POST", "http://m/printer/print/cancel", ""},
        {"moonraker", "start", "my part (2).gcode", "POST", "http://m/printer/print/start?filename=my+part+_2_.gcode", ""},
        {"octoprint", "pause", "", "POST", "http://m/api/job", R"({"command":"pause","action":"pause"})"},
        {"octoprint", "resume", "", "POST", "http://m/api/job", R"({"command":"pause","action":"resume"})"},
        {"octoprint", "cancel", "", "POST", "http://m/api/job", R"({"command":"cancel"})"},
        {"octoprint", "start", "..\\a b.gcode", "POST", "http://m/api/files/local/a%20b.gcode",
         R"({"command":"select","print":true})"},
    };
    for (const auto& c : cases) {
        auto r = printerControlRequest(c.type, "http://m//", c.verb, c.file);
        ASSERT_TRUE(r) << c.type << " " << c.verb;
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->url, c.url);
        EXPECT_EQ(r->body, c.body);
    }
    auto bad = printerControlRequest("octoprint", "http://m", "home", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "octoprint için home desteklenmiyor");
    EXPECT_EQ(printerControlRequest("prusalink", "http://m", "pause", "").error().message,
              "prusalink için pause desteklenmiyor");
}

TEST(DigestAuthorization, AnswersAsRfc2617Computes) {
    // The worked example of RFC 2617, section 3.5.
    auto v = digestAuthorizationWithCnonce(
        R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
        "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", response="6629fae49393a05397450978507c4ef1")");

    // No qop: the RFC 2069 form; the scheme word in any case; a later parameter replaces an earlier one.
    auto old = digestAuthorizationWithCnonce(
        R"(DIGEST realm="x", nonce="first", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", realm="testrealm@host.com", junk)",
        "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "unused");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", response="670fd8c2df070c60b045671b8b24ff02")");

    for (const char* other : {R"(Basic realm="PrusaLink")", "", "Digest", "Digestrealm=x"}) {
        auto r = digestAuthorization(other, "GET", "/", "u", "p");
        ASSERT_FALSE(r) << other;
        EXPECT_EQ(r.error().message, "PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
    }
    // The client nonce is fresh for every answer: 16 hex digits.
    auto a = digestAuthorization(R"(Digest realm="r", nonce="n", qop="auth")", "PUT", "/api/v1/files/usb/a.gcode", "u", "p");
    auto b = digestAuthorization(R"(Digest realm="r", nonce="n", qop="auth")", "PUT", "/api/v1/files/usb/a.gcode", "u", "p");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    auto at = a->find("cnonce=\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(a->find('"', at + 8) - (at + 8), 16u);
}

TEST(MultipartBody, FieldsInOrderThenTheFilePart) {
    std::string content("G28\r\n--\0binary", 14);
    auto mp = multipartBody("file", "a \"b\".gcode", content, {{"select", "true"}, {"print", "false"}});
    ASSERT_TRUE(mp);
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(startsWith(mp->contentType, prefix));
    std::string boundary = mp->contentType.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"select\"\r\n\r\ntrue\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"print\"\r\n\r\nfalse\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".gcode\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       content + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(mp->body, want);
    auto other = multipartBody("gcodeFile", "x", "y", {});
    ASSERT_TRUE(other);
    EXPECT_NE(other->contentType, mp->contentType);  // a random boundary each time
}

TEST(PrinterTexts, KeysGcodeAndRepliesOfTheSmallerFamilies) {
    struct KeyCase {
        std::string key;
        bool ok;
        std::string serial, code;
    } keys[] = {
        {"SN123:abcd", true, "SN123", "abcd"}, {" SN|99 ", true, "SN", "99"}, {"a;b:c", true, "a", "b:c"},
        {":abcd", false, "", ""},              {"SN123:", false, "", ""},   {"SN123", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& k : keys) {
        auto r = flashforgeKey(k.key);
        ASSERT_EQ(bool(r), k.ok) << k.key;
        if (r) {
            EXPECT_EQ(r->serial, k.serial);
            EXPECT_EQ(r->checkCode, k.code);
        } else {
            EXPECT_EQ(r.error().message,
                      "Flashforge uzaktan komut için anahtar 'SeriNo:KontrolKodu' biçiminde olmalı (beta)");
        }
    }

    EXPECT_EQ(*rrfControlGcode("pause", ""), "M25");
    EXPECT_EQ(*rrfControlGcode("resume", ""), "M24");
    EXPECT_EQ(*rrfControlGcode("cancel", ""), "M25\nM0");
    EXPECT_EQ(*rrfControlGcode("start", "C:\\jobs\\Çark.gcode"), "M32 \"0:/gcodes/Çark.gcode\"");
    EXPECT_EQ(rrfControlGcode("home", "").error().message, "rrf için home desteklenmiyor");

    EXPECT_TRUE(flashforgeCheck("not json"));
    EXPECT_TRUE(flashforgeCheck(R"({"code":0,"message":"Success"})"));
    EXPECT_TRUE(flashforgeCheck(""));
    auto refused = flashforgeCheck(R"({"code":3,"message":"busy"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Flashforge reddetti (kod 3: busy)");

    EXPECT_EQ((httpStatusError{404, "not found"}).Error(), "yazıcı HTTP 404: not found");
}

TEST(RemoteUpload, RefusalsBeforeAnyTraffic) {
    PrinterSetting p{.name = "P", .printerId = "p1", .agentType = "octoprint", .baseUrl = "http://127.0.0.1:1"};
    EXPECT_EQ(remoteUpload("a.gcode", "", true, p).error().message, "dosya boş");

    // Sizes are tested on untouched reserved memory, so no half-gigabyte is ever written.
    const size_t limit = 536870912;
    void* mem = mmap(nullptr, limit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::string_view huge(static_cast<const char*>(mem), limit + 1);
    EXPECT_EQ(remoteUpload("a.gcode", huge, false, p).error().message, "dosya çok büyük (en fazla 512 MB)");
    PrinterSetting odd = p;
    odd.agentType = "ultimaker";
    EXPECT_EQ(remoteUpload("a.gcode", huge.substr(0, limit), false, odd).error().message,
              "ultimaker için yükleme desteklenmiyor");
    munmap(mem, limit + 1);

    PrinterSetting marlin = p;
    marlin.agentType = "marlin";
    EXPECT_EQ(remoteUpload("a.gcode", "G28", false, marlin).error().message,
              "Marlin USB: dosya saklanmaz; “Yükle ve başlat” kullanın");
    EXPECT_EQ(remoteControl("pause", "", odd).error().message, "ultimaker için pause desteklenmiyor");
    PrinterSetting ff = p;
    ff.agentType = "flashforge";
    ff.apiKey = "no-separator";
    EXPECT_EQ(remoteControl("pause", "", ff).error().message,
              "Flashforge uzaktan komut için anahtar 'SeriNo:KontrolKodu' biçiminde olmalı (beta)");
    // No scheme: the HTTP layer refuses to build the request.
    PrinterSetting bare = p;
    bare.baseUrl = "127.0.0.1:1";
    auto r = remoteControl("pause", "", bare);
    ASSERT_FALSE(r);
    EXPECT_TRUE(contains(r.error().message, "unsupported protocol scheme")) << r.error().message;
}
