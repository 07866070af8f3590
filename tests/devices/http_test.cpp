/*
 * Tests the device HTTP layer against loopback fakes. It covers how JSON, text and full reads send
 * keys, cap bodies, report transport faults and follow redirects. It also covers address parsing,
 * the JSON value helpers, generic status parsing, machine dispatch, digest answers, multipart
 * bodies and printer error text. Bench is a FakeHttpDevice with one route per reply shape, and the
 * DeviceHttp fixture starts a fresh one for each test, so every request log holds only that test's
 * calls. Tests read the logs through requests() or requestsTo() after their calls have returned,
 * so counts such as four requests rely on every earlier call having finished.
 */
#include "devices/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/strings.h"
#include "devices/proto_parse.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_http_device.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace std::chrono_literals;
using peers::Loopback;
using namespace kelvora::devicetest;
using nlohmann::json;

namespace {

// A device whose routes answer what the test needs to see of the helpers.
class Bench : public peers::FakeHttpDevice {
public:
    // Routes are registered in the constructor, before start() is called, so every path exists by
    // the first request. Each route stands for one reply shape a device can give, and tests reach
    // it through url(path).
    Bench() {
        server().Get("/obj", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"a":1,"b":{"c":"x"}})", "application/json");
        });
        // A 204 with no body and a body of only whitespace both carry no JSON; the strict JSON
        // reader is expected to turn each into an empty object rather than a failure.
        server().Get("/empty204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server().Get("/blank", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(" \n\t ", "application/json");
        });
        // A JSON array is valid JSON but not an object, so it separates a shape failure (strict
        // reads) from a parse failure, while a Json target in httpGetJSON still accepts it.
        server().Get("/list", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("[1,2]", "application/json");
        });
        server().Get("/html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>hi</html>", "text/html");
        });
        // A 401 with a JSON body: strict reads fail on the status alone, while the full reads
        // still parse and return the body beside status 401.
        server().Get("/denied", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
        });
        // The body is kDeviceJSONMax bytes of 'x' plus the 8 bytes of {"a":" and "}, so it
        // overruns the cap by exactly 8 bytes and can fail only through the cap, never as broken
        // JSON.
        server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            // One JSON object a little over the 4 MiB cap.
            res.set_content("{\"a\":\"" + std::string(kDeviceJSONMax, 'x') + "\"}", "application/json");
        });
        // kDeviceTextMax + 1000 bytes overrun the text cap, while /fulltext sits exactly on it and
        // must still be read whole, which pins the limit as inclusive.
        server().Get("/bigtext", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kDeviceTextMax + 1000, 't'), "text/plain");
        });
        server().Get("/fulltext", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kDeviceTextMax, 't'), "text/plain");
        });
        // The same replies without a length in front: chunked, so the cap is passed in the middle of
        // the body, not refused at its header.
        server().Get("/huge-chunked", [](const httplib::Request&, httplib::Response& res) {
            // The same 8-byte overrun as /huge, sent through chunked() so no Content-Length
            // announces it and the reader must count bytes as they arrive.
            chunked(res, "{\"a\":\"" + std::string(kDeviceJSONMax, 'x') + "\"}", "application/json");
        });
        server().Get("/bigtext-chunked", [](const httplib::Request&, httplib::Response& res) {
            chunked(res, std::string(kDeviceTextMax + 1000, 't'), "text/plain");
        });
        // Sleeps 800 ms, four times the 200 ms deadlines set in the transport test, so those reads
        // must end on their own timeout instead of waiting for the reply.
        server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(800ms);
            res.set_content("{}", "application/json");
        });
        server().Get("/string", [](const httplib::Request&, httplib::Response& res) {
            // A JSON string followed by a second value: httpGetJSON must stop after the first
            // value rather than fail on the trailing object.
            res.set_content("\"printing\"\n{\"trailing\":true}", "application/json");
        });
        // A chain of n redirects that ends at /obj.
        server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // For example, /hop/3 redirects to /hop/2, then /hop/1, then /obj, so n is the number
            // of redirects before the object; /hop/0 is never produced because n of 1 already
            // points at /obj.
            int n = std::stoi(req.matches[1]);
            res.set_redirect(n > 1 ? "/hop/" + std::to_string(n - 1) : "/obj", 302);
        });
        // Same host and port but the https scheme: a change of scheme the client must refuse to
        // follow. port() is read when the request arrives, after start() has bound it.
        server().Get("/cross", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://127.0.0.1:" + std::to_string(port()) + "/obj", 302);
        });
        // A 307 keeps method and body, so a followed redirect reaches /sink as a POST that still
        // carries the original body.
        server().Post("/moved",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/sink", 307); });
        server().Post("/sink", [](const httplib::Request& req, httplib::Response& res) {
            // Echoes the received body size so a test can tell whether the body survived the
            // redirect: 5000 bytes sent give "took 5000".
            res.set_content("took " + std::to_string(req.body.size()), "text/plain");
        });
        // Redirects to wherever the test says (another host or port), and a path moved on itself.
        server().Get("/away",
                     [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(awayTarget(), 302); });
        // The POST variant uses 307 so that an upload, if followed, would keep its body at the
        // other address; the tests check that it is never followed.
        server().Post("/away",
                      [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(awayTarget(), 307); });
        // A 301 to a path on the same origin with a query added; staying on the device's own
        // scheme, host and port is what lets this one be followed.
        server().Get("/old",
                     [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/obj?from=old", 301); });
        // A 404 with a JSON message, used to check the bare "HTTP 404" error text and that
        // httpGetJSON leaves its target untouched.
        server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"message":"Not found"})", "application/json");
        });
    }
    // Stops the server before away_ is destroyed, since the /away and /cross handlers read this
    // object from server threads.
    ~Bench() override { stop(); }
    // baseUrl() holds the bound address, so url() is meaningful only after start(); url("") gives
    // the bare origin the cap tests strip to host and port.
    std::string url(const std::string& path) const { return baseUrl() + path; }
    // Handlers run on server threads, so the target is swapped under the mutex, and awayTarget()
    // returns a copy taken under the same lock rather than a reference.
    void setAwayTarget(std::string to) {
        std::lock_guard<std::mutex> l(mu_);
        away_ = std::move(to);
    }

private:
    std::string awayTarget() const {
        std::lock_guard<std::mutex> l(mu_);
        return away_;
    }
    // Sends body through a chunked content provider, so the reply has no Content-Length. The body
    // sits in a shared_ptr because the lambda runs later, once per chunk, after this function has
    // returned.
    static void chunked(httplib::Response& res, std::string body, const char* type) {
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_chunked_content_provider(type, [shared](size_t offset, httplib::DataSink& sink) {
            // The provider is called with the running offset; once it reaches the end, done()
            // closes the stream and returning true tells the server the call went well.
            if (offset >= shared->size()) {
                sink.done();
                return true;
            }
            // At most 64 KiB per call: a body of 65537 bytes goes out as two writes, 65536 bytes
            // and then 1 byte.
            size_t n = std::min<size_t>(64 * 1024, shared->size() - offset);
            // Returning write()'s result lets a failed write end the stream early instead of
            // pushing the rest of the body.
            return sink.write(shared->data() + offset, n);
        });
    }
    // Redirect target for GET and POST /away; empty until a test calls setAwayTarget.
    std::string away_;
};

// SetUp starts a fresh Bench for each test, so request logs and the /away target never carry over
// between tests.
class DeviceHttp : public ::testing::Test {
protected:
    void SetUp() override { dev.start(); }
    Bench dev;
};

