#include "devices/mqtt.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/tls.h"
#include "platform/task.h"

namespace kelvora {
namespace {

using std::chrono::milliseconds;

Error notInTime(milliseconds wait) { return Error(strf("%v içinde tamamlanmadı", wait)); }

// The failure text of a Paho exception: a refused CONNACK by its return code's text.
Error pahoError(const mqtt::exception& e) {
    std::string t = connackText(e.get_return_code());
    if (!t.empty()) return Error(t);
    // Paho reports a SUBACK return code 0x80 (MQTT 3.1.1) as this failure code.
    if (e.get_return_code() == 0x80) return Error("subscription refused (SUBACK 0x80)");
    std::string msg = e.get_error_str();
    if (msg.empty()) msg = e.what();
    return Error(msg);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Whether a connection accepted on loopback was opened by this very process: one of our own sockets
// has the connection's far end as its address and the accepting end as its peer. A TCP connection
// is known by those two addresses, so no socket of another process can match.
bool openedByThisProcess(int accepted) {
    sockaddr_in here{}, there{};
    socklen_t hl = sizeof here, tl = sizeof there;
    if (::getsockname(accepted, reinterpret_cast<sockaddr*>(&here), &hl) != 0 ||
        ::getpeername(accepted, reinterpret_cast<sockaddr*>(&there), &tl) != 0 || here.sin_family != AF_INET)
        return false;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return false;
    bool found = false;
    while (dirent* e = ::readdir(fds)) {
        int fd = 0;
        const char* end = e->d_name + std::strlen(e->d_name);
        auto [p, ec] = std::from_chars(e->d_name, end, fd);
        if (ec != std::errc() || p != end || fd == accepted || fd == ::dirfd(fds)) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in own{}, peer{};
        socklen_t ol = sizeof own, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ol) == 0 && ol == sizeof own &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && pl == sizeof peer &&
            sameAddress(own, there) && sameAddress(peer, here)) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Carries one Paho connection to the device over our TLS connection: accepts on 127.0.0.1 the one
// connection that Paho, in this process, opens (another program that connects first is turned
// away, so it can neither take the device session nor, once the relay stops listening, take the
// port and receive Paho's CONNECT with the password) and copies bytes both ways until either side
// closes or the relay is stopped.
class TlsRelay {
public:
    static Result<std::unique_ptr<TlsRelay>> start(TlsConn tls) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(std::string("relay: ") + std::strerror(errno));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::string why = std::strerror(errno);
            ::close(fd);
            return fail("relay: " + why);
        }
        auto r = std::unique_ptr<TlsRelay>(new TlsRelay());
        if (::pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            ::close(fd);
            return fail(std::string("relay: ") + std::strerror(errno));
        }
        r->listenFd_ = fd;
        r->port_ = ntohs(a.sin_port);
        r->tls_ = std::move(tls);
        try {
            r->thread_ = guardedThread("MQTT TLS aktarıcısı", [p = r.get()] { p->run(); });
        } catch (const std::system_error& e) {
            return fail(std::string("relay: ") + e.what());
        }
        return r;
    }

