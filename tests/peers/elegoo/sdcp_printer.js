// A fake Elegoo Centauri Carbon (CC1) as its mainboard serves it on one address:
//  - SDCP V3.0.0 (cbd-tech, "SDCP(Smart Device Control Protocol)_V3.0.0_EN.md") on
//    ws://<host>:3030/websocket: JSON frames with Topic sdcp/request|response|status/<MainboardID>;
//    status is reported when it changes and when Cmd 0 asks for it (never unprompted otherwise);
//    each request is answered on sdcp/response with Data.Cmd and Data.Data.Ack;
//  - the Centauri Carbon's flavour of it (OpenCentauri "SDCP WebSocket API", WalkerFrederick's
//    sdcp-centauri-carbon notes; elegoo-link's sdcp_print_status_t): CurrentStatus is a list,
//    PrintInfo.Status 13 while printing, 5/6 pausing/paused, 8 stopped, 9 complete, 10 file
//    checking as a print begins (SDCP V3.0.0; elegoo-link's CC adapter counts 10 as a printing
//    sub-state, WalkerFrederick's table calling it paused is not followed); start (128)
//    takes "/local/<name>" and answers Ack 2 for a file it does not have, Ack 1 when busy;
//    Cmd 386 switches the MJPEG camera on and answers its VideoUrl (port 3031, "/video");
//    the board serves only a few WebSocket clients at a time (4);
//  - the chunked upload POST /uploadFile/upload (multipart fields S-File-MD5, Check, Offset, Uuid,
//    TotalSize, File; 1 MiB pieces; {"code":"000000","success":true} or code "111111" with the
//    error in messages[common_field]: -1 bad offset, -2 offset not match; an MD5 mismatch of the
//    whole file fails the last piece). Elegoo's own CC transfer (elegoo-link's
//    elegoo_fdm_cc_http_transfer.cpp) takes a piece only when the answer's code is "000000", and
//    counts an empty or unparsable answer as a failure. "uploadFaults" plays what a board under
//    trouble answers: {refusePiece: i} refuses piece i as an offset mismatch, {status: n, body}
//    answers every piece with that HTTP status and body, {body} with that body and 200,
//    {pieceDelayMs: n} answers each piece n ms after it arrived (a board whose storage writes slowly);
//  - optionally the CC2-style UDP answer on 52700 ({"id":0,"method":7000}), which a real CC1 does
//    not give.
// Usage: node sdcp_printer.js <config.json>. One JSON event per line goes to stdout.
'use strict';
const crypto = require('crypto');
const dgram = require('dgram');
const fs = require('fs');
const http = require('http');
const { WebSocketServer } = require('ws');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const host = cfg.host;
const id = cfg.mainboardId || '608715130105041800009c0000000000';
const maxClients = cfg.maxClients || 4;
const jpeg = cfg.jpegFile ? fs.readFileSync(cfg.jpegFile) : null;

const files = new Map(); // "/local/<name>" -> Buffer
const uploads = new Map(); // Uuid -> {name, chunks, received, total, md5, check}
const status = Object.assign(
  {
    CurrentStatus: [0],
    TimeLapseStatus: 0,
    PlatFormType: 0,
    TempOfHotbed: 24.5,
    TempOfNozzle: 26.25,
    TempOfBox: 25,
    TempTargetHotbed: 0,
    TempTargetNozzle: 0,
    TempTargetBox: 0,
    CurrenCoord: '0.00,0.00,0.00',
    PrintInfo: {
      Status: 0, CurrentLayer: 0, TotalLayer: 0, CurrentTicks: 0, TotalTicks: 0,
      Filename: '', TaskId: '', PrintSpeedPct: 100, Progress: 0,
    },
  },
  cfg.status || {});
if (cfg.printInfo) Object.assign(status.PrintInfo, cfg.printInfo);
const acks = cfg.acks || {};
// Commands that a frozen board takes and never answers.
const silent = new Set((cfg.silent || []).map(String));
const faults = cfg.uploadFaults || {};
let piecesSeen = 0;
let cameraOn = false;

function event(e) { process.stdout.write(JSON.stringify(e) + '\n'); }
function now() { return Math.floor(Date.now() / 1000); }

function statusMessage() {
  return JSON.stringify({ Status: status, MainboardID: id, TimeStamp: now(), Topic: 'sdcp/status/' + id });
}

function broadcastStatus() {
  for (const c of wss.clients) if (c.readyState === 1) c.send(statusMessage());
}