// Target for httpGetJSON's field decoding; progress is optional, so a missing member stays empty
// instead of reading as zero.
struct Job {
    std::string name;
    std::optional<double> progress;
};
// Lists the members httpGetJSON decodes into Job; field() returns the reader, which is what lets
// the calls chain.
void decodeFields(JsonIn& in, Job& j) { in.field("name", j.name).field("progress", j.progress); }

}  // namespace

// Four reads in a row, so seen[i] is the request of the i-th call.
TEST_F(DeviceHttp, JsonGetSendsTheKeyInHeaderOrQuery) {
    ASSERT_TRUE(jsonHTTPGet(dev.url("/obj"), "k 1&=", false, 6s));
    ASSERT_TRUE(jsonHTTPGet(dev.url("/obj?x=1"), "a b+c", true, 6s));
    ASSERT_TRUE(jsonHTTPGet(dev.url("/obj"), "key", true, 6s));
    ASSERT_TRUE(jsonHTTPGet(dev.url("/obj"), "", true, 6s));
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/obj");
    // Header mode sends the key verbatim, space, '&' and '=' included, since a header value needs
    // no URL escaping.
    EXPECT_EQ(seen[0].header("X-Api-Key"), "k 1&=");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), kBrowserUserAgent);
    // Query mode appends apikey= with form encoding after any existing query: "a b+c" becomes
    // a+b%2Bc, the space as '+' and the '+' as %2B.
    EXPECT_EQ(seen[1].target, "/obj?x=1&apikey=a+b%2Bc");
    EXPECT_FALSE(seen[1].hasHeader("X-Api-Key"));
    EXPECT_EQ(seen[2].target, "/obj?apikey=key");
    // An empty key adds neither a header nor a query parameter, even in query mode.
    EXPECT_EQ(seen[3].target, "/obj");
    EXPECT_FALSE(seen[3].hasHeader("X-Api-Key"));
}

TEST_F(DeviceHttp, JsonGetReplies) {
    auto obj = jsonHTTPGet(dev.url("/obj"), "", false, 6s);
    ASSERT_TRUE(obj);
    // member() chains through nested objects: "b" is an object and its "c" is "x".
    EXPECT_EQ(member(member(*obj, "b"), "c"), "x");

    // Both empty replies succeed with an empty object instead of failing.
    for (const char* path : {"/empty204", "/blank"}) {
        auto e = jsonHTTPGet(dev.url(path), "", false, 6s);
        ASSERT_TRUE(e) << path;
        EXPECT_TRUE(e->is_object() && e->empty()) << path;
    }
    struct Case {
        std::string path, want;
    };
    // A non-2xx status gives just "HTTP <code>", even when the body is JSON; an array fails as a
    // type mismatch, and HTML fails at its first character.
    const std::vector<Case> failures = {
        {"/denied", "HTTP 401"},
        {"/missing", "HTTP 404"},
        {"/list", "json: cannot unmarshal array into object"},
        {"/html", "invalid character in JSON reply"},
    };
    for (const auto& c : failures) {
        auto r = jsonHTTPGet(dev.url(c.path), "", false, 6s);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.want) << c.path;
    }
}

TEST_F(DeviceHttp, TransportFailuresNameOnlyHostAndPort) {
    int closed = peers::freePort();
    auto refused =
        jsonHTTPGet("http://user:pw@127.0.0.1:" + std::to_string(closed) + "/api?apikey=SECRET", "SECRET2", false, 2s);
    ASSERT_FALSE(refused);
    const std::string& text = refused.error().message;
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(closed)), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;

    // No scheme is ever guessed; nothing is sent.
    std::string bare = dev.url("/obj").substr(7);
    EXPECT_FALSE(jsonHTTPGet(bare, "", false, 2s));
    EXPECT_FALSE(jsonHTTPGet("ftp://127.0.0.1/x", "", false, 2s));
    EXPECT_EQ(jsonHTTPGetFull(bare, 2s).status, 0);
    EXPECT_EQ(httpGetText(bare, 2s).status, 0);
    Json j;
    EXPECT_EQ(httpGetJSON(bare, j).status, 0);
    EXPECT_TRUE(dev.requests().empty());

    // A key with a line break cannot smuggle a header.
    EXPECT_FALSE(jsonHTTPGet(dev.url("/obj"), "k\r\nX-Evil: 1", false, 2s));
    // The CRLF key is refused before any byte goes out, which the still-empty log proves.
    EXPECT_TRUE(dev.requests().empty());

    // 200 ms against the 800 ms handler: the strict read names a timeout, and the full read
    // reports status 0, as for any transport failure.
    auto slow = jsonHTTPGet(dev.url("/slow"), "", false, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().message.find("timeout"), std::string::npos) << slow.error().message;
    EXPECT_EQ(jsonHTTPGetFull(dev.url("/slow"), 200ms).status, 0);
}

TEST_F(DeviceHttp, BearerAndExtraHeaders) {
    // Extra headers go out beside the bearer token, X-Api-Key included as given, along with the
    // usual Accept header.
    ASSERT_TRUE(jsonHTTPGetBearer(dev.url("/obj"), "tok", {{"X-Extra", "1"}, {"X-Api-Key", "k"}}, 6s));
    // An empty token drops the Authorization header entirely instead of sending "Bearer " with
    // nothing after it.
    ASSERT_TRUE(jsonHTTPGetBearer(dev.url("/obj"), "", {}, 6s));
    // A token the device refuses reads as such, not as a device that is down.
    EXPECT_EQ(jsonHTTPGetBearer(dev.url("/denied"), "tok", {}, 6s).error().message,
              "cihaz ayardaki erişim belirtecini reddetti (HTTP 401)");
    // Three requests: two good reads and the refused one. seen[1] is the empty-token call.
    auto seen = dev.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
    EXPECT_EQ(seen[0].header("X-Api-Key"), "k");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_FALSE(seen[1].hasHeader("Authorization"));
}

TEST_F(DeviceHttp, FullRepliesNeverFail) {
    // The full reader never returns an error value. It gives the status and whatever object the
    // body parses to, so HTML yields status 200 and an empty object.
    JSONReply html = jsonHTTPGetFull(dev.url("/html"), 6s);
    EXPECT_EQ(html.status, 200);
    EXPECT_TRUE(html.object.is_object() && html.object.empty());
    JSONReply denied = jsonHTTPGetFull(dev.url("/denied"), 6s);
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.object["error"], "unauthorized");
    // A non-object body such as the array also comes back as an empty object.
    EXPECT_TRUE(jsonHTTPGetFull(dev.url("/list"), 6s).object.empty());
    EXPECT_EQ(jsonHTTPGetFull(dev.url("/empty204"), 6s).status, 204);
    // With nothing listening, the full reader reports status 0 and no object.
    EXPECT_EQ(jsonHTTPGetFull("http://127.0.0.1:" + std::to_string(peers::freePort()), 2s).status, 0);

    // The Auth variant adds X-Api-Key only for a non-empty key, as the two logged /obj requests
    // show.
    JSONReply authed = jsonHTTPGetFullAuth(dev.url("/obj"), "key-1", 6s);
    EXPECT_EQ(authed.object["a"], 1);
    jsonHTTPGetFullAuth(dev.url("/obj"), "", 6s);
    auto seen = dev.requestsTo("/obj");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("X-Api-Key"), "key-1");
    EXPECT_FALSE(seen[1].hasHeader("X-Api-Key"));
}

