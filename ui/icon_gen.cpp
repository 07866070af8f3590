// Build tool: draws the program icon and writes its ICO bytes as a C++ source of the agent, so
// that a start neither draws nor encodes it.
#include <cstdio>
#include <string>

#include "ui/icon_art.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string ico = kelvora::drawIconIco();
    std::string out = "// Made by icon_gen from ui/icon_art.cpp.\n#include <cstddef>\n\nnamespace kelvora {\n"
                      "extern const unsigned char kIconIco[];\nextern const std::size_t kIconIcoSize;\n"
                      "const unsigned char kIconIco[] = {";
    for (size_t i = 0; i < ico.size(); ++i) {
        if (i % 20 == 0) out += "\n   ";
        out += " " + std::to_string(static_cast<unsigned char>(ico[i])) + ",";
    }
    out += "\n};\nconst std::size_t kIconIcoSize = " + std::to_string(ico.size()) + ";\n}  // namespace kelvora\n";
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
