#include "tests/peers/fake_grbl.h"

#include <algorithm>
#include <deque>

namespace kelvora::peers {
namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    Clock::time_point due;
    std::string text;
    bool motion;  // the answer of a non-empty line
};

}  // namespace

FakeGrbl::FakeGrbl(Script script) : script_(std::move(script)) {
    peer_ = std::make_unique<TcpPeer>([this](PeerConn& c) { serve(c); });
}

FakeGrbl::~FakeGrbl() { peer_->stop(); }

std::vector<std::string> FakeGrbl::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::string FakeGrbl::realtime() const {
    std::lock_guard<std::mutex> lock(mu_);
    return realtime_;
}

int FakeGrbl::realtimeInsideLine() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
}

int FakeGrbl::maxInFlight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
}

int FakeGrbl::emptyLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return empty_;
}

bool FakeGrbl::waitLines(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return lines_.size() >= n; });
}

bool FakeGrbl::waitRealtime(size_t n, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return realtime_.size() >= n; });
}

void FakeGrbl::serve(PeerConn& c) {
    if (script_.bannerOnConnect) c.write(banner());
    std::deque<Pending> pending;
    std::string line;
    bool held = false;
    int lineNo = 0;
    bool closing = false;
    while (!c.closed()) {
        const auto now = Clock::now();
        while (!held && !pending.empty() && pending.front().due <= now) {
            c.write(pending.front().text);
            pending.pop_front();
        }
        if (closing && pending.empty()) return;
        std::string in = c.readSome(std::chrono::milliseconds(pending.empty() ? 50 : 2));
        for (char ch : in) {
            const bool rt = ch == '?' || ch == '!' || ch == '~' || ch == '\x18';
            if (rt) {
                std::lock_guard<std::mutex> lock(mu_);
                realtime_ += ch;
                if (!line.empty()) ++inside_;
            }
            if (rt) cv_.notify_all();
            if (ch == '?') {
                const char* state = held ? "Hold:0" : (pending.empty() ? "Idle" : "Run");
                c.write(std::string("<") + state + "|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
            } else if (ch == '!') {
                held = true;
            } else if (ch == '~') {
                held = false;
            } else if (ch == '\x18') {
                bool motion = false;
                for (const auto& p : pending) motion = motion || p.motion;
                if (motion && !held) c.write("ALARM:3\r\n");
                pending.clear();
                line.clear();
                held = false;
                c.write(banner() + "[MSG:'$H'|'$X' to unlock]\r\n");
            } else if (ch == '\n' || ch == '\r') {
                const auto due = Clock::now() + script_.replyDelay;
                if (line.empty()) {
                    std::lock_guard<std::mutex> lock(mu_);
                    ++empty_;
                    pending.push_back({due, "ok\r\n", false});
                    continue;
                }
                ++lineNo;
                {
                    int waiting = 1;
                    for (const auto& p : pending) waiting += p.motion ? 1 : 0;
                    std::lock_guard<std::mutex> lock(mu_);
                    lines_.push_back(line);
                    maxInFlight_ = std::max(maxInFlight_, waiting);
                }
                cv_.notify_all();
                line.clear();
                auto scripted = script_.replies.find(lineNo);
                const std::string reply = scripted == script_.replies.end() ? "ok" : scripted->second;
                if (!reply.empty()) {
                    std::string text = script_.reportBeforeOk ? "<Run|MPos:1.000,0.000,0.000|FS:500,0>\r\n" : "";
                    pending.push_back({due, text + reply + "\r\n", true});
                }
                if (script_.closeAfterLine) closing = true;
            } else {
                line += ch;
            }
        }
        if (closing && pending.empty()) return;
    }
}

}  // namespace kelvora::peers
