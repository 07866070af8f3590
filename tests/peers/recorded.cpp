#include "tests/peers/recorded.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/strings.h"

namespace kelvora::peers {

std::string RecordedReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return {};
}

nlohmann::json RecordedReply::json() const { return nlohmann::json::parse(body); }

std::string recordedFile(const std::string& set, const std::string& file) {
    const std::string path = std::string(KELVORA_RECORDED_DIR) + "/" + set + "/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no recorded file " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RecordedReply recordedReply(const std::string& set, const std::string& name) {
    const std::string path = std::string(KELVORA_RECORDED_DIR) + "/" + set + "/" + name + ".http";
    const std::string text = recordedFile(set, name + ".http");
    const size_t headEnd = text.find("\n\n");
    if (headEnd == std::string::npos) throw std::runtime_error("recorded reply without a head: " + path);
    RecordedReply r;
    r.body = text.substr(headEnd + 2);
    size_t pos = 0;
    bool first = true;
    while (pos < headEnd) {
        size_t end = text.find('\n', pos);
        if (end > headEnd) end = headEnd;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            r.statusLine = line;
            const size_t sp = line.find(' ');
            r.status = sp == std::string::npos ? 0 : std::stoi(line.substr(sp + 1, 3));
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers.emplace(line.substr(0, colon), line.substr(v));
    }
    if (r.status < 100) throw std::runtime_error("recorded reply without a status: " + path);
    return r;
}

void sendRecorded(httplib::Response& res, const RecordedReply& reply) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) {
        if (equalFold(k, "Content-Type") || equalFold(k, "Server")) continue;
        res.set_header(k, v);
    }
    const std::string type = reply.header("Content-Type");
    res.set_content(reply.body, type.empty() ? "text/plain" : type);
}

}  // namespace kelvora::peers
