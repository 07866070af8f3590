#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// An address as it may be written to the run log, a screen, a report or a failure text: the user
// information of its authority (everything up to the last "@" before the path, query or fragment)
// replaced by "***" ("http://***@host/x"), its query and fragment dropped: cheap cameras take their
// user and password in the query, and host, port and path are what a person needs. Text without
// "://" is returned unchanged.
std::string redactURL(std::string_view address);
// Every address inside a free text (a log line, a failure reason) redacted as redactURL does. An
// address ends at a blank, a quote or an angle bracket; closing punctuation right before that end
// (")", ",", ":" ...) is kept as part of the text.
std::string redactText(std::string_view text);

}  // namespace kelvora
