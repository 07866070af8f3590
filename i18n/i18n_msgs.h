#pragma once

#include <span>
#include <string_view>

namespace kelvora {

// The two texts of one message key.
struct tr2 {
    std::string_view tr;
    std::string_view en;
};

struct MessageRow {
    std::string_view key;
    tr2 text;
};

// A Turkish phrase of free texts (device and service errors) and its English replacement.
struct PhrasePair {
    std::string_view tr;
    std::string_view en;
};

// The fixed list behind the message table, grouped by key prefix.
std::span<const MessageRow> messageRows();
// The phrases of free Turkish texts, in their fixed order (ties in length keep this order).
std::span<const PhrasePair> trPhrases();

}  // namespace kelvora
