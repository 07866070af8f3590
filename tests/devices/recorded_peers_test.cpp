// The fakes of the HTTP printer families against replies recorded from the real programs
// (tests/peers/recorded/): brought into the state in which a reply was recorded and asked the same,
// each fake answers with the same status, the same shape of body (every key, every value's type)
// and the same words where a reader takes them (flags, states, error texts).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/strings.h"
#include "devices/marlin.h"
#include "devices/moonraker.h"
#include "tests/peers/fake_grbl.h"
#include "tests/peers/fake_marlin.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/recorded.h"

using namespace kelvora;
using namespace kelvora::peers;
using nlohmann::json;

namespace {

// A document's shape: its keys and the type of every value (numbers alike, whether whole or not);
// the elements of an array have the shape of the first.
json shapeOf(const json& j) {
    // Objects map every key to the shape of its value, so two shapes are equal only when both
    // documents have exactly the same keys at every level, in any order.
    if (j.is_object()) {
        json out = json::object();
        for (const auto& [k, v] : j.items()) out[k] = shapeOf(v);
        return out;
    }
    // Only the first element stands for the array, so later elements may differ freely. An empty
    // array keeps the shape [], which differs from any non-empty array's shape.
    if (j.is_array()) return j.empty() ? json::array() : json::array({shapeOf(j.front())});
    // Integers, unsigned values and floating-point values all become the string "number", so a
    // recorded progress of 0 and a fake's 0.0059 have the same shape.
    if (j.is_number()) return "number";
    // Everything else becomes nlohmann's type name, such as "string", "boolean" or "null", so a
    // null where the real reply had a string changes the shape.
    return j.type_name();
}

// The text that Tornado's HTTPError puts on a traceback's last lines.
std::string lastError(const json& body) {
    // value() falls back to "" when the error object has no traceback, and the comparison then
    // rests on the marker search below.
    const std::string tb = body["error"].value("traceback", "");
    // rfind takes the last occurrence of the marker, so only the final raised error counts and the
    // frames above it are ignored.
    const size_t at = tb.rfind("tornado.web.HTTPError: ");
    // Returns everything from the marker to the end of the traceback. A traceback without the
    // marker gives "", so two such replies compare equal here.
    return at == std::string::npos ? "" : tb.substr(at);
}

// One request to a fake: its method, its target with any query string, and the multipart form
// items. An empty form means a POST without a form.
struct Asked {
    std::string method, target;
    httplib::MultipartFormDataItems form;
};

// Opens a fresh client for each request. An empty key sends no X-Api-Key header at all, which
// differs from sending a wrong key.
httplib::Result ask(const std::string& host, int port, const Asked& a, const std::string& key) {
    httplib::Client c(host, port);
    httplib::Headers h;
    if (!key.empty()) h.emplace("X-Api-Key", key);
    // Only "GET" is checked by name. Every other method is sent as a POST.
    if (a.method == "GET") return c.Get(a.target.c_str(), h);
    // A non-empty form goes out as multipart/form-data, which is how the file uploads are sent.
    if (!a.form.empty()) return c.Post(a.target.c_str(), h, a.form);
    // A POST without a form carries an empty body labelled application/json, as the print control
    // requests do.
    return c.Post(a.target.c_str(), h, "", "application/json");
}

// The status query comes from the Moonraker device code's own constant, so these cases check the
// reply to the exact query that code sends.
const std::string kQuery = kMoonrakerStatusQuery;
// A narrower query that asks only for the webhooks state and message and for print_stats' state
// and filename.
const std::string kStateNow = "/printer/objects/query?webhooks=state,state_message&print_stats=state,filename";
// The uploaded body is 8130 bytes. upload-print-idle compares item.size with the recorded reply,
// so this length has to match the recorded file's size.
const std::string kLong(8130, 'G');

// The form fields are name, content, filename and content type. root=gcodes and print=true ask the
// fake to store the file and start printing it, and content defaults to kLong.
Asked upload(const std::string& name, const std::string& content = kLong) {
    return {"POST",
            "/server/files/upload",
            {{"root", "gcodes", "", ""}, {"print", "true", "", ""}, {"file", content, name, "text/plain"}}};
}

// Klipper's state message after POST /printer/emergency_stop, as recorded.
const char* const kShutdown =
    "Shutdown due to webhooks request\nOnce the underlying issue is corrected, use the\n\"FIRMWARE_RESTART\" "
    "command to reset the firmware, reload the\nconfig, and restart the host software.\nPrinter is shutdown\n";

}  // namespace