    ~TlsRelay() {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) ::close(listenFd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    int port() const { return port_; }

private:
    TlsRelay() = default;

    // Waits for one of the fds (or the wake pipe); false when stopped.
    bool waitFor(int fd, short events, int timeoutMs) {
        pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        while (true) {
            int r = ::poll(p, 2, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return r == 0;
            return (p[1].revents & POLLIN) == 0;
        }
    }

    bool sendLocal(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!waitFor(fd, POLLOUT, 1000)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    void forwardPending(int local) {
        char buf[16384];
        while (true) {
            ssize_t n = ::recv(local, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            if (!tls_.writeAll(std::string_view(buf, static_cast<size_t>(n)), deadlineIn(milliseconds(2000)))) return;
        }
    }

    void run() {
        int local = -1;
        while (local < 0) {
            if (!waitFor(listenFd_, POLLIN, -1)) return;
            local = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (local >= 0 && !openedByThisProcess(local)) {
                ::close(local);
                local = -1;
            }
        }
        ::close(listenFd_);
        listenFd_ = -1;
        bool tlsClosed = false;
        while (true) {
            // Bytes OpenSSL already holds are drained before waiting on the socket again.
            auto in = tls_.tryRead(16384);
            if (!in) {
                tlsClosed = true;
                break;
            }
            if (!in->empty()) {
                if (!sendLocal(local, *in)) break;
                continue;
            }
            pollfd p[3] = {{local, POLLIN, 0}, {tls_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int r = ::poll(p, 3, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            if (p[2].revents & POLLIN) {
                // Stopped: what Paho wrote before it let go (a QoS 0 command, DISCONNECT) still
                // goes out, or a command that Paho reported as sent would be lost.
                forwardPending(local);
                break;
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[16384];
                ssize_t n = ::recv(local, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
                if (n > 0 &&
                    !tls_.writeAll(std::string_view(buf, static_cast<size_t>(n)), deadlineIn(milliseconds(10000))))
                    break;
            }
        }
        ::close(local);
        if (!tlsClosed) (void)tls_.shutdown(deadlineIn(milliseconds(500)));
        tls_.close();
    }

    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    TlsConn tls_;
    std::thread thread_;
};

}  // namespace

std::string connackText(int code) {
    switch (code) {
        case 1:
            return "Connection Refused: Bad Protocol Version";
        case 2:
            return "Connection Refused: Client Identifier Rejected";
        case 3:
            return "Connection Refused: Server Unavailable";
        case 4:
            return "Connection Refused: Username or Password in unknown format";
        case 5:
            return "Connection Refused: Not Authorised";
        default:
            return "";
    }
}

struct MqttClient::Impl {
    MqttOptions options;
    Handler handler;
    std::unique_ptr<TlsRelay> relay;
    std::unique_ptr<mqtt::async_client> client;
    bool connected = false;
};

MqttClient::MqttClient(MqttOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->handler = std::move(handler);
}

MqttClient::~MqttClient() {
    disconnect(milliseconds(0));
    impl_->client.reset();
    impl_->relay.reset();
}

// Runs one Paho step; what Paho throws becomes a completed outcome with its error.
template <class F>
static MqttClient::Outcome guarded(F&& step) {
    try {
        return step();
    } catch (const mqtt::exception& e) {
        return MqttClient::Outcome{true, pahoError(e)};
    } catch (const std::exception& e) {
        return MqttClient::Outcome{true, Error(e.what())};
    }
}

// Waits for a Paho token; a failure that Paho reports becomes the outcome's error.
template <class Tok>
static MqttClient::Outcome waitToken(const Tok& tok, milliseconds wait) {
    return guarded([&] {
        if (!tok->wait_for(wait)) return MqttClient::Outcome{false, notInTime(wait)};
        return MqttClient::Outcome{true, std::nullopt};
    });
}

MqttClient::Outcome MqttClient::connect(milliseconds wait) {
    const MqttOptions& o = impl_->options;
    std::string uri = "tcp://" + joinHostPort(o.host, o.port);
    if (o.tls) {
        // Our TLS first: the certificate is checked before Paho sends CONNECT with the password.
        auto tls = TlsConn::dial(o.host, o.port, o.connectTimeout, TlsSetup::make(o.host, 1));
        if (!tls) return Outcome{true, tls.error()};
        if (o.checkPeer) {
            if (auto ok = o.checkPeer(tls->peerCertSha256()); !ok) {
                (void)tls->shutdown(deadlineIn(milliseconds(200)));
                return Outcome{true, ok.error()};
            }
        }
        auto relay = TlsRelay::start(std::move(*tls));
        if (!relay) return Outcome{true, relay.error()};
        impl_->relay = std::move(*relay);
        uri = "tcp://127.0.0.1:" + std::to_string(impl_->relay->port());
        if (o.relayListening) o.relayListening(impl_->relay->port());
    }
    return guarded([&] {
        impl_->client = std::make_unique<mqtt::async_client>(uri, o.clientId, mqtt::create_options(MQTTVERSION_3_1_1));
        Handler h = impl_->handler;
        impl_->client->set_message_callback([h](mqtt::const_message_ptr msg) {
            if (!h || !msg) return;
            try {
                h(msg->get_topic(), msg->to_string());
            } catch (...) {
                // A handler failure must not unwind into Paho's thread.
            }
        });
        auto opts =
            mqtt::connect_options_builder()
                .mqtt_version(MQTTVERSION_3_1_1)
                .clean_session(true)
                .automatic_reconnect(false)
                .keep_alive_interval(o.keepAlive)
                .connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(o.connectTimeout + milliseconds(999)))
                .user_name(o.user)
                .password(o.password)
                .finalize();
        auto tok = impl_->client->connect(opts);
        Outcome done = waitToken(tok, wait);
        impl_->connected = done.ok();
        return done;
    });
}

MqttClient::Outcome MqttClient::subscribe(const std::string& topicFilter, milliseconds wait) {
    if (!impl_->client) return Outcome{true, Error("not connected")};
    return guarded([&] {
        auto tok = impl_->client->subscribe(topicFilter, 0);
        Outcome out = waitToken(tok, wait);
        if (out.ok()) {
            // MQTT 3.1.1: a SUBACK return code of 0x80 refuses the subscription.
            const auto response = tok->get_subscribe_response();
            for (auto c : response.get_reason_codes()) {
                if (static_cast<int>(c) >= 0x80) out.error = Error(strf("subscription refused (SUBACK 0x%x)", int(c)));
            }
        }
        return out;
    });
}

MqttClient::Outcome MqttClient::publish(const std::string& topic, const std::string& payload, milliseconds wait) {
    if (!impl_->client) return Outcome{true, Error("not connected")};
    return guarded(
        [&] { return waitToken(impl_->client->publish(topic, payload.data(), payload.size(), 0, false), wait); });
}

void MqttClient::disconnect(milliseconds quiesce) {
    if (!impl_->client) return;
    try {
        if (impl_->client->is_connected()) {
            auto tok = impl_->client->disconnect(static_cast<int>(quiesce.count()));
            tok->wait_for(quiesce + milliseconds(1000));
        }
    } catch (...) {
        // Disconnecting is best effort: the session ends with the client either way.
    }
    impl_->connected = false;
    impl_->client.reset();
    impl_->relay.reset();
}

}  // namespace kelvora
