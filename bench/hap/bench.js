'use strict';
// Measures the test bridge (149 bridged accessories) with hap-controller:
//   node bench.js BRIDGE_BINARY [runs] [idleSeconds]
// Prints one Markdown table (median and spread over the runs).
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { HttpClient } = require(path.join(__dirname, '../../tests/interop/node_modules/hap-controller'));

const CODE = '518-08-582';
const [binary, runsArg, idleArg] = process.argv.slice(2);
const RUNS = Number(runsArg || 5);
const IDLE_S = Number(idleArg || 30);

setTimeout(() => {
  console.error('benchmark did not finish in time');
  process.exit(3);
}, 30 * 60 * 1000).unref();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

function procStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const cpuTicks = Number(stat[11]) + Number(stat[12]);
  const rssKiB = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { cpuTicks, rssKiB };
}

async function run() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hk-bench-'));
  const t0 = now();
  const proc = spawn(binary, ['--kv', path.join(dir, 'kv'), '--accessories', '149', '--code', CODE], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const lines = [];
  let waiter = null;
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, i));
      buf = buf.slice(i + 1);
      if (waiter) waiter();
    }
  });
  const waitLine = async (prefix) => {
    for (;;) {
      const idx = lines.findIndex((l) => l.startsWith(prefix));
      if (idx >= 0) return lines.splice(idx, 1)[0];
      await new Promise((r) => (waiter = r));
    }
  };
  const port = Number((await waitLine('port ')).split(' ')[1]);
  await waitLine('ready');
  const r = { listening: now() - t0 };

  const setup = new HttpClient('b', '127.0.0.1', port);
  await setup.pairSetup(CODE);
  const data = setup.getLongTermData();
  const persistent = new HttpClient('b', '127.0.0.1', port, data, { usePersistentConnections: true });
  await persistent.getCharacteristics(['2.51']);
  let t = now();
  await persistent.getCharacteristics(['2.51']);
  const plainRead = now() - t;
  const fresh = new HttpClient('b', '127.0.0.1', port, data);
  t = now();
  await fresh.getCharacteristics(['2.51']);
  r.pairVerify = now() - t - plainRead;

  t = now();
  const acc = await persistent.getAccessories();
  r.accessories = now() - t;
  r.accessoriesKiB = JSON.stringify(acc).length / 1024;

  const ids = [];
  for (let aid = 2; ids.length < 100; aid++) ids.push(`${aid}.${[51, 67, 84, 148][(aid - 2) % 4]}`);
  t = now();
  await persistent.getCharacteristics(ids);
  r.read100 = now() - t;

  t = now();
  await persistent.setCharacteristics({ '2.51': true });
  r.write = now() - t;

  const sub = new HttpClient('b', '127.0.0.1', port, data, { usePersistentConnections: true, subscriptionsUseSameConnection: true });
  let resolveEvent = null;
  sub.on('event', () => resolveEvent && resolveEvent());
  await sub.subscribeCharacteristics(['3.67']);
  const latencies = [];
  for (let i = 0; i < 5; i++) {
    const got = new Promise((res) => (resolveEvent = res));
    t = now();
    proc.stdin.write(`set 3 67 ${i % 2}\n`);
    await got;
    latencies.push(now() - t);
  }
  latencies.sort((a, b) => a - b);
  r.event = latencies[2];

  const before = procStat(proc.pid);
  await sleep(IDLE_S * 1000);
  const after = procStat(proc.pid);
  const hz = 100;
  r.idleCpuPercent = ((after.cpuTicks - before.cpuTicks) / hz / IDLE_S) * 100;
  r.idleRssKiB = after.rssKiB;

  const many = [];
  for (let i = 0; i < 16; i++) many.push(new HttpClient('b', '127.0.0.1', port, data, { usePersistentConnections: true }));
  await Promise.all(many.map((c) => c.getCharacteristics(['2.51'])));
  await sleep(200);
  r.rss16KiB = procStat(proc.pid).rssKiB;

  for (const c of [persistent, sub, ...many]) c.closePersistentConnection();
  proc.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
  return r;
}

(async () => {
  const results = [];
  for (let i = 0; i < RUNS; i++) results.push(await run());
  const rows = [
    ['time to listening (ms)', 'listening'],
    ['pair-verify (ms)', 'pairVerify'],
    ['GET /accessories (ms)', 'accessories'],
    ['GET /accessories size (KiB)', 'accessoriesKiB'],
    ['read of 100 characteristics (ms)', 'read100'],
    ['write round trip (ms)', 'write'],
    ['event latency (ms)', 'event'],
    ['idle CPU over ' + IDLE_S + ' s (%)', 'idleCpuPercent'],
    ['idle RSS (KiB)', 'idleRssKiB'],
    ['RSS with 16 verified sessions (KiB)', 'rss16KiB'],
  ];
  console.log('| measure | median | min | max |');
  console.log('|---|---|---|---|');
  for (const [label, key] of rows) {
    const v = results.map((x) => x[key]).sort((a, b) => a - b);
    const f = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(2));
    console.log(`| ${label} | ${f(v[Math.floor(v.length / 2)])} | ${f(v[0])} | ${f(v[v.length - 1])} |`);
  }
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
