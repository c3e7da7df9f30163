'use strict';
// Side-by-side benchmark of our test bridge and a HAP-NodeJS bridge, both
// with 149 bridged accessories, driven by the same hap-controller client
// over 127.0.0.1. Runs are interleaved (ours, peer, peer, ours, ...), so that
// load from elsewhere on the machine falls on both alike.
//
//   node bench.js --ours BRIDGE_BINARY --peer PEER_SCRIPT [--runs 6] [--idle 15] [--json FILE]
//                 [--peer-name NAME]
// A peer that is not a .js file runs as a program of its own, for example an
// older build of our bridge (--peer-name before).
//
// Prints one Markdown table: operation | ours | HAP-NodeJS | ratio, each
// cell the median with the interquartile range and the number of samples.
// "raw" rows send one request over the client's encrypted connection and
// wait for the whole answer (the client still decrypts it); "library" rows
// are hap-controller's own calls, which also parse the JSON. Server CPU is
// the server process's on-CPU time (all its threads, /proc schedstat) over
// a batch, divided by the batch size.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const interop = path.join(__dirname, '../../tests/interop/node_modules/hap-controller');
const { HttpClient } = require(interop);
const HttpConnection = require(path.join(interop, 'lib/transport/ip/http-connection')).default;

const CODE = '518-08-582';
const ACCESSORIES = 149;
const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.ours || !args.peer) {
  console.error('usage: node bench.js --ours BRIDGE_BINARY --peer PEER_SCRIPT [--runs 6] [--idle 15] [--json FILE]');
  process.exit(2);
}
const RUNS = Number(args.runs || 6);
const IDLE_S = Number(args.idle || 15);
// Samples per run and operation.
const N = { pairVerify: 20, getRaw: 30, getLib: 10, read: 100, readLib: 30, write: 100, writeLib: 30, event: 20, many: 5 };

setTimeout(() => {
  console.error('benchmark did not finish in time');
  process.exit(3);
}, 60 * 60 * 1000).unref();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;

// The server's CPU time in ms, over all its threads.
function cpuMs(pid) {
  let ns = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
    } catch (e) {
      // a thread that just ended
    }
  }
  return ns / 1e6;
}
// Resident KiB per mapping (shared libraries by file name, [heap], [stack],
// other anonymous memory) and the anonymous and file-backed totals.
function rssByMapping(pid) {
  const by = {};
  let name = '';
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) name = path.basename(head[1]) || 'anonymous';
    const rss = /^Rss:\s+(\d+)/.exec(line);
    if (rss) by[name] = (by[name] || 0) + Number(rss[1]);
  }
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { by, anon: Number(/RssAnon:\s+(\d+)/.exec(status)[1]), file: Number(/RssFile:\s+(\d+)/.exec(status)[1]) };
}
function rssKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

const BRIDGES = {
  ours: (kv) => spawn(args.ours, ['--kv', kv, '--accessories', String(ACCESSORIES), '--code', CODE], {
    stdio: ['pipe', 'pipe', 'ignore'],
  }),
  peer: (kv) => {
    const bridgeArgs = ['--kv', kv, '--accessories', String(ACCESSORIES), '--code', CODE];
    const js = args.peer.endsWith('.js');
    return spawn(js ? process.execPath : args.peer, js ? [args.peer, ...bridgeArgs] : bridgeArgs, {
      stdio: ['pipe', 'pipe', 'ignore'],
    });
  },
};

function lineReader(proc) {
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
  return async (prefix) => {
    for (;;) {
      const idx = lines.findIndex((l) => l.startsWith(prefix));
      if (idx >= 0) return lines.splice(idx, 1)[0];
      await new Promise((r) => (waiter = r));
    }
  };
}

// Per characteristic type (short form) the one the read and write rows use.
const HAP_BASE = '-0000-1000-8000-0026BB765291';
const shortType = (t) => String(t).toUpperCase().replace(HAP_BASE, '').replace(/^0+/, '');
const READ_TYPES = ['25', '6D', '11']; // On, CurrentPosition, CurrentTemperature

