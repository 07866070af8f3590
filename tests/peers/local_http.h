#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace kelvora::peers {

// An in-process HTTP server on 127.0.0.1 and a free port. Routes are added on server() before
// start(); the destructor stops it.
class LocalHttp {
public:
    LocalHttp() = default;
    ~LocalHttp() { stop(); }
    LocalHttp(const LocalHttp&) = delete;
    LocalHttp& operator=(const LocalHttp&) = delete;

    httplib::Server& server() { return srv_; }
    void start();
    void stop();
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server srv_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace kelvora::peers
