// libFuzzer target: what a printer's WebSocket server sends. The first byte chooses whether the
// input is the whole answer to the opening handshake (its HTTP head included) or the frames that
// follow a proper upgrade. The client must end every read with a message or an error, never
// crash, and keep its message cap.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/websocket.h"
#include "tests/fuzz/loopback_peer.h"

namespace {

using kelvora::fuzz::LoopbackPeer;

std::atomic<bool> rawMode{false};

std::string acceptFor(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

bool upgrade(int fd) {
    const std::string head = LoopbackPeer::readHead(fd);
    if (rawMode) return true;
    std::string key;
    const std::string name = "Sec-WebSocket-Key: ";
    if (auto at = head.find(name); at != std::string::npos) {
        auto end = head.find("\r\n", at);
        key = head.substr(at + name.size(), end - at - name.size());
    }
    LoopbackPeer::sendAll(fd,
                          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                              acceptFor(key) + "\r\n\r\n");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static LoopbackPeer peer(upgrade);
    if (size == 0) return 0;
    rawMode = data[0] & 1;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    auto ws = WsConn::dial("127.0.0.1", peer.port(), "/websocket", std::chrono::seconds(2));
    if (!ws) return 0;
    const Deadline deadline = deadlineIn(std::chrono::seconds(2));
    for (int i = 0; i < 64; ++i) {
        auto msg = ws->read(deadline);
        if (!msg) break;
        if (msg->size() > WsConn::kMaxMessage) std::abort();
    }
    ws->close();
    return 0;
}
