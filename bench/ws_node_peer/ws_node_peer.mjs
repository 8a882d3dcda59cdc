#!/usr/bin/env node
// The benchmark's WebSocket endpoint on Node's `ws` package: the same job, command line and
// answers as the native one (halvane-ws-peer, bench/ws_peer) and the plain Python one
// (bench/ws_plain_peer.py), written the way a typical service on `ws` is written.
//
//   ws_node_peer.mjs --cert FILE --key FILE --target HOST:PORT --device ID --token TOKEN
//                    [--listen HOST:PORT]
//
// Accepts the connector's tunnel WebSocket over TLS, checks the device's two headers (a wrong or
// missing one on an upgrade: 401), says "connected", then carries binary messages both ways to a
// TCP connection to --target (the tunnel server's sshd). Any other request is answered 503.
// Prints "listening PORT" once it accepts connections; serves until SIGTERM or SIGINT.
//
// Nothing is tuned: each chunk Node reads from sshd goes out as one binary message (ws.send),
// each message from the connector is written to sshd as it comes (ws reassembles fragmented
// messages itself and hands over whole ones), no socket options or buffer sizes of our own
// (ws turns Nagle off on its socket, as it always does). The limits below only bound what an
// unauthenticated or misbehaving client can cost.
//
// Installed with `npm ci` in this folder (the lock file pins ws); only the benchmark uses it.

import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import process from 'node:process';
import { WebSocketServer } from 'ws';

// As the plain endpoint: a message of the connector's (at most 256 KiB) fits four times.
const MESSAGE_LIMIT_BYTES = 1 << 20;
// A client that never finishes its TLS handshake or its request is dropped after this long.
const HANDSHAKE_MS = 10_000;
const REQUEST_MS = 10_000;
const DEVICE_HEADER = 'x-pellum-connector-device';
const TOKEN_HEADER = 'x-pellum-connector-token';

function log(...parts) {
  console.error('ws-node-peer:', ...parts);
}

function splitHostPort(text) {
  const colon = text.lastIndexOf(':');
  const port = text.slice(colon + 1);
  if (colon < 0 || !/^[0-9]+$/.test(port) || Number(port) > 65535) throw new Error(`HOST:PORT expected: ${text}`);
  return { host: text.slice(0, colon).replace(/^\[|\]$/g, ''), port: Number(port) };
}

function parseArgs(argv) {
  const names = { '--cert': 'cert', '--key': 'key', '--target': 'target', '--device': 'device',
    '--token': 'token', '--listen': 'listen' };
  const settings = { listen: '127.0.0.1:0' };
  if (argv.length % 2) throw new Error(`a value is missing after ${argv[argv.length - 1]}`);
  for (let i = 0; i < argv.length; i += 2) {
    if (!(argv[i] in names)) throw new Error(`unknown option ${argv[i]}`);
    settings[names[argv[i]]] = argv[i + 1];
  }
  for (const key of ['cert', 'key', 'target', 'device', 'token']) {
    if (!settings[key]) throw new Error('--cert, --key, --target, --device and --token are required');
  }
  splitHostPort(settings.target);
  splitHostPort(settings.listen);
  return settings;
}

// Compared in constant time: the token is the device's secret.
function same(value, expected) {
  const a = Buffer.from(String(value ?? ''));
  const b = Buffer.from(expected);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function refuse(socket, status, body) {
  socket.end(`HTTP/1.1 ${status}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
    `Connection: close\r\n\r\n${body}`);
}

function tunnel(ws, target) {
  const ssh = net.connect(target.port, target.host);
  ssh.on('connect', () => ws.send('connected'));
  ssh.on('data', (chunk) => ws.send(chunk));
  ssh.on('end', () => ws.close(1000));
  ssh.on('error', (e) => {
    log('sshd:', e.message);
    ws.terminate();
  });
  ws.on('message', (data, isBinary) => {
    // The SSH stream only ever travels in binary messages.
    if (!isBinary) {
      ws.close(1002);
      ws.terminate();
      return;
    }
    ssh.write(data);
  });
  ws.on('close', () => ssh.end());
  // ws has already sent its close frame for a protocol error; the connection ends with it.
  ws.on('error', (e) => {
    log('websocket:', e.message);
    ws.terminate();
  });
}

function main() {
  let settings;
  try {
    settings = parseArgs(process.argv.slice(2));
  } catch (e) {
    log(e.message);
    process.exit(2);
  }
  const target = splitHostPort(settings.target);
  const server = https.createServer({
    cert: fs.readFileSync(settings.cert),
    key: fs.readFileSync(settings.key),
    handshakeTimeout: HANDSHAKE_MS,
    headersTimeout: REQUEST_MS,
    requestTimeout: REQUEST_MS,
    connectionsCheckingInterval: 1000,
  });
  const wss = new WebSocketServer({ noServer: true, maxPayload: MESSAGE_LIMIT_BYTES });
  server.on('request', (req, res) => {
    res.writeHead(503, { 'Content-Type': 'text/plain', Connection: 'close' });
    res.end('not a tunnel request\n');
  });
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => socket.destroy());
    if (!(same(req.headers[DEVICE_HEADER], settings.device) & same(req.headers[TOKEN_HEADER], settings.token))) {
      refuse(socket, '401 Unauthorized', 'unknown device\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => tunnel(ws, target));
  });
  // Malformed requests and dropped handshakes end their connection quietly.
  server.on('clientError', (_e, socket) => socket.destroy());
  server.on('tlsClientError', () => {});
  const listen = splitHostPort(settings.listen);
  server.listen(listen.port, listen.host, () => {
    process.stdout.write(`listening ${server.address().port}\n`);
  });
  const stop = () => {
    for (const ws of wss.clients) ws.terminate();
    server.closeAllConnections();
    server.close(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