TEST_F(DeviceHttp, TextReplies) {
    TextReply t = httpGetText(dev.url("/html"), 6s);
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.text, "<html>hi</html>");
    // Exactly kDeviceTextMax bytes arrive whole, with no cut.
    EXPECT_EQ(httpGetText(dev.url("/fulltext"), 6s).text.size(), kDeviceTextMax);  // up to the cap: whole
    EXPECT_EQ(httpGetText(dev.url("/missing"), 6s).status, 404);
    // An unreachable address gives status 0 and empty text, with no separate error channel.
    TextReply none = httpGetText("http://127.0.0.1:" + std::to_string(peers::freePort()), 2s);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.text, "");
    auto seen = dev.requestsTo("/html");
    ASSERT_EQ(seen.size(), 1u);
    // Text reads send the same browser User-Agent as the JSON reads.
    EXPECT_EQ(seen[0].header("User-Agent"), kBrowserUserAgent);
}

TEST_F(DeviceHttp, GetJSONIntoTargets) {
    std::string s;
    // The reply holds a JSON string and then an object; only the first value is decoded into s.
    GetStatus st = httpGetJSON(dev.url("/string"), s);  // the first value counts
    EXPECT_EQ(st.status, 200);
    EXPECT_FALSE(st.error);
    EXPECT_EQ(s, "printing");

    Job job;
    // A 404 shows up through status alone: error stays unset and job keeps its defaults, so a
    // caller must check status as well as error.
    GetStatus missing = httpGetJSON(dev.url("/missing"), job);
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(job.name, "");

    // An object read into a string is a type error, and the 200 status is still reported.
    GetStatus wrongType = httpGetJSON(dev.url("/obj"), s);
    EXPECT_EQ(wrongType.status, 200);
    ASSERT_TRUE(wrongType.error);

    // A Json target accepts any value, so the array that fails the strict reader decodes here.
    Json any;
    EXPECT_FALSE(httpGetJSON(dev.url("/list"), any).error);
    EXPECT_EQ(any, Json::parse("[1,2]"));

    // The overrun body keeps its 200 status but sets error, so the partial document is not taken
    // as whole.
    GetStatus huge = httpGetJSON(dev.url("/huge"), any);
    EXPECT_EQ(huge.status, 200);
    EXPECT_TRUE(huge.error);  // read no further than 4 MiB

    // A 204 reports its status; an unreachable address gives status 0 together with an error.
    GetStatus blank = httpGetJSON(dev.url("/empty204"), any);
    EXPECT_EQ(blank.status, 204);
    GetStatus none = httpGetJSON("http://127.0.0.1:" + std::to_string(peers::freePort()), any);
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.error);
}

// A reply past its cap is never read as if it were whole, announced by its length or not: the JSON
// reads fail and say so, and the readers that take any status (the full and text replies) get no
// reply (status 0) marked cut, whose cause says why.
TEST_F(DeviceHttp, RepliesPastTheirCapAreFailedReads) {
    const std::string hostPort = dev.url("").substr(7);
    const std::string json = hostPort + ": yanıt 4 MiB'tan büyük";
    // Both routes must fail the same way, showing the cap applies to counted bytes and not only to
    // an announced length.
    for (const char* path : {"/huge", "/huge-chunked"}) {
        SCOPED_TRACE(path);
        auto get = jsonHTTPGet(dev.url(path), "", false, 6s);
        ASSERT_FALSE(get);
        EXPECT_EQ(get.error().message, json);
        auto bearer = jsonHTTPGetBearer(dev.url(path), "tok", {}, 6s);
        ASSERT_FALSE(bearer);
        EXPECT_EQ(bearer.error().message, json);
        auto prusa = prusalinkGetJSON(dev.url(path), "key", 6s);
        ASSERT_FALSE(prusa);
        EXPECT_EQ(prusa.error().message, json);

        // Both full readers give a cut reply: status 0, cut set, empty object, cause() holding the
        // bare cap text and error the host-prefixed form.
        for (const JSONReply& full :
             {jsonHTTPGetFull(dev.url(path), 6s), jsonHTTPGetFullAuth(dev.url(path), "k", 6s)}) {
            EXPECT_EQ(full.status, 0);
            EXPECT_TRUE(full.cut);
            EXPECT_TRUE(full.object.empty());
            EXPECT_EQ(full.cause(), "yanıt 4 MiB'tan büyük");
            ASSERT_TRUE(full.error);
            EXPECT_EQ(full.error->message, json);
        }
        Json any;
        // httpGetJSON keeps the 200 status it saw but still sets error with the host-prefixed
        // message.
        GetStatus first = httpGetJSON(dev.url(path), any);
        EXPECT_EQ(first.status, 200);
        ASSERT_TRUE(first.error);
        EXPECT_EQ(first.error->message, json);
    }
    // The text overrun likewise gives status 0, cut set and empty text, with the text cap named in
    // the cause.
    for (const char* path : {"/bigtext", "/bigtext-chunked"}) {
        SCOPED_TRACE(path);
        TextReply text = httpGetText(dev.url(path), 6s);
        EXPECT_EQ(text.status, 0);
        EXPECT_TRUE(text.cut);
        EXPECT_EQ(text.text, "");
        EXPECT_EQ(text.cause(), "yanıt 1 MiB'tan büyük");
    }
    // For an uncut reply, cause() falls back to "HTTP <status>", for 200 as for 404.
    EXPECT_EQ(jsonHTTPGetFull(dev.url("/obj"), 6s).cause(), "HTTP 200");
    EXPECT_FALSE(jsonHTTPGetFull(dev.url("/obj"), 6s).cut);
    EXPECT_EQ(httpGetText(dev.url("/missing"), 6s).cause(), "HTTP 404");
    // capText writes byte counts in binary units: 65536 gives "64 KiB" and 4194304 gives "4 MiB".
    EXPECT_EQ(capText(64 * 1024), "64 KiB");
    EXPECT_EQ(capText(4u << 20), "4 MiB");
}

