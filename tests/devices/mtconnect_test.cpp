/*
 * Tests the MTConnect reader in three stages. mtcCurrentRequest turns a configured address into a
 * /current URL and a device reference. parseMTConnectXML turns an agent's streams document into a
 * snapshot of one device's observations and faults. mtcState maps that snapshot to a MachineState
 * with state, progress and message. readMTConnect chains these over HTTP, and the ReadMTConnect
 * tests run it against an MTConnectPeer that serves a set document, device list or status; the
 * helpers ev, doc, mill and prog build the XML fragments the peer wraps into whole documents, so
 * each case changes only the observations it is about.
 */
#include "devices/mtconnect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "devices/http.h"
#include "tests/peers/mtconnect_peer.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using kelvora::peers::MTConnectPeer;

namespace {

// Builds one indented event element with a fixed timestamp and sequence. With the default
// dataItemId every call gets the same id, and the cases that repeat an element this way still read
// as expected, so the parser does not need distinct ids.
std::string ev(const std::string& name, const std::string& value, const std::string& id = "x") {
    return "          <" + name + " dataItemId=\"" + id + "\" timestamp=\"2026-12-11T10:15:01.123Z\" sequence=\"48\">" +
           value + "</" + name + ">\n";
}

// Wraps the events and the optional condition block in a full current document, using
// currentDocument's default third argument. The case named for the agent stream coming last passes
// false there instead.
std::string doc(const std::string& events, const std::string& condition = "") {
    return MTConnectPeer::currentDocument(events, condition);
}

// Progress comes from CompletionRate scaled to percent. The 0.42 here reads as 42, while the feed
// hold case's 55 stays 55, so a value above 1 is taken as a percent already.
const std::string kActive =
    ev("Availability", "AVAILABLE") + ev("Execution", "ACTIVE") + ev("CompletionRate", "0.42") + ev("Program", "O1234");

// Two faults and one Normal, and only the Faults reach the message. The first shows its text and
// the second, which has no text, shows its type, giving "alarm: Spindle overload; TEMPERATURE".
const std::string kFaults =
    R"(<Normal dataItemId="sys" timestamp="2026-12-11T10:00:00Z" sequence="3" type="SYSTEM"/>
       <Fault dataItemId="spindle_cond" timestamp="2026-12-11T10:15:00Z" sequence="40" type="LOAD" nativeCode="A12">Spindle overload</Fault>
       <Fault dataItemId="temp_cond" timestamp="2026-12-11T10:15:00Z" sequence="41" type="TEMPERATURE"/>)";

}  // namespace