TEST(RecordedPeers, MoonrakerFakeAnswersAsTheRealOne) {
    // Every request carries this key unless a case names another one. The fake is built with the
    // same key, so this is "the right key".
    const std::string key = "0123456789abcdef0123456789abcdef";
    // States as the recordings' README describes them, reached through the fake's own controls.
    auto printing = [&](FakeMoonraker& f) {
        // Uploading with print=true must answer 201. A failed ASSERT inside a lambda returns only
        // from the lambda, so the case still goes on and is then compared in a wrong state.
        auto r = ask(f.host(), f.port(), upload("long.gcode"), key);
        ASSERT_TRUE(r && r->status == 201);
        // These attribute values bring the fake's status objects into line with the state the
        // recording was taken in.
        f.setAttribute("display_status", "message", "Printing long");
        f.setAttribute("virtual_sdcard", "progress", 0.0059);
    };
    auto paused = [&](FakeMoonraker& f) {
        printing(f);
        // Only checks that the pause got a reply, not its status. The pause then holds the fake's
        // print in the paused state.
        ASSERT_TRUE(ask(f.host(), f.port(), {"POST", "/printer/print/pause", {}}, key));
    };
    auto shutdown = [&](FakeMoonraker& f) {
        printing(f);
        // Sets Klipper's shutdown state with the recorded emergency-stop message.
        // webhooks.state_message in the query cases is compared against this text.
        f.setKlippyState("shutdown", kShutdown);
    };
    auto idleAfterCancel = [&](FakeMoonraker& f) {
        printing(f);
        // Cancelling a running print leaves the fake idle, with a finished job behind it, rather
        // than freshly started.
        ASSERT_TRUE(ask(f.host(), f.port(), {"POST", "/printer/print/cancel", {}}, key));
    };
    // Klippy is marked as not connected, so the object queries and print controls answer with an
    // error.
    auto noKlippy = [](FakeMoonraker& f) { f.setKlippyReady(false); };
    auto idle = [](FakeMoonraker&) {};
    // The upload has no print field, so the file is only stored, ready for the start cases.
    auto withFile = [&](FakeMoonraker& f) {  // other.gcode on the printer, as the recorded starts had it
        ASSERT_TRUE(ask(f.host(), f.port(),
                        {"POST",
                         "/server/files/upload",
                         {{"root", "gcodes", "", ""}, {"file", kLong, "other.gcode", "text/plain"}}},
                        key));
    };
    // Runs setup a, then setup b. In every use withFile comes first, so other.gcode is already
    // stored before the printing or shutdown setup runs.
    auto both = [](std::function<void(FakeMoonraker&)> a, std::function<void(FakeMoonraker&)> b) {
        return [a, b](FakeMoonraker& f) {
            a(f);
            b(f);
        };
    };
    // Turns queued uploads on before the wrapped setup runs, so the setup's own upload already
    // sees the queue enabled. The queue cases then compare print_started and print_queued.
    auto queue = [](std::function<void(FakeMoonraker&)> a) {
        return [a](FakeMoonraker& f) {
            f.setQueueUploads(true);
            a(f);
        };
    };
    struct Case {
        // The name of the recorded reply inside the moonraker recording set.
        std::string recorded;
        // Brings a freshly started fake into the recorded state. It runs after start() because
        // every setup talks HTTP to the fake.
        std::function<void(FakeMoonraker&)> state;
        // The request whose reply is compared with the recording.
        Asked asked;
        std::string key;                               // "" sends the right key
        std::vector<std::vector<std::string>> values;  // paths whose values must match the real reply's
    } cases[] = {
        {"query-idle",
         idle,
         {"GET", kQuery, {}},
         "",
         {{"result", "status", "webhooks"}, {"result", "status", "print_stats", "state"}}},
        {"query-printing",
         printing,
         {"GET", kQuery, {}},
         "",
         {{"result", "status", "webhooks"},
          {"result", "status", "print_stats", "state"},
          {"result", "status", "print_stats", "filename"},
          {"result", "status", "print_stats", "progress"}}},
        {"query-paused", paused, {"GET", kQuery, {}}, "", {{"result", "status", "print_stats", "state"}}},
        {"query-shutdown",
         shutdown,
         {"GET", kQuery, {}},
         "",
         {{"result", "status", "webhooks"}, {"result", "status", "print_stats", "state"}}},
        {"query-unknown-names",
         idle,
         {"GET", "/printer/objects/query?print_stats=state,nosuch&nosuch_object=a,b&fan&heater_bed", {}},
         "",
         {{"result", "status", "print_stats"}, {"result", "status", "nosuch_object"}, {"result", "status", "fan"}}},
        {"statenow-printing", printing, {"GET", kStateNow, {}}, "", {{"result", "status"}}},
        {"statenow-shutdown", shutdown, {"GET", kStateNow, {}}, "", {{"result", "status"}}},
        {"query-no-klippy", noKlippy, {"GET", kQuery, {}}, "", {{"error", "code"}, {"error", "message"}}},
        {"query-wrong-key", idle, {"GET", kQuery, {}}, "0000", {{"error", "code"}, {"error", "message"}}},
        {"upload-print-idle",
         idle,
         upload("long.gcode"),
         "",
         {{"action"}, {"print_started"}, {"print_queued"}, {"item", "path"}, {"item", "root"}, {"item", "size"}}},
        {"upload-print-while-printing", printing, upload("other.gcode"), "", {{"print_started"}, {"print_queued"}}},
        {"upload-print-shutdown", shutdown, upload("other.gcode"), "", {{"print_started"}, {"print_queued"}}},
        {"queue-upload-print-while-printing",
         queue(printing),
         upload("other.gcode"),
         "",
         {{"print_started"}, {"print_queued"}}},
        {"queue-upload-print-shutdown",
         queue(shutdown),
         upload("third.gcode"),
         "",
         {{"print_started"}, {"print_queued"}}},
        {"queue-upload-print-no-klippy",
         queue(noKlippy),
         upload("third.gcode"),
         "",
         {{"print_started"}, {"print_queued"}}},
        {"upload-loaded-file-while-printing",
         printing,
         upload("long.gcode"),
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"upload-wrong-key", idle, upload("long.gcode"), "0000", {{"error", "code"}, {"error", "message"}}},
        {"start-while-printing",
         both(withFile, printing),
         {"POST", "/printer/print/start?filename=other.gcode", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"start-while-paused",
         both(withFile, paused),
         {"POST", "/printer/print/start?filename=other.gcode", {}},
         "",
         {{"result"}}},
        {"start-missing-file",
         idle,
         {"POST", "/printer/print/start?filename=nosuch.gcode", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"start-idle",
         both(withFile, idleAfterCancel),
         {"POST", "/printer/print/start?filename=other.gcode", {}},
         "",
         {{"result"}}},
        {"start-wrong-key",
         idle,
         {"POST", "/printer/print/start?filename=long.gcode", {}},
         "0000",
         {{"error", "code"}, {"error", "message"}}},
        {"start-shutdown",
         both(withFile, shutdown),
         {"POST", "/printer/print/start?filename=other.gcode", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"pause-shutdown",
         shutdown,
         {"POST", "/printer/print/pause", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"resume-shutdown",
         shutdown,
         {"POST", "/printer/print/resume", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"cancel-shutdown",
         shutdown,
         {"POST", "/printer/print/cancel", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"start-no-klippy",
         noKlippy,
         {"POST", "/printer/print/start?filename=other.gcode", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"pause-no-klippy",
         noKlippy,
         {"POST", "/printer/print/pause", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"resume-no-klippy",
         noKlippy,
         {"POST", "/printer/print/resume", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"cancel-no-klippy",
         noKlippy,
         {"POST", "/printer/print/cancel", {}},
         "",
         {{"error", "code"}, {"error", "message"}}},
        {"pause-printing", printing, {"POST", "/printer/print/pause", {}}, "", {{"result"}}},
        {"resume-while-printing", printing, {"POST", "/printer/print/resume", {}}, "", {{"result"}}},
        {"pause-while-paused", paused, {"POST", "/printer/print/pause", {}}, "", {{"result"}}},
        {"cancel-printing", printing, {"POST", "/printer/print/cancel", {}}, "", {{"result"}}},
        {"pause-while-idle", idleAfterCancel, {"POST", "/printer/print/pause", {}}, "", {{"result"}}},
        {"resume-while-idle", idleAfterCancel, {"POST", "/printer/print/resume", {}}, "", {{"result"}}},
        {"cancel-while-idle", idleAfterCancel, {"POST", "/printer/print/cancel", {}}, "", {{"result"}}},
    };
    // Each case is judged on four things: status, whether a Location header is present, the body's
    // shape, the listed values, and for errors the last traceback line.
    for (const auto& c : cases) {
        // Every failure message inside this iteration carries the case's recording name.
        SCOPED_TRACE(c.recorded);
        // Loads the recorded status, headers and body for this case from the named recording set.
        const RecordedReply real = recordedReply("moonraker-0.10.0-31", c.recorded);
        // A new fake for each case, so no uploaded file or print state carries over from one case
        // to the next.
        FakeMoonraker fake(key);
        fake.start();
        c.state(fake);
        // An empty c.key means the right key. Any other value, such as "0000", is sent as the
        // wrong key.
        auto got = ask(fake.host(), fake.port(), c.asked, c.key.empty() ? key : c.key);
        // A fatal assertion here returns from the whole test, so a request that gets no reply ends
        // all the cases after it as well.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, real.status);
        // Only the header's presence is compared. Its value holds the host and port, and those
        // differ between the fake and the recording.
        EXPECT_EQ(got->has_header("Location"), !real.header("Location").empty());
        const json want = real.json();
        // With exceptions switched off, a body that is not JSON parses to a discarded value, which
        // the next assertion reports together with the raw body.
        const json body = json::parse(got->body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << got->body;
        EXPECT_EQ(shapeOf(body), shapeOf(want));
        // Each path is built into a JSON pointer. value(at, json()) yields null when the path is
        // missing, so a path absent from both replies still compares equal.
        for (const auto& path : c.values) {
            json::json_pointer at;
            for (const auto& p : path) at /= p;
            EXPECT_EQ(body.value(at, json()), want.value(at, json())) << at.to_string();
        }
        // Error replies must also agree on the traceback's last HTTPError line, which holds the
        // status and the error text a reader sees.
        if (want.contains("error")) {
            EXPECT_EQ(lastError(body), lastError(want));
        }
    }
}

namespace {

// One request to the PrusaLink fake: its method, its path, any extra headers, and the body a PUT
// sends.
struct PrusaAsk {
    std::string method, path;
    httplib::Headers headers;
    std::string body;
};

// The default key "pk" is the one the test hands to runAsPrusaLinkPi. An empty key sends no
// header, which the status-no-auth case uses.
httplib::Result askPrusa(FakePrusaLink& f, const PrusaAsk& a, const std::string& key = "pk") {
    httplib::Client c(f.host(), f.port());
    httplib::Headers h = a.headers;
    if (!key.empty()) h.emplace("X-Api-Key", key);
    if (a.method == "GET") return c.Get(a.path.c_str(), h);
    // Uploads go as PUT with a text/x.gcode body, the file's bytes taken from a.body.
    if (a.method == "PUT") return c.Put(a.path.c_str(), h, a.body, "text/x.gcode");
    // DELETE carries no body. It is used to cancel a job.
    if (a.method == "DELETE") return c.Delete(a.path.c_str(), h);
    // Any method not named above goes as a POST with an empty text/plain body. These are the
    // start-a-stored-file requests.
    return c.Post(a.path.c_str(), h, "", "text/plain");
}

// The upload always allows overwriting. "?1" and "?0" are the structured-header booleans for true
// and false, so Print-After-Upload follows the print flag.
PrusaAsk put(const std::string& name, const std::string& content, bool print) {
    return {"PUT",
            "/api/v1/files/local/" + name,
            {{"Overwrite", "?1"}, {"Print-After-Upload", print ? "?1" : "?0"}},
            content};
}

// The body with this fake's address in the links put back to the recorded one.
std::string atRecordedAddress(std::string body, int port) {
    // Each occurrence of the fake's address is replaced. The search starts from the beginning of
    // the body every time, until none is left.
    const std::string mine = "127.0.0.1:" + std::to_string(port);
    for (size_t at; (at = body.find(mine)) != std::string::npos;) body.replace(at, mine.size(), "127.0.0.1:8080");
    return body;
}

// The parameter names of a challenge: `Digest realm="…",qop="auth",…` gives "realm,qop,…".
std::string challengeNames(const std::string& h) {
    // The scan starts at the first space, the one after the scheme name, and reads one name up to
    // each '='.
    std::string out;
    size_t i = h.find(' ');
    while (i != std::string::npos && i < h.size()) {
        const size_t eq = h.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = h.substr(i + 1, eq - i - 1);
        out += (out.empty() ? "" : ",") + name;
        // The next name starts after the next `",`. For example, `Digest realm="x",qop="auth"`
        // gives "realm" and then "qop". A header that is empty or has no space gives "".
        i = h.find("\",", eq);
        // Moves i onto the comma, so substr(i + 1, …) starts the next name just after it.
        if (i != std::string::npos) ++i;
    }
    return out;
}

}  // namespace

TEST(RecordedPeers, PrusaLinkOnAPiAnswersAsTheRealOne) {
    // The 5445-byte job is the file the printing setup starts. The 120 'c' bytes serve as a file
    // whose name has no extension.
    const std::string longJob(5445, 'G');  // long.gcode's size as recorded
    const std::string small(27, 'G');
    const std::string noExt(120, 'c');
    // Starting a print goes through an upload with Print-After-Upload set, and it must answer 201.
    auto printing = [&](FakePrusaLink& f) {
        auto r = askPrusa(f, put("long.gcode", longJob, true));
        ASSERT_TRUE(r && r->status == 201);
    };
    // Stores small.gcode without printing it. Only the fact that a reply came back is checked.
    auto withSmall = [&](FakePrusaLink& f) { ASSERT_TRUE(askPrusa(f, put("small.gcode", small, false))); };
    // Reads the current job's id from /api/v1/status and builds the job path from it. This needs a
    // job with an integer id in the status, or the get<int> conversion throws.
    auto jobPath = [](FakePrusaLink& f, const std::string& tail) {
        return "/api/v1/job/" +
               std::to_string(
                   json::parse(askPrusa(f, {"GET", "/api/v1/status", {}, ""})->body)["job"]["id"].get<int>()) +
               tail;
    };
    auto paused = [&](FakePrusaLink& f) {
        printing(f);
        // Pausing the current job must answer 204 before the paused cases can run.
        ASSERT_EQ(askPrusa(f, {"PUT", jobPath(f, "/pause"), {}, ""})->status, 204);
    };
    auto stopped = [&](FakePrusaLink& f) {
        printing(f);
        // Deleting the current job stops it, and it must answer 204. This leaves the fake in its
        // after-cancel state.
        ASSERT_EQ(askPrusa(f, {"DELETE", jobPath(f, ""), {}, ""})->status, 204);
    };
    auto idle = [](FakePrusaLink&) {};
    // Requests are built by a function of the fake, because a job's id is only known once the
    // setup has run.
    struct Case {
        std::string recorded;
        std::function<void(FakePrusaLink&)> state;
        std::function<PrusaAsk(FakePrusaLink&)> asked;
        std::vector<std::vector<std::string>> values;  // JSON replies: paths whose values must match
        // "pk" is the right key. "0000" sends a wrong key and "" sends none.
        std::string key = "pk";
    };
    // Wraps a request that does not depend on the fake's state.
    auto fixed = [](PrusaAsk a) { return [a](FakePrusaLink&) { return a; }; };
    // The job path is read when the request is built, after the setup. A non-zero offset moves the
    // id away from the current job's.
    auto job = [&](const std::string& method, const std::string& tail, int offset = 0) {
        return [=](FakePrusaLink& f) {
            std::string p = jobPath(f, tail);
            // The 12 characters skipped are "/api/v1/job/", and stoi stops at the tail's '/'. With
            // id 1, a tail of "/pause" and an offset of 7, the path becomes "/api/v1/job/8/pause".
            if (offset) p = "/api/v1/job/" + std::to_string(std::stoi(p.substr(12)) + offset) + tail;
            return PrusaAsk{method, p, {}, ""};
        };
    };
    // The printer's status, which the cases compare at printer.state.
    const PrusaAsk status{"GET", "/api/v1/status", {}, ""};
    // The job query, compared in full shape and, where listed, in its state and file fields.
    const PrusaAsk jobInfo{"GET", "/api/v1/job", {}, ""};
    const Case cases[] = {
        {"status-idle", idle, fixed(status), {{"printer", "state"}}},
        {"job-idle", idle, fixed(jobInfo), {}},
        {"status-wrong-api-key", idle, fixed(status), {}, "0000"},
        {"status-no-auth", idle, fixed(status), {}, ""},
        {"upload-small", idle, fixed(put("small.gcode", small, false)), {}},
        {"upload-name-256", idle, fixed(put(std::string(250, 'a') + ".gcode", small, false)), {}},
        {"upload-name-120-no-ext", idle, fixed(put(std::string(120, 'b'), small, false)), {}},
        {"start-idle", withSmall, fixed({"POST", "/api/v1/files/local/small.gcode", {}, ""}), {}},
        {"start-missing", idle, fixed({"POST", "/api/v1/files/local/nosuch.gcode", {}, ""}), {}},
        {"upload-print", idle, fixed(put("long.gcode", longJob, true)), {}},
        {"status-printing", printing, fixed(status), {{"printer", "state"}}},
        {"job-printing",
         printing,
         fixed(jobInfo),
         {{"state"}, {"file", "name"}, {"file", "display_name"}, {"file", "path"}, {"file", "size"}, {"file", "refs"}}},
        {"upload-print-while-printing", printing, fixed(put("other.gcode", small, true)), {}},
        {"upload-loaded-file-while-printing", printing, fixed(put("long.gcode", longJob, true)), {}},
        {"start-while-printing",
         [&](FakePrusaLink& f) {
             // small.gcode is stored first and long.gcode is then printing, so the POST asks to
             // start a stored file while another one prints.
             withSmall(f);
             printing(f);
         },
         fixed({"POST", "/api/v1/files/local/small.gcode", {}, ""}),
         {}},
        {"pause-wrong-id", printing, job("PUT", "/pause", 7), {}},
        {"resume-while-printing", printing, job("PUT", "/resume"), {}},
        {"pause", printing, job("PUT", "/pause"), {}},
        {"status-paused", paused, fixed(status), {{"printer", "state"}}},
        {"job-paused", paused, fixed(jobInfo), {{"state"}, {"file", "name"}}},
        {"pause-while-paused", paused, job("PUT", "/pause"), {}},
        {"resume", paused, job("PUT", "/resume"), {}},
        {"cancel-wrong-id", printing, job("DELETE", "", 7), {}},
        {"cancel", printing, job("DELETE", ""), {}},
        {"status-after-cancel", stopped, fixed(status), {{"printer", "state"}}},
        {"job-after-cancel", stopped, fixed(jobInfo), {}},
        {"start-stopped",
         [&](FakePrusaLink& f) {
             // The same request as start-while-printing, but made after the print was stopped.
             withSmall(f);
             stopped(f);
         },
         fixed({"POST", "/api/v1/files/local/small.gcode", {}, ""}),
         {}},
        {"pause-idle",
         stopped,
         [&](FakePrusaLink&) {
             // The job id is written out here rather than read from the status as job() does.
             return PrusaAsk{"PUT", "/api/v1/job/1/pause", {}, ""};
         },
         {}},
        {"cancel-idle",
         stopped,
         [&](FakePrusaLink&) {
             return PrusaAsk{"DELETE", "/api/v1/job/1", {}, ""};
         },
         {}},
        {"upload-print-no-ext", idle, fixed(put(noExt, longJob, true)), {}},
        {"job-printing-no-ext",
         [&](FakePrusaLink& f) { ASSERT_TRUE(askPrusa(f, put(noExt, longJob, true))); },
         fixed(jobInfo),
         {}},
        {"cancel-no-ext",
         [&](FakePrusaLink& f) { ASSERT_TRUE(askPrusa(f, put(noExt, longJob, true))); },
         job("DELETE", ""),
         {}},
    };
    // Each case gets a new fake in Pi mode with user "maker", password "pw" and key "pk", started
    // before its setup runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        const RecordedReply real = recordedReply("prusalink-0.8.1", c.recorded);
        FakePrusaLink fake;
        fake.runAsPrusaLinkPi("maker", "pw", "pk");
        fake.start();
        c.state(fake);
        auto got = askPrusa(fake, c.asked(fake), c.key);
        ASSERT_TRUE(got);
        // Statuses must match exactly, including the 401 and 403 of the key cases.
        EXPECT_EQ(got->status, real.status);
        const std::string type = got->get_header_value("Content-Type");
        const std::string realType = real.header("Content-Type");
        // Content types are compared without their parameters, everything from ';' on, and only
        // when the real reply had a body.
        if (!real.body.empty()) {
            EXPECT_EQ(type.substr(0, type.find(';')), realType.substr(0, realType.find(';')));
        }
        // rfind(…, 0) == 0 tests for a prefix. JSON replies are compared by shape and by the
        // listed values.
        if (realType.rfind("application/json", 0) == 0) {
            const json want = real.json();
            const json body = json::parse(got->body, nullptr, false);
            ASSERT_FALSE(body.is_discarded()) << got->body;
            EXPECT_EQ(shapeOf(body), shapeOf(want));
            for (const auto& path : c.values) {
                json::json_pointer at;
                for (const auto& p : path) at /= p;
                EXPECT_EQ(body.value(at, json()), want.value(at, json())) << at.to_string();
            }
        } else if (realType.rfind("text/plain", 0) == 0 || real.status == 403 || real.body.empty()) {
            EXPECT_EQ(atRecordedAddress(got->body, fake.port()), real.body);
            EXPECT_EQ(atRecordedAddress(got->get_header_value("Content-Location"), fake.port()),
                      real.header("Content-Location"));
        }
        // Only the names of the digest challenge's parameters are compared, since values such as a
        // nonce change with each reply. With no header on either side, both give "".
        EXPECT_EQ(challengeNames(got->get_header_value("WWW-Authenticate")),
                  challengeNames(real.header("WWW-Authenticate")));
    }
}

TEST(RecordedPeers, OctoPrintFakeAnswersAsTheRealOne) {
    // Every request carries this key unless the case names another one in c.key.
    const std::string key = "5A1E0C9D3B7F4E21A8C6D0F2B4E6A8C0";
    const std::string longJob(5407, 'G'), small(15, 'G');
    // select and print both follow the print flag, so a printing upload also selects the file.
    auto uploadOf = [](const std::string& name, const std::string& content, bool print) {
        return Asked{"POST",
                     "/api/files/local",
                     {{"select", print ? "true" : "false", "", ""},
                      {"print", print ? "true" : "false", "", ""},
                      {"file", content, name, "application/octet-stream"}}};
    };
    // Returns a sender that POSTs the JSON body and always carries the given key in X-Api-Key.
    auto post = [](const std::string& target, const std::string& body) {
        return [target, body](const std::string& host, int port, const std::string& k) {
            httplib::Client c(host, port);
            return c.Post(target.c_str(), {{"X-Api-Key", k}}, body, "application/json");
        };
    };
    using Send = std::function<httplib::Result(const std::string&, int, const std::string&)>;
    // Turns a plain Asked request into a Send, so both kinds of request fit in one Case field.
    auto asked = [](Asked a) {
        return Send([a](const std::string& host, int port, const std::string& k) { return ask(host, port, a, k); });
    };
    // The print is started by uploading with print and select. completion and printTime are then
    // set to the values the recording's job and printer replies were taken at.
    auto printing = [&](FakeOctoPrint& f) {
        ASSERT_EQ(ask(f.host(), f.port(), uploadOf("long.gcode", longJob, true), key)->status, 201);
        FakeOctoPrint::Printer p = f.printer();
        p.completion = 0.795;
        p.printTime = 3;
        f.setPrinter(p);
    };
    auto paused = [&](FakeOctoPrint& f) {
        printing(f);
        // The pause command must answer 204 before the paused cases run.
        ASSERT_EQ(post("/api/job", R"({"command":"pause","action":"pause"})")(f.host(), f.port(), key)->status, 204);
    };
    // A disconnected printer whose state text reads "Offline". The printer query then answers with
    // an error, and the job query carries the offline state.
    auto offline = [](FakeOctoPrint& f) {
        FakeOctoPrint::Printer p = f.printer();
        p.connected = false;
        p.stateText = "Offline";
        f.setPrinter(p);
    };
    auto idle = [](FakeOctoPrint&) {};
    auto withSmall = [&](FakeOctoPrint& f) {
        // Stores small.gcode without selecting or printing it, ready for the start cases.
        ASSERT_EQ(ask(f.host(), f.port(), uploadOf("small.gcode", small, false), key)->status, 201);
    };
    struct Case {
        std::string recorded;
        std::function<void(FakeOctoPrint&)> state;
        Send send;
        std::vector<std::vector<std::string>> values;
        // A non-empty key such as "0000" replaces the right key for this case only.
        std::string key;  // "" sends the right key
    };
    // Selecting and printing a stored file, posted to that file's own resource.
    const std::string startSmall = R"({"command":"select","print":true})";
    const Case cases[] = {
        {"version", idle, asked({"GET", "/api/version", {}}), {{"server"}, {"text"}}, ""},
        {"printer-operational", idle, asked({"GET", "/api/printer", {}}), {{"state", "text"}, {"state", "flags"}}, ""},
        {"job-idle", idle, asked({"GET", "/api/job", {}}), {{"state"}, {"job", "file"}}, ""},
        {"printer-wrong-key", idle, asked({"GET", "/api/printer", {}}), {{"error"}}, "0000"},
        {"version-wrong-key", idle, asked({"GET", "/api/version", {}}), {{"error"}}, "0000"},
        {"job-cancel-wrong-key", printing, post("/api/job", R"({"command":"cancel"})"), {{"error"}}, "0000"},
        {"upload-wrong-key", idle, asked(uploadOf("small.gcode", small, true)), {{"error"}}, "0000"},
        {"pause-idle", idle, post("/api/job", R"({"command":"pause","action":"pause"})"), {{"error"}}, ""},
        {"cancel-idle", idle, post("/api/job", R"({"command":"cancel"})"), {{"error"}}, ""},
        {"upload-name-256", idle, asked(uploadOf(std::string(250, 'a') + ".gcode", small, false)), {{"error"}}, ""},
        {"upload-print-idle",
         idle,
         asked(uploadOf("long.gcode", longJob, true)),
         {{"done"}, {"effectivePrint"}, {"effectiveSelect"}},
         ""},
        {"printer-printing", printing, asked({"GET", "/api/printer", {}}), {{"state", "text"}, {"state", "flags"}}, ""},
        {"job-printing",
         printing,
         asked({"GET", "/api/job", {}}),
         {{"state"}, {"job", "file", "name"}, {"job", "file", "size"}, {"job", "user"}},
         ""},
        {"upload-print-while-printing",
         printing,
         asked(uploadOf("small.gcode", small, true)),
         {{"effectivePrint"}, {"effectiveSelect"}},
         ""},
        {"start-while-printing",
         [&](FakeOctoPrint& f) {
             withSmall(f);
             printing(f);
         },
         post("/api/files/local/small.gcode", startSmall),
         {{"error"}},
         ""},
        {"pause-printing", printing, post("/api/job", R"({"command":"pause","action":"pause"})"), {}, ""},
        {"resume-while-printing", printing, post("/api/job", R"({"command":"pause","action":"resume"})"), {}, ""},
        {"job-paused", paused, asked({"GET", "/api/job", {}}), {{"state"}}, ""},
        {"printer-paused", paused, asked({"GET", "/api/printer", {}}), {{"state", "text"}, {"state", "flags"}}, ""},
        {"resume-paused", paused, post("/api/job", R"({"command":"pause","action":"resume"})"), {}, ""},
        {"cancel-printing", printing, post("/api/job", R"({"command":"cancel"})"), {}, ""},
        {"start-idle", withSmall, post("/api/files/local/small.gcode", startSmall), {}, ""},
        {"start-missing", idle, post("/api/files/local/nosuch.gcode", startSmall), {{"error"}}, ""},
        {"printer-offline", offline, asked({"GET", "/api/printer", {}}), {{"error"}}, ""},
        {"job-offline", offline, asked({"GET", "/api/job", {}}), {{"state"}, {"job"}, {"progress"}}, ""},
        {"upload-print-offline",
         offline,
         asked(uploadOf("small.gcode", small, true)),
         {{"effectivePrint"}, {"effectiveSelect"}},
         ""},
        {"start-offline",
         [&](FakeOctoPrint& f) {
             withSmall(f);
             offline(f);
         },
         post("/api/files/local/small.gcode", startSmall),
         {{"error"}},
         ""},
        {"pause-offline", offline, post("/api/job", R"({"command":"pause","action":"pause"})"), {{"error"}}, ""},
        {"cancel-offline", offline, post("/api/job", R"({"command":"cancel"})"), {{"error"}}, ""},
    };
    // Each case runs against its own fake, started before its setup runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        const RecordedReply real = recordedReply("octoprint-1.11.8", c.recorded);
        FakeOctoPrint fake(key);
        fake.start();
        c.state(fake);
        auto got = c.send(fake.host(), fake.port(), c.key.empty() ? key : c.key);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, real.status);
        EXPECT_EQ(got->has_header("Location"), !real.header("Location").empty());
        // A reply recorded without a body, such as the 204s of the job commands, only needs the
        // fake's body to be empty too. JSON is not compared.
        if (real.body.empty()) {
            EXPECT_EQ(got->body, "");
            continue;
        }
        // Parsing without exceptions turns a non-JSON body into a discarded value, which the next
        // assertion reports together with the raw body.
        const json want = real.json();
        const json body = json::parse(got->body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << got->body;
        EXPECT_EQ(shapeOf(body), shapeOf(want));
        for (const auto& path : c.values) {
            json::json_pointer at;
            for (const auto& p : path) at /= p;
            EXPECT_EQ(body.value(at, json()), want.value(at, json())) << at.to_string();
        }
    }
}

namespace {

// A status report's state and field names, the simulator's own Pn field left out:
// "<Idle|MPos:0.000,0.000,0.000|FS:0,0|Pn:PXYZRHS|WCO:0.000,0.000,0.000>" gives "Idle MPos FS WCO".
std::string reportFields(const std::string& line) {
    // at starts at 1 to skip the opening '<'. Fields end at '|' or '>', and after the '>' at goes
    // past the end, so the loop stops. An empty line gives "".
    std::string out;
    size_t at = 1;
    while (at < line.size()) {
        size_t end = line.find_first_of("|>", at);
        if (end == std::string::npos) end = line.size();
        const std::string field = line.substr(at, end - at);
        const std::string name = field.substr(0, field.find(':'));
        if (out.empty()) {
            out = field;  // the state, with its sub-state ("Hold:0")
        } else if (name != "Pn") {
            out += " " + name;
        }
        at = end + 1;
    }
    return out;
}

}  // namespace

// The real-time bytes of the recorded grbl-sim session replayed against the fake: the same banners
// and the same reports, field by field (the work offset and the overrides where GRBL's report
// counters put them).
TEST(RecordedPeers, GrblFakeReportsAsGrblSimDid) {
    // The session file marks sent lines with "> " and received ones with "< ". Any other line is
    // ignored.
    std::istringstream in(recordedFile("grbl-1.1h-sim", "session.txt"));
    struct Step {
        std::string send;
        std::vector<std::string> want;  // the reports and banners that came back
    };
    // The first step sends nothing. It collects what came back as soon as the connection was made,
    // the banner.
    std::vector<Step> steps(1);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("> ", 0) == 0) {
            std::string send = line.substr(2);
            // The file spells the soft-reset byte as the text "\x18". Here it is turned back into
            // the single byte 0x18, so the step counts as one real-time byte.
            if (send == "\\x18") send = "\x18";
            steps.push_back({send, {}});
        } else if (line.rfind("< <", 0) == 0 || line.rfind("< Grbl ", 0) == 0) {
            steps.back().want.push_back(line.substr(2));
        }
    }
    // The fake is asked to report its fields, so its status reports carry the fields compared
    // below.
    FakeGrbl fake({.reportFields = true});
    auto conn = TcpConn::dial("127.0.0.1", fake.port(), std::chrono::seconds(2));
    ASSERT_TRUE(conn);
    int compared = 0;
    for (const Step& step : steps) {
        // Only the real-time bytes, up to the first motion: the fake runs no G-code interpreter
        // (G5's error:20), and the answers of moves came as the simulator's planner took them.
        if (step.send.size() > 1) {
            // Multi-byte sends are G-code lines. The replay skips them, and it stops altogether at
            // the first G1.
            if (step.send.rfind("G1", 0) == 0) break;
            continue;
        }
        // The empty first step writes nothing and only reads the banner from the connection.
        if (!step.send.empty()) {
            ASSERT_TRUE(conn->writeAll(step.send, deadlineIn(std::chrono::seconds(2))));
        }
        for (const std::string& want : step.want) {
            std::string got;
            // Blank lines and "ok" lines are skipped until a line comes that is compared. A read
            // that fails within 5 s ends the test.
            do {
                auto line = conn->readLine(deadlineIn(std::chrono::seconds(5)));
                ASSERT_TRUE(line) << "waiting for " << want;
                got = *line;
            } while (got.empty() || got == "ok");
            // Reports are compared by state and field names, not values. Banners must match the
            // recorded text exactly.
            if (want.rfind("<", 0) == 0) {
                EXPECT_EQ(reportFields(got), reportFields(want)) << "after " << step.send;
            } else {
                EXPECT_EQ(got, want);
            }
            ++compared;
        }
    }
    // At least 8 lines must have been compared, so a replay that stops too early, or a session
    // file that yields nothing, does not pass.
    EXPECT_GE(compared, 8);
}

namespace {

// What one line of a Marlin printer is to its host, in words that Marlin and OctoPrint's virtual
// printer share where they mean the same (their wording differs: "Error:checksum mismatch, Last
// Line: 1" and "Error: Missing checksum", "Resend: 2" and "Resend:2"). An "ok" that carries a
// report is the report, then the ok. "wait" is left out: the virtual printer sends it every
// second by default, Marlin only when built with NO_TIMEOUTS.
std::vector<std::string> marlinKinds(const std::string& raw) {
    // Trimming first means a line ending in "\r" or padded with spaces gives the same kind as a
    // clean one.
    const std::string line = trimSpace(raw);
    const std::string lower = asciiLower(line);
    // The text after an "ok" is a position if it starts with "X:", and temperatures if parseM105
    // finds a nozzle or bed reading in it. Anything else carries no report.
    auto payload = [&](const std::string& p) -> std::string {
        if (p.empty()) return "";
        if (startsWith(p, "X:")) return "position";
        if (parseM105(p).nozzle || parseM105(p).bed) return "temps";
        return "";
    };
    if (line.empty() || line == "wait") return {};
    // "ok" alone gives [ok]. "ok T:20.0 /0.0 B:21.0 /0.0" gives [temps, ok], the report first as a
    // host reads it.
    if (startsWith(line, "ok")) {
        std::string p = payload(trimSpace(std::string_view(line).substr(2)));
        if (p.empty()) return {"ok"};
        return {p, "ok"};
    }
    if (line == "start") return {"start"};
    if (lower.find("sd card ok") != std::string::npos) return {"card"};
    if (startsWith(line, "FIRMWARE_NAME:")) return {"firmware"};
    if (startsWith(line, "Cap:")) return {"cap"};
    // The number runs from the first digit to the end of the line, so "Resend: 2" and "Resend:2"
    // both give "resend 2". A line without a digit gives "resend ?".
    if (startsWith(lower, "resend")) {
        const size_t at = line.find_first_of("0123456789");
        return {"resend " + (at == std::string::npos ? std::string("?") : line.substr(at))};
    }
    // Errors about checksums or line numbers become "line error", a halt becomes "halt", and any
    // other error is just "error", whatever its wording.
    if (startsWith(lower, "error")) {
        for (const char* w : {"checksum", "line number", "expected line"})
            if (lower.find(w) != std::string::npos) return {"line error"};
        if (lower.find("halted") != std::string::npos) return {"halt"};
        return {"error"};
    }
    // Lines that marlinKeepAlive recognises count as "busy".
    if (marlinKeepAlive(line)) return {"busy"};
    if (startsWith(line, "X:")) return {"position"};
    if (startsWith(line, "T:") || startsWith(line, "B:")) {
        // M109/M190 report the heater while they wait: Marlin's heater states with " W:", the
        // virtual printer the one heater's temperature alone ("T:31.35", "B:21.39").
        if (line.find(" W:") != std::string::npos || line.find('/') == std::string::npos) return {"heating"};
        return {"temps"};
    }
    if (lower.find("not sd printing") != std::string::npos) return {"sd idle"};
    if (lower.find("sd printing byte") != std::string::npos) return {"sd progress"};
    for (const char* w : {"file opened", "file selected", "now fresh file"})
        if (lower.find(w) != std::string::npos) return {"file"};
    if (lower.find("done printing file") != std::string::npos) return {"sd done"};
    if (startsWith(lower, "echo:")) return {"echo"};
    // Any line matching none of the patterns above counts as banner text.
    return {"banner"};
}

// The kinds of an exchange's lines; repeats of a line that comes as often as time allows (banner
// and capability lines, file messages, reports) count once, and the heating reports, whose
// number is the heater's way to its target, are left out.
struct KindList {
    // The kinds in the order they arrived, after collapsing repeats and leaving out heating
    // reports.
    std::vector<std::string> kinds;
    void add(const std::string& line) {
        for (const std::string& k : marlinKinds(line)) {
            // Heating reports only set the flag and never enter the list, since how many come
            // depends on the heater.
            if (k == "heating") {
                heating = true;
                continue;
            }
            // ok and resend lines each answer a line that was sent, so every one of them is kept.
            // Other kinds collapse when they repeat in a row: banner, banner, echo gives [banner,
            // echo].
            const bool repeats = k != "ok" && !startsWith(k, "resend");
            if (repeats && !kinds.empty() && kinds.back() == k) continue;
            kinds.push_back(k);
        }
    }
    // Set as soon as any line of the exchange was a heating report.
    bool heating = false;
};

// Formats kinds for failure messages: {"echo","ok"} gives "[echo, ok]", and an empty list gives
// "[]".
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
    return "[" + out + "]";
}

// One exchange of a recorded session: the line sent (empty: the port was opened) and what came
// back until the next line went.
struct SerialExchange {
    std::string sent;
    // True for the exchange that starts when the port is opened. Its sent line is then empty.
    bool open = false;
    KindList answer;
};

// Lines starting with "< " are added to the latest exchange. Any that come before the first
// exchange are dropped, and all other lines are ignored.
std::vector<SerialExchange> serialSession(const std::string& text) {
    std::vector<SerialExchange> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line == "# the port opened") {
            out.push_back({"", true, {}});
        } else if (line.rfind("> ", 0) == 0) {
            out.push_back({line.substr(2), false, {}});
        } else if (line.rfind("< ", 0) == 0 && !out.empty()) {
            out.back().answer.add(line.substr(2));
        }
    }
    return out;
}

// Where OctoPrint's virtual printer answers as Marlin does not, the fake answers as Marlin's
// source says: the line, what the virtual printer answered, what Marlin answers, and why.
struct MarlinDiffers {
    std::string file, sent;
    std::vector<std::string> emulator, marlin;
    // The reason is printed only when this entry never matched any exchange.
    const char* why;
};
const std::vector<MarlinDiffers>& marlinDiffers() {
    // Built once and shared by every iteration of the replay test and by the final check that each
    // entry was used.
    static const std::vector<MarlinDiffers> d = {
        {"queries.txt", "M31", {"ok"}, {"echo", "ok"}, "M31.cpp echoes \"Print time: …\""},
        {"stream.txt", "N58 M31*44", {"ok"}, {"echo", "ok"}, "M31.cpp echoes \"Print time: …\""},
        {"queries.txt", "M9999", {"ok"}, {"echo", "ok"}, "gcode.cpp: \"echo:Unknown command: …\", then ok"},
        {"stream.txt", "N59 M9999*47", {"ok"}, {"echo", "ok"}, "gcode.cpp: \"echo:Unknown command: …\", then ok"},
        {"queries.txt",
         "N2 G1 X1",
         {"ok"},
         {"line error", "resend 2", "ok"},
         "queue.cpp refuses a numbered line without a checksum (STR_ERR_NO_CHECKSUM)"},
        {"queries.txt",
         "N12 M999*25",
         {"resend 1", "ok"},
         {"resend 13", "ok", "ok"},
         "M999.cpp flush_and_request_resend: the line after the last taken, its own ok, then the command's"},
        {"queries.txt",
         "N13 M112*19",
         {"echo"},
         {"echo", "halt"},
         "M112 is kill(): \"Error:Printer halted. kill() called!\""},
        {"card.txt", "M24", {"ok", "sd done"}, {"ok"}, "M24 resumes a paused card print (the virtual printer ends it)"},
        {"card.txt",
         "M524",
         {},
         {"ok"},
         "M524 without a card print closes the file (the virtual printer's thread died)"},
        {"card.txt", "M25", {}, {"ok"}, "nothing answered on the virtual printer's dead thread"},
        {"card.txt", "M105", {}, {"temps", "ok"}, "nothing answered on the virtual printer's dead thread"},
    };
    return d;
}

}  // namespace

// The recorded sessions with OctoPrint 1.11.8's virtual printer on a pty replayed against the
// fake Marlin: the lines the host sent, one at a time, and what the fake answers, kind by kind;
// where the virtual printer and Marlin's source disagree, Marlin's answer (marlinDiffers).
TEST(RecordedPeers, MarlinFakeAnswersAsTheVirtualPrinterWhereMarlinAgrees) {
    const std::string set = "octoprint-virtual-marlin-1.11.8";
    // Collects "file sent" for each difference that matched an exchange, so the last loop can
    // report any entry that matched none.
    std::set<std::string> used;
    // Each recorded session is replayed against a new fake.
    for (const char* file : {"queries.txt", "card-idle.txt", "card.txt", "stream.txt"}) {
        SCOPED_TRACE(file);
        // M9999 is listed as unknown, which matches the echo that marlinDiffers expects for it.
        // longpart.gcode is the file on the fake's card.
        peers::FakeMarlin fake({.m105 = "",
                                .unknown = {"M9999"},
                                .card = {"longpart.gcode"},
                                .busyCount = 0,  // a home that is done before the keep-alive's 2 s
                                .heatRate = 5,
                                .resetOnOpen = true});
        // Reset before each open, so the previous link is closed before the next one is opened on
        // the same path.
        std::optional<MarlinLink> link;
        // Counts the lines written so far. waitWire uses it to tell when the fake has taken every
        // one of them.
        size_t wired = 0;
        for (const SerialExchange& ex : serialSession(recordedFile(set, file))) {
            SCOPED_TRACE(ex.open ? std::string("the port opened") : "> " + ex.sent);
            std::vector<std::string> want = ex.answer.kinds;
            bool differs = false;
            for (const MarlinDiffers& d : marlinDiffers()) {
                // A difference applies only when the file, the sent line and the virtual printer's
                // recorded kinds all match. If the recording changes, the entry stops matching and
                // the last loop reports it.
                if (!ex.open && d.file == file && d.sent == ex.sent && d.emulator == want) {
                    want = d.marlin;
                    differs = true;
                    used.insert(d.file + " " + d.sent);
                }
            }
            if (ex.open) {
                link.reset();
                // Opening at 115200 baud starts each "port opened" exchange. A failure prints the
                // error's message.
                auto opened = marlinOpen(fake.path(), 115200);
                ASSERT_TRUE(opened) << opened.error().message;
                link.emplace(std::move(*opened));
            } else {
                // Writing a line counts towards wired only once the write has succeeded.
                ASSERT_TRUE(link->writeLine(ex.sent));
                ++wired;
            }
            KindList got;
            // Each exchange has 15 s to give the expected kinds.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            // Sent lines must give exactly the expected kinds. An open exchange needs only its
            // first and last kinds to agree, or nothing on both sides.
            auto matches = [&] {
                if (!ex.open) return got.kinds == want;
                // A board's banner: "start" first, the card's mount last; its lines between differ.
                return want.empty()
                           ? got.kinds.empty()
                           : !got.kinds.empty() && got.kinds.front() == want.front() && got.kinds.back() == want.back();
            };
            // An exchange that expects nothing cannot wait for a match, since an empty list
            // already matches. So it waits until the fake has taken the line, then reads whatever
            // is already there.
            if (want.empty()) {
                // Nothing comes back: once the fake has taken the line, whatever it answered is on the port.
                ASSERT_TRUE(fake.waitWire(wired, std::chrono::seconds(10)));
                // A failed read ends the draining. An empty inner value means no line is ready,
                // and that ends it too.
                while (auto l = link->readLine(std::chrono::milliseconds(0))) {
                    if (!*l) break;
                    got.add(**l);
                }
            }
            // Reads in 100 ms steps until the kinds match or the deadline passes. An empty read
            // only means nothing came within that step.
            while (!matches() && std::chrono::steady_clock::now() < end) {
                auto l = link->readLine(std::chrono::milliseconds(100));
                ASSERT_TRUE(l);
                if (!*l) continue;
                const size_t before = got.kinds.size();
                got.add(**l);
                // A temperature report of M155 that came before this exchange's own answer.
                if (!ex.open && before == 0 && got.kinds.size() == 1 && got.kinds[0] == "temps" &&
                    (want.empty() || want[0] != "temps"))
                    got.kinds.clear();
            }
            // The failure message shows the virtual printer's kinds, Marlin's where they differ,
            // and the fake's.
            EXPECT_TRUE(matches()) << "virtual printer " << joined(ex.answer.kinds)
                                   << (differs ? ", Marlin " + joined(want) : "") << ", fake " << joined(got.kinds);
            // M109 and M190 that had to heat report the heater while they wait (how often depends on
            // the heater's way; in the stream the fake's heater may already be there).
            if (ex.answer.heating && std::string(file) == "queries.txt") {
                EXPECT_TRUE(got.heating);
            }
        }
    }
    // Every entry of marlinDiffers must have matched some exchange, so an entry that no longer
    // fits its recording fails with its reason.
    for (const MarlinDiffers& d : marlinDiffers())
        EXPECT_TRUE(used.count(d.file + " " + d.sent)) << d.file << " " << d.sent << ": " << d.why;
}
