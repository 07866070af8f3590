#include "tests/peers/grbl_peer.h"

#include <thread>

namespace kelvora::peers {

GrblPeer::GrblPeer(Script script) : script_(std::move(script)) {
    peer_ = std::make_unique<TcpPeer>([this](PeerConn& c) {
        if (!script_.banner.empty()) c.write(script_.banner);
        int seen = 0;
        while (!c.closed()) {
            std::string in = c.readSome(std::chrono::milliseconds(100));
            for (char ch : in) {
                if (ch != '?') {
                    std::lock_guard<std::mutex> lock(mu_);
                    other_ += ch;
                    continue;
                }
                ++seen;
                queries_++;
                if (script_.answerFrom == 0 || seen < script_.answerFrom) continue;
                if (script_.splitReport && script_.report.size() > 2) {
                    size_t half = script_.report.size() / 2;
                    c.write(script_.report.substr(0, half));
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    c.write(script_.report.substr(half));
                } else {
                    c.write(script_.report);
                }
            }
        }
    });
}

std::string GrblPeer::otherBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return other_;
}

}  // namespace kelvora::peers
