#include "tests/peers/modbus_peer.h"

#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvora::peers {

ModbusRequest decodeModbusRequest(const std::string& f) {
    auto b = [&](size_t i) { return i < f.size() ? static_cast<uint8_t>(f[i]) : uint8_t{0}; };
    ModbusRequest r;
    r.transaction = static_cast<uint16_t>(b(0) << 8 | b(1));
    r.unit = b(6);
    r.function = b(7);
    r.address = static_cast<uint16_t>(b(8) << 8 | b(9));
    r.quantity = static_cast<uint16_t>(b(10) << 8 | b(11));
    return r;
}

ModbusServer::ModbusServer() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(0, 0, 1000, 1000);
    if (!ctx_ || !map_) throw std::runtime_error("libmodbus: setup failed");
    listenFd_ = modbus_tcp_listen(ctx_, 4);
    if (listenFd_ < 0) throw std::runtime_error("libmodbus: listen failed");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

ModbusServer::~ModbusServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
}

void ModbusServer::setHolding(int address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    map_->tab_registers[address] = value;
}

void ModbusServer::setInput(int address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    map_->tab_input_registers[address] = value;
}

std::vector<ModbusRequest> ModbusServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void ModbusServer::loop() {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listenFd_, nullptr, nullptr);
        if (c < 0) continue;
        connections_++;
        modbus_set_socket(ctx_, c);
        while (!stop_) {
            pollfd q{c, POLLIN, 0};
            int r = ::poll(&q, 1, 50);
            if (r == 0) continue;
            if (r < 0) break;
            int n = modbus_receive(ctx_, query);
            if (n < 0) break;  // the client left or sent garbage
            if (n == 0) continue;
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(decodeModbusRequest(std::string(reinterpret_cast<char*>(query), n)));
            modbus_reply(ctx_, query, n, map_);
        }
        ::close(c);
        modbus_set_socket(ctx_, -1);
    }
}

ModbusRawPeer::ModbusRawPeer(Reply reply) : reply_(std::move(reply)) {
    peer_ = std::make_unique<TcpPeer>([this](PeerConn& c) {
        std::string frame;
        while (c.readExact(12, frame, std::chrono::seconds(10))) {
            auto req = decodeModbusRequest(frame);
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(req);
            }
            std::string out = reply_(req);
            if (!out.empty()) c.write(out);
        }
    });
}

std::vector<ModbusRequest> ModbusRawPeer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::string modbusFrame(uint16_t transaction, uint8_t unit, const std::string& pdu) {
    std::string f;
    size_t len = pdu.size() + 1;
    f += static_cast<char>(transaction >> 8);
    f += static_cast<char>(transaction & 0xFF);
    f += '\0';
    f += '\0';
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xFF);
    f += static_cast<char>(unit);
    return f + pdu;
}

std::string modbusRegisterPdu(uint8_t function, uint16_t value) {
    std::string p;
    p += static_cast<char>(function);
    p += '\x02';
    p += static_cast<char>(value >> 8);
    p += static_cast<char>(value & 0xFF);
    return p;
}

}  // namespace kelvora::peers
