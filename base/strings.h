#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// Keeps the first n bytes; adds no mark. A character split by the cut stays split (JSON output
// turns it into U+FFFD).
std::string truncate(std::string_view s, size_t n);
// Keeps at most n bytes without splitting a character: the cut for texts that reach a screen
// or a log line. A byte that is no part of a valid character counts as one character.
std::string truncateUtf8(std::string_view s, size_t n);
// A value from outside as it goes into a log line: at most kLogValueMax bytes, cut at a
// character boundary and marked with "…" when it was longer.
inline constexpr size_t kLogValueMax = 512;
std::string cutLogValue(std::string_view s);
// Keeps the first n characters (UTF-8), for "%.Ns".
std::string truncateRunes(std::string_view s, size_t n);
size_t utf8Length(std::string_view s);
bool validUtf8(std::string_view s);
// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Go's strings.TrimSpace: ASCII white space and the Unicode spaces (NBSP, U+2000.., U+3000 ...).
std::string trimSpace(std::string_view s);
// Blanks as a person pastes them: the spaces of trimSpace and the invisible ones that copying
// from a web page or a chat leaves (U+200B zero width space, U+2060 word joiner, U+FEFF).
// trimUnicodeBlanks removes them around the text, removeUnicodeBlanks everywhere in it.
std::string trimUnicodeBlanks(std::string_view s);
std::string removeUnicodeBlanks(std::string_view s);

// ASCII-only case helpers: Turkish locale rules (I/ı) must never touch protocol data.
char asciiLower(char c);
char asciiUpper(char c);
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool hasPrefixFold(std::string_view s, std::string_view prefix);
bool containsFold(std::string_view s, std::string_view needle);

bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
bool contains(std::string_view s, std::string_view needle);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Locale-free number parsing of a whole text (no blanks, no trailing characters).
std::optional<int64_t> parseInt(std::string_view s);
std::optional<double> parseDouble(std::string_view s);
// Go's %v of a float64: shortest round-trip digits, exponent form below 1e-4 and from 1e6 ("1e+06").
std::string formatFloatShortest(double v);
// The same for a float32: the shortest digits that read back as the same float32.
std::string formatFloat32Shortest(float v);
// "%.Nf".
std::string formatFloatFixed(double v, int decimals);

// Go's strconv.Quote: double quotes, backslash escapes, non-printable bytes as \x.. or \u....
std::string quoteGo(std::string_view s);

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
std::string hexEncode(std::string_view bytes);
// Percent-decoding as a URL parser does it ("%41" is "A"; "+" stays); nullopt for a broken escape.
std::optional<std::string> percentDecode(std::string_view s);

}  // namespace kelvora
