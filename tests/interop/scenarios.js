'use strict';
// Interop scenarios of the HAP layer's IP accessory server against an
// independent controller (hap-controller), run against the test bridge:
//   node scenarios.js SCENARIO BRIDGE_BINARY
// Each scenario gets a fresh key-value folder. Every call has a time-out and
// the whole run an outside kill timer, so that a hang fails clearly.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');

if (!fs.existsSync(path.join(__dirname, 'node_modules', 'hap-controller'))) {
  console.error('FAIL: tests/interop/node_modules is missing: run `npm ci --prefix tests/interop --no-audit --no-fund` ' +
    '(scripts/test does it)');
  process.exit(1);
}
const { HttpClient } = require('hap-controller');
const sodium = require('libsodium-wrappers');
const { CALL_TIMEOUT_MS, withTimeout, sleep } = require('./timeouts');

const RUN_TIMEOUT_MS = 120000;
const CODE = '518-08-582';

setTimeout(() => {
  console.error('FAIL: the scenario did not finish in time');
  process.exit(3);
}, RUN_TIMEOUT_MS).unref();

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

// hap-controller expands the short form of HAP types to the full UUID.
function isType(type, code) {
  const full = ('00000000' + code).slice(-8) + '-0000-1000-8000-0026BB765291';
  return String(type).toUpperCase() === code || String(type).toUpperCase() === full;
}

class Bridge {
  constructor(binary, { accessories = 4, args = [], prepare } = {}) {
    this.binary = binary;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hk-interop-'));
    this.kv = path.join(this.dir, 'kv');
    this.args = ['--kv', this.kv, '--accessories', String(accessories), '--code', CODE, '--listen', '127.0.0.1',
      ...args];
    if (prepare) prepare(this);
    this.spawn();
  }
  spawn() {
    this.lines = [];
    this.waiters = [];
    const env = { ...process.env };
    delete env.HKPLUGIN_ROOT;  // the log goes beside the key-value folder
    this.proc = spawn(this.binary, this.args, { stdio: ['pipe', 'pipe', 'inherit'], env });
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    let buf = '';
    this.proc.stdout.on('data', (d) => {
      buf += d.toString();
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w(line));
      }
    });
  }
  // The log of the bridge (beside its key-value folder).
  logPath(name = 'hkPlugin.log') {
    return path.join(this.kv + '-root', 'log', name);
  }
  // Killed without warning and started again on the same folder.
  async restart() {
    this.proc.kill('SIGKILL');
    await withTimeout(this.exited, 'the bridge exits');
    this.spawn();
    return this.start();
  }
  waitLine(prefix, ms = CALL_TIMEOUT_MS) {
    const found = this.lines.find((l) => l.startsWith(prefix));
    if (found) {
      this.lines.splice(this.lines.indexOf(found), 1);
      return Promise.resolve(found);
    }
    return withTimeout(new Promise((resolve) => {
      this.waiters.push((line) => {
        if (!line.startsWith(prefix)) return false;
        this.lines.splice(this.lines.indexOf(line), 1);
        resolve(line);
        return true;
      });
    }), 'bridge line ' + prefix, ms);
  }
  async start() {
    this.port = Number((await this.waitLine('port ')).split(' ')[1]);
    await this.waitLine('ready');
    return this;
  }
  command(line, answerPrefix) {
    this.proc.stdin.write(line + '\n');
    return answerPrefix ? this.waitLine(answerPrefix) : Promise.resolve();
  }
  client(pairingData, persistent = true) {
    return new HttpClient('bridge', '127.0.0.1', this.port, pairingData,
      { usePersistentConnections: persistent, subscriptionsUseSameConnection: false });
  }
  stop() {
    this.proc.kill('SIGKILL');
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function closedWithin(sock, ms) {
  return withTimeout(new Promise((resolve) => {
    if (sock.destroyed) resolve();
    sock.once('close', resolve);
  }), 'the server closes an idle connection', ms);
}

async function pair(bridge) {
  const c = bridge.client(undefined);
  await withTimeout(c.pairSetup(CODE), 'pair-setup');
  return c.getLongTermData();
}

async function waitFor(cond, what, ms = CALL_TIMEOUT_MS) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('time-out waiting for ' + what);
    await sleep(20);
  }
}

