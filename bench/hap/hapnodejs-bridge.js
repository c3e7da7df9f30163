'use strict';
// The side-by-side peer of the benchmark: a HAP-NodeJS bridge with the same
// 149 bridged accessories as hap-test-bridge (light bulb, switch, window
// covering, thermostat in turn, the same initial values), speaking the same
// lines on stdin and stdout as far as the benchmark needs them:
//   node hapnodejs-bridge.js --kv DIR [--accessories N] [--code XXX-XX-XXX]
// prints "port P" and "ready"; stdin "set AID IID VALUE" updates a value (an
// event to subscribers); controller writes are printed as "write AID IID VALUE".
// mDNS advertising is replaced by a stub: the benchmark runs on 127.0.0.1 only,
// and our bridge runs without a DNS-SD daemon too.
const path = require('path');
const readline = require('readline');

const hap = require(path.join(__dirname, 'node_modules/hap-nodejs'));
const advertiser = require(path.join(__dirname, 'node_modules/hap-nodejs/dist/lib/Advertiser'));
const { EventEmitter } = require('events');

class SilentAdvertiser extends EventEmitter {
  initPort() {}
  startAdvertising() {
    return Promise.resolve();
  }
  updateAdvertisement() {}
  destroy() {
    this.removeAllListeners();
    return Promise.resolve();
  }
}
SilentAdvertiser.protocolVersion = advertiser.CiaoAdvertiser.protocolVersion;
SilentAdvertiser.protocolVersionService = advertiser.CiaoAdvertiser.protocolVersionService;
advertiser.CiaoAdvertiser = SilentAdvertiser;

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.kv) {
  console.error('usage: hapnodejs-bridge.js --kv DIR [--accessories N] [--code XXX-XX-XXX]');
  process.exit(2);
}
const count = Number(args.accessories || 4);
const code = args.code || '518-08-582';
hap.HAPStorage.setCustomStoragePath(args.kv);

const { Accessory, Bridge, Categories, Characteristic: C, Service: S, uuid } = hap;
const print = (line) => process.stdout.write(line + '\n');

const bridge = new Bridge('Test Bridge', uuid.generate('bench:bridge'));
bridge.getService(S.AccessoryInformation).setCharacteristic(C.Manufacturer, 'Test Maker').setCharacteristic(C.Model, 'Test Bridge');

function writable(accessory, characteristic) {
  characteristic.onSet((value) => print(`write ${accessory.aid} ${characteristic.iid} ${Number(value)}`));
  return characteristic;
}

const models = ['Light', 'Switch', 'Covering', 'Thermostat'];
for (let i = 0; i < count; i++) {
  const aid = i + 2;
  const kind = i % 4;
  const name = `Accessory ${aid}`;
  const a = new Accessory(name, uuid.generate(`bench:accessory:${aid}`));
  a.getService(S.AccessoryInformation)
    .setCharacteristic(C.Manufacturer, 'Test Maker')
    .setCharacteristic(C.Model, models[kind])
    .setCharacteristic(C.SerialNumber, `SN-${aid}`)
    .setCharacteristic(C.FirmwareRevision, '1.0.0');
  if (kind === 0) {
    const s = a.addService(S.Lightbulb, name);
    writable(a, s.getCharacteristic(C.On));
    writable(a, s.addCharacteristic(C.Brightness));
  } else if (kind === 1) {
    writable(a, a.addService(S.Switch, name).getCharacteristic(C.On));
  } else if (kind === 2) {
    const s = a.addService(S.WindowCovering, name);
    s.getCharacteristic(C.PositionState).updateValue(2);
    writable(a, s.getCharacteristic(C.TargetPosition));
  } else {
    const s = a.addService(S.Thermostat, name);
    s.getCharacteristic(C.CurrentTemperature).updateValue(21.5);
    writable(a, s.getCharacteristic(C.TargetTemperature)).updateValue(22);
    writable(a, s.getCharacteristic(C.TargetHeatingCoolingState));
    writable(a, s.getCharacteristic(C.TemperatureDisplayUnits));
  }
  bridge.addBridgedAccessory(a);
}

function find(aid, iid) {
  const accessory = aid === 1 ? bridge : bridge.bridgedAccessories.find((x) => x.aid === aid);
  if (!accessory) return null;
  for (const service of accessory.services) {
    for (const c of service.characteristics) if (c.iid === iid) return c;
  }
  return null;
}

bridge.on('listening', (port) => {
  print(`port ${port}`);
  print('ready');
});
bridge.publish({
  username: 'CC:22:3D:E3:CE:F6',
  pincode: code,
  port: 0,
  bind: '127.0.0.1',
  category: Categories.BRIDGE,
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, aid, iid, value] = line.trim().split(/\s+/);
  if (cmd === 'set') {
    const c = find(Number(aid), Number(iid));
    if (!c) return print('unknown');
    c.updateValue(c.props.format === 'bool' ? Number(value) !== 0 : Number(value));
    print('ok');
  } else if (cmd === 'quit') {
    process.exit(0);
  }
}).on('close', () => process.exit(0));
