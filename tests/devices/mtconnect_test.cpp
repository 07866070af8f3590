#include "devices/mtconnect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/peers/mtconnect_peer.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using kelvora::peers::MTConnectPeer;

namespace {

std::string ev(const std::string& name, const std::string& value, const std::string& id = "x") {
    return "          <" + name + " dataItemId=\"" + id + "\" timestamp=\"2026-12-11T10:15:01.123Z\" sequence=\"48\">" +
           value + "</" + name + ">\n";
}

std::string doc(const std::string& events, const std::string& condition = "") {
    return MTConnectPeer::currentDocument(events, condition);
}

const std::string kActive =
    ev("Availability", "AVAILABLE") + ev("Execution", "ACTIVE") + ev("CompletionRate", "0.42") + ev("Program", "O1234");

const std::string kFaults =
    R"(<Normal dataItemId="sys" timestamp="2026-12-11T10:00:00Z" sequence="3" type="SYSTEM"/>
       <Fault dataItemId="spindle_cond" timestamp="2026-12-11T10:15:00Z" sequence="40" type="LOAD" nativeCode="A12">Spindle overload</Fault>
       <Fault dataItemId="temp_cond" timestamp="2026-12-11T10:15:00Z" sequence="41" type="TEMPERATURE"/>)";

}  // namespace

TEST(MTConnect, CurrentDocuments) {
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
        auto snap = parseMTConnectXML(c.body);
        ASSERT_TRUE(snap) << c.name << ": " << snap.error().message;
        MachineState m = mtcState(*snap);
        EXPECT_TRUE(m.OK) << c.name;
        EXPECT_EQ(m.State, c.state) << c.name;
        EXPECT_EQ(m.Progress, c.progress) << c.name;
        EXPECT_EQ(m.Message, c.message) << c.name;
    }
}

TEST(MTConnect, FaultTextsAreCutTo120Bytes) {
    std::string cond;
    for (int i = 0; i < 10; ++i) cond += "<Fault type=\"T\">Fault number " + std::to_string(i) + " on axis</Fault>";
    auto snap = parseMTConnectXML(doc(ev("Execution", "ACTIVE"), cond));
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->Faults.size(), 10u);
    MachineState m = mtcState(*snap);
    EXPECT_EQ(m.Message.size(), std::string("alarm: ").size() + 120);
    EXPECT_EQ(m.Message.rfind("alarm: Fault number 0 on axis; Fault number 1", 0), 0u);
}

TEST(MTConnect, MissingEndTagsAreSupplied) {
    std::string full = doc(kActive, kFaults);
    // Cut off in the middle of the condition block: what came before still reads.
    std::string cut = full.substr(0, full.find("<Fault dataItemId=\"temp_cond\"") + 12);
    auto a = parseMTConnectXML(cut);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Execution, "ACTIVE");
    EXPECT_EQ(a->Faults, std::vector<std::string>{"Spindle overload"});

    // An element left open inside the document is closed by its parent's end tag, and the
    // rest of the document is still read.
    std::string open = doc(R"(<Execution dataItemId="e">ACTIVE)" + ev("Program", "O5"), kFaults);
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
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    deep += "</MTConnectStreams>";
    auto d = parseMTConnectXML(deep);
    EXPECT_TRUE(!d || d->Execution.empty());
}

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
    for (const auto& c : cases) {
        auto r = parseMTConnectXML(c.body);
        EXPECT_FALSE(r) << c.name;
    }
}

namespace {

MachineSetting mtcMachine(const std::string& baseUrl) {
    MachineSetting m;
    m.name = "VMC";
    m.machineId = "m-vmc";
    m.agentType = "mtconnect";
    m.baseUrl = baseUrl;
    return m;
}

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
    EXPECT_EQ(agent.requests().back().path, "/current");

    agent.setDocument(doc(ev("Availability", "AVAILABLE") + ev("Execution", "READY")), "text/xml;charset=UTF-8");
    auto device = readMTConnect(mtcMachine("  " + agent.base() + "/VMC-3Axis//  "));
    ASSERT_TRUE(device) << device.error().message;
    EXPECT_EQ(device->State, "idle");
    EXPECT_EQ(agent.requests().back().path, "/VMC-3Axis/current");
}

TEST(ReadMTConnect, Failures) {
    MTConnectPeer agent;
    const std::string parseFail = "MTConnect yanıtı ayrıştırılamadı: ";

    EXPECT_EQ(failure(readMTConnect(mtcMachine(" / "))), "makine adresi tanımlı değil (base URL gerekli)");

    agent.setDocument("");
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base()))), "MTConnect /current okunamadı (HTTP 200)");
    agent.setDocument(doc(kActive));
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
    agent.setDocument("<MTConnectStreams><Streams a=1></Streams></MTConnectStreams>");
    std::string broken = failure(readMTConnect(mtcMachine(agent.base())));
    EXPECT_EQ(broken.rfind(parseFail, 0), 0u) << broken;
    // An agent whose adapter has not registered the machine: no reading, not "idle".
    agent.setDocument(MTConnectPeer::agentOnlyDocument());
    EXPECT_EQ(failure(readMTConnect(mtcMachine(agent.base()))), parseFail + "MTConnect yanıtında makine akışı yok");

    int dead = kelvora::peers::freePort();
    EXPECT_EQ(failure(readMTConnect(mtcMachine("http://127.0.0.1:" + std::to_string(dead)))),
              "MTConnect /current okunamadı (HTTP 0)");
}