TEST(MTConnect, CurrentDocuments) {
    // An empty progress means the reading reports none. READY gives none even with a
    // CompletionRate that FEED_HOLD keeps, and NaN, +Inf or UNAVAILABLE rates give none while the
    // state stays printing.
    struct Case {
        const char* name;
        std::string body;
        const char* state;
        std::optional<double> progress;
        std::string message;
    } cases[] = {
        {"active", doc(kActive), "printing", 42, "O1234"},
        {"offline", doc(ev("Availability", "UNAVAILABLE") + ev("Execution", "UNAVAILABLE")), "offline", {}, ""},
        {"unavailable, no execution", doc(ev("Availability", "UNAVAILABLE")), "offline", {}, ""},
        {"unavailable but executing",
         doc(ev("Availability", "UNAVAILABLE") + ev("Execution", "ACTIVE")),
         "printing",
         {},
         ""},
        {"emergency stop",
         doc(ev("Availability", "AVAILABLE") + ev("EmergencyStop", "TRIGGERED") + ev("Execution", "ACTIVE") +
             ev("Program", "O1")),
         "error",
         {},
         "acil stop"},
        {"emergency stop armed", doc(ev("EmergencyStop", "ARMED") + ev("Execution", "READY")), "idle", {}, ""},
        {"faults",
         doc(ev("Execution", "ACTIVE") + ev("Program", "O9"), kFaults),
         "error",
         {},
         "alarm: Spindle overload; TEMPERATURE"},
        {"ready keeps no progress", doc(ev("Execution", "READY") + ev("CompletionRate", "55")), "idle", {}, ""},
        {"feed hold", doc(ev("Execution", "FEED_HOLD") + ev("CompletionRate", "55")), "paused", 55, ""},
        {"interrupted", doc(ev("Execution", "INTERRUPTED")), "paused", {}, ""},
        {"program stopped", doc(ev("Execution", "PROGRAM_STOPPED")), "paused", {}, ""},
        {"optional stop", doc(ev("Execution", "OPTIONAL_STOP")), "paused", {}, ""},
        {"program optional stop", doc(ev("Execution", "PROGRAM_OPTIONAL_STOP") + ev("CompletionRate", "0.5")),
         "paused", 50, ""},
        {"program completed", doc(ev("Execution", "PROGRAM_COMPLETED")), "idle", {}, ""},
        // The agent's own Availability comes first in the document: it is not the machine's.
        {"machine unavailable behind an available agent",
         doc(ev("Availability", "UNAVAILABLE") + ev("Execution", "UNAVAILABLE")), "offline", {}, ""},
        {"machine unavailable, agent stream last",
         MTConnectPeer::currentDocument(ev("Availability", "UNAVAILABLE"), "", false) , "offline", {}, ""},
        {"wait", doc(ev("Execution", "wait")), "paused", {}, ""},
        {"stopped", doc(ev("Execution", "STOPPED") + ev("Program", "UNAVAILABLE")), "idle", {}, ""},
        {"execution unavailable",
         doc(ev("Availability", "AVAILABLE") + ev("Execution", "UNAVAILABLE")),
         "offline",
         {},
         ""},
        {"rate unavailable", doc(ev("Execution", "ACTIVE") + ev("CompletionRate", "UNAVAILABLE")), "printing", {}, ""},
        {"rate NaN", doc(ev("Execution", "ACTIVE") + ev("CompletionRate", "NaN")), "printing", {}, ""},
        {"rate Inf", doc(ev("Execution", "ACTIVE") + ev("CompletionRate", "+Inf")), "printing", {}, ""},
        {"lower-case rate", doc(ev("Execution", "ACTIVE") + ev("completionRate", "0.125")), "printing", 12.5, ""},
        {"first non-empty wins",
         doc(ev("Execution", "") + ev("Execution", "READY") + ev("Execution", "ACTIVE") + ev("Program", "  O7 ")),
         "idle",
         {},
         "O7"},
        // A prefix on every element, the root included.
        {"namespaced",
         R"(<?xml version="1.0"?><mt:MTConnectStreams xmlns:mt="urn:mtconnect.org:MTConnectStreams:2.0"><mt:Streams>
            <mt:DeviceStream name="d"><mt:ComponentStream component="Path"><mt:Events>
            <mt:Execution dataItemId="e">ACTIVE</mt:Execution><mt:Program dataItemId="p">P&amp;1</mt:Program>
            </mt:Events><mt:Condition><mt:Fault type="MOTION_PROGRAM">Axis limit</mt:Fault></mt:Condition>
            </mt:ComponentStream></mt:DeviceStream></mt:Streams></mt:MTConnectStreams>)",
         "error",
         {},
         "alarm: Axis limit"},
        {"fault outside a condition",
         doc(ev("Execution", "ACTIVE") + R"(<Fault type="X">not a condition</Fault>)"),
         "printing",
         {},
         ""},
        {"unknown entity kept",
         doc(ev("Execution", "ACTIVE") + ev("Program", "O1&nbsp;A")),
         "printing",
         {},
         "O1&nbsp;A"},
        {"CDATA text", doc(ev("Execution", "ACTIVE") + ev("Program", "<![CDATA[<main>]]>")), "printing", {}, "<main>"},
    };
    for (const auto& c : cases) {
        // Every body here must parse, the offline ones included: an unavailable machine is still a
        // reading, unlike the bodies in NotAStreamsDocumentIsAParseFailure.
        auto snap = parseMTConnectXML(c.body);
        ASSERT_TRUE(snap) << c.name << ": " << snap.error().message;
        // The cases pin these rules down. A triggered emergency stop or any fault inside a
        // condition makes the state error and replaces the program in the message. READY, STOPPED
        // and PROGRAM_COMPLETED give idle. Execution UNAVAILABLE gives offline even beside an
        // AVAILABLE Availability. A lower-case "wait" maps to paused like the upper-case values.
        MachineState m = mtcState(*snap);
        EXPECT_TRUE(m.OK) << c.name;
        EXPECT_EQ(m.State, c.state) << c.name;
        EXPECT_EQ(m.Progress, c.progress) << c.name;
        EXPECT_EQ(m.Message, c.message) << c.name;
    }
}