function answer(ws, req, data) {
  ws.send(JSON.stringify({
    Id: req.Id || '',
    Data: { Cmd: req.Data.Cmd, Data: data, RequestID: req.Data.RequestID || '', MainboardID: id, TimeStamp: now() },
    Topic: 'sdcp/response/' + id,
  }));
}

function printing(printStatus) {
  status.CurrentStatus = [1];
  status.PrintInfo.Status = printStatus;
}

function handleRequest(ws, req) {
  const cmd = req.Data.Cmd;
  const args = req.Data.Data || {};
  event({ request: cmd, data: args, mainboardId: req.Data.MainboardID, topic: req.Topic, keys: Object.keys(req),
    dataKeys: Object.keys(req.Data), raw: req.raw });
  if (silent.has(String(cmd))) return;
  if (acks[String(cmd)] !== undefined) return answer(ws, req, { Ack: acks[String(cmd)] });
  const busy = status.CurrentStatus.includes(1);
  switch (cmd) {
    case 0:
      answer(ws, req, { Ack: 0 });
      return ws.send(statusMessage());
    case 128: {
      const name = String(args.Filename || '');
      if (busy) return answer(ws, req, { Ack: 1 });
      if (!files.has(name)) return answer(ws, req, { Ack: 2 });
      // The board checks the file first and reports that step, then prints.
      printing(10);
      broadcastStatus();
      printing(13);
      status.PrintInfo.Filename = name.replace(/^\/local\//, '');
      status.PrintInfo.Progress = 0;
      status.PrintInfo.CurrentLayer = 1;
      status.PrintInfo.TotalTicks = 3600;
      status.PrintInfo.CurrentTicks = 0;
      status.TempTargetNozzle = 220;
      status.TempTargetHotbed = 60;
      event({ action: 'start', file: name });
      answer(ws, req, { Ack: 0 });
      return broadcastStatus();
    }
    case 129:
      if (status.PrintInfo.Status !== 13) return answer(ws, req, { Ack: 1 });
      printing(6);
      event({ action: 'pause' });
      answer(ws, req, { Ack: 0 });
      return broadcastStatus();
    case 131:
      if (status.PrintInfo.Status !== 6) return answer(ws, req, { Ack: 1 });
      printing(13);
      event({ action: 'resume' });
      answer(ws, req, { Ack: 0 });
      return broadcastStatus();
    case 130:
      if (!busy) return answer(ws, req, { Ack: 1 });
      status.CurrentStatus = [0];
      status.PrintInfo.Status = 8;
      event({ action: 'cancel' });
      answer(ws, req, { Ack: 0 });
      return broadcastStatus();
    case 386:
      cameraOn = Number(args.Enable) === 1;
      return answer(ws, req, { Ack: 0, VideoUrl: cfg.videoUrl !== undefined ? cfg.videoUrl.split('{host}').join(host) : host + ':3031/video' });
    default:
      return answer(ws, req, { Ack: 1 });
  }
}

// multipart/form-data: the fields and the one file part.
function parseMultipart(body, contentType) {
  const m = /boundary=("?)([^";]+)\1/i.exec(contentType || '');
  if (!m) return null;
  const delim = Buffer.from('--' + m[2]);
  const out = { fields: {}, file: null, fileName: '' };
  let pos = body.indexOf(delim);
  while (pos >= 0) {
    pos += delim.length;
    if (body.slice(pos, pos + 2).toString() === '--') break;
    pos += 2; // CRLF
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) return null;
    const head = body.slice(pos, headEnd).toString();
    const next = body.indexOf(delim, headEnd + 4);
    if (next < 0) return null;
    const value = body.slice(headEnd + 4, next - 2);
    const name = /name="([^"]*)"/i.exec(head);
    const fname = /filename="([^"]*)"/i.exec(head);
    if (fname) { out.file = value; out.fileName = fname[1]; }
    else if (name) out.fields[name[1]] = value.toString();
    pos = next;
  }
  return out;
}

function uploadReply(res, err) {
  res.setHeader('Content-Type', 'application/json');
  if (err === undefined) return res.end(JSON.stringify({ code: '000000', messages: null, data: {}, success: true }));
  res.end(JSON.stringify({ code: '111111', messages: [{ field: 'common_field', message: err }], data: null, success: false }));
}

