#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// An address as it may be written to the run log, a screen, a report or a failure text: the user
// information of its authority (everything up to the last "@" before the path, query or fragment)
// replaced by "***" ("http://***@host/x"). Text without "://" before an "@" is returned unchanged.
std::string redactURL(std::string_view address);
// Every address inside a free text (a log line, a failure reason) redacted as redactURL does.
std::string redactText(std::string_view text);

}  // namespace kelvora
