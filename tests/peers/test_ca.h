#pragma once

#include <string>

namespace kelvora::peers {

// A certificate authority made for this test process, with one server certificate for
// 127.0.0.1, localhost and *.svc.localhost (curl resolves every *.localhost name to loopback,
// so tenant subdomains of the test service reach it without any resolver set-up).
// The files live in a temporary folder that is removed when the process exits.
struct TestCA {
    std::string dir;
    std::string caFile;    // PEM certificate of the CA: hand it to the agent as its trust store
    std::string certFile;  // PEM server certificate (signed by the CA)
    std::string keyFile;   // PEM server private key
};

// Made on first use (thread-safe); aborts the test run when OpenSSL cannot make it.
const TestCA& testCA();

}  // namespace kelvora::peers
