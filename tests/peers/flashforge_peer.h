#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/fake_http_device.h"
#include "tests/peers/socket_peer.h"

namespace kelvora::peers {

// The JSON API of a current Flashforge printer (Adventurer 5M and later): POST /detail with the
// serial number and check code; a wrong pair is refused with a non-zero code.
class FlashforgeHttpPeer : public FakeHttpDevice {
public:
    FlashforgeHttpPeer(std::string serial, std::string checkCode);
    ~FlashforgeHttpPeer() override { stop(); }
    std::string base() const { return baseUrl(); }
    void setDetail(nlohmann::json detail);
    // Replaces every answer with this status and body (a broken or foreign server).
    void setRawReply(int status, std::string body);
    // The body of the last POST /detail (the request log sees a request before its body).
    std::string lastBody() const;
    // Also POST /uploadGcode (multipart "gcodeFile", the key and the file's size in headers),
    // POST /printGcode and POST /control (jobCtl_cmd pause, continue, cancel); jobEvents() lists
    // what they carried out. Header names exactly as the last upload sent them, with their values:
    std::vector<std::pair<std::string, std::string>> lastUploadHeaders() const;

private:
    bool keyOk(const std::string& serial, const std::string& check) const {
        return serial == serial_ && check == check_;
    }
    std::string serial_, check_;
    std::vector<std::string> files_;
    std::vector<std::pair<std::string, std::string>> uploadHeaders_;
    nlohmann::json detail_ = nlohmann::json::object();
    int rawStatus_ = 0;
    std::string rawBody_;
    std::string lastBody_;
};

// The G-code line protocol of older Flashforge printers on 127.0.0.N:8899: every command is
// "~" + G-code + CR LF and is answered with "CMD <code> Received." lines ending in "ok".
class FlashforgeLinePeer {
public:
    FlashforgeLinePeer();
    const std::string& host() const { return peer_->host(); }
    // The reply lines of one command word ("M119"); replaces the idle printer's default.
    void setReply(const std::string& code, const std::string& lines);
    // A command that gets no answer at all.
    void setSilent(const std::string& code);
    // A command on which the printer drops the connection.
    void setHangUp(const std::string& code);
    // A command answered by status lines without end and never "ok" (a firmware stuck in a
    // report loop, or anything else on the port): sent until the client leaves, at most 64 MiB.
    void setFlood(const std::string& code);
    // The commands as received, without "~" and the line end.
    std::vector<std::string> commands() const;
    int connections() const { return peer_->connections(); }

    // Replies of a printer in a given state, as the firmware prints them. Following the legacy
    // TCP API notes (Parallel-7/flashforge-api-docs, legacy-api.md), MachineStatus is one of
    // READY, BUILDING_FROM_SD, BUILDING_COMPLETED (a finished print, until the next one), PAUSED
    // and BUSY; MoveMode one of READY, MOVING, PAUSED, WAIT_ON_TOOL and HOMING. A finished print
    // keeps its file and reports its whole size done in M27.
    static std::string m119(const std::string& machineStatus, const std::string& moveMode, const std::string& file);
    static std::string m27(long done, long total);
    static std::string m105(const std::string& temps);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> replies_;
    std::set<std::string> silent_;
    std::set<std::string> hangUp_;
    std::set<std::string> flood_;
    std::vector<std::string> commands_;
    std::unique_ptr<TcpPeer> peer_;
};

}  // namespace kelvora::peers