// Ten fault texts of 22 bytes each, joined by "; ", make 238 bytes. The message keeps 120 of them
// after the 7-byte "alarm: " prefix, while the snapshot keeps all ten faults.
TEST(MTConnect, FaultTextsAreCutTo120Bytes) {
    std::string cond;
    for (int i = 0; i < 10; ++i) cond += "<Fault type=\"T\">Fault number " + std::to_string(i) + " on axis</Fault>";
    auto snap = parseMTConnectXML(doc(ev("Execution", "ACTIVE"), cond));
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->Faults.size(), 10u);
    MachineState m = mtcState(*snap);
    EXPECT_EQ(m.Message.size(), std::string("alarm: ").size() + 120);
    // rfind from position 0 matches only at the start, so this checks that the message begins with
    // the faults in document order.
    EXPECT_EQ(m.Message.rfind("alarm: Fault number 0 on axis; Fault number 1", 0), 0u);
}

TEST(MTConnect, MissingEndTagsAreSupplied) {
    std::string full = doc(kActive, kFaults);
    // Cut off in the middle of the condition block: what came before still reads.
    std::string cut = full.substr(0, full.find("<Fault dataItemId=\"temp_cond\"") + 12);
    // The cut ends 12 bytes into the second Fault's start tag, right after "<Fault dataI". That
    // fault is dropped whole and only the complete first one is counted.
    auto a = parseMTConnectXML(cut);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Execution, "ACTIVE");
    EXPECT_EQ(a->Faults, std::vector<std::string>{"Spindle overload"});

    // An element left open inside the document is closed by its parent's end tag, and the
    // rest of the document is still read.
    std::string open = doc(R"(<Execution dataItemId="e">ACTIVE)" + ev("Program", "O5"), kFaults);
    // Both faults still count, so the unclosed Execution did not swallow the condition block that
    // follows it.
    auto b = parseMTConnectXML(open);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->Execution, "ACTIVE");
    EXPECT_EQ(b->Faults.size(), 2u);

    // A stray end tag that closes nothing is skipped.
    auto c = parseMTConnectXML(doc("</Samples>" + ev("Execution", "ACTIVE")));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->Execution, "ACTIVE");
}

TEST(MTConnect, UnmatchedEndTagsCostLinearTime) {
    // 1 MiB of open tags and end tags that close none of them: each end tag used to scan every
    // open element, minutes of work for one reading.
    std::string hostile = "<MTConnectStreams>";
    while (hostile.size() < (1u << 20)) hostile += "<a></b>";
    // No machine stream in it, so no reading either way: what counts is that the parse ends.
    auto r = parseMTConnectXML(hostile);
    EXPECT_TRUE(!r || r->Execution.empty());

    // The matched end tags still close what was opened after their element.
    std::string deep = "<MTConnectStreams>";
    // One root end tag has to close 100000 open <a> elements at once. As above, there is no device
    // stream, so no Execution can come out either way.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    deep += "</MTConnectStreams>";
    auto d = parseMTConnectXML(deep);
    EXPECT_TRUE(!d || d->Execution.empty());
}