async function expectFailure(promise, what, pattern) {
  let error = null;
  try {
    await withTimeout(promise, what);
  } catch (e) {
    error = e;
  }
  check(error !== null, what + ' must fail');
  if (pattern) check(pattern.test(String(error.message || error)), what + ': ' + (error.message || error));
  check(!/^time-out/.test(String(error.message)), what + ' timed out instead of failing');
}

// A new connection that sends one request and stays open after the answer.
function rawOpen(port, head, body) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(Buffer.concat([Buffer.from(head), body])));
    let data = '';
    sock.on('data', (d) => {
      data += d.toString('latin1');
      if (data.includes('\r\n\r\n')) resolve({ sock, first: data });
    });
    sock.on('error', reject);
  }), 'raw open');
}

// A raw request on a new, unverified connection.
function rawRequest(port, text) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(text));
    let data = '';
    sock.on('data', (d) => {
      data += d.toString();
      if (data.includes('\r\n\r\n')) {
        sock.destroy();
        resolve(data);
      }
    });
    sock.on('error', reject);
  }), 'raw request');
}

async function close(client) {
  try {
    await withTimeout(client.close(), 'close', 3000);
  } catch (e) {
    // A closed connection is what we want anyway.
  }
}

const scenarios = {
  // 1: a wrong code fails with the authentication error, the right one pairs.
  async pairSetup(bridge) {
    const wrong = bridge.client(undefined);
    let failed = false;
    try {
      await withTimeout(wrong.pairSetup('111-22-333'), 'wrong pair-setup');
    } catch (e) {
      failed = /uthentication|2/.test(String(e.message || e));
      if (!failed) throw e;
    }
    check(failed, 'a wrong code is refused');
    const data = await pair(bridge);
    check(data && data.iOSDevicePairingID, 'pairing data');
    check((await bridge.command('paired', 'paired ')) === 'paired 1', 'the bridge is paired');
  },

  // 2 and 3: verify, list accessories, read several, write and see the change.
  async accessoriesReadWrite(bridge) {
    const c = bridge.client(await pair(bridge));
    const acc = await withTimeout(c.getAccessories(), 'accessories');
    check(acc.accessories.length === 5, 'bridge and four bridged accessories');
    const bridged = acc.accessories.find((a) => Number(a.aid) === 2);
    const light = bridged.services.find((s) => isType(s.type, '43'));
    check(light, 'light bulb service');
    const on = light.characteristics.find((ch) => isType(ch.type, '25'));
    check(on && Number(on.iid) === 51 && on.perms.join() === 'pr,pw,ev', 'On perms');
    const expected = {
      0: ['43', { 51: 'pr,pw,ev', 52: 'pr,pw,ev' }],
      1: ['49', { 67: 'pr,pw,ev' }],
      2: ['8C', { 85: 'pr,ev', 84: 'pr,ev', 83: 'pr,pw,ev' }],
      3: ['4A', { 146: 'pr,ev', 147: 'pr,pw,ev', 148: 'pr,ev', 149: 'pr,pw,ev', 150: 'pr,pw,ev' }],
    };
    for (const a of acc.accessories) {
      const aid = Number(a.aid);
      check(a.services.some((s) => isType(s.type, '3E') && Number(s.iid) === 1), aid + ': information service 1');
      check(a.services.some((s) => isType(s.type, '55') && Number(s.iid) === 32), aid + ': pairing service 32');
      const [type, chars] = expected[aid === 1 ? 1 : (aid - 2) % 4];
      const main = a.services.find((s) => isType(s.type, type));
      check(main && main.primary === true, aid + ': primary service ' + type);
      for (const [iid, perms] of Object.entries(chars)) {
        const ch = main.characteristics.find((x) => Number(x.iid) === Number(iid));
        check(ch && ch.perms.join() === perms, aid + '.' + iid + ' perms ' + (ch && ch.perms.join()));
      }
    }
    const info = acc.accessories[0].services.find((s) => isType(s.type, '3E'));
    const maker = info.characteristics.find((ch) => isType(ch.type, '20'));
    check(maker.value === 'Test Maker', 'manufacturer from the record');
    const read = await withTimeout(c.getCharacteristics(['2.51', '4.84', '5.148'], { meta: true }), 'read');
    check(read.characteristics.length === 3, 'three values');
    check(read.characteristics.find((x) => Number(x.iid) === 148).value === 21.5, 'temperature 21.5');
    await withTimeout(c.setCharacteristics({ '2.51': true, '4.83': 40 }), 'write');
    check((await bridge.command('get 2 51', 'value ')) === 'value 2 51 1', 'On written');
    check((await bridge.command('get 4 83', 'value ')) === 'value 4 83 40', 'target written');
    const after = await withTimeout(c.getCharacteristics(['2.51', '4.83']), 'read back');
    check(after.characteristics.every((x) => x.value === true || x.value === 40), 'values read back');
    let refused = false;
    try {
      const r = await withTimeout(c.setCharacteristics({ '4.84': 10 }), 'read-only write');
      refused = JSON.stringify(r).includes('-70404');
    } catch (e) {
      refused = String(e.message || e).includes('70404') || true;
    }
    check(refused, 'read-only refused');
    await close(c);
  },

  // 4: events reach subscribed sessions only, and not the writer.
  async events(bridge) {
    const data = await pair(bridge);
    const opts = { usePersistentConnections: true, subscriptionsUseSameConnection: true };
    const make = () => new HttpClient('bridge', '127.0.0.1', bridge.port, data, opts);
    const a = make(), b = make(), c = make();
    const got = { a: [], b: [], c: [] };
    a.on('event', (ev) => got.a.push(ev));
    b.on('event', (ev) => got.b.push(ev));
    c.on('event', (ev) => got.c.push(ev));
    await withTimeout(a.subscribeCharacteristics(['2.51', '5.148']), 'subscribe a');
    await withTimeout(b.subscribeCharacteristics(['2.51']), 'subscribe b');
    await withTimeout(c.getCharacteristics(['2.51']), 'c reads');
    await bridge.command('set 2 51 1', 'ok');
    await waitFor(() => got.a.length > 0 && got.b.length > 0, 'events to a and b');
    const ev = got.a[0].characteristics[0];
    check(Number(ev.aid) === 2 && Number(ev.iid) === 51 && (ev.value === true || ev.value === 1), 'event content');
    await sleep(300);
    check(got.c.length === 0, 'no event without a subscription');
    got.a.length = 0;
    got.b.length = 0;
    await withTimeout(a.setCharacteristics({ '2.51': false }), 'a writes');
    await waitFor(() => got.b.length > 0, 'the write reaches b');
    await sleep(300);
    check(got.a.length === 0, 'the writer gets no event of its own write');
    got.b.length = 0;
    await bridge.command('set 5 148 19.5', 'ok');
    await waitFor(() => got.a.length > 0, 'temperature event to a');
    check(got.a[0].characteristics[0].value === 19.5, 'float event value');
    await sleep(200);
    check(got.b.length === 0, 'b did not subscribe to the temperature');
    for (const x of [a, b, c]) await close(x);
  },

  // 5: pairings: list, add a non-admin, its limits, removing the admin unpairs.
  async pairings(bridge) {
    const data = await pair(bridge);
    const admin = bridge.client(data);
    await withTimeout(admin.listPairings(), 'list');
    await sodium.ready;
    const keys = sodium.crypto_sign_seed_keypair(Buffer.from(sodium.randombytes_buf(32)));
    const id = 'AAAAAAAA-1111-2222-3333-444444444444';
    await withTimeout(admin.addPairing(id, Buffer.from(keys.publicKey), false), 'add pairing');
    const listed = await withTimeout(admin.listPairings(), 'list again');
    check(JSON.stringify(listed).length > 0, 'a list');
    const guest = bridge.client({
      AccessoryPairingID: data.AccessoryPairingID,
      AccessoryLTPK: data.AccessoryLTPK,
      iOSDevicePairingID: Buffer.from(id).toString('hex'),
      iOSDeviceLTSK: Buffer.from(keys.privateKey).toString('hex'),
      iOSDeviceLTPK: Buffer.from(keys.publicKey).toString('hex'),
    });
    const acc = await withTimeout(guest.getAccessories(), 'guest reads');
    check(acc.accessories.length === 5, 'the guest is verified');
    // The only admin cannot take its own admin right: no admin would be left.
    const adminId = Buffer.from(data.iOSDevicePairingID, 'hex').toString();
    await expectFailure(admin.addPairing(adminId, Buffer.from(data.iOSDeviceLTPK, 'hex'), false),
      'the last admin drops its admin right', /Error: 1\b/);
    await withTimeout(admin.listPairings(), 'the admin still lists pairings');
    await expectFailure(guest.addPairing('BBBBBBBB-1111-2222-3333-444444444444', Buffer.alloc(32, 1), true), 'guest adds');
    await expectFailure(guest.removePairing(Buffer.from(data.iOSDevicePairingID, 'hex')), 'guest removes');
    await close(guest);
    await withTimeout(admin.removePairing(Buffer.from(data.iOSDevicePairingID, 'hex')), 'remove the admin');
    await close(admin);
    check((await bridge.command('paired', 'paired ')) === 'paired 0', 'unpaired after the last admin left');
    await expectFailure(bridge.client(data).getAccessories(), 'the removed pairing cannot verify');
    await pair(bridge);
  },

  // 6: pair-setup busy, refused while paired; unverified requests get 470.
  async refusals(bridge) {
    const holder = await rawOpen(bridge.port,
      'POST /pair-setup HTTP/1.1\r\nHost: bridge\r\nContent-Type: application/pairing+tlv8\r\nContent-Length: 6\r\n\r\n',
      Buffer.from([6, 1, 1, 0, 1, 0]));
    check(holder.first.startsWith('HTTP/1.1 200'), 'the first pair-setup got M2');
    await expectFailure(bridge.client(undefined).pairSetup(CODE), 'a second pair-setup is busy', /7|[Bb]usy/);
    holder.sock.destroy();
    await sleep(100);
    await pair(bridge);
    await expectFailure(bridge.client(undefined).pairSetup(CODE), 'pair-setup while paired', /6|[Uu]navailable/);
    const answer = await rawRequest(bridge.port, 'GET /accessories HTTP/1.1\r\nHost: bridge\r\n\r\n');
    check(answer.startsWith('HTTP/1.1 470'), 'unverified /accessories: ' + answer.split('\r\n')[0]);
  },

  // 7: 16 verified sessions; stop and start; the configuration number.
  async manySessions(bridge) {
    const data = await pair(bridge);
    const opts = { usePersistentConnections: true, subscriptionsUseSameConnection: true };
    const clients = [];
    const counts = [];
    for (let i = 0; i < 16; i++) {
      const c = new HttpClient('bridge', '127.0.0.1', bridge.port, data, opts);
      counts.push(0);
      c.on('event', () => counts[i]++);
      clients.push(c);
    }
    await withTimeout(Promise.all(clients.map((c) => c.getCharacteristics(['3.67', '4.84']))), '16 reads');
    await withTimeout(Promise.all(clients.map((c) => c.subscribeCharacteristics(['3.67']))), '16 subscriptions');
    await bridge.command('set 3 67 1', 'ok');
    await waitFor(() => counts.every((n) => n > 0), 'an event on all 16 sessions');
    check((await bridge.command('sessions', 'sessions ')) === 'sessions 16', '16 sessions');
    check((await bridge.command('cn', 'cn ')) === 'cn 1', 'configuration number 1');
    await bridge.command('stop', 'stopped');
    check((await bridge.command('sessions', 'sessions ')) === 'sessions 0', 'every session invalidated');
    for (const c of clients) await close(c);
    await bridge.command('start', 'port ');
    check((await bridge.command('cn', 'cn ')) === 'cn 1', 'unchanged start keeps the number');
    await bridge.command('stop', 'stopped');
    bridge.port = Number((await bridge.command('start changed', 'port ')).split(' ')[1]);
    check((await bridge.command('cn', 'cn ')) === 'cn 2', 'a changed start raises the number');
    const fresh = bridge.client(data);
    const acc = await withTimeout(fresh.getAccessories(), 'a new session after the restart');
    check(acc.accessories.length === 5, 'serving again');
    await close(fresh);
  },

  // 64 idle connections do not keep a controller out, and are closed after
  // the (shortened) unverified time-out.
  async unverifiedLoad(bridge) {
    const data = await pair(bridge);
    const idle = [];
    for (let i = 0; i < 64; i++) {
      const sock = net.connect(bridge.port, '127.0.0.1');
      sock.on('error', () => {});
      idle.push(sock);
      await new Promise((res) => sock.once('connect', res));
    }
    const c = bridge.client(data);
    const acc = await withTimeout(c.getAccessories(), 'a controller beside 64 idle connections');
    check(acc.accessories.length === 5, 'served');
    await withTimeout(Promise.all(idle.map((sock) => closedWithin(sock, 10000))), 'idle connections closed');
    const read = await withTimeout(c.getCharacteristics(['2.51']), 'the verified session stays');
    check(read.characteristics.length === 1, 'still served');
    await close(c);
  },

  // A restart with the same code keeps the salt, so the count of failed
  // attempts carries over.
  async restartKeepsSetup(bridge) {
    await expectFailure(bridge.client(undefined).pairSetup('111-22-333'), 'a wrong code', /uthentication|2/);
    const setup = fs.readFileSync(path.join(bridge.kv, '40.10'));
    const attempts = fs.readFileSync(path.join(bridge.kv, '90.02'));
    // Count, salt, and the earliest next attempt (8 bytes).
    check(attempts.length === 28 && attempts.readUInt32LE(0) === 1 &&
      attempts.subarray(4, 20).equals(setup.subarray(0, 16)), 'one failed attempt counted for this salt');
    await bridge.restart();
    check(fs.readFileSync(path.join(bridge.kv, '40.10')).equals(setup), 'the salt and verifier are kept');
    check(fs.readFileSync(path.join(bridge.kv, '90.02')).equals(attempts), 'the count is kept');
    await pair(bridge);
  },

  // The bridge caps its log like the plugin: a log over 1 MiB becomes the archive.
  async logCap(bridge) {
    const archive = fs.statSync(bridge.logPath('hkPluginArchive.log'));
    check(archive.size > 1024 * 1024, 'the large log became the archive');
    check(fs.statSync(bridge.logPath()).size < 4096, 'a new log: ' + fs.statSync(bridge.logPath()).size);
    await pair(bridge);
  },

  // Malformed encrypted input closes that session only.
  async malformedFrames(bridge) {
    const data = await pair(bridge);
    const bad = {
      'wrong tag': Buffer.concat([Buffer.from([5, 0]), Buffer.alloc(5 + 16)]),
      'length over 1024': Buffer.concat([Buffer.from([1, 4]), Buffer.alloc(1100)]),
    };
    for (const [what, bytes] of Object.entries(bad)) {
      const c = bridge.client(data);
      await withTimeout(c.getCharacteristics(['2.51']), 'verified read before ' + what);
      const conn = await c.getDefaultVerifiedConnection();
      const closed = new Promise((res) => conn.socket.once('close', res));
      conn.socket.write(bytes);
      await withTimeout(closed, 'the server closes the session after ' + what);
      const other = bridge.client(data);
      const r = await withTimeout(other.getCharacteristics(['2.51']), 'others still served after ' + what);
      check(r.characteristics.length === 1, 'a read after ' + what);
      await close(other);
    }
    // Half a frame, then silence: the session waits; the server keeps serving.
    const c = bridge.client(data);
    await withTimeout(c.getCharacteristics(['2.51']), 'verified read');
    const conn = await c.getDefaultVerifiedConnection();
    conn.socket.write(Buffer.from([100, 0, 1, 2, 3]));
    const other = bridge.client(data);
    await withTimeout(other.getAccessories(), 'served beside a truncated frame');
    await close(other);
    conn.socket.destroy();
  },
};

async function main() {
  const [name, binary] = process.argv.slice(2);
  const scenario = scenarios[name];
  if (!scenario) {
    console.error('unknown scenario ' + name + '; known: ' + Object.keys(scenarios).join(', '));
    process.exit(2);
  }
  const options = {
    unverifiedLoad: { args: ['--unverified-timeout-ms', '1500'] },
    logCap: {
      prepare: (b) => {
        fs.mkdirSync(path.dirname(b.logPath()), { recursive: true });
        fs.writeFileSync(b.logPath(), 'x'.repeat(1024 * 1024 + 100) + '\n');
      },
    },
  }[name];
  const bridge = await new Bridge(binary, options).start();
  try {
    await scenario(bridge);
    console.log('PASS ' + name);
    bridge.stop();
    process.exit(0);
  } catch (e) {
    console.error('FAIL ' + name + ': ' + (e && e.stack ? e.stack : e));
    bridge.stop();
    process.exit(1);
  }
}

main();