async function run(kind, samples) {
  const add = (key, v) => {
    if (process.env.BENCH_TRACE && !samples[key]) process.stderr.write(`  ${kind} ${key}\n`);
    (samples[key] = samples[key] || []).push(v);
  };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hk-bench-'));
  const t0 = now();
  const proc = BRIDGES[kind](path.join(dir, 'kv'));
  const waitLine = lineReader(proc);
  const port = Number((await waitLine('port ')).split(' ')[1]);
  await waitLine('ready');
  add('listening', now() - t0);
  const pid = proc.pid;
  await sleep(500);
  add('rssStart', rssKiB(pid));
  samples.mappings = rssByMapping(pid);

  let t = now();
  const setup = new HttpClient('b', '127.0.0.1', port);
  await setup.pairSetup(CODE);
  add('pairSetup', now() - t);
  const data = setup.getLongTermData();

  // Pair-verify on a new connection each time; the connection is closed after.
  let c0 = cpuMs(pid);
  for (let i = 0; i < N.pairVerify; i++) {
    const client = new HttpClient('b', '127.0.0.1', port, data);
    t = now();
    const conn = await client.getDefaultVerifiedConnection();
    add('pairVerify', now() - t);
    conn.close();
  }
  await sleep(50);
  add('cpuPairVerify', (cpuMs(pid) - c0) / N.pairVerify);

  const persistent = new HttpClient('b', '127.0.0.1', port, data, { usePersistentConnections: true });
  const conn = await persistent.getDefaultVerifiedConnection();
  const raw = async (request) => {
    const response = await request();
    if (response.statusCode >= 300) throw new Error(`${kind}: status ${response.statusCode}`);
    return response;
  };

  // The first GET /accessories after the start, then warm ones.
  t = now();
  const first = await raw(() => conn.get('/accessories'));
  add('getFirst', now() - t);
  add('getBytes', first.body.length / 1024);
  const accessories = JSON.parse(first.body.toString()).accessories;
  const ids = [];
  const writeIds = [];
  for (const a of accessories) {
    if (a.aid === 1) continue;
    for (const s of a.services) {
      for (const c of s.characteristics) {
        if (READ_TYPES.includes(shortType(c.type))) ids.push(`${a.aid}.${c.iid}`);
        if (shortType(c.type) === '25' && writeIds.length < 1) writeIds.push({ aid: a.aid, iid: c.iid });
      }
    }
  }
  if (ids.length < 100 || !writeIds.length) throw new Error(`${kind}: unexpected accessory database`);
  const read100 = `/characteristics?id=${ids.slice(0, 100).join(',')}`;
  const target = writeIds[0];

  c0 = cpuMs(pid);
  for (let i = 0; i < N.getRaw; i++) {
    t = now();
    await raw(() => conn.get('/accessories'));
    add('getRaw', now() - t);
  }
  add('cpuGet', (cpuMs(pid) - c0) / N.getRaw);
  for (let i = 0; i < N.getLib; i++) {
    t = now();
    await persistent.getAccessories();
    add('getLib', now() - t);
  }

  c0 = cpuMs(pid);
  for (let i = 0; i < N.read; i++) {
    t = now();
    await raw(() => conn.get(read100));
    add('readRaw', now() - t);
  }
  add('cpuRead', (cpuMs(pid) - c0) / N.read);
  for (let i = 0; i < N.readLib; i++) {
    t = now();
    await persistent.getCharacteristics(ids.slice(0, 100));
    add('readLib', now() - t);
  }

  c0 = cpuMs(pid);
  for (let i = 0; i < N.write; i++) {
    const body = JSON.stringify({ characteristics: [{ aid: target.aid, iid: target.iid, value: i % 2 === 1 }] });
    t = now();
    await raw(() => conn.put('/characteristics', body));
    add('writeRaw', now() - t);
  }
  add('cpuWrite', (cpuMs(pid) - c0) / N.write);
  for (let i = 0; i < N.writeLib; i++) {
    t = now();
    await persistent.setCharacteristics({ [`${target.aid}.${target.iid}`]: i % 2 === 1 });
    add('writeLib', now() - t);
  }

  // Event latency: a value set through the bridge's stdin until the event arrives.
  const sub = new HttpClient('b', '127.0.0.1', port, data, { usePersistentConnections: true, subscriptionsUseSameConnection: true });
  let resolveEvent = null;
  sub.on('event', () => resolveEvent && resolveEvent());
  const evId = ids[1];
  await sub.subscribeCharacteristics([evId]);
  const [evAid, evIid] = evId.split('.');
  for (let i = 0; i < N.event; i++) {
    const got = new Promise((res) => (resolveEvent = res));
    t = now();
    proc.stdin.write(`set ${evAid} ${evIid} ${i % 2 ? 0 : 1}\n`); // a change each time
    await got;
    add('event', now() - t);
    await sleep(5);
  }

  // 16 controllers at once: connect, pair-verify and one read each.
  let many = [];
  for (let k = 0; k < N.many; k++) {
    for (const c of many) c.closePersistentConnection();
    await sleep(100);
    many = [];
    for (let i = 0; i < 16; i++) many.push(new HttpClient('b', '127.0.0.1', port, data, { usePersistentConnections: true }));
    t = now();
    await Promise.all(many.map((c) => c.getCharacteristics([ids[0]])));
    add('many16', now() - t);
  }
  await sleep(500);
  add('rss16', rssKiB(pid));

  // Idle with those 16 sessions open, then with only the first two.
  c0 = cpuMs(pid);
  await sleep(IDLE_S * 1000);
  add('idleCpu', ((cpuMs(pid) - c0) / (IDLE_S * 1000)) * 100);
  for (const c of many) c.closePersistentConnection();
  await sleep(IDLE_S * 1000);
  add('rssIdle', rssKiB(pid));

  for (const c of [persistent, sub]) c.closePersistentConnection();
  proc.kill('SIGKILL');
  await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
  fs.rmSync(dir, { recursive: true, force: true });
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => {
    const x = (v.length - 1) * p;
    const lo = Math.floor(x);
    return v[lo] + (v[Math.min(lo + 1, v.length - 1)] - v[lo]) * (x - lo);
  };
  return { median: q(0.5), q1: q(0.25), q3: q(0.75), n: v.length };
}

