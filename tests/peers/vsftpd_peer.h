#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/bambu_peer.h"

namespace kelvora::peers {

// vsftpd as the FTPS server of a Bambu printer (OpenBambuAPI "ftp.md": implicit TLS on port 990,
// the local user "bblp" with the LAN access code, passive mode, PROT P, the data connection
// resuming the control connection's TLS session). It runs the way inetd runs it: this peer holds
// 127.0.0.N:990 and starts one vsftpd per connection, with the connection as its standard input
// and output, in a mount namespace of its own in which a passwd, shadow, group and pam.d made by
// the test lie over the system's. The user "bblp" exists only there, and PAM checks its password
// with pam_unix against that shadow file. The upload folder is the user's home, its chroot.
// strict_ssl_read_eof is on, so an upload whose data connection ends without close_notify gets
// 426, as the printer's server answers it.
class VsftpdPeer {
public:
    // pasvAddress: the address that PASV replies name (a client must ignore it). bindHost: the
    // printer's own address (its port 990 must be free); empty: the first free 127.0.0.N. cert:
    // the printer's certificate (a printer shows the one of its MQTT broker); empty: one made here.
    VsftpdPeer(std::string password, std::string pasvAddress, const std::string& bindHost = "", PeerCert cert = {});
    ~VsftpdPeer();
    VsftpdPeer(const VsftpdPeer&) = delete;
    VsftpdPeer& operator=(const VsftpdPeer&) = delete;
    bool ok() const { return skip_.empty(); }
    const std::string& skipReason() const { return skip_; }
    const std::string& host() const { return host_; }
    int port() const { return 990; }
    std::string address() const { return host_ + ":990"; }
    const PeerCert& cert() const { return cert_; }
    // A file stored in the upload folder ("/name" as the client names it), or nothing.
    std::optional<std::string> stored(const std::string& path) const;
    // vsftpd's log: the protocol lines of every session.
    std::string log() const;

private:
    void acceptLoop();
    void serveOne(int conn);
    TempDir dir_;
    std::string password_, pasv_, host_, skip_;
    PeerCert cert_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> children_;
};

}  // namespace kelvora::peers
