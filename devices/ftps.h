#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace kelvora {

class TlsConn;

// Checks the server's leaf certificate (lower-case hex SHA-256) before any credential is sent.
using PeerCheck = std::function<Status(const std::string& certSha256)>;

// Stores content at remotePath on an implicit-TLS FTP server (TLS from the first byte, as Bambu
// printers serve port 990): USER, PASS (also after a 230), TYPE I, PBSZ 0, PROT P, PASV, STOR. The
// data connection goes to the control host at the PASV port and resumes the control connection's
// TLS session. checkPeer, when set, vets the control connection's certificate before USER, and the
// data connection must present the same certificate.
Status ftpsImplicitStore(const std::string& address, const std::string& user, const std::string& password,
                         const std::string& remotePath, std::string_view content, const PeerCheck& checkPeer = {});

// The data port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply.
Result<int> parsePASVPort(std::string_view line);

// One final reply of the control connection: its code and its whole line.
struct FtpReply {
    int code = 0;
    std::string line;
};
// Reads the control connection up to the next final reply; continuation lines ("220-...") and
// lines too short to carry a code are skipped.
Result<FtpReply> ftpsReadReply(TlsConn& c, Deadline deadline);

}  // namespace kelvora
