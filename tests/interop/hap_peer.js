'use strict';
// A HAP controller peer (hap-controller) driven one operation at a time: one
// JSON request per line on stdin, one JSON answer per line on stdout. Used by
// the accessory model's server tests and the application's pairing test
// through hk::test::NodePeer.
//
// Requests ({"op": ..., ...}); every answer has "ok" (and "error" when false):
//   identify {port}                  -> the unpaired accessory's identify (POST /identify)
//   pair {port, code}                -> pairs as controller "A" (admin)
//   addPairing {name, admin}         -> A adds a pairing with a fresh Ed25519 key,
//                                       usable as controller `name`
//   accessories {client}             -> {accessories}
//   accessoriesStrict {client}       -> {status, utf8, json, accessories}: GET /accessories
//                                       decoded as strict UTF-8 (utf8 false on any
//                                       ill-formed byte), then parsed (json)
//   get {client, ids, meta?}         -> {characteristics}
//   put {client, values}             -> {result} (the 207 body, or the request on 204)
//   subscribe {client, ids}          -> starts collecting that client's events
//   events {client, ms}              -> waits ms, then {events} collected so far (and clears them)
//   close {client}
// Every hap-controller call has a time-out, and the peer ends itself after
// RUN_TIMEOUT_MS whatever happens.
const fs = require('fs');
const path = require('path');
const readline = require('readline');

if (!fs.existsSync(path.join(__dirname, 'node_modules', 'hap-controller'))) {
  process.stdout.write(JSON.stringify({ ok: false, error: 'tests/interop/node_modules is missing' }) + '\n');
  process.exit(1);
}
const { HttpClient } = require('hap-controller');
const sodium = require('libsodium-wrappers');
const { withTimeout, sleep } = require('./timeouts');

const RUN_TIMEOUT_MS = 120000;

setTimeout(() => {
  process.stderr.write('hap_peer: ran too long, ending\n');
  process.exit(3);
}, RUN_TIMEOUT_MS).unref();

let port = 0;
const pairings = {};  // name -> pairing data
const clients = {};   // name -> HttpClient (one subscription per client)
const events = {};    // name -> collected event bodies

function client(name) {
  if (!clients[name]) {
    if (!pairings[name]) throw new Error('no pairing named ' + name);
    clients[name] = new HttpClient('bridge', '127.0.0.1', port, pairings[name],
      { usePersistentConnections: true, subscriptionsUseSameConnection: true });
    events[name] = [];
    clients[name].on('event', (ev) => events[name].push(ev));
  }
  return clients[name];
}

const ops = {
  async identify(req) {
    const c = new HttpClient('bridge', '127.0.0.1', req.port, undefined, { usePersistentConnections: false });
    await withTimeout(c.identify(), 'identify');
    return {};
  },
  async pair(req) {
    port = req.port;
    const c = new HttpClient('bridge', '127.0.0.1', port, undefined, { usePersistentConnections: false });
    await withTimeout(c.pairSetup(req.code), 'pair-setup');
    pairings.A = c.getLongTermData();
    return {};
  },
  async addPairing(req) {
    await sodium.ready;
    const keys = sodium.crypto_sign_seed_keypair(Buffer.from(sodium.randombytes_buf(32)));
    const id = sodium.to_hex(sodium.randombytes_buf(16)).toUpperCase();
    const identifier = [id.slice(0, 8), id.slice(8, 12), id.slice(12, 16), id.slice(16, 20), id.slice(20)].join('-');
    await withTimeout(client('A').addPairing(identifier, Buffer.from(keys.publicKey), !!req.admin), 'add pairing');
    const a = pairings.A;
    pairings[req.name] = {
      AccessoryPairingID: a.AccessoryPairingID,
      AccessoryLTPK: a.AccessoryLTPK,
      iOSDevicePairingID: Buffer.from(identifier).toString('hex'),
      iOSDeviceLTSK: Buffer.from(keys.privateKey).toString('hex'),
      iOSDeviceLTPK: Buffer.from(keys.publicKey).toString('hex'),
    };
    return {};
  },
  async accessories(req) {
    return { accessories: (await withTimeout(client(req.client).getAccessories(), 'accessories')).accessories };
  },
  async accessoriesStrict(req) {
    const c = client(req.client);
    const connection = await withTimeout(c.getDefaultVerifiedConnection(), 'connect');
    try {
      const response = await withTimeout(connection.get('/accessories'), 'accessories');
      let text = null;
      let parsed = null;
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(response.body));
      } catch (e) {
        // utf8 stays false
      }
      try {
        parsed = text === null ? null : JSON.parse(text);
      } catch (e) {
        // json stays false
      }
      return {
        status: response.statusCode,
        utf8: text !== null,
        json: parsed !== null,
        accessories: parsed ? parsed.accessories : null,
      };
    } finally {
      c.closeMaybePersistentConnection(connection);
    }
  },
  async get(req) {
    const r = await withTimeout(client(req.client).getCharacteristics(req.ids, { meta: !!req.meta }), 'get');
    return { characteristics: r.characteristics };
  },
  async put(req) {
    return { result: await withTimeout(client(req.client).setCharacteristics(req.values), 'put') };
  },
  async subscribe(req) {
    await withTimeout(client(req.client).subscribeCharacteristics(req.ids), 'subscribe');
    return {};
  },
  async events(req) {
    await sleep(req.ms || 0);
    const got = events[req.client] || [];
    events[req.client] = [];
    return { events: got };
  },
  async close(req) {
    const c = clients[req.client];
    delete clients[req.client];
    if (c) {
      try {
        await withTimeout(c.close(), 'close', 3000);
      } catch (e) {
        // closed anyway
      }
    }
    return {};
  },
};

// One request at a time, answered in order.
let queue = Promise.resolve();
const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on('line', (line) => {
  queue = queue.then(async () => {
    let answer;
    try {
      const req = JSON.parse(line);
      const op = ops[req.op];
      if (!op) throw new Error('unknown op ' + req.op);
      answer = Object.assign({ ok: true }, await op(req));
    } catch (e) {
      answer = { ok: false, error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  });
});
rl.on('close', () => {
  queue.then(() => process.exit(0));
});