// A device request without a credential follows redirects as a plain HTTP client does (at most
// 10, to its own scheme); one that carries a key, token or password never does.
TEST_F(DeviceHttp, RedirectsOnlyWithoutACredential) {
    // /hop/10 needs exactly ten redirects to reach /obj and succeeds; /hop/11 needs eleven and
    // gets no object.
    auto ten = jsonHTTPGetFull(dev.url("/hop/10"), 6s);
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.object.value("a", 0), 1);
    auto eleven = jsonHTTPGetFull(dev.url("/hop/11"), 6s);
    EXPECT_NE(eleven.status, 200);
    EXPECT_TRUE(eleven.object.empty());
    // /hop/1 points straight at /obj, so /hop/0 never appears in the log.
    EXPECT_EQ(dev.requestsTo("/hop/0").size(), 0u);
    // Text reads, strict JSON reads and httpGetJSON follow redirects too when they carry no
    // credential.
    EXPECT_EQ(httpGetText(dev.url("/hop/2"), 6s).status, 200);
    ASSERT_TRUE(jsonHTTPGet(dev.url("/hop/1"), "", false, 6s));
    Json target;
    EXPECT_EQ(httpGetJSON(dev.url("/hop/3"), target).status, 200);
    EXPECT_EQ(target.value("a", 0), 1);

    // Snapshot of the /obj count: any credentialed request that followed a redirect would raise
    // it.
    const size_t before = dev.requestsTo("/obj").size();
    // Each call in the aggregate runs during initialization, in order, before the loop checks the
    // results.
    struct Case {
        const char* what;
        Result<Json> got;
    } refused[] = {
        {"key in a header", jsonHTTPGet(dev.url("/hop/1"), "k", false, 6s)},
        {"key in the query", jsonHTTPGet(dev.url("/hop/1"), "k", true, 6s)},
        {"bearer token", jsonHTTPGetBearer(dev.url("/hop/1"), "t", {}, 6s)},
        {"PrusaLink digest user", prusalinkGetJSON(dev.url("/hop/1"), "maker:secret", 6s)},
    };
    for (const auto& c : refused) {
        ASSERT_FALSE(c.got) << c.what;
        // Not following leaves the 302 as the reply, which the strict readers report as "HTTP
        // 302".
        EXPECT_EQ(c.got.error().message, "HTTP 302") << c.what;
    }
    // The full auth reader returns the 302 itself as its status.
    EXPECT_EQ(jsonHTTPGetFullAuth(dev.url("/hop/1"), "k", 6s).status, 302);
    EXPECT_EQ(dev.requestsTo("/obj").size(), before);  // no credential followed a Location

    // To another scheme: not followed.
    PrinterReply cross = printerHTTP({.url = dev.url("/cross")}, 6s);
    ASSERT_FALSE(cross.ok());
    EXPECT_NE(cross.error->message.find("https"), std::string::npos) << cross.error->message;

    // A 307 repeats the request, body and all, at the new place; with a credential it is the reply.
    const std::string body(5000, 'g');
    // With no credential, the 307 is followed and all 5000 bytes are sent again to /sink.
    PrinterReply moved = printerHTTP({.method = "POST", .url = dev.url("/moved"), .body = body}, 6s);
    ASSERT_TRUE(moved.ok()) << moved.error->message;
    EXPECT_EQ(moved.body, "took 5000");
    // With an X-Api-Key header, the 307 itself is the reply and nothing reaches /sink.
    PrinterReply keyed =
        printerHTTP({.method = "POST", .url = dev.url("/moved"), .headers = {{"X-Api-Key", "k"}}, .body = body}, 6s);
    EXPECT_TRUE(keyed.statusIs(307));
    // With the third argument true and no header, the 307 is again returned instead of followed.
    PrinterReply inBody = printerHTTP({.method = "POST", .url = dev.url("/moved"), .body = body}, 6s, true);
    EXPECT_TRUE(inBody.statusIs(307));
    // Of the three POSTs, only the first, uncredentialed one reached /sink.
    EXPECT_EQ(dev.requestsTo("/sink").size(), 1u);
}

namespace {
// A service of the PC's own that listens on loopback only: nothing a device says may send the
// agent there.
class OwnService : public peers::FakeHttpDevice {
public:
    // Answers GET and POST /state with a printing document, so a followed redirect would surface
    // as a plausible state and as an entry in this service's log.
    OwnService() {
        server().Get("/state", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"state":"printing","progress":42})", "application/json");
        });
        server().Post("/state", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"state":"printing"})", "application/json");
        });
    }
};
}  // namespace

// A plain-HTTP device (or whoever answers in its place) moves a path on itself and is followed
// there; a redirect to another host or port is a failed read that names it by scheme, host and
// port only, and that other service never hears of the agent.
TEST_F(DeviceHttp, ARedirectIsFollowedOnlyOnTheDeviceItself) {
    // OwnService runs on its own port; ownOrigin is the place a device reply points the agent to.
    OwnService own;
    own.start();
    const std::string ownOrigin = own.baseUrl();
    // Turns a Result<Json> into an optional Error, empty on success, so strict reads fit in one
    // Case list beside printerHTTP's error field.
    auto errorOf = [](const Result<Json>& r) { return r ? std::optional<Error>() : std::optional<Error>(r.error()); };
    struct Case {
        const char* what;
        std::optional<Error> error;
    };
    // For each case there must be an error saying "redirect to <origin> not followed" that omits
    // the target's path and query token, leaving scheme, host and port only.
    auto check = [&](const std::string& where, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            ASSERT_TRUE(c.error) << c.what;
            EXPECT_TRUE(contains(c.error->message, "redirect to " + where + " not followed"))
                << c.what << ": " << c.error->message;
            EXPECT_FALSE(contains(c.error->message, "token")) << c.error->message;
            EXPECT_FALSE(contains(c.error->message, "/state")) << c.error->message;
        }
    };

    // The target carries a path and a token in its query; neither may appear in any error text.
    dev.setAwayTarget(ownOrigin + "/state?token=t0ps3cret");
    // The full read returns the 302 as its status with an empty object.
    auto status = jsonHTTPGetFull(dev.url("/away"), 6s);
    EXPECT_EQ(status.status, 302);
    EXPECT_TRUE(status.object.empty()) << status.object.dump();
    // readMachineHTTP reads through the same redirect and must not turn the other service's reply
    // into an OK state.
    MachineSetting m{.name = "Torna", .machineId = "m1", .agentType = "http", .baseUrl = dev.url("/away")};
    auto machine = readMachineHTTP(m);
    EXPECT_FALSE(machine && machine->OK) << "the other service's reply became the machine's state";
    EXPECT_NE(httpGetText(dev.url("/away"), 6s).status, 200);
    Json target;
    EXPECT_NE(httpGetJSON(dev.url("/away"), target).status, 200);
    // A strict JSON read, a plain printer GET and a POST upload all fail with the named redirect.
    check(ownOrigin,
          {{"JSON read", errorOf(jsonHTTPGet(dev.url("/away"), "", false, 6s))},
           {"printer request", printerHTTP({.url = dev.url("/away")}, 6s).error},
           {"upload", printerHTTP({.method = "POST", .url = dev.url("/away"), .body = "G1 X1\n"}, 6s).error}});
    // No request of any kind may have reached OwnService.
    EXPECT_TRUE(own.requests().empty()) << own.requests().size() << " requests reached the other service";

    // The device's own port under another name is another host.
    const std::string byName = "http://localhost:" + std::to_string(dev.port());
    dev.setAwayTarget(byName + "/obj");
    check(byName, {{"another name", errorOf(jsonHTTPGet(dev.url("/away"), "", false, 6s))}});
    EXPECT_EQ(dev.requestsTo("/obj").size(), 0u) << "followed to the device under another name";

    // A path moved on the device itself is still followed.
    auto moved = jsonHTTPGet(dev.url("/old"), "", false, 6s);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->value("a", 0), 1);
}

// carriesCredential decides from the request alone; deviceRedirects then sets maxRedirects to 0
// for a credentialed request and to kDeviceRedirects otherwise.
TEST(DeviceRedirects, WhatCountsAsACredential) {
    struct Case {
        HttpRequest req;
        bool credential;
    } cases[] = {
        {{.url = "http://printer/api"}, false},
        {{.url = "http://printer/api?file=a.gcode&print=true"}, false},
        {{.url = "http://printer/api", .headers = {{"Accept", "application/json"}}}, false},
        {{.url = "http://printer/api", .headers = {{"x-api-key", "k"}}}, true},
        {{.url = "http://printer/api", .headers = {{"Authorization", "Bearer t"}}}, true},
        {{.url = "http://printer/api", .headers = {{"Cookie", "s=1"}}}, true},
        {{.url = "http://printer/upload", .headers = {{"X-Token", "123456"}}}, true},
        {{.url = "http://printer/uploadGcode", .headers = {{"Checkcode", "c"}}}, true},
        {{.url = "http://maker:pw@printer/api"}, true},
        {{.url = "http://printer/api?apikey=k"}, true},
        {{.url = "http://printer/rr_connect?password=pw&time=x"}, true},
        {{.url = "http://printer/api", .authUser = "maker"}, true},
        {{.url = "http://printer/a@b"}, false},  // "@" in the path is no user information
    };
    // From the table: header names match in any case, and Authorization, Cookie, X-Token and
    // Checkcode count as well as an API key. So do user info in the URL, apikey or password query
    // parameters and a set authUser. Plain parameters such as file and print do not.
    for (auto& c : cases) {
        EXPECT_EQ(carriesCredential(c.req), c.credential) << c.req.url;
        // deviceRedirects writes into the request, which is why the loop takes each case by
        // non-const reference.
        deviceRedirects(c.req);
        EXPECT_EQ(c.req.maxRedirects, c.credential ? 0 : kDeviceRedirects) << c.req.url;
    }
}

