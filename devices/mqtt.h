#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "devices/ftps.h"

namespace kelvora {

// One MQTT 3.1.1 session for one short job (connect, subscribe, wait, act, disconnect) on Eclipse
// Paho: clean session, QoS 0, no automatic reconnect. With tls set, the TLS connection is our own
// (base/tls.h) so that the device's certificate can be checked before the first MQTT byte, which
// carries the password; Paho then speaks MQTT through a relay on 127.0.0.1 that exists for this
// one session. No Paho exception leaves this class.
struct MqttOptions {
    std::string host;
    int port = 0;
    bool tls = false;
    PeerCheck checkPeer;  // with tls: vets the device's certificate (SHA-256 of the leaf)
    std::string clientId;
    std::string user;
    std::string password;
    std::chrono::seconds keepAlive{30};
    std::chrono::milliseconds connectTimeout{4000};  // the TCP dial and the TLS handshake too
    // With tls: called with the relay's port once it listens, before Paho connects (tests play
    // another local program there).
    std::function<void(int port)> relayListening;
};

class MqttClient {
public:
    // Runs on Paho's own thread for every incoming publication; it must not block.
    using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

    // How a bounded wait ended.
    struct Outcome {
        bool completed = false;      // the operation finished within the wait (with or without error)
        std::optional<Error> error;  // its failure, or "not completed" text when the wait ended first
        bool ok() const { return completed && !error; }
    };

    MqttClient(MqttOptions options, Handler handler);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Connects and waits at most `wait` for the broker's CONNACK. A refusal reads as its return code's text.
    Outcome connect(std::chrono::milliseconds wait);
    Outcome subscribe(const std::string& topicFilter, std::chrono::milliseconds wait);
    Outcome publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds wait);
    // Disconnects, giving work in progress at most `quiesce`; safe to call more than once.
    void disconnect(std::chrono::milliseconds quiesce);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A one-place hand-over from Paho's thread to the waiting caller: the first value is kept, later
// ones are dropped, and nothing ever waits for a caller that has gone.
template <class T>
struct OnePlace {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    std::optional<Error> lastError;

    void offer(T v) {
        std::lock_guard<std::mutex> lock(mu);
        if (value) return;
        value = std::move(v);
        cv.notify_all();
    }
    void offerError(Error e) {
        std::lock_guard<std::mutex> lock(mu);
        lastError = std::move(e);
    }
    std::optional<T> take(std::chrono::milliseconds wait, std::optional<Error>* err = nullptr) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, wait, [&] { return value.has_value(); });
        if (err) *err = lastError;
        return value;
    }
};

// The text of a CONNACK return code of MQTT 3.1.1 (1 to 5), empty for others.
std::string connackText(int code);

}  // namespace kelvora
