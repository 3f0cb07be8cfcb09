'use strict';
// The caller's limits reach the library through changePassphrase and
// raisePassphraseCost, as they do through the unlock: with limits below a
// slot's cost, no slot opens and nothing changes, and nothing is derived.
// This file runs in a process of its own, and these checks come first in
// it, so that the process's peak memory tells whether Argon2id ran.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { kestrom, load, hex } = require('./helpers');

const { KeySlots } = kestrom;
const CHEAP = kestrom.MINIMUM_PASSPHRASE_COST;
// A known file of one passphrase slot at the minimum cost (19 MiB, t = 2).
const FILE = load('key_slots.json').files.find(
  (f) => f.writable && f.slots.length === 1 && f.slots[0].kind === 'passphrase',
);
const SLOT = FILE.slots[0];
const SLOT_KIB = SLOT.memory_kib;
const BELOW = { maxTimeCost: 1, maxMemoryKib: 64, maxLanes: 1 };
const HIGHER = { ...CHEAP, timeCost: CHEAP.timeCost + 1 };

/** Growth of the process's peak resident memory while `run` runs, in KiB. */
async function peakGrowth(run) {
  const before = process.resourceUsage().maxRSS;
  await run();
  return process.resourceUsage().maxRSS - before;
}

describe('the caller\'s limits, below a slot\'s cost', () => {
  const CALLS = {
    changePassphrase: (slots) => slots.changePassphrase(SLOT.passphrase, 'another', CHEAP, BELOW),
    changePassphraseAsync: (slots) => slots.changePassphraseAsync(SLOT.passphrase, 'another', CHEAP, BELOW),
    raisePassphraseCost: (slots) => slots.raisePassphraseCost(SLOT.passphrase, HIGHER, BELOW),
    raisePassphraseCostAsync: (slots) => slots.raisePassphraseCostAsync(SLOT.passphrase, HIGHER, BELOW),
  };
  for (const [name, call] of Object.entries(CALLS)) {
    it(`refuse ${name} with the slot's own passphrase, changing nothing and deriving nothing`, async () => {
      const slots = KeySlots.fromBytes(hex(FILE.file));
      const growth = await peakGrowth(async () => assert.equal(await call(slots), false));
      assert.deepEqual(slots.toBytes(), hex(FILE.file));
      // A derivation at the slot's cost would take its 19 MiB.
      assert.ok(growth < SLOT_KIB / 2, `the peak grew by ${growth} KiB`);
      slots.close();
    });
  }

  it('and within the limits the same calls are done, the first of them taking the slot\'s memory', async () => {
    const within = { maxTimeCost: SLOT.time_cost, maxMemoryKib: SLOT_KIB, maxLanes: SLOT.lanes };
    const slots = KeySlots.fromBytes(hex(FILE.file));
    const growth = await peakGrowth(() => assert.equal(slots.raisePassphraseCost(SLOT.passphrase, HIGHER, within), true));
    assert.ok(growth > SLOT_KIB / 2, `the peak grew by only ${growth} KiB: the check above sees nothing`);
    assert.deepEqual(slots.slots(), [{ kind: 'passphrase', cost: HIGHER }]);
    assert.equal(slots.changePassphrase(SLOT.passphrase, 'another', CHEAP, { ...within, maxTimeCost: HIGHER.timeCost }), true);
    assert.notEqual(slots.unlockWithPassphrase('another'), null);
    slots.close();
  });
});
