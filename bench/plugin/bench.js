'use strict';
// Drives hkplugin as its host starts it, against the fake controller and the
// fake plugin host, with hap-controller as the HomeKit controller:
//   1. idle cost while online and unpaired;
//   2. pairs, subscribes to the sample switch's On, then times value changes
//      pushed by the fake controller until their events reach hap-controller;
//   3. idle cost while paired with that one subscribed session.
// Prints one JSON object on stdout. Called by run_bench.sh.
// Usage: node bench.js BUILD_DIR TOP_DIR IDLE_SECONDS CHANGES
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const [build, top, idleArg, changesArg] = process.argv.slice(2);
const idleS = Number(idleArg || 30);
const changes = Number(changesArg || 100);
const interop = path.join(top, 'tests', 'interop');
const { HttpClient } = require(path.join(interop, 'node_modules', 'hap-controller'));
const { withTimeout, sleep } = require(path.join(interop, 'timeouts'));

const kSwitchActive = '1a2b0004-0013-0104-00ff00ff00000013';
const kSwitchService = '00000049-0000-1000-8000-0026BB765291';
const kOn = '00000025-0000-1000-8000-0026BB765291';
const kName = '00000023-0000-1000-8000-0026BB765291';
const isType = (t, long) => t === long || t === long.slice(0, 8).replace(/^0+/, '');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'hkbench-'));
const root = path.join(work, 'root');
fs.mkdirSync(path.join(root, 'log'), { recursive: true });
const children = [];
function cleanup() {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch (e) { /* gone */ }
  }
  fs.rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);
setTimeout(() => { process.stderr.write('bench: ran too long\n'); process.exit(3); }, (2 * idleS + 5 * changes + 180) * 1000).unref();

// A child whose stdout lines are kept and can be waited for.
function start(exe, args, env) {
  const c = spawn(exe, args, { env: Object.assign({}, process.env, env || {}), stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(c);
  c.lines = [];
  c.waiters = [];
  let rest = '';
  c.stdout.on('data', (d) => {
    rest += d.toString();
    let i;
    while ((i = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, i);
      rest = rest.slice(i + 1);
      c.lines.push(line);
      c.waiters = c.waiters.filter((w) => !(w.re.test(line) && (w.resolve(line), true)));
    }
  });
  c.waitLine = (re, ms, what) => {
    const seen = c.lines.find((l) => re.test(l));
    if (seen) return Promise.resolve(seen);
    return withTimeout(new Promise((resolve) => c.waiters.push({ re, resolve })), what, ms);
  };
  return c;
}

function ticks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]);
}
function threadTicks(pid) {
  const out = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const s = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    const comm = s.slice(s.indexOf('(') + 1, s.lastIndexOf(')'));
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    out[`${tid} ${comm}`] = Number(f[11]) + Number(f[12]);
  }
  return out;
}
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const hz = 100; // CLK_TCK on Linux