function handleUpload(req, res, body) {
  const index = piecesSeen++;
  if (faults.status !== undefined || faults.body !== undefined) {
    event({ piece: { faulted: index } });
    res.statusCode = faults.status || 200;
    return res.end(faults.body || '');
  }
  const mp = parseMultipart(body, req.headers['content-type']);
  const need = ['S-File-MD5', 'Check', 'Offset', 'Uuid', 'TotalSize'];
  if (!mp || !mp.file || need.some((k) => mp.fields[k] === undefined)) return uploadReply(res, -4);
  const f = mp.fields;
  const offset = Number(f.Offset);
  const total = Number(f.TotalSize);
  event({ piece: { offset, total, uuid: f.Uuid, md5: f['S-File-MD5'], check: f.Check, size: mp.file.length,
    name: mp.fileName, order: Object.keys(f) } });
  if (!(offset >= 0)) return uploadReply(res, -1);
  if (faults.refusePiece === index) return uploadReply(res, -2);
  let u = uploads.get(f.Uuid);
  if (!u) { u = { name: mp.fileName, chunks: [], received: 0, total, md5: f['S-File-MD5'] }; uploads.set(f.Uuid, u); }
  if (offset !== u.received || total !== u.total || f['S-File-MD5'] !== u.md5) return uploadReply(res, -2);
  u.chunks.push(mp.file);
  u.received += mp.file.length;
  if (u.received > u.total) return uploadReply(res, -2);
  if (u.received === u.total) {
    const whole = Buffer.concat(u.chunks);
    uploads.delete(f.Uuid);
    const md5 = crypto.createHash('md5').update(whole).digest('hex');
    if (f.Check === '1' && md5 !== u.md5) {
      for (const c of wss.clients)
        if (c.readyState === 1)
          c.send(JSON.stringify({ Id: '', Data: { Data: { ErrorCode: 1 }, MainboardID: id, TimeStamp: now() },
            Topic: 'sdcp/error/' + id }));
      return uploadReply(res, -4);
    }
    files.set('/local/' + u.name, whole);
    event({ action: 'upload', file: u.name, size: whole.length, md5 });
  }
  uploadReply(res);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/uploadFile/upload') {
      const body = Buffer.concat(chunks);
      if (faults.pieceDelayMs) return setTimeout(() => handleUpload(req, res, body), faults.pieceDelayMs);
      return handleUpload(req, res, body);
    }
    res.statusCode = 404;
    res.end('not found');
  });
});
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  if (req.url !== '/websocket' || wss.clients.size >= maxClients) {
    event({ refused: req.url, clients: wss.clients.size });
    socket.end('HTTP/1.1 503 Service Unavailable\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
});
wss.on('connection', (ws) => {
  event({ connected: wss.clients.size });
  ws.on('message', (data) => {
    const text = data.toString();
    if (text === 'ping') return ws.send('pong');
    let req;
    try { req = JSON.parse(text); } catch (e) { return; }
    if (!req || typeof req !== 'object' || !req.Data || typeof req.Data !== 'object') return;
    // A request for another mainboard is not for this one.
    if (req.Data.MainboardID && req.Data.MainboardID !== id) return;
    req.raw = text;
    handleRequest(ws, req);
  });
  ws.on('close', (code) => event({ closed: code }));
});

// The camera: an MJPEG stream once Cmd 386 has switched it on.
const camera = http.createServer((req, res) => {
  if (req.url !== '/video' || !cameraOn || !jpeg) { res.statusCode = 404; return res.end(); }
  res.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=foo' });
  const frame = () => {
    res.write('--foo\r\nContent-Type: image/jpeg\r\nContent-Length: ' + jpeg.length + '\r\n\r\n');
    res.write(jpeg);
    res.write('\r\n');
  };
  frame();
  const t = setInterval(frame, 200);
  req.on('close', () => clearInterval(t));
});

let pending = 2;
const ready = () => { if (--pending === 0) console.log(JSON.stringify({ ready: true })); };
server.listen(3030, host, ready);
camera.listen(3031, host, ready);

if (cfg.udp) {
  pending++;
  const udp = dgram.createSocket('udp4');
  udp.on('message', (msg, rinfo) => {
    let q;
    try { q = JSON.parse(msg.toString()); } catch (e) { return; }
    if (!q || q.method !== 7000) return;
    const reply = JSON.stringify({ id: q.id, result: cfg.udp });
    udp.send(reply, rinfo.port, rinfo.address);
  });
  udp.bind(52700, host, ready);
}

process.on('SIGTERM', () => process.exit(0));
