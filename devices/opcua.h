#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "base/records.h"
#include "devices/opcua/client.h"
#include "devices/proto_parse.h"
#include "devices/state.h"

namespace kelvora {

// Where and how OPC UA machines are read: the configuration folder that holds the "opcua" folder,
// and the time limits of one read.
struct OPCUAEnv {
    std::string configDir;
    std::chrono::milliseconds dialTimeout{6000};
    std::chrono::milliseconds requestTimeout{5000};
    std::chrono::milliseconds readLimit{8000};
};

// The process-wide environment; its folder is set once at start (setOPCUAConfigDir) and otherwise
// is the per-user configuration folder.
OPCUAEnv opcuaEnv();
void setOPCUAConfigDir(const std::string& dir);

// A machine whose state is published as OPC UA node values; baseUrl is an industrial address with
// default port 4840, apiKey empty or "user:password".
Result<MachineState> readOPCUA(const MachineSetting& s);
Result<MachineState> readOPCUA(const MachineSetting& s, const OPCUAEnv& env);

// Everything a connection needs: the channel's settings and the session's identity.
struct OPCUAOptions {
    opcua::ClientConfig client;
    opcua::Identity identity;
    opcua::PKey clientKey;  // owns the key that client.clientKey points to
    std::string pinFile;    // where the server certificate's SHA-256 is kept; empty without a server certificate
};

// The options for one read: security from the address, identity from apiKey, and for signed or
// encrypted modes and for user-name logins the endpoint the server offers (fetched within the
// deadline from the configured address). pinKey names the machine whose server certificate is pinned.
Result<OPCUAOptions> opcuaOptions(Deadline deadline, const std::string& endpointUrl, const std::string& apiKey,
                                  const industrialMap& m, const OPCUAEnv& env, const std::string& pinKey);

// The endpoint's token policy for a login of this kind: for a user name one that encrypts the
// password (by its own policy, or the channel's when it names none) whenever there is one; nullptr
// when the endpoint offers none of the kind.
const opcua::UserTokenPolicy* opcuaUserToken(const opcua::EndpointDescription& e, opcua::UserTokenType kind);

// The client certificate (DER) and its private key.
struct OPCUACert {
    std::string der;
    opcua::PKey key;
};
inline constexpr const char* kOPCUAApplicationUri = "urn:kelvora:desktop-agent";

// The pair kept in the "opcua" folder of configDir ("client.der", "client.key"); a new pair
// replaces both files when either is missing, does not parse, or the key does not belong to the
// certificate. One caller at a time.
Result<OPCUACert> opcuaClientCert(const std::string& configDir);
// A new self-signed pair (RSA 2048) for this computer; its host name goes into the certificate as a
// DNS name when it is known.
Result<OPCUACert> newOPCUACert();

}  // namespace kelvora
