'use strict';
// An independent SRP peer for the HAP layer's tests: one JSON request per
// line on stdin, one JSON answer per line on stdout. Bytes travel as hex.
const crypto = require('crypto');
const readline = require('readline');
const { SRP, SrpClient, SrpServer } = require('fast-srp-hap');

const params = SRP.params.hap;
const hex = (b) => Buffer.from(b).toString('hex');
const buf = (h) => Buffer.from(h || '', 'hex');
const text = (s) => Buffer.from(s || '', 'utf8');

function server(req) {
  const identity = { username: text(req.user), salt: buf(req.salt), verifier: buf(req.verifier) };
  return new SrpServer(params, identity, buf(req.b));
}

const ops = {
  verifier: (req) => ({ v: hex(SRP.computeVerifier(params, buf(req.salt), text(req.user), text(req.password))) }),
  client: (req) => {
    const c = new SrpClient(params, buf(req.salt), text(req.user), text(req.password), buf(req.a), true);
    const A = c.computeA();
    c.setB(buf(req.B));
    const M1 = c.computeM1();
    return { A: hex(A), M1: hex(M1), K: hex(c.computeK()), M2: hex(c._M2) };
  },
  serverB: (req) => ({ B: hex(server(req).computeB()) }),
  serverProof: (req) => {
    const s = server(req);
    s.computeB();
    s.setA(buf(req.A));
    try {
      s.checkM1(buf(req.M1));
    } catch (e) {
      return { ok: false };
    }
    return { ok: true, M2: hex(s.computeM2()), K: hex(s.computeK()) };
  },
  hkdf: (req) => ({
    okm: hex(Buffer.from(crypto.hkdfSync('sha512', buf(req.ikm), buf(req.salt), buf(req.info), req.length))),
  }),
};

const rl = readline.createInterface({ input: process.stdin, terminal: false });
rl.on('line', (line) => {
  let answer;
  try {
    const req = JSON.parse(line);
    const op = ops[req.op];
    answer = op ? op(req) : { error: 'unknown op ' + req.op };
  } catch (e) {
    answer = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});
