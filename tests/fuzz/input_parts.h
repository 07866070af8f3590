// The parts of a fuzz input that holds several messages or replies, each ended by a line "----"
// (the last one by the end of the input), so that seeds stay readable text.
#pragma once

#include <string_view>
#include <vector>

namespace kelvora::fuzz {

inline std::vector<std::string_view> inputParts(std::string_view input) {
    constexpr std::string_view kEnd = "\n----\n";
    std::vector<std::string_view> parts;
    while (true) {
        auto at = input.find(kEnd);
        parts.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return parts;
        input.remove_prefix(at + kEnd.size());
    }
}

}  // namespace kelvora::fuzz
