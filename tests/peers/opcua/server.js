// OPC UA test servers for the machine reader, built on node-opcua (its documented OPCUAServer
// API): every security policy and mode, anonymous and user-name logins, and machine variables of
// each type the reader reads. Four servers:
//   "accepting" accepts any client certificate;
//   "refusing" has a certificate of its own and refuses unknown client certificates;
//   "edited" is the accepting server (its certificate and application URI) as a client sees it
//     through an on-path attacker who edits the unsecured GetEndpoints reply: every user-name token
//     policy there asks for the password in clear (CreateSession, on the channel, tells the truth);
//   "impostor" presents the accepting server's certificate under another application URI.
// Every server checks identity tokens as open62541 does (see StrictServer) and logs
// "CLEAR PASSWORD" on stderr when a password arrives unencrypted.
// Usage: node server.js <folder> <port> <refusingPort> [<editedPort> <impostorPort>]
// Prints "READY" on stdout when all listen on 127.0.0.1, and stops on SIGTERM or when stdin closes.
"use strict";
const path = require("path");
const util = require("util");

// stdout only carries READY (the test stops reading it then); every log line goes to stderr.
for (const level of ["log", "info", "warn", "error", "debug"]) {
    console[level] = (...args) => process.stderr.write(util.format(...args) + "\n");
}
process.stdout.on("error", () => {});
const {
    OPCUAServer,
    OPCUACertificateManager,
    SecurityPolicy,
    MessageSecurityMode,
    DataType,
    Variant,
    StatusCodes,
    UserTokenType,
    AnonymousIdentityToken,
    UserNameIdentityToken,
    X509IdentityToken,
    EndpointDescription,
    UserTokenPolicy,
} = require("node-opcua");

const folder = process.argv[2];
const ports = process.argv.slice(3, 7).map(Number);

function tokenTypeOf(token) {
    if (token instanceof AnonymousIdentityToken) return UserTokenType.Anonymous;
    if (token instanceof UserNameIdentityToken) return UserTokenType.UserName;
    if (token instanceof X509IdentityToken) return UserTokenType.Certificate;
    return UserTokenType.Invalid;
}

// open62541 takes an identity token only when its policy id names a user token policy of the
// session's endpoint for that token type (selectTokenPolicy in src/server/ua_services_session.c;
// otherwise ActivateSession answers BadIdentityTokenInvalid). node-opcua's own check lets an empty
// policy id through; these servers refuse it as open62541 does.
class StrictServer extends OPCUAServer {
    constructor(options, editEndpoints) {
        super(options);
        this.editEndpoints = editEndpoints;
    }

    isValidUserIdentityToken(channel, session, token, signature, endpoint, callback) {
        const type = tokenTypeOf(token);
        const offered = (endpoint.userIdentityTokens || []).some(
            (p) => p.tokenType === type && !!token.policyId && p.policyId === token.policyId
        );
        if (!offered) {
            console.log("identity token refused: policy id", JSON.stringify(token.policyId), "type", type);
            return callback(null, StatusCodes.BadIdentityTokenInvalid);
        }
        if (token instanceof UserNameIdentityToken && !token.encryptionAlgorithm && token.password && token.password.length)
            console.log("CLEAR PASSWORD from", token.userName, "on", channel.securityPolicy, channel.securityMode);
        return super.isValidUserIdentityToken(channel, session, token, signature, endpoint, callback);
    }

    _on_GetEndpointsRequest(message, channel) {
        if (this.editEndpoints) {
            const send = channel.send_response.bind(channel);
            channel.send_response = (type, response, msg, cb) => {
                channel.send_response = send;
                response.endpoints = response.endpoints.map(this.editEndpoints);
                send(type, response, msg, cb);
            };
        }
        return super._on_GetEndpointsRequest(message, channel);
    }
}

// What the attacker makes of each endpoint: user names go in clear.
function passwordsInClear(endpoint) {
    const copy = new EndpointDescription(endpoint);
    copy.userIdentityTokens = endpoint.userIdentityTokens.map(
        (t) =>
            new UserTokenPolicy({
                policyId: t.policyId,
                tokenType: t.tokenType,
                issuedTokenType: t.issuedTokenType,
                issuerEndpointUrl: t.issuerEndpointUrl,
                securityPolicyUri:
                    t.tokenType === UserTokenType.UserName ? SecurityPolicy.None : t.securityPolicyUri,
            })
    );
    return copy;
}

