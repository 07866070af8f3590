// libFuzzer target: what a printer's implicit-TLS FTP server says on its control connection (a
// TLS peer on 127.0.0.1 sends the input, then closes), read reply after reply as the upload reads
// them. Every final reply begins with its three-digit code and carries a line within the cap.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/tls.h"
#include "devices/ftps.h"
#include "tests/fuzz/loopback_peer.h"

namespace {

using kelvora::fuzz::LoopbackPeer;

// A server context with a self-signed certificate made at start, as a printer's own.
SSL_CTX* serverContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) std::abort();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("01P00A000000000"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key, EVP_sha256())) std::abort();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) std::abort();
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

std::mutex inputMu;
std::string input;

// The TLS side of a connection: handshake, the input, close_notify. Always false: the plain
// peer below sends nothing of its own.
bool serveTls(int fd) {
    static SSL_CTX* ctx = serverContext();
    std::string bytes;
    {
        std::lock_guard<std::mutex> l(inputMu);
        bytes = input;
    }
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        size_t at = 0;
        while (at < bytes.size()) {
            size_t n = 0;
            if (SSL_write_ex(ssl, bytes.data() + at, bytes.size() - at, &n) != 1) break;
            at += n;
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static LoopbackPeer peer(serveTls);
    {
        std::lock_guard<std::mutex> l(inputMu);
        input.assign(reinterpret_cast<const char*>(data), size);
    }
    auto conn = TlsConn::dial("127.0.0.1", peer.port(), std::chrono::seconds(5), TlsSetup::make("127.0.0.1"));
    if (!conn) std::abort();  // the peer always answers the handshake
    const Deadline deadline = deadlineIn(std::chrono::seconds(5));
    for (int i = 0; i < 256; ++i) {
        auto r = ftpsReadReply(*conn, deadline);
        if (!r) break;
        const std::string& l = r->line;
        if (l.size() < 4 || l.size() > 4096 || l[3] != ' ') std::abort();
        for (int k = 0; k < 3; ++k)
            if (l[k] < '0' || l[k] > '9') std::abort();
        if (r->code != (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0')) std::abort();
    }
    conn->close();
    return 0;
}