// Each body lacks a streams document with the machine's device stream, or is malformed. It must
// fail to parse rather than give an empty snapshot.
TEST(MTConnect, NotAStreamsDocumentIsAParseFailure) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"router login page",
         "<!DOCTYPE html>\n<html><head><title>Login</title></head><body><form action=\"/login\" method=\"post\">"
         "<input type=\"password\" name=\"pw\"/></form></body></html>"},
        {"html with bare attributes", "<html><body><input disabled></body></html>"},
        {"agent error document",
         R"(<?xml version="1.0"?><MTConnectError xmlns="urn:mtconnect.org:MTConnectError:1.3"><Header creationTime="2026-12-11T10:15:02Z"/><Errors><Error errorCode="NO_DEVICE">Could not find the device 'x'</Error></Errors></MTConnectError>)"},
        {"devices document", R"(<MTConnectDevices><Devices/></MTConnectDevices>)"},
        {"plain text", "Service Unavailable"},
        {"json", R"({"Execution":"ACTIVE"})"},
        {"unquoted attribute",
         "<MTConnectStreams><Streams><Execution a=1>ACTIVE</Execution></Streams></MTConnectStreams>"},
        // A streams document without the machine's device stream says nothing about the machine.
        {"no device stream", "<MTConnectStreams><Header/><Streams/></MTConnectStreams>"},
        {"only the agent's device", MTConnectPeer::agentOnlyDocument()},
        {"observations outside any device stream",
         "<MTConnectStreams><Streams><Execution>ACTIVE</Execution></Streams></MTConnectStreams>"},
    };
    // Only the failure is checked here; ReadMTConnect.Failures checks the message the reader
    // reports for such bodies.
    for (const auto& c : cases) {
        auto r = parseMTConnectXML(c.body);
        EXPECT_FALSE(r) << c.name;
    }
}

namespace {

// Builds the setting that readMTConnect takes. Only baseUrl varies between tests, and it goes
// through the address rules shown in MTConnectAddress.
MachineSetting mtcMachine(const std::string& baseUrl) {
    MachineSetting m;
    m.name = "VMC";
    m.machineId = "m-vmc";
    m.agentType = "mtconnect";
    m.baseUrl = baseUrl;
    return m;
}

// Returns the error message, or "(no error)" on success. EXPECT_EQ against an expected message
// then fails with readable output instead of calling error() on a value.
std::string failure(const Result<MachineState>& r) { return r ? std::string("(no error)") : r.error().message; }

}  // namespace

TEST(ReadMTConnect, AgainstAgent) {
    MTConnectPeer agent;
    agent.setDocument(doc(kActive));
    auto r = readMTConnect(mtcMachine(agent.base() + "/"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->OK);
    EXPECT_EQ(r->State, "printing");
    EXPECT_EQ(r->Progress, 42);
    EXPECT_EQ(r->Message, "O1234");
    // A bare agent address with a trailing slash is requested as /current.
    EXPECT_EQ(agent.requests().back().path, "/current");

    agent.setDocument(doc(ev("Availability", "AVAILABLE") + ev("Execution", "READY")), "text/xml;charset=UTF-8");
    // Surrounding spaces and the doubled trailing slash are dropped before /current is added after
    // the device segment. The content type set just before, which carries a charset, is still
    // accepted.
    auto device = readMTConnect(mtcMachine("  " + agent.base() + "/VMC-3Axis//  "));
    ASSERT_TRUE(device) << device.error().message;
    EXPECT_EQ(device->State, "idle");
    EXPECT_EQ(agent.requests().back().path, "/VMC-3Axis/current");
}

TEST(ReadMTConnect, Failures) {
    MTConnectPeer agent;
    const std::string parseFail = "MTConnect yanıtı ayrıştırılamadı: ";

    // An address that is only a slash once trimmed is refused with the same message
    // mtcCurrentRequest gives for an empty address.
    EXPECT_EQ(failure(readMTConnect(mtcMachine(" / "))), "makine adresi tanımlı değil (base URL gerekli)");

    // An empty body fails even under HTTP 200, and is reported with the status rather than as a
    // parse failure.
    agent.setDocument("");
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base()))), "MTConnect /current okunamadı (HTTP 200)");
    agent.setDocument(doc(kActive));
    // The document stays valid while the status changes, so the 503 alone makes the read fail. The
    // status goes back to 200 for the checks that follow.
    agent.setStatus(503);
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base()))), "MTConnect /current okunamadı (HTTP 503)");
    agent.setStatus(200);

    // A login page in front of the machine, and the agent's own error document, are no reading.
    agent.setDocument("<html><head><title>Router</title></head><body>Login</body></html>", "text/html");
    std::string html = failure(readMTConnect(mtcMachine(agent.base())));
    EXPECT_EQ(html.rfind(parseFail, 0), 0u) << html;
    agent.setDocument(
        R"(<?xml version="1.0"?><MTConnectError><Errors><Error errorCode="UNSUPPORTED">x</Error></Errors></MTConnectError>)");
    std::string error = failure(readMTConnect(mtcMachine(agent.base())));
    EXPECT_EQ(error.rfind(parseFail, 0), 0u) << error;
    // An unquoted attribute inside an otherwise streams-shaped document is a parse failure too,
    // not a partial reading.
    agent.setDocument("<MTConnectStreams><Streams a=1></Streams></MTConnectStreams>");
    std::string broken = failure(readMTConnect(mtcMachine(agent.base())));
    EXPECT_EQ(broken.rfind(parseFail, 0), 0u) << broken;
    // An agent whose adapter has not registered the machine: no reading, not "idle".
    agent.setDocument(MTConnectPeer::agentOnlyDocument());
    // An agent-only document fails with the parse prefix plus the missing-machine-stream text
    // instead of reading as an idle machine.
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base()))), parseFail + "MTConnect yanıtında makine akışı yok");

    // Nothing in the test listens on this port, so the connection fails and the reader reports it
    // as HTTP 0.
    int dead = kelvora::peers::freePort();
    EXPECT_EQ(failure(readMTConnect(mtcMachine("http://127.0.0.1:" + std::to_string(dead)))),
              "MTConnect /current okunamadı (HTTP 0)");
}

