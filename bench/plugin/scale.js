'use strict';
// Cost against the size of the controller's structure: the fake controller
// serves the sample structure grown to each of the given numbers of controls,
// of which the bridge serves 149 (the first start makes the first 149
// accessories visible, the rest stay hidden). Each plugin binary given runs on
// each size in turn, interleaved (the order flips every round), so that load
// from elsewhere on the machine falls on all alike. Per start:
//   - wall time from the plugin's spawn to its server listening on the built
//     accessories, and its CPU time until then, read when the log shows it
//     (also the part of it after the init data arrived);
//   - RSS and PSS 2 s later;
//   - CPU per pair-verify on a new connection and its close (hap-controller);
//   - CPU per GET /accessories on one verified connection.
// Prints one JSON object on stdout. Called by run_bench.sh.
// Usage: node scale.js TOP_DIR BUILD_DIR ROUNDS SIZES NAME=PLUGIN [NAME=PLUGIN ...]
//   BUILD_DIR holds the fake controller and fake host; SIZES e.g. 151,2002,10002
const fs = require('fs');
const os = require('os');
const path = require('path');
const common = require('./common');

const [top, build, roundsArg, sizesArg, ...pluginArgs] = process.argv.slice(2);
const rounds = Number(roundsArg || 3);
const sizes = String(sizesArg || '151,2002,10002').split(',').map(Number);
const plugins = pluginArgs.map((a) => ({ name: a.split('=')[0], exe: a.slice(a.indexOf('=') + 1) }));
const deps = common.interopModules(top);
const { HttpClient, withTimeout, sleep } = deps;
const kVerifies = 30;
const kGets = 20;

setTimeout(() => { process.stderr.write('scale: ran too long\n'); process.exit(3); }, 60 * 60 * 1000).unref();
const children = [];
const work = common.scratch(children);

async function once(exe, controls, grown, n) {
  const dir = path.join(work, `run${n}`);
  fs.mkdirSync(dir);
  const started = [];
  const run = await common.startPlugin(started, deps, { build, top, plugin: exe, dir, grown });
  children.push(...started);
  const pid = run.plugin.pid;
  // The process's CPU from its spawn until it served the accessories (the
  // goal's figure), and the part of it after the init data arrived.
  const startCpuMs = run.cpuAtServedMs;
  const initToServedCpuMs = run.cpuAtServedMs - (run.cpuAtInitMs || 0);
  await sleep(2000); // the start's own work settles
  const rssMiB = common.rssMiB(pid);
  const pssMiB = common.pssMiB(pid);

  const data = await common.pair(deps, run.host, run.hapPort);
  await sleep(200);
  let c0 = common.threadNs(pid);
  for (let i = 0; i < kVerifies; i++) {
    const client = new HttpClient('bridge', '127.0.0.1', run.hapPort, data);
    const conn = await withTimeout(client.getDefaultVerifiedConnection(), 'pair-verify');
    conn.close();
    await sleep(20); // the close reaches the plugin before the next verify
  }
  await sleep(200);
  const verifyCloseCpuMs = common.cpuDeltaMs(c0, common.threadNs(pid)) / kVerifies;

  const persistent = new HttpClient('bridge', '127.0.0.1', run.hapPort, data, { usePersistentConnections: true });
  const conn = await withTimeout(persistent.getDefaultVerifiedConnection(), 'pair-verify');
  const first = await withTimeout(conn.get('/accessories'), 'accessories');
  const served = JSON.parse(first.body.toString()).accessories.length - 1;
  c0 = common.threadNs(pid);
  for (let i = 0; i < kGets; i++) await withTimeout(conn.get('/accessories'), 'accessories');
  const getCpuMs = common.cpuDeltaMs(c0, common.threadNs(pid)) / kGets;
  persistent.closePersistentConnection();

  for (const c of started) {
    try { c.kill('SIGKILL'); } catch (e) { /* gone */ }
  }
  await sleep(300);
  fs.rmSync(dir, { recursive: true, force: true });
  return { controls, served, startMs: run.startMs, startCpuMs, initToServedCpuMs, rssMiB, pssMiB, verifyCloseCpuMs,
    getCpuMs };
}

async function main() {
  const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const loadStart = load();
  const results = {};
  let n = 0;
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 === 0 ? plugins : [...plugins].reverse();
    for (const controls of sizes) {
      const grown = common.grownStructure(top, controls - common.kUnsupportedSampleControls);
      for (const p of order) {
        process.stderr.write(`scale: round ${r + 1}/${rounds}, ${controls} controls, ${p.name}\n`);
        const m = await once(p.exe, controls, grown, n++);
        ((results[p.name] = results[p.name] || {})[controls] = results[p.name][controls] || []).push(m);
      }
    }
  }
  return { cores: os.cpus().length, loadStart, loadEnd: load(), rounds, sizes, plugins: plugins.map((p) => p.name), results };
}

main().then((r) => {
  process.stdout.write(JSON.stringify(r) + '\n');
  process.exit(0);
}, (e) => {
  process.stderr.write(`scale: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
