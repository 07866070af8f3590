#include "devices/ftps.h"

#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/tls.h"
#include "devices/bambu.h"
#include "devices/http.h"

namespace kelvora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kDialTimeout = seconds(8);
constexpr size_t kReplyLineMax = 4096;

Error unexpected(const FtpReply& r) {
    if (r.code == 530) return Error(strf("%s (FTP: %s)", kBambuLanHint, r.line));
    return Error(strf("FTP beklenmeyen yanıt: %s", truncate(r.line, 120)));
}

bool accepted(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

// Sends a command (none for the greeting) and reads its final reply, which must be one of codes.
Result<FtpReply> step(TlsConn& c, const std::string& command, std::initializer_list<int> codes, Deadline deadline) {
    if (!command.empty()) {
        if (auto w = c.writeAll(command + "\r\n", deadline); !w) return fail(w.error());
    }
    auto r = ftpsReadReply(c, deadline);
    if (!r) return r;
    if (!accepted(r->code, codes)) return fail(unexpected(*r));
    return r;
}

}  // namespace

Result<FtpReply> ftpsReadReply(TlsConn& c, Deadline deadline) {
    while (true) {
        auto line = c.readLine(deadline, kReplyLineMax);
        if (!line) return fail(line.error());
        const std::string& l = *line;
        // A final reply begins with three digits and a blank; the text of a continuation line may
        // begin with anything else ("-12 °C" included).
        auto digit = [&l](size_t i) { return l[i] >= '0' && l[i] <= '9'; };
        if (l.size() < 4 || !digit(0) || !digit(1) || !digit(2) || l[3] != ' ') continue;
        return FtpReply{(l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0'), l};
    }
}

Result<int> parsePASVPort(std::string_view line) {
    const Error bad("PASV yanıtı çözülemedi");
    auto open = line.find('(');
    auto close = line.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return fail(bad);
    std::string_view inner = line.substr(open + 1, close - open - 1);
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        auto comma = inner.find(',', start);
        parts.push_back(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (parts.size() != 6) return fail(bad);
    // One byte of the port each: a larger number would overflow the port (and name none).
    auto number = [](std::string_view s) -> std::optional<int> {
        std::string t = trimSpace(s);
        int v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0 || v > 255) return std::nullopt;
        return v;
    };
    auto p5 = number(parts[4]);
    auto p6 = number(parts[5]);
    if (!p5 || !p6) return fail(bad);
    return *p5 * 256 + *p6;
}

Status ftpsImplicitStore(const std::string& address, const std::string& user, const std::string& password,
                         const std::string& remotePath, std::string_view content, const PeerCheck& checkPeer) {
    if (remotePath.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return fail("geçersiz dosya adı");
    auto hp = splitHostPort(address);
    if (!hp) return fail(strf("%s (FTPS bağlantısı: %v)", kBambuLanHint, "adres okunamadı: " + address));
    const std::string host = hp->first;
    auto setup = TlsSetup::make(host, 4);

    auto ctrl = TlsConn::dial(host, hp->second, kDialTimeout, setup);
    if (!ctrl) return fail(strf("%s (FTPS bağlantısı: %v)", kBambuLanHint, ctrl.error()));
    const Deadline ctrlDeadline = deadlineIn(uploadTimeout());
    const std::string cert = ctrl->peerCertSha256();
    if (checkPeer) {
        if (auto ok = checkPeer(cert); !ok) return ok;
    }
    // No step of the exchange, and no piece of the file, may take longer than one stall window: a
    // printer that stops taking the file (or answering about it) ends the upload then, not when
    // its 600 s are over.
    const auto window = stallWindow();
    bool byWindow = false;  // whether the last step's bound was its window rather than the whole's
    auto within = [&](Deadline overall) {
        const Deadline windowEnd = deadlineIn(window);
        byWindow = windowEnd < overall;
        return byWindow ? windowEnd : overall;
    };
    auto stalled = [&](Error e) {
        if (isTimeout(e) && byWindow) return stallError(e);
        return e;
    };

    if (auto r = step(*ctrl, "", {220}, within(ctrlDeadline)); !r) return fail(stalled(r.error()));
    if (auto r = step(*ctrl, "USER " + user, {331, 230}, within(ctrlDeadline)); !r) return fail(stalled(r.error()));
    // Some servers accept the user at once (230); the password still goes, as the printer expects it.
    if (auto r = step(*ctrl, "PASS " + password, {230, 202}, within(ctrlDeadline)); !r) return fail(stalled(r.error()));
    for (const char* cmd : {"TYPE I", "PBSZ 0", "PROT P"}) {
        if (auto r = step(*ctrl, cmd, {200}, within(ctrlDeadline)); !r) return fail(stalled(r.error()));
    }
    auto pasv = step(*ctrl, "PASV", {227}, within(ctrlDeadline));
    if (!pasv) return fail(stalled(pasv.error()));
    auto port = parsePASVPort(pasv->line);
    if (!port) return fail(port.error());

    // The address inside the reply is ignored: behind NAT, or misconfigured, it names another host.
    auto tcp = TcpConn::dial(host, *port, kDialTimeout);
    if (!tcp) return fail(tcp.error());
    auto data = TlsConn::wrap(std::move(*tcp), setup);
    if (!data) return fail(data.error());

    if (auto w = ctrl->writeAll("STOR " + remotePath + "\r\n", within(ctrlDeadline)); !w)
        return fail(stalled(w.error()));
    auto stor = ftpsReadReply(*ctrl, within(ctrlDeadline));
    if (!stor) return fail(stalled(stor.error()));
    if (stor->code != 150 && stor->code != 125) return fail(strf("FTP STOR reddedildi: %s", truncate(stor->line, 120)));

    const Deadline dataDeadline = deadlineIn(uploadTimeout());
    Status sent = data->handshake(within(dataDeadline));
    if (sent && !cert.empty() && data->peerCertSha256() != cert)
        sent = fail("FTPS veri bağlantısı başka bir sertifika sundu");
    // The file goes in pieces of kStallBytes, each with a window of its own.
    // A start that a cancel took back ends its upload between two pieces.
    for (size_t off = 0; sent && off < content.size(); off += kStallBytes)
        sent = transferStopRequested() ? Status(fail("transfer stopped"))
                                       : data->writeAll(content.substr(off, kStallBytes), within(dataDeadline));
    // close_notify ends the file; a server that sees the connection drop without it reports a failure.
    if (sent) sent = data->shutdown(within(dataDeadline));
    if (!sent) sent = fail(stalled(sent.error()));
    data->close();

    auto done = ftpsReadReply(*ctrl, sent ? within(ctrlDeadline) : std::min(ctrlDeadline, deadlineIn(seconds(5))));
    if (!sent) {
        // The server's own word on the transfer says more than the broken data connection.
        if (done && done->code != 226 && done->code != 250) return fail(unexpected(*done));
        return sent;
    }
    if (!done) return fail(stalled(done.error()));
    if (done->code != 226 && done->code != 250) return fail(unexpected(*done));
    (void)ctrl->writeAll("QUIT\r\n", ctrlDeadline);
    (void)ctrl->shutdown(std::min(ctrlDeadline, deadlineIn(seconds(2))));
    return {};
}

}  // namespace kelvora
