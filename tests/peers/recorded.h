#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kelvora::peers {

// A reply recorded from a running peer (tests/peers/recorded/<set>/<name>.http): its status line,
// the headers that matter and its body exactly as the peer sent it. Each set's README names the
// peer's version and how each state was reached.
struct RecordedReply {
    std::string statusLine;  // "HTTP/1.1 400 Unknown": the reason phrase as the peer sent it
    int status = 0;
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const;  // "" when absent
    nlohmann::json json() const;                        // the body as JSON; throws when it is not
};

// Loads set/name.http (set like "moonraker-0.10.0-31", name without ".http"); throws when it is missing.
RecordedReply recordedReply(const std::string& set, const std::string& name);

// The whole text of another file of a set (a transcript such as "session.txt"); throws when missing.
std::string recordedFile(const std::string& set, const std::string& file);

// Answers with the recorded reply: its status, headers and body. cpp-httplib writes the standard
// reason phrase for the status, not the recorded one; readers never rely on the phrase.
void sendRecorded(httplib::Response& res, const RecordedReply& reply);

}  // namespace kelvora::peers
