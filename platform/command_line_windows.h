#pragma once

// How a Windows command line is written so that the C runtime's argument splitting (and
// CommandLineToArgvW, which follows the same rules) gives back exactly the arguments it was built
// from. Windows-only; included by *_windows.cpp files and their tests.

#include <optional>
#include <string>
#include <vector>

namespace kelvora {

// One argument: bare when it holds nothing the splitter reads specially, else in quotes, with
// every quote escaped and the backslashes before a quote (or before the closing quote) doubled;
// other backslashes stay as they are. An empty argument is written as "".
inline std::wstring quoteArgument(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            ++slashes;
            ++i;
        }
        if (i == a.size()) {
            out.append(slashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"') {
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        out += a[i];
    }
    out += L'"';
    return out;
}

// The whole line. The program comes first and is read by other rules (up to the next quote, no
// escapes), so it is only put in quotes; none when it holds a quote, which no file name can.
inline std::optional<std::wstring> commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
    if (program.empty() || program.find(L'"') != std::wstring::npos) return std::nullopt;
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args) {
        line += L' ';
        line += quoteArgument(a);
    }
    return line;
}

}  // namespace kelvora
