#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/socket_peer.h"

struct _modbus;
struct _modbus_mapping_t;

namespace kelvora::peers {

// One Modbus TCP request as a server saw it.
struct ModbusRequest {
    uint16_t transaction = 0;
    uint8_t unit = 0;
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t quantity = 0;
};
ModbusRequest decodeModbusRequest(const std::string& frame);

// A real Modbus TCP server (libmodbus) on 127.0.0.1 and a free port, with 1000 holding and
// 1000 input registers that the test fills. Registers past the map answer with libmodbus's own
// exception reply (illegal data address).
class ModbusServer {
public:
    ModbusServer();
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    void setHolding(int address, uint16_t value);
    void setInput(int address, uint16_t value);
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<ModbusRequest> requests() const;
    int connections() const { return connections_.load(); }

private:
    void loop();
    _modbus* ctx_ = nullptr;
    _modbus_mapping_t* map_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<ModbusRequest> requests_;
    std::thread thread_;
};

// A Modbus TCP peer that answers each 12-byte request with whatever `reply` returns (an empty
// text: no answer), for the frames a real server never sends.
class ModbusRawPeer {
public:
    using Reply = std::function<std::string(const ModbusRequest&)>;
    explicit ModbusRawPeer(Reply reply);
    std::string address() const { return peer_->address(); }
    std::vector<ModbusRequest> requests() const;

private:
    Reply reply_;
    mutable std::mutex mu_;
    std::vector<ModbusRequest> requests_;
    std::unique_ptr<TcpPeer> peer_;
};

// A reply frame: MBAP header (transaction, protocol 0, length = pdu size + 1, unit) and the PDU.
std::string modbusFrame(uint16_t transaction, uint8_t unit, const std::string& pdu);
// The PDU of a one-register read reply.
std::string modbusRegisterPdu(uint8_t function, uint16_t value);

}  // namespace kelvora::peers