namespace {

using Device = MTConnectPeer::Device;

// A machine with a controller and one path per Execution given, as cppagent streams them.
Device mill(const std::string& name, const std::string& uuid, const std::string& id, const std::string& deviceEvents,
            const std::vector<std::string>& paths, const std::string& condition = "") {
    // The Device component carries the machine-level events, such as Availability, ahead of the
    // controller and the paths.
    std::string components = MTConnectPeer::component("Device", name, id, deviceEvents);
    // The condition block goes on the controller. kRunning's spindle fault is placed there and
    // turns its reading to error.
    components += MTConnectPeer::component("Controller", "controller", id + "_cont", "", condition);
    // Paths are numbered from 1 in both name and id. Each entry of paths becomes one Path
    // component with its own Execution, which is how the cases with several Executions are built.
    for (size_t i = 0; i < paths.size(); ++i)
        components += MTConnectPeer::component("Path", "path" + std::to_string(i + 1),
                                               id + "_path" + std::to_string(i + 1), paths[i]);
    // The fields are name, uuid, id and components. OneDeviceOfSeveral names a device by the first
    // ("Okuma") or by the second ("okuma-41c9").
    return {name, uuid, id, components};
}

// An empty subType leaves out the attribute and gives the id "pgm_". The reader takes such a
// program as the main one.
std::string prog(const std::string& subType, const std::string& value) {
    std::string attr = subType.empty() ? "" : " subType=\"" + subType + "\"";
    return "<Program dataItemId=\"pgm_" + subType + "\" name=\"program\" sequence=\"61\"" + attr +
           " timestamp=\"2026-12-11T10:15:00.000Z\">" + value + "</Program>";
}

const std::string kSpindleFault =
    R"(<Fault dataItemId="spindle_cond" nativeCode="A12" sequence="40" timestamp="2026-12-11T10:15:00Z" type="LOAD">Spindle overload</Fault>)";

// Two machines in one agent: the first ready without a fault, the second running with one. The
// agent orders them by id; "Mazak" sorts before the agent's own "agent_..." device.
const Device kReady = mill("Mazak", "mazak-7ab2", "Mazak", ev("Availability", "AVAILABLE"),
                           {ev("Execution", "READY") + prog("MAIN", "O1000")});
// kRunning's id is the lower-case "okuma". The expected readings show Mazak first even where
// kRunning is listed first, which fits ordering by id: the upper-case "Mazak" sorts before
// "agent_" in byte order and "okuma" after it.
const Device kRunning = mill("Okuma", "okuma-41c9", "okuma", ev("Availability", "AVAILABLE"),
                             {ev("Execution", "ACTIVE") + prog("MAIN", "O2000")}, kSpindleFault);

}  // namespace