TEST(DeviceAddress, HostAndPort) {
    struct Case {
        std::string in;
        int def;
        std::string host;
        int port;
    };
    // From the table: a scheme is dropped only in lowercase, and an unparsable or empty port falls
    // back to def, while -5 is kept. Text after a port is dropped, but a path with no port stays
    // in the host minus its trailing slash. Brackets go only when a port follows.
    const std::vector<Case> cases = {
        {"http://10.0.0.7:8080/", 80, "10.0.0.7", 8080},
        {"10.0.0.7", 1883, "10.0.0.7", 1883},
        {"[fe80::1]:990", 21, "fe80::1", 990},
        {"10.0.0.7:abc", 80, "10.0.0.7", 80},
        {"  mqtt://203.0.113.9:8883 ", 1883, "203.0.113.9", 8883},
        {"https://printer.local", 443, "printer.local", 443},
        {"http://10.0.0.7/api/", 80, "10.0.0.7/api", 80},  // a path stays in the host
        {"10.0.0.7:8080/x/y", 80, "10.0.0.7", 8080},
        {"10.0.0.7:", 80, "10.0.0.7", 80},
        {"10.0.0.7:-5", 80, "10.0.0.7", -5},
        {"[fe80::1]", 3030, "[fe80::1]", 3030},
        {"fe80::1", 3030, "fe80::1", 3030},
        {"HTTP://10.0.0.7:81", 80, "HTTP://10.0.0.7:81", 80},  // scheme prefixes are compared exactly
        {"mqtt://http://10.0.0.7:81", 80, "10.0.0.7", 81},
    };
    for (const auto& c : cases) {
        auto [host, port] = hostAndPort(c.in, c.def);
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

// endpointHost returns host:port: the default fills a missing port, an explicit one wins and IPv6
// keeps its brackets. Blank input, a bare scheme or a bare path fail with one message.
TEST(DeviceAddress, EndpointHost) {
    EXPECT_EQ(*endpointHost("http://10.0.0.7/x", 23), "10.0.0.7:23");
    EXPECT_EQ(*endpointHost("10.0.0.7:8899", 8898), "10.0.0.7:8899");
    EXPECT_EQ(*endpointHost("[::1]", 8080), "[::1]:8080");
    for (const char* bad : {"", "  ", "http://", "/path"}) {
        auto r = endpointHost(bad, 23);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "cihaz adresi tanımlı değil");
    }
}

// For both loopback families, a started Bench accepts a TCP connect within 2 s and refuses it
// after stop().
TEST(DeviceAddress, TcpPortOpen) {
    for (Loopback at : {Loopback::V4, Loopback::V6}) {
        Bench d;
        d.start(at);
        EXPECT_TRUE(tcpPortOpen(d.host(), d.port(), 2s)) << d.host();
        d.stop();
        EXPECT_FALSE(tcpPortOpen(d.host(), d.port(), 2s)) << d.host();
    }
}

// Inside a namespace whose name server never answers (its own lookups give up after 10 s and
// more), every step that names a host ends at the step's own deadline.
TEST(DeviceAddress, NameLookupsEndAtTheirDeadline) {
    // runUnderSilentResolver runs the lambda where name lookups never answer and returns its int.
    // It returns -1, with why filled, when that setting cannot be made, and the test is then
    // skipped.
    std::string why;
    int rc = peers::runUnderSilentResolver(
        [] {
            using clock = std::chrono::steady_clock;
            // failed is a bit set: 1 means the port check wrongly succeeded, 2 that it took over 3
            // s, 4 that the request wrongly succeeded, 8 that it took over 3 s. The 3 s bound is
            // six times the 500 ms deadline.
            int failed = 0;
            auto t0 = clock::now();
            if (tcpPortOpen("printer.kelvora-test.example", 80, 500ms)) failed |= 1;
            if (clock::now() - t0 > 3s) failed |= 2;
            t0 = clock::now();
            auto r = jsonHTTPGet("http://printer.kelvora-test.example/api/printer", "", false, 500ms);
            if (r) failed |= 4;
            if (clock::now() - t0 > 3s) failed |= 8;  // the clean-up waited for the lookup
            return failed;
        },
        60s, &why);
    if (rc == -1) GTEST_SKIP() << why;
    // rc & 3 covers the port-check bits, rc & 12 the request bits, and rc & ~15 catches any value
    // the lambda itself could not return.
    EXPECT_EQ(rc & 3, 0) << "tcpPortOpen: " << rc;
    EXPECT_EQ(rc & 12, 0) << "device request: " << rc;
    EXPECT_EQ(rc & ~15, 0) << rc;
}

TEST(JsonValues, Operations) {
    Json doc = Json::parse(R"({"o":{"x":1},"s":"t","n":2.5,"i":-3,"b":true,"z":null,"l":[1]})");
    // asMap gives an object's members and an empty map for a string or an array.
    EXPECT_EQ(asMap(doc["o"]).size(), 1u);
    EXPECT_TRUE(asMap(doc["s"]).empty());
    EXPECT_TRUE(asMap(doc["l"]).empty());
    // member() gives null for a missing key, a non-object parent or a key in other case.
    EXPECT_TRUE(member(doc, "missing").is_null());
    EXPECT_TRUE(member(doc["s"], "x").is_null());
    EXPECT_TRUE(member(doc, "O").is_null());  // exact keys
    EXPECT_EQ(anyString(doc["s"]), "t");
    EXPECT_EQ(anyString(doc["n"]), "");
    // numberAny accepts only JSON numbers, integer or float; bool, null and numeric text all give
    // nothing.
    EXPECT_EQ(numberAny(doc["n"]), 2.5);
    EXPECT_EQ(numberAny(doc["i"]), -3);
    EXPECT_FALSE(numberAny(doc["b"]));
    EXPECT_FALSE(numberAny(doc["z"]));
    EXPECT_FALSE(numberAny(Json("12")));
    // fptr yields a number from an integer and nothing from a string.
    EXPECT_EQ(fptr(doc["i"]), -3);
    EXPECT_FALSE(fptr(doc["s"]));

    // round1 keeps one decimal, as the pairs show: 12.34 gives 12.3, 12.35 gives 12.4 and 99.99
    // gives 100.
    const std::vector<std::pair<double, double>> rounding = {
        {12.34, 12.3}, {12.35, 12.4}, {-1.26, -1.2}, {45.67, 45.7}, {0, 0}, {100, 100}, {99.99, 100},
    };
    // EXPECT_DOUBLE_EQ allows a few ULPs, so 12.3 need not match bit for bit.
    for (auto [in, want] : rounding) EXPECT_DOUBLE_EQ(round1(in), want) << in;
}

TEST(GenericStatus, Documents) {
    struct Case {
        std::string doc;
        std::string state;
        std::optional<double> progress, nozzle, bed;
        std::string message;
    };
    // From the table: status, state, printStatus and a nested state give the state, while mode is
    // ignored. Progress of 1 or less is a fraction (0.5 gives 50, 0.123 gives 12.3), 42 is a
    // percent, and 150 or -0.5 are dropped. Temperatures of 600 or 301 and text values are
    // dropped.
    const std::vector<Case> cases = {
        {R"({"status":"Printing","progress":0.5,"nozzle_temp":210,"bed":{"temp":60},"file":{"filename":"part.gcode"}})",
         "printing", 50, 210, 60, "part.gcode"},
        {R"({"state":"ready"})", "idle", {}, {}, {}, ""},
        {R"({"state":"busy"})", "idle", {}, {}, {}, ""},
        {R"({"status":"error"})", "error", {}, {}, {}, "aktif baskı"},
        {R"({"status":"printing paused"})", "paused", {}, {}, {}, "aktif baskı"},
        {R"({"status":"stopped"})", "error", {}, {}, {}, "aktif baskı"},
        {R"({"printStatus":"ALARM"})", "error", {}, {}, {}, "aktif baskı"},
        {R"({"machine":{"state":"Paused"}})", "paused", {}, {}, {}, "aktif baskı"},
        {R"({"mode":"printing"})", "idle", {}, {}, {}, ""},  // not a state key
        {R"({"progress":1})", "idle", 100, {}, {}, ""},
        {R"({"progress":0.123})", "idle", 12.3, {}, {}, ""},
        {R"({"percentDone":42})", "idle", 42, {}, {}, ""},
        {R"({"progress":150})", "idle", {}, {}, {}, ""},
        {R"({"progress":-0.5})", "idle", {}, {}, {}, ""},
        {R"({"nozzle":{"temp":600}})", "idle", {}, {}, {}, ""},
        {R"({"nozzle":{"current":215.5}})", "idle", {}, 215.5, {}, ""},
        {R"({"bed":{"current":301}})", "idle", {}, {}, {}, ""},
        {R"({"temps":{"bed":55,"nozzle":200}})", "idle", {}, 200, 55, ""},
        {R"({"nozzle":{"target":"210"}})", "idle", {}, {}, {}, ""},  // text is not a number
        // Lists keep their own path.
        {R"({"heaters":[{"name":"x","bedTemp":70},{"bedTemp":80}]})", "idle", {}, {}, 70, ""},
        // The first state word that is not idle wins (members in sorted key order).
        {R"({"a":{"state":"idle"},"b":{"state":"printing"},"c":{"state":"error"}})",
         "printing",
         {},
         {},
         {},
         "aktif baskı"},
        // A file name with ".g" replaces an earlier one; one without it only fills an empty message.
        {R"({"a_filename":"first.txt","b_filename":"job.gcode","c_modelName":"model.stl"})",
         "idle",
         {},
         {},
         {},
         "job.gcode"},
        {R"({"status":"printing","job":{"modelName":"Benchy"}})", "printing", {}, {}, {}, "Benchy"},
    };
    // Each document reads as OK, and none of these cases fills ElapsedSec.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        PrinterState st = parseGenericStatus(Json::parse(c.doc));
        EXPECT_TRUE(st.OK);
        EXPECT_EQ(st.State, c.state);
        EXPECT_EQ(st.Progress, c.progress);
        EXPECT_EQ(st.NozzleTemp, c.nozzle);
        EXPECT_EQ(st.BedTemp, c.bed);
        EXPECT_EQ(st.Message, c.message);
        EXPECT_FALSE(st.ElapsedSec);
    }
}

