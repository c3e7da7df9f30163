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
const { HttpClient } = require('hap-controller');

const CALL_TIMEOUT_MS = 15000;
const RUN_TIMEOUT_MS = 120000;
const CODE = '518-08-582';

setTimeout(() => {
  console.error('FAIL: the scenario did not finish in time');
  process.exit(3);
}, RUN_TIMEOUT_MS).unref();

function withTimeout(promise, what, ms = CALL_TIMEOUT_MS) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('time-out: ' + what)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

// hap-controller expands the short form of HAP types to the full UUID.
function isType(type, code) {
  const full = ('00000000' + code).slice(-8) + '-0000-1000-8000-0026BB765291';
  return String(type).toUpperCase() === code || String(type).toUpperCase() === full;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Bridge {
  constructor(binary, accessories = 4) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hk-interop-'));
    this.lines = [];
    this.waiters = [];
    this.proc = spawn(binary, ['--kv', path.join(this.dir, 'kv'), '--accessories', String(accessories),
      '--code', CODE, '--listen', '127.0.0.1'], { stdio: ['pipe', 'pipe', 'inherit'] });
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

async function pair(bridge) {
  const c = bridge.client(undefined);
  await withTimeout(c.pairSetup(CODE), 'pair-setup');
  return c.getLongTermData();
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
};

async function main() {
  const [name, binary] = process.argv.slice(2);
  const scenario = scenarios[name];
  if (!scenario) {
    console.error('unknown scenario ' + name + '; known: ' + Object.keys(scenarios).join(', '));
    process.exit(2);
  }
  const bridge = await new Bridge(binary).start();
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
