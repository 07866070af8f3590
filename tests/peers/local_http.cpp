#include "tests/peers/local_http.h"

#include <chrono>
#include <stdexcept>

namespace kelvora::peers {

void LocalHttp::start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("http peer: bind failed");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalHttp::stop() {
    if (thread_.joinable()) {
        srv_.stop();
        thread_.join();
    }
}

}  // namespace kelvora::peers