TEST(GenericStatus, DeepDocumentsDoNotExhaustTheStack) {
    // 200000 nested arrays under "x" beside "status": parseGenericStatus must still find the
    // status without exhausting the stack on the deep branch.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    Json doc = Json::object();
    doc["status"] = "printing";
    doc["x"] = Json::parse(deep);
    EXPECT_EQ(parseGenericStatus(doc).State, "printing");
}

TEST(JsonStatusMachine, ReadsTheStatusURL) {
    peers::FakeJsonStatus dev("/api/status");
    dev.setDocument({{"state", "Running"}, {"job", {{"fileName", "part.nc"}, {"progress", 0.25}}}});
    dev.start();
    MachineSetting m;
    m.agentType = "cncjs";
    // Leading spaces and a trailing "//" plus spaces are trimmed, so the single request goes to
    // /api/status exactly.
    m.baseUrl = "  " + dev.statusUrl() + "//  ";

    auto got = readMachineHTTP(m);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->OK);
    // A progress of 0.25 becomes 25, and the job's fileName becomes the message.
    EXPECT_EQ(got->State, "idle");  // "running" is no keyword of the generic parser
    EXPECT_EQ(got->Progress, 25);
    EXPECT_EQ(got->Message, "part.nc");
    EXPECT_FALSE(got->ElapsedSec);
    ASSERT_EQ(dev.requests().size(), 1u);
    EXPECT_EQ(dev.requests()[0].target, "/api/status");
    EXPECT_FALSE(dev.requests()[0].hasHeader("X-Api-Key"));

    struct Case {
        std::function<void()> setup;
        std::string key, want;
    };
    // Cases run in order and share dev and m. The key that the fourth case requires stays set for
    // the fifth, whose empty setup only puts in a wrong key. Each failure wraps its cause in
    // parentheses, either the status or the refused-key text.
    const std::vector<Case> failures = {
        {[&] { dev.setDocument(Json::object()); }, "", "durum JSON'u alınamadı (HTTP 200)"},
        {[&] { dev.setReply(200, "not json", "text/plain"); }, "", "durum JSON'u alınamadı (HTTP 200)"},
        {[&] { dev.setReply(503, R"({"status":"printing"})"); }, "", "durum JSON'u alınamadı (HTTP 503)"},
        {[&] {
             dev.setDocument({{"status", "printing"}});
             dev.requireApiKey("s3cret");
         },
         "", "durum JSON'u alınamadı (HTTP 401)"},
        {[&] {}, "wrong", "durum JSON'u alınamadı (cihaz ayardaki API anahtarını reddetti (HTTP 401))"},
    };
    for (const auto& c : failures) {
        c.setup();
        m.apiKey = c.key;
        auto r = readMachineHTTP(m);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message, c.want);
    }
    // The right key reads the printing document; with no file name, the message is the fixed text
    // seen in the generic table.
    m.apiKey = "s3cret";
    auto authed = readMachineHTTP(m);
    ASSERT_TRUE(authed) << authed.error().message;
    EXPECT_EQ(authed->State, "printing");
    EXPECT_EQ(authed->Message, "aktif baskı");

    // A status document past the 4 MiB cap is no reading, and the failure says why.
    dev.setReply(200, R"({"status":"printing")" + std::string(kDeviceJSONMax, ' ') + "}");
    EXPECT_EQ(readMachineHTTP(m).error().message, "durum JSON'u alınamadı (yanıt 4 MiB'tan büyük)");

    // " / " trims to nothing and is taken as no address; an unreachable port reports "HTTP 0".
    m.baseUrl = " / ";
    EXPECT_EQ(readMachineHTTP(m).error().message, "makine adresi tanımlı değil (base URL gerekli)");
    m.baseUrl = "http://127.0.0.1:" + std::to_string(peers::freePort()) + "/status";
    EXPECT_EQ(readMachineHTTP(m).error().message, "durum JSON'u alınamadı (HTTP 0)");
}

