#pragma once

#include <span>
#include <string_view>

namespace kelvora {

// The two texts of one message key. A text about a count of things has, where English words it
// differently for one thing, the English text for a count of one (Turkish has no plural after a
// number); Tn chooses.
struct tr2 {
    std::string_view tr;
    std::string_view en;
    std::string_view enOne{};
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
