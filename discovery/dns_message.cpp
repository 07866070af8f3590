// DNS message reading and writing for multicast DNS (RFC 1035 section 4, RFC 6762). Everything
// read is bounded: the message size, the record count, label and name lengths, and name
// compression pointers, which must point strictly backwards so that no name can loop.
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "discovery/mdns.h"

namespace kelvora::dns {
namespace {

class Reader {
public:
    explicit Reader(std::string_view p) : p_(p) {}
    bool u8(uint8_t& v) {
        if (pos_ + 1 > p_.size()) return false;
        v = static_cast<uint8_t>(p_[pos_++]);
        return true;
    }
    bool u16(uint16_t& v) {
        if (pos_ + 2 > p_.size()) return false;
        v = static_cast<uint16_t>((uint8_t(p_[pos_]) << 8) | uint8_t(p_[pos_ + 1]));
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        uint16_t a, b;
        if (!u16(a) || !u16(b)) return false;
        v = (uint32_t(a) << 16) | b;
        return true;
    }
    bool bytes(size_t n, std::string& out) {
        if (n > p_.size() - pos_) return false;
        out.assign(p_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    // A possibly compressed name, in its dotted form as sent (no trailing dot).
    bool name(std::string& out) {
        out.clear();
        size_t at = pos_;
        size_t resumeAt = 0;
        bool jumped = false;
        size_t limit = at;  // a pointer must land before the name that holds it
        size_t wire = 0;
        for (int steps = 0; steps < 128; ++steps) {
            if (at >= p_.size()) return false;
            uint8_t len = static_cast<uint8_t>(p_[at]);
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= p_.size()) return false;
                size_t target = (size_t(len & 0x3F) << 8) | uint8_t(p_[at + 1]);
                if (target >= limit) return false;
                if (!jumped) resumeAt = at + 2;
                jumped = true;
                limit = target;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) return false;  // the reserved label types
            if (len == 0) {
                pos_ = jumped ? resumeAt : at + 1;
                return true;
            }
            if (at + 1 + len > p_.size()) return false;
            wire += 1u + len;
            if (wire > 255) return false;
            if (!out.empty()) out.push_back('.');
            // A label may hold dots itself (an instance name such as "Ender 3 v2.1"): they are
            // written escaped, as in a zone file, so the name is sent back with its own labels.
            for (char c : p_.substr(at + 1, len)) {
                if (c == '.' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            at += 1u + len;
        }
        return false;
    }
    size_t pos() const { return pos_; }
    void seek(size_t p) { pos_ = p; }
    size_t size() const { return p_.size(); }

private:
    std::string_view p_;
    size_t pos_ = 0;
};

}  // namespace

std::string encodeName(std::string_view dotted) {
    std::vector<std::string> labels(1);
    for (size_t i = 0; i < dotted.size(); ++i) {
        char c = dotted[i];
        if (c == '\\' && i + 1 < dotted.size()) {
            labels.back().push_back(dotted[++i]);
        } else if (c == '.') {
            labels.emplace_back();
        } else {
            labels.back().push_back(c);
        }
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();  // the root's trailing dot
    std::string out;
    for (const auto& label : labels) {
        if (label.empty() || label.size() > 63) return "";
        out.push_back(static_cast<char>(label.size()));
        out += label;
    }
    out.push_back('\0');
    if (out.size() > 255) return "";
    return out;
}

std::string query(const std::vector<std::string>& names, uint16_t type) {
    std::string m(12, '\0');
    uint16_t count = 0;
    for (const auto& n : names) {
        std::string wire = encodeName(n);
        if (wire.empty()) continue;
        m += wire;
        m.push_back(static_cast<char>(type >> 8));
        m.push_back(static_cast<char>(type & 255));
        m.push_back(0);
        m.push_back(1);  // class IN, unicast-response bit clear: answers go to the group
        ++count;
    }
    m[4] = static_cast<char>(count >> 8);
    m[5] = static_cast<char>(count & 255);
    return m;
}

std::optional<Message> parse(std::string_view packet) {
    if (packet.size() > kMaxPacket) return std::nullopt;
    Reader r(packet);
    Message m;
    uint16_t flags, qd, an, ns, ar;
    if (!r.u16(m.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
    m.response = (flags & 0x8000) != 0;
    // Each question takes at least 5 bytes and each record 11: counts beyond what the message can
    // hold are refused before anything is read.
    size_t room = packet.size() - 12;
    if (size_t(qd) * 5 > room || (size_t(an) + ns + ar) * 11 > room) return std::nullopt;
    if (size_t(an) + ns + ar > kMaxRecords) return std::nullopt;
    for (uint16_t i = 0; i < qd; ++i) {
        std::string name;
        uint16_t type, cls;
        if (!r.name(name) || !r.u16(type) || !r.u16(cls)) return std::nullopt;
        m.questions.emplace_back(asciiLower(name), type);
    }
    size_t total = size_t(an) + ns + ar;
    for (size_t i = 0; i < total; ++i) {
        Record rec;
        std::string name;
        uint16_t cls, rdlen;
        uint32_t ttl;
        if (!r.name(name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(ttl) || !r.u16(rdlen)) return std::nullopt;
        if (rdlen > r.size() - r.pos()) return std::nullopt;
        size_t end = r.pos() + rdlen;
        rec.name = asciiLower(name);
        switch (rec.type) {
        case kPTR: {
            std::string t;
            if (!r.name(t) || r.pos() != end) return std::nullopt;
            rec.target = asciiLower(t);
            break;
        }
        case kSRV: {
            uint16_t prio, weight;
            std::string t;
            if (!r.u16(prio) || !r.u16(weight) || !r.u16(rec.port) || !r.name(t) || r.pos() != end)
                return std::nullopt;
            rec.targetShown = t;
            rec.target = asciiLower(t);
            break;
        }
        case kA:
            if (rdlen != 4 || !r.bytes(4, rec.address)) return std::nullopt;
            break;
        case kAAAA:
            if (rdlen != 16 || !r.bytes(16, rec.address)) return std::nullopt;
            break;
        default:
            r.seek(end);
        }
        m.records.push_back(std::move(rec));
    }
    return m;
}

}  // namespace kelvora::dns