const users = { operator: "s3cret" };

function addMachine(server) {
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const machine = ns.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "Machine" });
    const values = [
        ["Machine.StateInt", DataType.Int32, 1],
        ["Machine.StatePaused", DataType.UInt16, 2],
        ["Machine.StateIdle", DataType.Int32, 0],
        ["Machine.StateBool", DataType.Boolean, true],
        ["Machine.StateText", DataType.String, "Alarm active"],
        ["Machine.StateRunning", DataType.String, "Running"],
        ["Machine.Progress", DataType.Double, 0.5],
        ["Machine.ProgressRaw", DataType.Int32, 455],
        ["Machine.ProgressFloat", DataType.Float, 12.5],
        ["Machine.Alarm", DataType.Int32, 17],
        ["Machine.AlarmZero", DataType.Int32, 0],
        ["Machine.AlarmFalse", DataType.Boolean, false],
        ["Machine.AlarmText", DataType.String, "Spindle overload"],
        // 159 bytes, then a two-byte letter across the 160th: a cut there splits it.
        ["Machine.AlarmLong", DataType.String, "x".repeat(159) + "şafak"],
        ["Machine.Counters", DataType.Int32, [1, 2, 3]],
    ];
    for (const [name, dataType, value] of values) {
        ns.addVariable({
            componentOf: machine,
            browseName: name,
            nodeId: "s=" + name,
            dataType,
            value: new Variant({ dataType, value, arrayType: Array.isArray(value) ? 1 : 0 }),
        });
    }
    // A long text: its read reply needs several message chunks.
    ns.addVariable({
        componentOf: machine,
        browseName: "Machine.Long",
        nodeId: "s=Machine.Long",
        dataType: DataType.String,
        value: new Variant({ dataType: DataType.String, value: "run " + "x".repeat(200000) }),
    });
}

async function start(port, accept, name, { pkiName = name, uriName = name, editEndpoints = null } = {}) {
    const pki = path.join(folder, pkiName);
    const certificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pki, "pki"),
        automaticallyAcceptUnknownCertificate: accept,
    });
    await certificateManager.initialize();
    const server = new StrictServer({
        port,
        host: "127.0.0.1",
        // The advertised endpoint URLs name a host that never resolves: a client has to dial the
        // address it was given, as it must with a real server behind NAT or a renamed PLC.
        hostname: "opcua-peer.invalid",
        serverCertificateManager: certificateManager,
        userCertificateManager: certificateManager,
        securityPolicies: [
            SecurityPolicy.None,
            SecurityPolicy.Basic128Rsa15,
            SecurityPolicy.Basic256,
            SecurityPolicy.Basic256Sha256,
            SecurityPolicy.Aes128_Sha256_RsaOaep,
            SecurityPolicy.Aes256_Sha256_RsaPss,
        ],
        securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
        allowAnonymous: true,
        userManager: { isValidUser: (user, password) => users[user] !== undefined && users[user] === password },
        maxConnectionsPerEndpoint: 100,
        serverInfo: { applicationUri: "urn:kelvora:test:opcua-" + uriName },
    }, editEndpoints);
    await server.initialize();
    addMachine(server);
    await server.start();
    return server;
}

(async () => {
    const servers = [await start(ports[0], true, "accepting"), await start(ports[1], false, "refusing")];
    if (ports[2] > 0) {
        servers.push(
            await start(ports[2], true, "edited", {
                pkiName: "accepting",
                uriName: "accepting",
                editEndpoints: passwordsInClear,
            })
        );
    }
    if (ports[3] > 0) servers.push(await start(ports[3], true, "impostor", { pkiName: "accepting" }));
    const stop = async () => {
        for (const s of servers) await s.shutdown(0).catch(() => {});
        process.exit(0);
    };
    process.on("SIGTERM", stop);
    process.stdin.on("end", stop);
    process.stdin.resume();
    process.stdout.write("READY\n");
})().catch((err) => {
    process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
    process.exit(1);
});
