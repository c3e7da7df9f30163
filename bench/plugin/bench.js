'use strict';
// Drives hkplugin as its host starts it, against the fake controller and the
// fake plugin host, with hap-controller as the HomeKit controller. The fake
// controller serves the sample structure grown to the bridge's 149 accessories
// (copies of the sample's controls and a hundred switches that start off).
//   1. idle cost while online and unpaired;
//   2. pairs, subscribes, then times value changes pushed by the fake
//      controller until their events reach hap-controller: first the first
//      change of each of the hundred switches (raised at once), then repeated
//      changes of one switch (batched by the notification scheduler);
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

// The sample structure grown to `total` bridged accessories. Generated UUIDs
// keep the sample's shape with their own first group.
const kSampleAccessories = 10; // what the sample structure gives
const kFreshSwitches = 100;
function grownStructure(total) {
  const structure = JSON.parse(fs.readFileSync(path.join(top, 'tests/fixtures/structure-sample.json'), 'utf8'));
  const values = JSON.parse(fs.readFileSync(path.join(top, 'tests/fixtures/structure-sample.values.json'), 'utf8'));
  const hex = (n, w) => n.toString(16).padStart(w, '0');
  let nextState = 0;
  const uuid = (kind, n) => `9b7c${hex(kind, 4)}-${hex(n & 0xffff, 4)}-01${hex(kind, 2)}-00ff00ff${hex(n, 8)}`;
  const add = (n, name, type, template, stateValues) => {
    const id = uuid(3, n);
    const states = {};
    for (const [key, value] of Object.entries(stateValues)) {
      const sid = uuid(4, nextState++);
      states[key] = sid;
      values[sid] = value;
    }
    structure.controls[id] = Object.assign({}, template, { name, type, links: [], states, uuidAction: id });
    return states;
  };
  const controls = Object.values(structure.controls);
  const switchTemplate = controls.find((c) => c.type === 'Switch');
  const fresh = [];
  for (let i = 0; i < kFreshSwitches; i++) {
    fresh.push(add(i, `Fresh switch ${i}`, 'Switch', switchTemplate, { active: 0 }).active);
  }
  // One accessory each: the sample's supported single-accessory controls.
  const copied = controls.filter((c) => ['Jalousie', 'Gate', 'Window', 'IRoomControllerV2', 'Ventilation',
    'TimedSwitch', 'Pushbutton', 'Switch'].includes(c.type) && c.name !== 'Fresh switch 0');
  for (let i = 0; kSampleAccessories + kFreshSwitches + i < total; i++) {
    const c = copied[i % copied.length];
    const sv = {};
    for (const [key, sid] of Object.entries(c.states)) sv[key] = values[sid] !== undefined ? values[sid] : 0;
    add(kFreshSwitches + i, `${c.name} ${i}`, c.type, c, sv);
  }
  return { structure, values, fresh };
}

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

// CPU time per thread in nanoseconds from schedstat: exact, where the
// clock-tick counters of stat miss most of a thread's short wake-ups.
function threadNs(pid) {
  const out = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out[`${tid} ${comm}`] = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch (e) { /* the thread ended */ }
  }
  return out;
}
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function idle(pid) {
  const before = threadNs(pid);
  await sleep(idleS * 1000);
  const after = threadNs(pid);
  const threads = {}; // microseconds of CPU per second of idle
  let total = 0;
  for (const k of Object.keys(after)) {
    const d = after[k] - (before[k] || 0);
    total += d;
    if (d > 0) threads[k] = d / 1000 / idleS;
  }
  return { cpuPct: (100 * total) / 1e9 / idleS, rssMiB: rssMiB(pid), threadUsPerS: threads };
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

async function main() {
  const grown = grownStructure(149);
  fs.writeFileSync(path.join(work, 'structure.json'), JSON.stringify(grown.structure));
  fs.writeFileSync(path.join(work, 'values.json'), JSON.stringify(grown.values));
  const controller = start(path.join(build, 'tools/fakecontroller/fakecontroller'),
    ['--port', '0', '--structure', path.join(work, 'structure.json'), '--values', path.join(work, 'values.json')]);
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
  // On a fresh root the server first starts with the bridge alone and again
  // once the accessories are built: wait for the second start.
  const logFile = path.join(root, 'log', 'hkPlugin.log');
  for (let waited = 0; ; waited += 100) {
    const text = fs.readFileSync(logFile, 'utf8');
    const ready = text.lastIndexOf('OnAccessoriesReady, cnt: ');
    if (ready >= 0 && text.indexOf('Accessory server listening on port', ready) > ready) break;
    if (waited > 60000) throw new Error('the accessories did not become ready');
    await sleep(100);
  }
  await sleep(2000); // the start's own work settles

  const unpaired = await idle(plugin.pid);

  const logText = fs.readFileSync(logFile, 'utf8');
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
  const switchOn = {}; // switch name -> "aid.iid" of its On
  for (const acc of list.accessories) {
    for (const svc of acc.services) {
      if (!isType(svc.type, kSwitchService)) continue;
      const name = svc.characteristics.find((c) => isType(c.type, kName));
      const on = svc.characteristics.find((c) => isType(c.type, kOn));
      if (name && on) switchOn[name.value] = `${acc.aid}.${on.iid}`;
    }
  }
  const bridged = list.accessories.length - 1;
  const id = switchOn['Blind switch'];
  const fresh = grown.fresh.map((state, i) => ({ state, id: switchOn[`Fresh switch ${i}`] })).filter((f) => f.id);
  if (!id || fresh.length === 0) throw new Error(`no switch in the ${bridged} accessories: ${Object.keys(switchOn).join(', ')}`);

  let pending = null;
  client.on('event', (ev) => {
    const t = process.hrtime.bigint();
    for (const c of ev.characteristics || []) {
      if (pending && `${c.aid}.${c.iid}` === pending.id && Boolean(c.value) === pending.value) {
        const p = pending;
        pending = null;
        p.resolve(Number(t - p.t0) / 1e6);
      }
    }
  });
  await withTimeout(client.subscribeCharacteristics([id, ...fresh.map((f) => f.id)]), 'subscribe');
  await sleep(500);

  // Times each change from the line written to the fake controller to its event.
  async function timeChanges(steps) {
    const samples = [];
    let lost = 0;
    for (const step of steps) {
      const p = new Promise((resolve) => { pending = { id: step.id, value: step.value, resolve, t0: process.hrtime.bigint() }; });
      controller.stdin.write(`value ${step.state} ${step.value ? 1 : 0}\n`);
      try {
        samples.push(await withTimeout(p, 'event', 5000));
      } catch (e) {
        lost++;
        pending = null;
      }
      await sleep(100 + Math.floor(Math.random() * 50)); // past the collection window, not in step with it
    }
    samples.sort((a, b) => a - b);
    return {
      changes: steps.length,
      received: samples.length,
      lost,
      medianMs: pct(samples, 50),
      p95Ms: pct(samples, 95),
      minMs: samples[0],
      maxMs: samples[samples.length - 1],
    };
  }
  // The first change of each fresh switch, then one switch toggled over and over
  // (the sample's switch starts on).
  const first = await timeChanges(fresh.slice(0, changes).map((f) => ({ state: f.state, id: f.id, value: true })));
  const repeated = await timeChanges(Array.from({ length: changes }, (_, i) => ({ state: kSwitchActive, id, value: i % 2 === 1 })));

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
    bridged,
    latency: { first, repeated },
  };
}

main().then((r) => {
  process.stdout.write(JSON.stringify(r) + '\n');
  process.exit(0);
}, (e) => {
  process.stderr.write(`bench: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
