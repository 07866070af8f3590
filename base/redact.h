#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// The address with the user information of its authority (everything up to the last "@" before
// the path) replaced by "***". Text without "://" before an "@" is returned unchanged.
std::string redactURL(std::string_view address);
// Every address inside a free text (a log line, a failure reason) redacted as redactURL does.
std::string redactText(std::string_view text);

}  // namespace kelvora