// Every value of a reading comes from one device stream: the one the address names, else the first
// that is not the agent's own, whatever the agent streams beside it.
TEST(MTConnect, OneDeviceOfSeveral) {
    struct Case {
        const char* name;
        std::string doc;
        // A default mtcDeviceRef names no device and takes the first stream that is not the
        // agent's. A strict one must match a device's name or uuid, while a non-strict name that
        // matches nothing falls back like the default.
        mtcDeviceRef which;
        const char* state;
        std::string message;
    } cases[] = {
        {"no device named: the first machine", MTConnectPeer::streamsDocument({kReady, kRunning}), {}, "idle", "O1000"},
        {"named by name",
         MTConnectPeer::streamsDocument({kReady, kRunning}),
         {"Okuma", true},
         "error",
         "alarm: Spindle overload"},
        {"named by uuid",
         MTConnectPeer::streamsDocument({kReady, kRunning}),
         {"okuma-41c9", true},
         "error",
         "alarm: Spindle overload"},
        {"a path prefix that names no device",
         MTConnectPeer::streamsDocument({kRunning, kReady}),
         {"mtconnect", false},
         "idle",
         "O1000"},
        {"schema 1.3, no agent device", MTConnectPeer::streamsDocument({kRunning, kReady}, "1.3"), {}, "idle", "O1000"},
        {"m: prefixes",
         MTConnectPeer::streamsDocument({kReady, kRunning}, "2.0", true),
         {"Okuma", true},
         "error",
         "alarm: Spindle overload"},
        // The agent's Availability (AVAILABLE) streams after the machine's here, and before it in the
        // next case: neither is the machine's.
        {"machine unavailable, agent after it",
         MTConnectPeer::streamsDocument(
             {mill("Haas", "haas-1", "Haas", ev("Availability", "UNAVAILABLE"), {ev("Execution", "UNAVAILABLE")})}),
         {},
         "offline",
         ""},
        {"machine unavailable, agent before it",
         MTConnectPeer::streamsDocument(
             {mill("haas", "haas-1", "haas", ev("Availability", "UNAVAILABLE"), {ev("Execution", "UNAVAILABLE")})}),
         {},
         "offline",
         ""},
    };
    // The two Haas cases differ only in the case of the name and id. Since "Haas" sorts before
    // "agent_..." and "haas" after it, the agent's AVAILABLE lands on either side, and both must
    // read offline from the machine's own UNAVAILABLE.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snap = parseMTConnectXML(c.doc, c.which);
        ASSERT_TRUE(snap) << snap.error().message;
        MachineState m = mtcState(*snap);
        EXPECT_EQ(m.State, c.state);
        EXPECT_EQ(m.Message, c.message);
    }
    // A strict reference to a device absent from the document fails the parse and names that
    // device, rather than falling back to the first machine.
    auto missing = parseMTConnectXML(MTConnectPeer::streamsDocument({kReady, kRunning}), {"Doosan", true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "MTConnect yanıtında \"Doosan\" cihazı yok");
}