function fmt(x) {
  if (x === 0) return '0';
  const a = Math.abs(x);
  return a >= 100 ? x.toFixed(0) : a >= 10 ? x.toFixed(1) : a >= 1 ? x.toFixed(2) : a >= 0.01 ? x.toFixed(3) : x.toPrecision(2);
}

const ROWS = [
  ['start to listening (ms)', 'listening'],
  ['pair-setup, library (ms)', 'pairSetup'],
  ['pair-verify on a new connection, library (ms)', 'pairVerify'],
  ['GET /accessories, first after start, raw (ms)', 'getFirst'],
  ['GET /accessories, warm, raw (ms)', 'getRaw'],
  ['GET /accessories, warm, library (ms)', 'getLib'],
  ['GET /accessories answer (KiB)', 'getBytes'],
  ['read of 100 characteristics, warm, raw (ms)', 'readRaw'],
  ['read of 100 characteristics, warm, library (ms)', 'readLib'],
  ['write of one characteristic, warm, raw (ms)', 'writeRaw'],
  ['write of one characteristic, warm, library (ms)', 'writeLib'],
  ['event latency (ms)', 'event'],
  ['16 concurrent sessions: verify and read (ms)', 'many16'],
  ['server CPU per pair-verify (ms)', 'cpuPairVerify'],
  ['server CPU per GET /accessories (ms)', 'cpuGet'],
  ['server CPU per read of 100 (ms)', 'cpuRead'],
  ['server CPU per write (ms)', 'cpuWrite'],
  [`server CPU when idle with 18 sessions, over ${IDLE_S} s (%)`, 'idleCpu'],
  ['RSS after start (MiB)', 'rssStart', 1 / 1024],
  ['RSS with 16 more sessions (MiB)', 'rss16', 1 / 1024],
  ['idle RSS after the workload, 2 sessions open (MiB)', 'rssIdle', 1 / 1024],
];

(async () => {
  const samples = { ours: {}, peer: {} };
  for (let i = 0; i < RUNS; i++) {
    const order = i % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours'];
    for (const kind of order) {
      process.stderr.write(`run ${i + 1}/${RUNS}: ${kind}\n`);
      await run(kind, samples[kind]);
    }
  }
  if (args.json) fs.writeFileSync(args.json, JSON.stringify(samples));
  console.log(`| operation | ours | ${args['peer-name'] || 'HAP-NodeJS'} | ratio |`);
  console.log('|---|---|---|---|');
  for (const [label, key, scale = 1] of ROWS) {
    const a = stats(samples.ours[key].map((x) => x * scale));
    const b = stats(samples.peer[key].map((x) => x * scale));
    const cell = (s) => `${fmt(s.median)} (${fmt(s.q1)}–${fmt(s.q3)}, n=${s.n})`;
    const ratio = b.median > 0 ? fmt(a.median / b.median) : '–';
    console.log(`| ${label} | ${cell(a)} | ${cell(b)} | ${ratio} |`);
  }
  // The targets set for this server, as ratios to HAP-NodeJS.
  const ratio = (key) => stats(samples.ours[key]).median / stats(samples.peer[key]).median;
  const goal = (label, key, limit) => {
    const r = ratio(key);
    return `${label} ${fmt(r)} (target ${limit}: ${r <= limit ? 'met' : 'not met'})`;
  };
  if (!args['peer-name']) {
    console.log('');
    console.log(`Targets: ${goal('idle RSS after the workload', 'rssIdle', 0.1)}; ` +
      `${goal('RSS after start', 'rssStart', 0.1)}; ${goal('server CPU per GET /accessories', 'cpuGet', 0.05)}.`);
  }
  const m = samples.ours.mappings;
  const mib = (k) => (k / 1024).toFixed(2);
  const top = Object.entries(m.by).sort((a, b) => b[1] - a[1]).slice(0, 10);
  console.log('');
  console.log(`Our RSS after start, by mapping (last run): ${mib(m.anon)} MiB anonymous, ${mib(m.file)} MiB ` +
    `file-backed (mostly shared libraries); the largest: ${top.map(([n, k]) => `${n} ${mib(k)}`).join(', ')} (MiB).`);
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
