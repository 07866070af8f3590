#include "tests/peers/cups_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"

extern char** environ;

namespace kelvora::peers {
namespace {

void writeText(const std::string& path, const std::string& text, unsigned mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool portOpen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

CupsPeer::CupsPeer() {
    if (::geteuid() != 0) {
        skip_ = "cupsd needs root here";
        return;
    }
    if (::access("/usr/sbin/cupsd", X_OK) != 0) {
        skip_ = "cupsd is not installed (cups-daemon)";
        return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-cups-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        skip_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    for (const char* sub : {"spool", "cache", "state", "tmp", "out", "bin", "bin/backend", "bin/filter"})
        std::filesystem::create_directories(dir_ + "/" + sub);
    std::filesystem::create_symlink("/usr/lib/cups/daemon", dir_ + "/bin/daemon");
    // A backend that keeps each job's bytes in out/<job id>. Mode 0700 makes cupsd run it as root.
    writeText(dir_ + "/bin/backend/capture",
              "#!/bin/sh\n"
              "[ $# -eq 0 ] && { echo 'direct capture \"Unknown\" \"Capture\"'; exit 0; }\n"
              "out=\"${DEVICE_URI#capture:}/$1\"\n"
              "if [ -n \"$6\" ]; then cat \"$6\" > \"$out.tmp\"; else cat > \"$out.tmp\"; fi\n"
              "mv \"$out.tmp\" \"$out\"\n",
              0700);
    port_ = freePort();
    writeText(dir_ + "/cupsd.conf",
              "Listen 127.0.0.1:" + std::to_string(port_) +
                  "\nLogLevel info\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    writeText(dir_ + "/cups-files.conf", "ServerRoot " + dir_ + "\nServerBin " + dir_ + "/bin\nRequestRoot " +
                                             dir_ + "/spool\nCacheDir " + dir_ + "/cache\nStateDir " + dir_ +
                                             "/state\nTempDir " + dir_ + "/tmp\nErrorLog " + dir_ +
                                             "/error_log\nAccessLog " + dir_ + "/access_log\nPageLog " + dir_ +
                                             "/page_log\n");
    writeText(dir_ + "/printers.conf",
              "<Printer label>\nDeviceURI capture:" + dir_ +
                  "/out\nState Idle\nAccepting Yes\nShared No\n</Printer>\n"
                  "<Printer closed>\nDeviceURI capture:" + dir_ +
                  "/out\nState Idle\nAccepting No\nShared No\n</Printer>\n",
              0600);

    std::vector<std::string> args = {"/usr/sbin/cupsd", "-f", "-c", dir_ + "/cupsd.conf", "-s",
                                     dir_ + "/cups-files.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    pid_ = pid;
    for (int i = 0; i < 200; ++i) {
        if (portOpen(port_)) return;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

CupsPeer::~CupsPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string CupsPeer::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<std::string> CupsPeer::nextJob(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        for (int id = seen_ + 1; id <= seen_ + 16; ++id) {
            std::string path = dir_ + "/out/" + std::to_string(id);
            if (::access(path.c_str(), F_OK) == 0) {
                seen_ = id;
                return readText(path);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::string CupsPeer::errorLog() const { return readText(dir_ + "/error_log"); }

}  // namespace kelvora::peers