// A value that is there several times (the Execution of each path, a Program of each kind) takes the
// first available one; UNAVAILABLE fills a value only when nothing else does, and the main program
// goes before the active one.
TEST(MTConnect, UnavailableNeverFillsAValue) {
    // The cases trace each pick. A MAIN program outranks an ACTIVE one in either order, and a
    // program with no subType counts as MAIN. A path whose Execution is UNAVAILABLE yields to the
    // next path, and offline results only when every path is UNAVAILABLE.
    struct Case {
        const char* name;
        std::string deviceEvents;
        std::vector<std::string> paths;
        const char* state;
        std::string message;
    } cases[] = {
        {"main program unavailable, active one known",
         ev("Availability", "AVAILABLE"),
         {ev("Execution", "ACTIVE") + prog("MAIN", "UNAVAILABLE") + prog("ACTIVE", "O5555")},
         "printing",
         "O5555"},
        {"main before active, whatever their order",
         ev("Availability", "AVAILABLE"),
         {ev("Execution", "ACTIVE") + prog("ACTIVE", "O5555") + prog("MAIN", "O1234")},
         "printing",
         "O1234"},
        {"a program without a kind is the main one",
         ev("Availability", "AVAILABLE"),
         {ev("Execution", "ACTIVE") + prog("ACTIVE", "O5555") + prog("", "O42")},
         "printing",
         "O42"},
        {"every program unavailable",
         ev("Availability", "AVAILABLE"),
         {ev("Execution", "READY") + prog("MAIN", "UNAVAILABLE") + prog("ACTIVE", "UNAVAILABLE")},
         "idle",
         ""},
        {"first path unavailable, second running",
         ev("Availability", "AVAILABLE"),
         {ev("Execution", "UNAVAILABLE"), ev("Execution", "ACTIVE") + prog("MAIN", "O77")},
         "printing",
         "O77"},
        {"two paths available: the first",
         ev("Availability", "AVAILABLE"),
         {ev("Execution", "READY"), ev("Execution", "ACTIVE")},
         "idle",
         ""},
        {"every path unavailable",
         ev("Availability", "AVAILABLE"),
         {ev("Execution", "UNAVAILABLE"), ev("Execution", "UNAVAILABLE")},
         "offline",
         ""},
        {"an unavailable availability before an available one",
         ev("Availability", "UNAVAILABLE") + ev("Availability", "AVAILABLE"),
         {},
         "idle",
         ""},
    };
    // Each case is one machine built with mill. The last case has no paths, so with no Execution
    // present its idle state comes from the later AVAILABLE Availability alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snap =
            parseMTConnectXML(MTConnectPeer::streamsDocument({mill("VMC", "vmc-1", "vmc", c.deviceEvents, c.paths)}));
        ASSERT_TRUE(snap) << snap.error().message;
        MachineState m = mtcState(*snap);
        EXPECT_EQ(m.State, c.state);
        EXPECT_EQ(m.Message, c.message);
    }
}

// mtcCurrentRequest keeps the host and drops surrounding spaces, the fragment, trailing slashes
// and a trailing "current", then appends "/current". A first path segment names the device
// non-strictly. A device query parameter names it strictly, wins over the segment and stays in the
// URL, as does a path parameter.
TEST(MTConnectAddress, RequestsAndTheDeviceTheyName) {
    struct Case {
        std::string address, url, device;
        bool strict;
    } cases[] = {
        {"http://h:5000", "http://h:5000/current", "", false},
        {" http://h:5000/ ", "http://h:5000/current", "", false},
        {"http://h:5000/current", "http://h:5000/current", "", false},
        {"http://h:5000/Mazak", "http://h:5000/Mazak/current", "Mazak", false},
        {"http://h:5000/Mazak/", "http://h:5000/Mazak/current", "Mazak", false},
        {"http://h:5000/Mazak/current", "http://h:5000/Mazak/current", "Mazak", false},
        {"http://h:5000/Mazak/current/", "http://h:5000/Mazak/current", "Mazak", false},
        {"http://h:5000/current?device=Mazak", "http://h:5000/current?device=Mazak", "Mazak", true},
        {"http://h:5000?device=Mazak", "http://h:5000/current?device=Mazak", "Mazak", true},
        {"http://h:5000/?device=My+Mill%202", "http://h:5000/current?device=My+Mill%202", "My Mill 2", true},
        {"http://h:5000/Mazak?path=//Path", "http://h:5000/Mazak/current?path=//Path", "Mazak", false},
        {"http://h:5000/Mazak/current?path=//Path&device=Okuma", "http://h:5000/Mazak/current?path=//Path&device=Okuma",
         "Okuma", true},
        {"http://h:5000/My%20Mill", "http://h:5000/My%20Mill/current", "My Mill", false},
        {"http://h:5000/Mazak#top", "http://h:5000/Mazak/current", "Mazak", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = mtcCurrentRequest(c.address);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->url, c.url);
        EXPECT_EQ(r->device.device, c.device);
        EXPECT_EQ(r->device.strict, c.strict);
    }
    // An address with no host is refused with the empty-address message, even when it carries a
    // device query.
    for (const char* empty : {"", " / ", "?device=x"}) {
        auto r = mtcCurrentRequest(empty);
        ASSERT_FALSE(r) << empty;
        EXPECT_EQ(r.error().message, "makine adresi tanımlı değil (base URL gerekli)");
    }
}

