#include "devices/mtconnect.h"

#include <cmath>
#include <unordered_map>
#include <pugixml.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {
namespace {

std::string_view localName(std::string_view qname) {
    auto colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool nameChar(char c) { return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n'; }

// Rewrites a document so that every element is closed, the way a forgiving reader supplies
// what a sloppy or cut-off agent left out: an end tag closes every element opened after its
// match, an end tag without a match is dropped, and elements still open at the end are
// closed there. Comments, CDATA, processing instructions and declarations pass unchanged.
std::string balanceTags(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 64);
    std::vector<std::string> open;
    // How often each name is on the open stack: an end tag without a match is known at once,
    // so a document of unmatched end tags costs no scan of the stack each.
    std::unordered_map<std::string, size_t> openCount;
    auto closeTop = [&] {
        out += "</" + open.back() + ">";
        if (--openCount[open.back()] == 0) openCount.erase(open.back());
        open.pop_back();
    };
    size_t i = 0;
    auto copyThrough = [&](std::string_view endMark) {
        size_t e = in.find(endMark, i);
        size_t stop = e == std::string_view::npos ? in.size() : e + endMark.size();
        out.append(in.substr(i, stop - i));
        i = stop;
    };
    while (i < in.size()) {
        size_t lt = in.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(in.substr(i));
            break;
        }
        out.append(in.substr(i, lt - i));
        i = lt;
        std::string_view rest = in.substr(i);
        if (startsWith(rest, "<!--")) {
            copyThrough("-->");
        } else if (startsWith(rest, "<![CDATA[")) {
            copyThrough("]]>");
        } else if (startsWith(rest, "<?")) {
            copyThrough("?>");
        } else if (startsWith(rest, "<!")) {
            // A declaration; an internal subset in brackets may hold '>'.
            int depth = 0;
            size_t j = i + 2;
            for (; j < in.size(); ++j) {
                if (in[j] == '[')
                    depth++;
                else if (in[j] == ']')
                    depth--;
                else if (in[j] == '>' && depth <= 0)
                    break;
            }
            size_t stop = j < in.size() ? j + 1 : in.size();
            out.append(in.substr(i, stop - i));
            i = stop;
        } else if (startsWith(rest, "</")) {
            size_t j = i + 2;
            while (j < in.size() && nameChar(in[j])) ++j;
            std::string name(in.substr(i + 2, j - i - 2));
            size_t gt = in.find('>', j);
            size_t stop = gt == std::string_view::npos ? in.size() : gt + 1;
            // Each element closed here was opened once, so the closing is linear over the document.
            if (openCount.count(name)) {
                while (open.back() != name) closeTop();
                closeTop();
            }
            i = stop;
        } else {
            // A start tag: find its '>' outside quoted attribute values.
            size_t j = i + 1;
            while (j < in.size() && nameChar(in[j])) ++j;
            std::string name(in.substr(i + 1, j - i - 1));
            char quote = 0;
            for (; j < in.size(); ++j) {
                char c = in[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= in.size()) break;  // a tag cut off by the end of the document is dropped
            bool selfClosing = in[j - 1] == '/';
            out.append(in.substr(i, j + 1 - i));
            if (!selfClosing && !name.empty()) {
                ++openCount[name];
                open.push_back(std::move(name));
            }
            i = j + 1;
        }
    }
    while (!open.empty()) closeTop();
    return out;
}

// The element's own character data (not that of elements inside it), blanks removed.
std::string ownText(const pugi::xml_node& n) {
    std::string t;
    for (auto c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
    return trimSpace(t);
}

struct SnapshotWalker : pugi::xml_tree_walker {
    mtcSnapshot snap;
    std::vector<int> conditionDepths;  // depths of the Condition elements around the current node
    int agentDepth = -1;               // depth of the Agent's own device stream around the node, or -1
    int machineStreams = 0;

    bool for_each(pugi::xml_node& node) override {
        if (node.type() != pugi::node_element) return true;
        const int d = depth();
        while (!conditionDepths.empty() && conditionDepths.back() >= d) conditionDepths.pop_back();
        if (agentDepth >= d) agentDepth = -1;
        if (agentDepth >= 0) return true;
        std::string_view name = localName(node.name());
        if (name == "DeviceStream") {
            // Agents of version 1.7 and later stream a device of their own, named "Agent", whose
            // Availability is the agent's, not the machine's.
            if (std::string_view(node.attribute("name").value()) == "Agent") {
                agentDepth = d;
            } else {
                ++machineStreams;
            }
            return true;
        }
        if (name == "Condition") {
            conditionDepths.push_back(d);
            return true;
        }
        if (name == "Fault") {
            if (!conditionDepths.empty()) {
                std::string text = ownText(node);
                snap.Faults.push_back(text.empty() ? trimSpace(node.attribute("type").value()) : text);
            }
            return true;
        }
        std::string* member = nullptr;
        if (name == "Availability")
            member = &snap.Availability;
        else if (name == "Execution")
            member = &snap.Execution;
        else if (name == "EmergencyStop")
            member = &snap.EmergencyStop;
        else if (name == "Program")
            member = &snap.Program;
        else if (name == "CompletionRate" || name == "completionRate")
            member = &snap.CompletionRate;
        if (member && member->empty()) *member = ownText(node);
        return true;
    }
};

}  // namespace

Result<mtcSnapshot> parseMTConnectXML(std::string_view doc) {
    const std::string balanced = balanceTags(doc);
    pugi::xml_document xml;
    auto parsed = xml.load_buffer(balanced.data(), balanced.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return fail(parsed.description());
    pugi::xml_node root = xml.document_element();
    // An agent's error document or a web page in front of the machine is not a reading.
    if (localName(root.name()) != "MTConnectStreams")
        return fail(strf("kök öğe MTConnectStreams değil: %q", std::string(root.name())));
    SnapshotWalker w;
    root.traverse(w);
    // A streams document without the machine's device stream (an agent whose adapter has not
    // registered the device, a filter that matched nothing) tells nothing about the machine.
    if (w.machineStreams == 0) return fail("MTConnect yanıtında makine akışı yok");
    return w.snap;
}

MachineState mtcState(const mtcSnapshot& s) {
    MachineState m;
    m.OK = true;
    const std::string program = asciiUpper(s.Program);
    if (!program.empty() && program != "UNAVAILABLE") m.Message = s.Program;
    const std::string availability = asciiUpper(s.Availability);
    const std::string execution = asciiUpper(s.Execution);
    if (availability == "UNAVAILABLE" && (execution.empty() || execution == "UNAVAILABLE")) {
        m.State = "offline";
        return m;
    }
    if (asciiUpper(s.EmergencyStop) == "TRIGGERED") {
        m.State = "error";
        m.Message = "acil stop";
        return m;
    }
    if (!s.Faults.empty()) {
        m.State = "error";
        m.Message = "alarm: " + truncate(join(s.Faults, "; "), 120);
        return m;
    }
    if (execution == "ACTIVE") {
        m.State = "printing";
    } else if (execution == "WAIT" || execution == "FEED_HOLD" || execution == "INTERRUPTED" ||
               execution == "OPTIONAL_STOP" || execution == "PROGRAM_STOPPED" || execution == "PROGRAM_OPTIONAL_STOP") {
        m.State = "paused";
    } else if (execution == "UNAVAILABLE") {
        m.State = "offline";
    } else {
        m.State = "idle";
    }
    if (m.State != "idle") {
        // "UNAVAILABLE", "NaN" or "INF" are no completion.
        if (auto rate = parseDouble(s.CompletionRate); rate && std::isfinite(*rate))
            m.Progress = *rate <= 1 ? round1(*rate * 100) : round1(*rate);
    }
    return m;
}

Result<MachineState> readMTConnect(const MachineSetting& s) {
    std::string base = trimSpace(s.baseUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return fail("makine adresi tanımlı değil (base URL gerekli)");
    TextReply reply = httpGetText(base + "/current", kDeviceReadTimeout);
    if (reply.status != 200 || reply.text.empty())
        return fail(strf("MTConnect /current okunamadı (HTTP %d)", reply.status));
    auto snap = parseMTConnectXML(reply.text);
    if (!snap) return fail(errorf("MTConnect yanıtı ayrıştırılamadı: %w", snap.error()));
    return mtcState(*snap);
}

}  // namespace kelvora
