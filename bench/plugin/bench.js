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
const common = require('./common');

const [build, top, idleArg, changesArg] = process.argv.slice(2);
const idleS = Number(idleArg || 30);
const changes = Number(changesArg || 100);
const deps = common.interopModules(top);
const { HttpClient, withTimeout, sleep } = deps;

const kSwitchActive = '1a2b0004-0013-0104-00ff00ff00000013';
const kSwitchService = '00000049-0000-1000-8000-0026BB765291';
const kOn = '00000025-0000-1000-8000-0026BB765291';
const kName = '00000023-0000-1000-8000-0026BB765291';
const isType = (t, long) => t === long || t === long.slice(0, 8).replace(/^0+/, '');

const children = [];
const work = common.scratch(children);
setTimeout(() => { process.stderr.write('bench: ran too long\n'); process.exit(3); }, (2 * idleS + 5 * changes + 180) * 1000).unref();

async function idle(pid) {
  const before = common.threadNs(pid);
  await sleep(idleS * 1000);
  const after = common.threadNs(pid);
  const threads = {}; // microseconds of CPU per second of idle
  let total = 0;
  for (const k of Object.keys(after)) {
    const d = after[k] - (before[k] || 0);
    total += d;
    if (d > 0) threads[k] = d / 1000 / idleS;
  }
  return { cpuPct: (100 * total) / 1e9 / idleS, rssMiB: common.rssMiB(pid), threadUsPerS: threads };
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

async function main() {
  const grown = common.grownStructure(top, 149);
  const run = await common.startPlugin(children, deps, { build, top, plugin: path.join(build, 'hkplugin'), dir: work, grown });
  const { controller, plugin, host, hapPort } = run;
  await sleep(2000); // the start's own work settles

  const unpaired = await idle(plugin.pid);

  const data = await common.pair(deps, host, hapPort);
  const client = new HttpClient('bridge', '127.0.0.1', hapPort, data,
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
