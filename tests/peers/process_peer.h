#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kelvora::peers {

// A peer program (mosquitto, vsftpd, node) started from an argument list, its output in a log
// file, stopped with SIGTERM (then SIGKILL) by the destructor.
class ProcessPeer {
public:
    ProcessPeer() = default;
    ~ProcessPeer() { stop(); }
    ProcessPeer(const ProcessPeer&) = delete;
    ProcessPeer& operator=(const ProcessPeer&) = delete;

    // False when the program could not be started. env: extra "NAME=value" entries.
    bool start(const std::vector<std::string>& argv, const std::string& logFile,
               const std::vector<std::string>& env = {});
    // Waits until host:port accepts TCP connections; false when the program ended or time ran out.
    bool waitForPort(const std::string& host, int port, std::chrono::milliseconds wait);
    // Waits until the log file holds `text` (a program's own "listening" line, which proves that
    // this program, not another one, holds the port); false when the program ended first.
    bool waitForLog(const std::string& logFile, const std::string& text, std::chrono::milliseconds wait);
    bool running();
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// Runs a program to its end (argument list, no shell); its exit code, -1 when it did not run.
int runProgram(const std::vector<std::string>& argv, const std::string& logFile = "/dev/null");
// Whether an IPv4 host:port accepts a TCP connection right now.
bool tcpAccepts(const std::string& host, int port);
// The whole content of a file, empty when it cannot be read.
std::string readTextFile(const std::string& path);
// 127.0.0.N for the first N from `from` on where `port` is free on TCP.
std::string freeLoopbackHost(int port, int from = 2);

}  // namespace kelvora::peers
