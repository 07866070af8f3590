#include "service/labels.h"

#include <algorithm>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "platform/desktop.h"

namespace kelvora {
namespace {

// The next code point of valid UTF-8 at s[i], advancing i.
char32_t nextRune(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

}  // namespace

std::string zplText(std::string_view text, size_t n) {
    const std::string clean = sanitizeUtf8(text);
    std::string out;
    size_t kept = 0;
    for (size_t i = 0; i < clean.size() && kept < n;) {
        size_t start = i;
        char32_t cp = nextRune(clean, i);
        if (cp < 0x20 || cp == 0x7F) continue;
        if (cp == '^' || cp == '~') {
            out += '-';
        } else {
            out.append(clean, start, i - start);
        }
        ++kept;
    }
    return trimSpace(out);
}

std::string BuildZPL(const LabelPayload& label) {
    std::string z = "^XA\n^CI28\n^PW812\n^LL406\n";
    int x = 30;
    if (std::string qr = zplText(label.qr, 200); !qr.empty()) {
        z += strf("^FO20,20^BQN,2,5^FDMA,%s^FS\n", qr);
        x = 280;
    }
    int y = 30;
    if (std::string title = zplText(label.title, 40); !title.empty()) {
        z += strf("^FO%d,%d^A0N,40,40^FD%s^FS\n", x, 30, title);
        y = 85;
    }
    for (size_t i = 0; i < label.lines.size() && i < 5; ++i) {
        std::string text = zplText(label.lines[i], 48);
        if (text.empty()) continue;
        z += strf("^FO%d,%d^A0N,28,28^FD%s^FS\n", x, y, text);
        y += 36;
    }
    if (std::string barcode = zplText(label.barcode, 60); !barcode.empty())
        z += strf("^FO30,%d^BY2^BCN,70,Y,N,N^FD%s^FS\n", 280, barcode);
    z += strf("^PQ%d\n^XZ\n", std::clamp<int64_t>(label.copies, 1, 20));
    return z;
}

Status sendZPLTCP(const std::string& address, std::string_view bytes) {
    std::string addr = address.find(':') == std::string::npos ? address + ":9100" : address;
    auto hp = splitHostPort(addr);
    if (!hp) return fail(strf("dial tcp: address %s: invalid port", addr));
    // An empty host is this computer, as a dialer takes ":9100".
    std::string host = hp->first.empty() ? "localhost" : hp->first;
    auto conn = TcpConn::dial(host, hp->second, std::chrono::seconds(5));
    if (!conn) return fail(conn.error());
    auto sent = conn->writeAll(bytes, deadlineIn(std::chrono::seconds(10)));
    conn->close();
    return sent;
}

Status printLabelRaw(const std::string& setting, std::string_view bytes) {
    std::string s = trimSpace(setting);
    if (s.empty()) return fail("etiket yazıcısı ayarlı değil (agent.json → labelPrinter)");
    if (startsWith(s, "tcp:")) return sendZPLTCP(s.substr(4), bytes);
    if (startsWith(s, "win:")) return rawPrintWindows(s.substr(4), "Kelvora etiket", bytes);
    return sendZPLTCP(s, bytes);
}

}  // namespace kelvora