TEST(JsonStatusMachine, DispatchWithTheDefaultTables) {
    peers::FakeJsonStatus dev;
    dev.setDocument({{"status", "paused"}, {"progress", 12}});
    // Each agent type in the list reaches the same HTTP status read. This one runs over IPv6
    // loopback.
    dev.start(Loopback::V6);
    const std::vector<std::string> types = {"http", "cncjs", "linuxcnc", "lightburn",
                                            "grbl", "opcua", "modbus",   "ruida"};
    for (const auto& type : types) {
        MachineSetting m;
        m.agentType = type;
        m.baseUrl = " HTTP://" + dev.statusUrl().substr(7);
        MachineState st = readMachine(m);
        EXPECT_TRUE(st.OK) << type << " " << st.Reason;
        EXPECT_EQ(st.State, "paused") << type;
        EXPECT_EQ(st.Progress, 12) << type;
    }
    // Exactly one request per agent type.
    EXPECT_EQ(dev.requests().size(), types.size());
}

// Each fake requires its own credential. A wrong one must be named by kind: an API key, or user
// and password for the "user:password" form. With no credential set, only the bare status is
// reported.
TEST(DeviceReads, ARefusedCredentialSaysWhichOne) {
    peers::FakeOctoPrint octo("octo-key");
    peers::FakeMoonraker moon("moon-key");
    peers::FakePrusaLink buddy;
    buddy.requireApiKey("pl-key");
    peers::FakeJsonStatus machine;
    machine.setDocument({{"status", "idle"}});
    machine.requireApiKey("m-key");
    octo.start();
    moon.start();
    buddy.start();
    machine.start();
    struct Case {
        std::string type, base, key, want;
    };
    const std::vector<Case> printers = {
        {"octoprint", octo.baseUrl(), "wrong", "cihaz ayardaki API anahtarını reddetti (HTTP 403)"},
        {"moonraker", moon.baseUrl(), "wrong", "cihaz ayardaki API anahtarını reddetti (HTTP 401)"},
        {"prusalink", buddy.baseUrl(), "wrong", "cihaz ayardaki API anahtarını reddetti (HTTP 401)"},
        {"prusalink", buddy.baseUrl(), "maker:wrong",
         "cihaz ayardaki kullanıcı adını ya da parolayı reddetti (HTTP 401)"},
        // Without a credential in the setting the device only asks for one.
        {"octoprint", octo.baseUrl(), "", "HTTP 403"},
        {"moonraker", moon.baseUrl(), "", "HTTP 401"},
    };
    for (const auto& c : printers) {
        PrinterState st = readPrinter(setting(c.type, c.base, c.key));
        EXPECT_FALSE(st.OK) << c.type << " " << c.key;
        EXPECT_EQ(st.Reason, c.want) << c.type << " " << c.key;
    }
    MachineSetting m;
    m.agentType = "http";
    m.baseUrl = machine.statusUrl();
    m.apiKey = "wrong";
    MachineState ms = readMachine(m);
    EXPECT_FALSE(ms.OK);
    EXPECT_EQ(ms.Reason, "durum JSON'u alınamadı (cihaz ayardaki API anahtarını reddetti (HTTP 401))");
}

// ---- The requests of the printers' upload and control roads ----

namespace {

// Hex MD5 of s, used to recompute the digest response the client should have sent.
std::string md5Of(const std::string& s) { return md5Hex(s); }

// The parameters of an Authorization: Digest value (quoted values may hold commas).
std::map<std::string, std::string> digestFields(std::string v) {
    std::map<std::string, std::string> out;
    if (!startsWith(v, "Digest ")) return out;
    v.erase(0, 7);
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
        size_t eq = v.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = v.substr(i, eq - i), value;
        i = eq + 1;
        if (i < v.size() && v[i] == '"') {
            size_t close = v.find('"', i + 1);
            value = v.substr(i + 1, close - i - 1);
            // An unclosed quote takes the rest of the string as the value and ends the loop.
            i = close == std::string::npos ? v.size() : close + 1;
        } else {
            size_t comma = v.find(',', i);
            value = v.substr(i, comma - i);
            // An unquoted value stops before its comma, which the next round skips.
            i = comma == std::string::npos ? v.size() : comma;
        }
        // A repeated name keeps its last value.
        out[name] = value;
    }
    return out;
}

// A server that challenges with a fixed WWW-Authenticate value and records every answer.
struct ChallengingServer {
    devicetest::RawServer raw;
    std::string challenge;
    std::mutex mu;
    std::vector<std::string> answers;
    ChallengingServer() {
        // Any GET path: a request with Authorization is logged and answered with {}, and one
        // without gets 401 plus the challenge unless it is empty. One successful digest read thus
        // adds exactly one answer.
        raw.srv.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(mu);
            if (req.has_header("Authorization")) {
                answers.push_back(req.get_header_value("Authorization"));
                res.set_content("{}", "application/json");
                return;
            }
            res.status = 401;
            if (!challenge.empty()) res.set_header("WWW-Authenticate", challenge);
        });
        raw.start();
    }
};

}  // namespace

TEST(DigestAuthorization, AnswersAsRfc2617Computes) {
    ChallengingServer srv;
    const std::string user = "Mufasa", password = "Circle Of Life";
    const std::string ha1 = md5Of(user + ":testrealm@host.com:" + password);
    const std::string ha2 = md5Of("GET:/dir/index.html");
    // The worked example of RFC 2617, section 3.5: qop=auth of the offered list, the opaque
    // echoed, nc and cnonce in the response.
    srv.challenge =
        R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";
    // The "user:password" form makes the reader answer the challenge; the first request gets the
    // 401 and the second carries the Digest value.
    auto r = prusalinkGetJSON(srv.raw.base() + "/dir/index.html", user + ":" + password, 6s);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(srv.answers.size(), 1u);
    auto f = digestFields(srv.answers[0]);
    EXPECT_EQ(f["username"], user);
    EXPECT_EQ(f["realm"], "testrealm@host.com");
    EXPECT_EQ(f["nonce"], "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(f["uri"], "/dir/index.html");
    // The client picks auth from "auth,auth-int", starts nc at 00000001 and sends opaque back
    // unchanged.
    EXPECT_EQ(f["qop"], "auth");
    EXPECT_EQ(f["nc"], "00000001");
    EXPECT_EQ(f["opaque"], "5ccc069c403ebaf9f0171e9517f40e41");
    ASSERT_FALSE(f["cnonce"].empty());
    // The expected response is MD5 of HA1:nonce:nc:cnonce:qop:HA2, with HA1 =
    // MD5(user:realm:password) and HA2 = MD5(GET:uri), recomputed with the cnonce the client
    // chose.
    EXPECT_EQ(f["response"],
              md5Of(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + f["cnonce"] + ":auth:" + ha2));

    // No qop: the RFC 2069 form, as the printers' firmware asks it; the scheme word in any case.
    srv.answers.clear();
    // The uppercase "DIGEST" shows the scheme word matches in any case; stale=false is an extra
    // parameter to be ignored.
    srv.challenge = R"(DIGEST realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", stale=false)";
    ASSERT_TRUE(prusalinkGetJSON(srv.raw.base() + "/dir/index.html", user + ":" + password, 6s));
    ASSERT_EQ(srv.answers.size(), 1u);
    f = digestFields(srv.answers[0]);
    // With no qop there is no cnonce in the hash, so the response is fixed and can be checked
    // against a constant.
    EXPECT_EQ(f["response"], "670fd8c2df070c60b045671b8b24ff02");
    EXPECT_EQ(f.count("qop"), 0u);
    EXPECT_EQ(f.count("nc"), 0u);

    // Basic, an empty challenge (no header at all), "Digest" with no parameters and
    // "Digestrealm=x" without the space are all refused with the same message.
    for (const char* other : {R"(Basic realm="PrusaLink")", "", "Digest", "Digestrealm=x"}) {
        srv.challenge = other;
        auto refused = prusalinkGetJSON(srv.raw.base() + "/", "u:p", 6s);
        ASSERT_FALSE(refused) << other;
        EXPECT_EQ(refused.error().message, "PrusaLink kimlik doğrulaması reddedildi (Digest bekleniyordu)");
    }
    // The client nonce is fresh for every answer.
    srv.answers.clear();
    // Two reads against the same challenge must carry different cnonce values.
    srv.challenge = R"(Digest realm="r", nonce="n", qop="auth")";
    ASSERT_TRUE(prusalinkGetJSON(srv.raw.base() + "/api/v1/files/usb/a.gcode", "u:p", 6s));
    ASSERT_TRUE(prusalinkGetJSON(srv.raw.base() + "/api/v1/files/usb/a.gcode", "u:p", 6s));
    ASSERT_EQ(srv.answers.size(), 2u);
    EXPECT_NE(digestFields(srv.answers[0])["cnonce"], digestFields(srv.answers[1])["cnonce"]);
}

