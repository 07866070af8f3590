#include "tests/peers/vsftpd_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/peers/socket_peer.h"

namespace kelvora::peers {
namespace {

constexpr int kFtpUid = 4242;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeText(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

VsftpdPeer::VsftpdPeer(std::string password, std::string pasvAddress, const std::string& bindHost, PeerCert cert)
    : password_(std::move(password)), pasv_(std::move(pasvAddress)) {
    ::signal(SIGPIPE, SIG_IGN);
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) {
        skip_ = "vsftpd is not installed";
        return;
    }
    if (::geteuid() != 0) {
        skip_ = "vsftpd needs root to change to the FTP user";
        return;
    }
    std::string why;
    if (!mayMakePrivateMountNamespace(&why)) {
        skip_ = "vsftpd's user files are laid over the system's in a mount namespace of its own, and " + why;
        return;
    }
    ::chmod(dir_.path().c_str(), 0755);  // the FTP user reaches its home below it
    const std::string etc = dir_.file("etc"), pam = dir_.file("pam.d"), home = dir_.file("sdcard");
    // vsftpd's own empty folder (/run/vsftpd/empty) is made by the package's tmpfiles entry at
    // boot; a container or a root whose /run is fresh has none, and vsftpd then refuses to start.
    const std::string empty = dir_.file("empty");
    ::mkdir(empty.c_str(), 0755);
    ::mkdir(etc.c_str(), 0755);
    ::mkdir(pam.c_str(), 0755);
    ::mkdir(home.c_str(), 0755);
    ::chown(home.c_str(), kFtpUid, kFtpUid);
    std::string hashFile = dir_.file("hash");
    if (runProgram({"openssl", "passwd", "-6", password_}, hashFile) != 0) {
        skip_ = "openssl could not hash the password";
        return;
    }
    std::string hash = slurp(hashFile);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    const std::string uid = std::to_string(kFtpUid);
    bool written =
        writeText(etc + "/passwd",
                  "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                  "bblp:x:" +
                      uid + ":" + uid + ":printer:" + home + ":/bin/sh\n",
                  0644) &&
        writeText(etc + "/group", "root:x:0:\nnogroup:x:65534:\nbblp:x:" + uid + ":\n", 0644) &&
        writeText(etc + "/shadow",
                  "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\nbblp:" + hash + ":19000:0:99999:7:::\n",
                  0600) &&
        // Only the password check: no ftpusers list, no shell check, no session modules.
        writeText(pam + "/vsftpd", "auth required pam_unix.so\naccount required pam_unix.so\n", 0644);
    if (!written) {
        skip_ = "could not write the user files";
        return;
    }
    if (bindHost.empty()) {
        auto bound = bindLoopbackFixedPort(SOCK_STREAM, 990);
        listenFd_ = bound.fd;
        host_ = bound.host;
    } else {
        host_ = bindHost;
        listenFd_ = bindLoopbackAt(SOCK_STREAM, host_, 990);
    }
    if (listenFd_ < 0 || ::listen(listenFd_, 8) != 0) {
        skip_ = "port 990 on " + host_ + " is not free";
        return;
    }
    cert_ = !cert.sha256.empty() ? std::move(cert) : makeSelfSignedCert(dir_.path(), "ftps", "01P00A000000000", host_);
    if (cert_.sha256.empty()) {
        skip_ = "openssl could not make a certificate";
        return;
    }
    if (!writeText(dir_.file("vsftpd.conf"),
                   "listen=NO\nlisten_ipv6=NO\nbackground=NO\n"
                   "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
                   "chroot_local_user=YES\nallow_writeable_chroot=YES\nsession_support=NO\nseccomp_sandbox=NO\n"
                   "ssl_enable=YES\nimplicit_ssl=YES\nrequire_ssl_reuse=YES\nstrict_ssl_read_eof=YES\n"
                   "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\nssl_request_cert=NO\n"
                   "ssl_ciphers=HIGH\nsecure_chroot_dir=" +
                       empty +
                       "\n"
                       "rsa_cert_file=" +
                       cert_.certFile + "\nrsa_private_key_file=" + cert_.keyFile + "\n" +
                       "pasv_enable=YES\npasv_address=" + pasv_ + "\n" +
                       "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" + dir_.file("vsftpd.log") + "\n",
                   0600)) {
        skip_ = "could not write vsftpd.conf";
        return;
    }
    thread_ = std::thread([this] { acceptLoop(); });
}

VsftpdPeer::~VsftpdPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (int pid : children_) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

std::optional<std::string> VsftpdPeer::stored(const std::string& path) const {
    std::string file = dir_.path() + "/sdcard" + path;
    if (::access(file.c_str(), F_OK) != 0) return std::nullopt;
    return slurp(file);
}

std::string VsftpdPeer::log() const { return slurp(dir_.file("vsftpd.log")) + slurp(dir_.file("vsftpd.err")); }

void VsftpdPeer::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serveOne(c);
        ::close(c);
    }
}

void VsftpdPeer::serveOne(int conn) {
    // Everything the child needs is ready before fork: after it only system calls run.
    const std::string etc = dir_.file("etc");
    const std::string binds[][2] = {{etc + "/passwd", "/etc/passwd"},
                                    {etc + "/group", "/etc/group"},
                                    {etc + "/shadow", "/etc/shadow"},
                                    {dir_.file("pam.d"), "/etc/pam.d"}};
    const std::string conf = dir_.file("vsftpd.conf"), err = dir_.file("vsftpd.err");
    char vsftpd[] = "/usr/sbin/vsftpd";
    std::string confArg = conf;
    char* argv[] = {vsftpd, confArg.data(), nullptr};
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(100);
        for (const auto& b : binds)
            if (::mount(b[0].c_str(), b[1].c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(101);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (::dup2(conn, 0) < 0 || ::dup2(conn, 1) < 0 || e < 0 || ::dup2(e, 2) < 0) ::_exit(102);
        ::execv(vsftpd, argv);
        ::_exit(103);
    }
    std::lock_guard<std::mutex> lock(mu_);
    children_.push_back(pid);
    // Sessions that ended are reaped as new ones come.
    std::vector<int> running;
    for (int c : children_)
        if (::waitpid(c, nullptr, WNOHANG) != c) running.push_back(c);
    children_ = std::move(running);
}

}  // namespace kelvora::peers
