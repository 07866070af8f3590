// OPC UA test servers for the machine reader, built on node-opcua (its documented OPCUAServer
// API): every security policy and mode, anonymous and user-name logins, and machine variables of
// each type the reader reads. Two servers with certificates of their own:
//   the first accepts any client certificate, the second refuses unknown ones.
// Usage: node server.js <folder> <port> <refusingPort>
// Prints "READY" on stdout when both listen on 127.0.0.1, and stops on SIGTERM or when stdin closes.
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
} = require("node-opcua");

const folder = process.argv[2];
const ports = [Number(process.argv[3]), Number(process.argv[4])];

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

async function start(port, accept, name) {
    const pki = path.join(folder, name);
    const certificateManager = new OPCUACertificateManager({
        rootFolder: path.join(pki, "pki"),
        automaticallyAcceptUnknownCertificate: accept,
    });
    await certificateManager.initialize();
    const server = new OPCUAServer({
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
        serverInfo: { applicationUri: "urn:kelvora:test:opcua-" + name },
    });
    await server.initialize();
    addMachine(server);
    await server.start();
    return server;
}

(async () => {
    const servers = [await start(ports[0], true, "accepting"), await start(ports[1], false, "refusing")];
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
