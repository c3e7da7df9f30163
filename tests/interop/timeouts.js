'use strict';
// Time limits shared by the interop peers: every hap-controller call gets one,
// so that a hang fails clearly instead of holding the test.
const CALL_TIMEOUT_MS = 15000;

function withTimeout(promise, what, ms = CALL_TIMEOUT_MS) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('time-out: ' + what)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

module.exports = { CALL_TIMEOUT_MS, withTimeout, sleep };