// The reader against an agent that serves its devices as the reference agent does.
TEST(ReadMTConnect, AgainstTheReferenceAgentsRoutes) {
    // Each address is appended to the peer's base. Every case checks both the target the reader
    // requested and which device's reading came back.
    MTConnectPeer agent;
    agent.setDevices({kReady, kRunning});
    struct Case {
        std::string address, target, state, message;
    } cases[] = {
        {"", "/current", "idle", "O1000"},
        {"/current?device=Okuma", "/current?device=Okuma", "error", "alarm: Spindle overload"},
        {"?device=okuma-41c9", "/current?device=okuma-41c9", "error", "alarm: Spindle overload"},
        {"/Okuma/current", "/Okuma/current", "error", "alarm: Spindle overload"},
        {"/Okuma", "/Okuma/current", "error", "alarm: Spindle overload"},
        {"/okuma-41c9/", "/okuma-41c9/current", "error", "alarm: Spindle overload"},
        {"/Mazak/current?path=//Path", "/Mazak/current?path=//Path", "idle", "O1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = readMTConnect(mtcMachine(agent.base() + c.address));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->State, c.state);
        EXPECT_EQ(r->Message, c.message);
        EXPECT_EQ(agent.requests().back().target, c.target);
    }
    // An unknown device named in the path gets a 404 from the peer, so the read fails at HTTP.
    // Named in the query, the reply reaches the parser, and the failure comes from the strict
    // device reference there.
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base() + "/Doosan"))), "MTConnect /current okunamadı (HTTP 404)");
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base() + "/current?device=Doosan"))),
              "MTConnect yanıtı ayrıştırılamadı: MTConnect yanıtında \"Doosan\" cihazı yok");
}

// A machine with a large data set: 40,000 variables stream before the path's Execution, 1.4 MB in
// all. Cut at 1 MiB, the document lost its Execution and read as an idle machine.
TEST(ReadMTConnect, ADocumentPastOneMiBIsAFailedRead) {
    // Builds one machine whose controller streams a VariableDataSet with the given number of
    // entries ahead of the path's Execution and MAIN program. The document grows with entries
    // while the expected reading stays the same.
    auto bigMachine = [](int entries) {
        std::string set =
            "<VariableDataSet count=\"" + std::to_string(entries) +
            "\" dataItemId=\"vars\" name=\"variables\" sequence=\"12\" timestamp=\"2026-12-11T10:15:00Z\">";
        // Keys run from "V00000" up. Six characters plus the terminator fit the 16-byte buffer for
        // every count used here.
        char key[16];
        for (int i = 0; i < entries; ++i) {
            std::snprintf(key, sizeof key, "V%05d", i);
            set += std::string("<Entry key=\"") + key + "\">" + std::to_string(1000 + i) + ".25</Entry>";
        }
        set += "</VariableDataSet>";
        std::string components = MTConnectPeer::component("Controller", "controller", "m_cont", set);
        components +=
            MTConnectPeer::component("Path", "path", "m_path", ev("Execution", "ACTIVE") + prog("MAIN", "O9000"));
        return Device{"Big", "big-1", "m", components};
    };
    MTConnectPeer agent;
    // With 1000 entries the document is read whole, and the path's ACTIVE Execution gives printing
    // with O9000.
    agent.setDevices({bigMachine(1000)});
    auto small = readMTConnect(mtcMachine(agent.base()));
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->State, "printing");
    EXPECT_EQ(small->Message, "O9000");

    agent.setDevices({bigMachine(40000)});
    // Confirms that the 40000-entry document exceeds kDeviceTextMax by more than 300000 bytes, so
    // the failure below comes from the size limit.
    EXPECT_GT(MTConnectPeer::streamsDocument({bigMachine(40000)}).size(), kDeviceTextMax + 300000);
    // Past the limit the read fails with the size message. A cut document would otherwise lose the
    // Execution that streams after the variables.
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base()))), "MTConnect yanıtı 1 MiB'tan büyük");
}
