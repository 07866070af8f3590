#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/records.h"
#include "devices/state.h"

namespace kelvora {

// Snapmaker: a token from the apiKey, or one the printer handed out after the user allowed
// the agent on its screen (kept in snapmakerTokens for the run).
Result<PrinterState> readSnapmaker(const PrinterSetting& s);
std::string snapmakerState(std::string_view status);

// Tokens the agent obtained, by the printer's "host:port".
class SnapmakerTokenCache {
public:
    std::optional<std::string> get(const std::string& hostPort) const;
    void put(const std::string& hostPort, const std::string& token);
    void drop(const std::string& hostPort);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> tokens_;
};
SnapmakerTokenCache& snapmakerTokens();

// POST of URL-encoded form fields (6 s); the status and the reply decoded as a JSON object
// (empty when it does not decode), or the transport's failure.
Result<std::pair<long, Json>> postForm(const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kelvora
