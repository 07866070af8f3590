#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/bambu_peer.h"

struct ssl_ctx_st;

namespace kelvora::peers {

// The implicit-FTPS server of a Bambu printer, in process, for exact reply scripts. The real one
// (OpenBambuAPI "ftp.md"): TLS from the first byte on port 990, user "bblp" with the LAN access
// code, passive mode only, PROT P, and the data connection must resume the control connection's
// TLS session; the reply texts are vsftpd's, whose behaviour the printer's server shares (522 for a
// data connection without session reuse, 426 when the data connection ends without close_notify).
class FtpsPeer {
public:
    struct Script {
        std::vector<std::string> greeting = {"220 Bambu FTP ready"};  // every line of the greeting reply
        bool userLogsIn = false;                                      // USER answered with 230 (PASS must still follow)
        std::string pasvHost = "127.0.0.1";  // the address the PASV reply names (ignored by clients)
        std::string pasvReply;               // when set, replaces the whole PASV reply
        bool requireReuse = true;            // 522 for a data connection that does not resume the session
        // false: the server keeps no sessions (no cache, no tickets), so no data connection can
        // resume one and, with requireReuse, every one is refused with 522 after its handshake:
        // what vsftpd answers a client whose session it no longer holds.
        bool resumesSessions = true;
        bool refuseStor = false;             // 553 for STOR
        // Past this many bytes of a data connection, the server stops reading it and says nothing
        // more (a printer whose storage hangs, or whose Wi-Fi drops mid-file), until it is
        // stopped or 20 s have passed. 0: never.
        size_t stallAfter = 0;
        std::string bindHost;                // with bindPort: listen there (the printer's own 990)
        int bindPort = 0;
        // The printer's certificate: a printer shows the one of its MQTT broker on every service
        // (OpenBambuAPI "tls.md"). Empty: one made for this peer.
        PeerCert cert;
    };

    FtpsPeer(std::string password, Script script);
    ~FtpsPeer();
    bool ok() const { return ok_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    const PeerCert& cert() const { return cert_; }

    // Commands in the order received (PASS with its argument replaced by "***" when it was right).
    std::vector<std::string> commands();
    // The stored files: path and content, only those that completed with 226.
    std::vector<std::pair<std::string, std::string>> stored();
    // The final reply to each data transfer (226, 426 or 522).
    std::vector<int> transferReplies();

private:
    void serve();
    void session(int fd);
    TempDir dir_;
    std::string password_;
    Script script_;
    PeerCert cert_;
    ssl_ctx_st* ctx_ = nullptr;
    std::string host_;
    int port_ = 0;
    int listenFd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> commands_;
    std::vector<std::pair<std::string, std::string>> stored_;
    std::vector<int> transfers_;
};

}  // namespace kelvora::peers
