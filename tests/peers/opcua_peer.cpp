#include "tests/peers/opcua_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/peers/peers.h"
#include "tests/peers/process_peer.h"

extern char** environ;

namespace kelvora::peers {
namespace {

// Key generation for two certificates is the slow part of a first start.
constexpr auto kStartLimit = std::chrono::seconds(90);

// Node 18.19/20.11 and later refuse PKCS #1 v1.5 decryption (Basic128Rsa15 needs it) unless told
// otherwise; a Node.js whose OpenSSL rejects implicitly (22 and later) allows it again and no longer
// knows the switch, which it refuses.
bool needsPkcs1Revert(const std::string& node) {
    return runProgram({node, "--security-revert=CVE-2023-46809", "-e", ""}) == 0;
}

}  // namespace

bool nodeOpcuaInstalled() { return std::filesystem::exists(std::string(KELVORA_OPCUA_PEER_MODULES) + "/node-opcua"); }

OpcuaPeer::OpcuaPeer(int port, With with) {
    const std::string node = nodeProgram();
    const std::string modules = KELVORA_OPCUA_PEER_MODULES;
    const std::string script = KELVORA_OPCUA_PEER_SCRIPT;
    if (node.empty()) {
        skip_ = "node is not installed";
        return;
    }
    if (!nodeOpcuaInstalled()) {
        skip_ = "node-opcua is not installed (scripts/test installs it into " + modules + ")";
        return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-opcua-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        skip_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    port_ = port > 0 ? port : freePort();
    std::vector<int> taken = {port_};
    std::vector<int*> wanted = {&refusingPort_};
    if (with == With::Attackers) wanted.insert(wanted.end(), {&editedPort_, &impostorPort_});
    for (int* p : wanted) {
        do {
            *p = freePort();
        } while (std::find(taken.begin(), taken.end(), *p) != taken.end());
        taken.push_back(*p);
    }

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        skip_ = "no pipe";
        return;
    }
    const std::string log = dir_ + "/server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string p1 = std::to_string(port_), p2 = std::to_string(refusingPort_), p3 = std::to_string(editedPort_),
                      p4 = std::to_string(impostorPort_);
    std::vector<const char*> argv = {node.c_str()};
    if (needsPkcs1Revert(node)) argv.push_back("--security-revert=CVE-2023-46809");
    argv.insert(argv.end(), {script.c_str(), dir_.c_str(), p1.c_str(), p2.c_str(), p3.c_str(), p4.c_str(), nullptr});
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 10) != "NODE_PATH=") envText.emplace_back(*e);
    envText.push_back("NODE_PATH=" + modules);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, node.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
        ::close(out[0]);
        skip_ = "node did not start";
        return;
    }
    pid_ = pid;

    std::string seen;
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    while (seen.find("READY\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (seen.find("READY\n") == std::string::npos) skip_ = "the OPC UA server did not start: " + output();
}

OpcuaPeer::~OpcuaPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool OpcuaPeer::logged(const std::string& text) const {
    std::ifstream f(dir_ + "/server.log");
    std::ostringstream s;
    s << f.rdbuf();
    return s.str().find(text) != std::string::npos;
}

std::string OpcuaPeer::output() const {
    std::ifstream f(dir_ + "/server.log");
    std::ostringstream s;
    s << f.rdbuf();
    return s.str().substr(0, 4000);
}

}  // namespace kelvora::peers
