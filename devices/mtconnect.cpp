#include "devices/mtconnect.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>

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

// What a value element is worth to its slot (lower wins, the first of equal worth stays): an
// UNAVAILABLE value only fills a slot that no other value fills.
constexpr int kUnavailable = 10;

// The values read from one device stream.
struct DeviceStream {
    mtcSnapshot snap;
    int ranks[5] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX};

    void offer(int slot, std::string* member, std::string value, int rank) {
        if (value.empty()) return;
        if (equalFold(value, "UNAVAILABLE")) rank += kUnavailable;
        if (rank >= ranks[slot]) return;
        ranks[slot] = rank;
        *member = std::move(value);
    }
};

// The main program (subType MAIN, or none) before the active one, then any other kind.
int programRank(const pugi::xml_node& n) {
    std::string_view sub = n.attribute("subType").value();
    if (sub.empty() || equalFold(sub, "MAIN")) return 0;
    if (equalFold(sub, "ACTIVE")) return 1;
    return 2;
}

// Walks the device streams and keeps the values of the two that can be the machine: the first one
// with the name or uuid asked for, and the first one that is not the agent's own. The values of
// every other stream are skipped as they come, so many streams cost no memory.
struct StreamsWalker : pugi::xml_tree_walker {
    explicit StreamsWalker(std::string named) : named(std::move(named)) {}
    std::string named;
    std::optional<DeviceStream> namedStream, firstMachine;
    DeviceStream* current = nullptr;   // the kept stream around the current node, if any
    int deviceDepth = -1;              // depth of the device stream around the current node, or -1
    std::vector<int> conditionDepths;  // depths of the Condition elements around the current node

    bool for_each(pugi::xml_node& node) override {
        if (node.type() != pugi::node_element) return true;
        const int d = depth();
        while (!conditionDepths.empty() && conditionDepths.back() >= d) conditionDepths.pop_back();
        if (deviceDepth >= d) {
            deviceDepth = -1;
            current = nullptr;
        }
        std::string_view name = localName(node.name());
        if (name == "DeviceStream" && deviceDepth < 0) {
            deviceDepth = d;
            std::string_view streamName = node.attribute("name").value();
            std::string_view uuid = node.attribute("uuid").value();
            // Agents of MTConnect 1.7 and later stream a device of their own, named "Agent", whose
            // values (its Availability first) are the agent's, not a machine's.
            const bool agent = streamName == "Agent";
            if (!namedStream && !named.empty() && (streamName == named || uuid == named)) {
                current = &namedStream.emplace();
            } else if (!firstMachine && !agent) {
                current = &firstMachine.emplace();
            }
            return true;
        }
        if (!current) return true;  // a stream that is not the machine, or a value outside every stream
        DeviceStream& dev = *current;
        if (name == "Condition") {
            conditionDepths.push_back(d);
            return true;
        }
        if (name == "Fault") {
            if (!conditionDepths.empty()) {
                std::string text = ownText(node);
                dev.snap.Faults.push_back(text.empty() ? trimSpace(node.attribute("type").value()) : text);
            }
            return true;
        }
        mtcSnapshot& s = dev.snap;
        if (name == "Availability")
            dev.offer(0, &s.Availability, ownText(node), 0);
        else if (name == "Execution")
            dev.offer(1, &s.Execution, ownText(node), 0);
        else if (name == "EmergencyStop")
            dev.offer(2, &s.EmergencyStop, ownText(node), 0);
        else if (name == "Program")
            dev.offer(3, &s.Program, ownText(node), programRank(node));
        else if (name == "CompletionRate" || name == "completionRate")
            dev.offer(4, &s.CompletionRate, ownText(node), 0);
        return true;
    }
};

}  // namespace

Result<mtcSnapshot> parseMTConnectXML(std::string_view doc, const mtcDeviceRef& which) {
    const std::string balanced = balanceTags(doc);
    pugi::xml_document xml;
    auto parsed = xml.load_buffer(balanced.data(), balanced.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return fail(parsed.description());
    pugi::xml_node root = xml.document_element();
    // An agent's error document or a web page in front of the machine is not a reading.
    if (localName(root.name()) != "MTConnectStreams")
        return fail(strf("kök öğe MTConnectStreams değil: %q", std::string(root.name())));
    StreamsWalker w(which.device);
    root.traverse(w);
    if (w.namedStream) return w.namedStream->snap;
    if (which.strict && !which.device.empty()) return fail(strf("MTConnect yanıtında %q cihazı yok", which.device));
    // A streams document without the machine's device stream (an agent whose adapter has not
    // registered the device, a filter that matched nothing) tells nothing about the machine.
    if (!w.firstMachine) return fail("MTConnect yanıtında makine akışı yok");
    return w.firstMachine->snap;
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

Result<mtcRequest> mtcCurrentRequest(std::string_view baseUrl) {
    std::string base = trimSpace(baseUrl);
    base.erase(std::min(base.find('#'), base.size()));  // a fragment never goes to the agent
    while (!base.empty() && base.back() == '/') base.pop_back();
    const size_t q = base.find('?');
    std::string head = base.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : base.substr(q + 1);
    while (!head.empty() && head.back() == '/') head.pop_back();
    if (head.empty()) return fail("makine adresi tanımlı değil (base URL gerekli)");

    const size_t scheme = head.find("://");
    const size_t pathStart = std::min(head.find('/', scheme == std::string::npos ? 0 : scheme + 3), head.size());
    std::vector<std::string> segments;
    for (auto& seg : split(std::string_view(head).substr(pathStart), "/"))
        if (!seg.empty()) segments.push_back(seg);
    const bool endsInCurrent = !segments.empty() && segments.back() == "current";

    mtcRequest r;
    r.url = endsInCurrent ? head : head + "/current";
    if (!query.empty()) r.url += "?" + query;
    if (size_t n = segments.size() - (endsInCurrent ? 1 : 0); n > 0)
        r.device.device = percentDecode(segments[n - 1]).value_or(segments[n - 1]);
    for (const auto& pair : split(query, "&")) {
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || std::string_view(pair).substr(0, eq) != "device") continue;
        std::string value = replaceAll(pair.substr(eq + 1), "+", " ");
        value = percentDecode(value).value_or(value);
        if (!value.empty()) r.device = {value, true};
    }
    return r;
}

Result<MachineState> readMTConnect(const MachineSetting& s) {
    auto req = mtcCurrentRequest(s.baseUrl);
    if (!req) return fail(req.error());
    TextReply reply = httpGetText(req->url, kDeviceReadTimeout);
    // A cut document lacks what came after the cut (the Execution of a machine with a large data
    // set comes late): it is no reading.
    if (reply.cut) return fail(replyTooLarge("MTConnect", kDeviceTextMax));
    if (reply.status != 200 || reply.text.empty())
        return fail(strf("MTConnect /current okunamadı (HTTP %d)", reply.status));
    auto snap = parseMTConnectXML(reply.text, req->device);
    if (!snap) return fail(errorf("MTConnect yanıtı ayrıştırılamadı: %w", snap.error()));
    return mtcState(*snap);
}

}  // namespace kelvora
