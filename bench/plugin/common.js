'use strict';
// What bench.js and scale.js share: the grown sample structure, children whose
// stdout lines can be waited for, per-thread CPU time, resident size, and a
// plugin started as its host starts it, against the fake controller and the
// fake plugin host, up to the moment its built accessories are served.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

function interopModules(top) {
  const interop = path.join(top, 'tests', 'interop');
  const { HttpClient } = require(path.join(interop, 'node_modules', 'hap-controller'));
  const { withTimeout, sleep } = require(path.join(interop, 'timeouts'));
  return { HttpClient, withTimeout, sleep };
}

// The sample structure grown to `total` bridged accessories (total + 2
// controls: the sample has two the bridge does not support). Generated UUIDs
// keep the sample's shape with their own first group. `fresh` are the state
// uuids of the hundred switches that start off.
const kSampleAccessories = 10; // what the sample structure gives
const kFreshSwitches = 100;
const kUnsupportedSampleControls = 2;
function grownStructure(top, total) {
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

// A child whose stdout lines are kept and can be waited for.
function startChild(children, withTimeout, exe, args, env) {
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
const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
// CPU time in ms between two threadNs() readings (a thread that started in
// between counts from zero; one that ended is lost).
function cpuDeltaMs(before, after) {
  let ns = 0;
  for (const [k, v] of Object.entries(after)) ns += v - (before[k] || 0);
  return ns / 1e6;
}
// The process's CPU time so far in ms: the live threads' schedstat, or the
// clock ticks of stat when they are more (they also count threads that ended,
// in steps of 10 ms).
function processCpuMs(pid) {
  const ns = sum(threadNs(pid));
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticksMs = ((Number(fields[11]) + Number(fields[12])) * 1000) / 100; // utime + stime, USER_HZ 100
  return Math.max(ns / 1e6, ticksMs);
}
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const pssMiB = (pid) => Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) / 1024;

// A scratch folder, removed with every child at exit.
function scratch(children) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'hkbench-'));
  process.on('exit', () => {
    for (const c of children) {
      try { c.kill('SIGKILL'); } catch (e) { /* gone */ }
    }
    fs.rmSync(work, { recursive: true, force: true });
  });
  return work;
}

// Starts the fake controller serving `grown`, then `plugin` (a binary) as the
// host starts it on a fresh root in `dir`, and the fake host from `build`;
// resolves once the built accessories are served. Returns the children, the
// HAP port, the log file, the start's wall time in ms (spawn of the plugin
// to its accessory server listening on the built list) and the plugin's CPU
// time (processCpuMs) read as soon as the log shows that server listening
// (cpuAtServedMs) and as soon as it shows the init data received
// (cpuAtInitMs; the log is polled every 5 ms, so each reading may come up to
// one poll late).
async function startPlugin(children, deps, { build, top, plugin, dir, grown }) {
  const { withTimeout, sleep } = deps;
  const root = path.join(dir, 'root');
  fs.mkdirSync(path.join(root, 'log'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'structure.json'), JSON.stringify(grown.structure));
  fs.writeFileSync(path.join(dir, 'values.json'), JSON.stringify(grown.values));
  const controller = startChild(children, withTimeout, path.join(build, 'tools/fakecontroller/fakecontroller'),
    ['--port', '0', '--structure', path.join(dir, 'structure.json'), '--values', path.join(dir, 'values.json')]);
  const listening = await controller.waitLine(/^listening/, 10000, 'fake controller');
  const ctrlPort = Number(/:(\d+)$/.exec(listening)[1]);
  const init = fs.readFileSync(path.join(top, 'tools/fakehost/init.example.json'), 'utf8')
    .replace('"httpPort": 8080', `"httpPort": ${ctrlPort}`);
  fs.writeFileSync(path.join(dir, 'init.json'), init);

  const socket = path.join(root, '1a2b3c4d-0001-0002-0003040506070809');
  const t0 = process.hrtime.bigint();
  const child = startChild(children, withTimeout, plugin, [socket], { AVAHI_COMPAT_NOWARN: '1', HKPLUGIN_ROOT: root });
  const host = startChild(children, withTimeout, path.join(build, 'tools/fakehost/fakehost'),
    ['--socket', socket, '--init', path.join(dir, 'init.json'), '--stdin', '--wait-ms', '0', '--exit']);
  // On a fresh root the server first starts with the bridge alone and again
  // once the accessories are built: wait for the second start.
  const logFile = path.join(root, 'log', 'hkPlugin.log');
  let hapPort = 0;
  let cpuAtInitMs;
  let cpuAtServedMs;
  for (let waited = 0; ; waited += 5) {
    const text = fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '';
    if (cpuAtInitMs === undefined && text.includes('HandleReceiveInit')) cpuAtInitMs = processCpuMs(child.pid);
    const ready = text.lastIndexOf('OnAccessoriesReady, cnt: ');
    const m = ready >= 0 ? /Accessory server listening on port (\d+)/.exec(text.slice(ready)) : null;
    if (m) {
      cpuAtServedMs = processCpuMs(child.pid);
      hapPort = Number(m[1]);
      break;
    }
    if (waited > 120000) throw new Error('the accessories did not become ready');
    await sleep(5);
  }
  const startMs = Number(process.hrtime.bigint() - t0) / 1e6;
  await host.waitLine(/\{"cmd":"onlineState","msg":\{"state":true\}\}/, 60000, 'online');
  return { controller, plugin: child, host, hapPort, logFile, startMs, cpuAtInitMs, cpuAtServedMs };
}

// Pair-setup with the code the fake host asks the plugin for.
async function pair(deps, host, hapPort) {
  const { HttpClient, withTimeout } = deps;
  host.stdin.write('ws pairingInfo\n');
  const wsLine = await host.waitLine(/"cmd":"webservice".*setupCode/, 10000, 'pairingInfo');
  const code = /setupCode\\?"\s*:\s*\\?"(\d{3}-\d{2}-\d{3})/.exec(wsLine)[1];
  const setup = new HttpClient('bridge', '127.0.0.1', hapPort, undefined, { usePersistentConnections: false });
  await withTimeout(setup.pairSetup(code), 'pair-setup');
  return setup.getLongTermData();
}

module.exports = {
  interopModules, grownStructure, kUnsupportedSampleControls, startChild, threadNs, cpuDeltaMs, processCpuMs, rssMiB, pssMiB,
  scratch, startPlugin, pair,
};