async function idle(pid) {
  const before = ticks(pid);
  const tb = threadTicks(pid);
  await sleep(idleS * 1000);
  const ta = threadTicks(pid);
  const threads = {};
  for (const k of Object.keys(ta)) {
    const d = ta[k] - (tb[k] || 0);
    if (d > 0) threads[k] = d;
  }
  return { cpuPct: (100 * (ticks(pid) - before)) / hz / idleS, rssMiB: rssMiB(pid), threadTicks: threads };
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

async function main() {
  const controller = start(path.join(build, 'tools/fakecontroller/fakecontroller'), ['--port', '0']);
  const listening = await controller.waitLine(/^listening/, 10000, 'fake controller');
  const ctrlPort = Number(/:(\d+)$/.exec(listening)[1]);

  const socket = path.join(root, '1a2b3c4d-0001-0002-0003040506070809');
  const plugin = start(path.join(build, 'hkplugin'), [socket], { AVAHI_COMPAT_NOWARN: '1', HKPLUGIN_ROOT: root });
  const init = fs.readFileSync(path.join(top, 'tools/fakehost/init.example.json'), 'utf8')
    .replace('"httpPort": 8080', `"httpPort": ${ctrlPort}`);
  fs.writeFileSync(path.join(work, 'init.json'), init);
  const host = start(path.join(build, 'tools/fakehost/fakehost'),
    ['--socket', socket, '--init', path.join(work, 'init.json'), '--stdin', '--wait-ms', '0', '--exit']);
  await host.waitLine(/\{"cmd":"onlineState","msg":\{"state":true\}\}/, 60000, 'online');
  await sleep(2000); // the start's own work settles

  const unpaired = await idle(plugin.pid);

  const logText = fs.readFileSync(path.join(root, 'log', 'hkPlugin.log'), 'utf8');
  const m = [...logText.matchAll(/Accessory server listening on port (\d+)/g)].pop();
  const hapPort = Number(m[1]);
  host.stdin.write('ws pairingInfo\n');
  const wsLine = await host.waitLine(/"cmd":"webservice".*setupCode/, 10000, 'pairingInfo');
  const code = /setupCode\\?"\s*:\s*\\?"(\d{3}-\d{2}-\d{3})/.exec(wsLine)[1];

  const setup = new HttpClient('bridge', '127.0.0.1', hapPort, undefined, { usePersistentConnections: false });
  await withTimeout(setup.pairSetup(code), 'pair-setup');
  const client = new HttpClient('bridge', '127.0.0.1', hapPort, setup.getLongTermData(),
    { usePersistentConnections: true, subscriptionsUseSameConnection: true });
  const list = await withTimeout(client.getAccessories(), 'accessories');
  let id = null;
  for (const acc of list.accessories) {
    for (const svc of acc.services) {
      if (!isType(svc.type, kSwitchService)) continue;
      const name = svc.characteristics.find((c) => isType(c.type, kName));
      const on = svc.characteristics.find((c) => isType(c.type, kOn));
      if (name && name.value === 'Blind switch' && on) id = `${acc.aid}.${on.iid}`;
    }
  }
  if (!id) throw new Error('no switch in the accessories');
  const onIid = Number(id.split('.')[1]);

  let pending = null;
  client.on('event', (ev) => {
    const t = process.hrtime.bigint();
    for (const c of ev.characteristics || []) {
      if (c.iid === onIid && pending && Boolean(c.value) === pending.value) {
        const p = pending;
        pending = null;
        p.resolve(Number(t - p.t0) / 1e6);
      }
    }
  });
  await withTimeout(client.subscribeCharacteristics([id]), 'subscribe');
  await sleep(500);

  const samples = [];
  let lost = 0;
  let value = false; // the sample's switch starts on
  for (let i = 0; i < changes; i++) {
    const p = new Promise((resolve) => { pending = { value, resolve, t0: process.hrtime.bigint() }; });
    controller.stdin.write(`value ${kSwitchActive} ${value ? 1 : 0}\n`);
    try {
      samples.push(await withTimeout(p, 'event', 5000));
    } catch (e) {
      lost++;
      pending = null;
    }
    value = !value;
    await sleep(100 + Math.floor(Math.random() * 50)); // past the collection window, not in step with it
  }
  samples.sort((a, b) => a - b);

  const paired = await idle(plugin.pid);
  try { await withTimeout(client.close(), 'close', 3000); } catch (e) { /* closed anyway */ }
  host.stdin.end();
  controller.stdin.write('quit\n');

  return {
    cores: os.cpus().length,
    load: fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
    idleS,
    unpaired,
    paired,
    latency: {
      changes,
      received: samples.length,
      lost,
      medianMs: pct(samples, 50),
      p95Ms: pct(samples, 95),
      minMs: samples[0],
      maxMs: samples[samples.length - 1],
    },
  };
}

main().then((r) => {
  process.stdout.write(JSON.stringify(r) + '\n');
  process.exit(0);
}, (e) => {
  process.stderr.write(`bench: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