TEST(MultipartBody, FieldsInOrderThenTheFilePart) {
    // The length 14 is passed so the embedded NUL is kept; the CRLF and "--" check that the file
    // part is copied as raw bytes.
    std::string content("G28\r\n--\0binary", 14);
    // Fields come out in the given order before the file part, and quotes in the file name are
    // backslash-escaped.
    auto mp = multipartBody("file", "a \"b\".gcode", content, {{"select", "true"}, {"print", "false"}});
    ASSERT_TRUE(mp);
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(startsWith(mp->contentType, prefix));
    std::string boundary = mp->contentType.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    // Each part is --boundary, CRLF, its headers, a blank line, then the value and CRLF; the body
    // closes with --boundary-- and CRLF.
    std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"select\"\r\n\r\ntrue\r\n--" +
                       boundary + "\r\nContent-Disposition: form-data; name=\"print\"\r\n\r\nfalse\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".gcode\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       content + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(mp->body, want);
    auto other = multipartBody("gcodeFile", "x", "y", {});
    ASSERT_TRUE(other);
    // A second call gets another content type because its boundary differs.
    EXPECT_NE(other->contentType, mp->contentType);  // a random boundary each time
}

TEST(PrinterHTTP, RepliesAreCutAt64KiBAndErrorsAt160Bytes) {
    RawServer raw;
    raw.srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100 * 1024, 'b'), "text/plain");
    });
    raw.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        // 150 'n', six two-byte letters (12 bytes), then 100 'z': 262 bytes in all.
        res.set_content(std::string(150, 'n') + "ğğğğğğ" + std::string(100, 'z'), "text/plain");
    });
    raw.start();
    HttpRequest big;
    big.url = raw.base() + "/big";
    // The 100 KiB body is cut to 65536 bytes, and a cut body still counts as ok.
    auto r = printerHTTP(big, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(r.body.size(), 65536u);
    HttpRequest missing;
    missing.url = raw.base() + "/missing";
    auto m = printerHTTP(missing, std::chrono::seconds(5));
    ASSERT_FALSE(m.ok());
    ASSERT_TRUE(m.status);
    EXPECT_EQ(m.status->Code, 404);
    // The error body keeps 160 bytes, the 150 'n' and the first 10 bytes of the letters, while
    // r.body keeps all 262.
    EXPECT_EQ(m.status->Body.size(), 160u);  // a byte cut, through the middle of a letter
    // The message is the fixed printer prefix followed by the cut body.
    EXPECT_EQ(m.error->message, "yazıcı HTTP 404: " + m.status->Body);
    EXPECT_EQ(m.body.size(), 150u + 12u + 100u);
}

// The text that a failure shows of an error reply: the printer's own words where its JSON holds
// them, the reply itself where it does not.
TEST(PrinterHTTP, ErrorRepliesInThePrintersOwnWords) {
    // A traceback whose HTTPError line holds the real cause, used when the error message is only a
    // generic phrase.
    const std::string trace =
        "Traceback (most recent call last):\n\n  File \"file_manager.py\", line 904\n\n"
        "moonraker.utils.ServerError: No space left\n\n\n"
        "tornado.web.HTTPError: HTTP 500: Internal Server Error (No space left)\n\n";
    struct Case {
        std::string name;
        long status;
        std::string body, want;
    } cases[] = {
        {"OctoPrint", 409, R"({"error":"Printer is not operational"})", "Printer is not operational"},
        {"Moonraker's message", 400,
         json{{"error", {{"code", 400}, {"message", "SD busy"}, {"traceback", trace}}}}.dump(), "SD busy"},
        {"Moonraker's bare phrase", 500,
         json{{"error", {{"code", 500}, {"message", "Internal Server Error"}, {"traceback", trace}}}}.dump(),
         "tornado.web.HTTPError: HTTP 500: Internal Server Error (No space left)"},
        {"Moonraker without a traceback", 401, R"({"error":{"code":401,"message":"Unauthorized"}})", "Unauthorized"},
        // Tornado's "Unknown" for a reason with a line break: the cause from the exception's text.
        {"Moonraker's Unknown", 400,
         json{{"error",
               {{"code", 400},
                {"message", "Unknown"},
                {"traceback", "Traceback (most recent call last):\n\n  File \"web.py\", line 1790\n    x = y\n\n"
                              "tornado.web.HTTPError: HTTP 400: \nPrinter is not ready\nThe klippy host software is "
                              "attempting to connect.  Please\nretry in a few moments.\n\n"}}}}
             .dump(),
         "Printer is not ready"},
        {"Moonraker's Unknown, no traceback", 400, R"({"error":{"code":400,"message":"Unknown"}})", "Unknown"},
        {"PrusaLink", 409, R"({"title":"Not in state to print","message":"Printer is not in state to print."})",
         "Printer is not in state to print."},
        {"no text", 500, R"({"error":"","code":3})", R"({"error":"","code":3})"},
        {"an array", 500, R"(["error"])", R"(["error"])"},
        {"plain text", 404, "File not found\n", "File not found\n"},
        {"cut JSON", 500, R"({"error":"disk)", R"({"error":"disk)"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorReplyText(c.status, c.body), c.want) << c.name;

    // A long text is cut as the raw reply was.
    RawServer raw;
    // A JSON error of 150 'e' plus six two-byte letters, 162 bytes of text.
    raw.srv.Get("/long", [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(json{{"error", std::string(150, 'e') + "ğğğğğğ"}}.dump(), "application/json");
    });
    raw.start();
    HttpRequest req;
    req.url = raw.base() + "/long";
    auto r = printerHTTP(req, std::chrono::seconds(5));
    ASSERT_TRUE(r.status);
    // Body holds the extracted text, cut by truncate at 160 bytes as a raw reply would be.
    EXPECT_EQ(r.status->Body, truncate(std::string(150, 'e') + "ğğğğğğ", 160));
}

TEST(PrinterHTTP, StatusErrorText) {
    // Error() joins the fixed printer prefix, the code and the text, so {404, "not found"} gives
    // the string on the right.
    EXPECT_EQ((httpStatusError{404, "not found"}).Error(), "yazıcı HTTP 404: not found");
}
