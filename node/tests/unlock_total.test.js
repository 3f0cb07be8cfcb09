'use strict';
// The limits of an unlock in all: the work (time cost x memory in KiB)
// summed over the slots an unlock derives. A slot that would take the sum
// past maxTotalWork is skipped before anything is derived or allocated, and
// the slots after it are still tried; limits of the three per-slot fields
// alone bound nothing in all; omitted limits are the library's default
// unlock limits.
//
// The key file is made here at the minimum cost, to be quick, with the
// limits scaled to it: one slot's work is ONE. Its first slot declares
// 4 TiB of memory (within the per-slot limits used here), so that an unlock
// that derived it would fail with OUT_OF_MEMORY rather than skip it.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { kestrom, probe } = require('./helpers');

const { KeySlots, StorageKey } = kestrom;
const CHEAP = kestrom.MINIMUM_PASSPHRASE_COST;
const ONE = BigInt(CHEAP.timeCost) * BigInt(CHEAP.memoryKib);
// The first slot's memory cost: after the 34 bytes of the header, its kind,
// its 16 bytes of salt and its 4 of time cost; big endian.
const FIRST_MEMORY_AT = 34 + 1 + 16 + 4;
const PER_SLOT = { maxTimeCost: CHEAP.timeCost, maxMemoryKib: 2 ** 32 - 1, maxLanes: 1 };
const OUT_OF_MEMORY = { name: 'KestromError', code: 'OUT_OF_MEMORY' };

describe('the default limits of an unlock', () => {
  it('are the library\'s default unlock limits, its per-slot limits with a bound in all, frozen', () => {
    const p = probe();
    assert.deepEqual(kestrom.DEFAULT_PASSPHRASE_LIMITS, p.defaultUnlockLimits());
    const { maxTotalWork, ...perSlot } = kestrom.DEFAULT_PASSPHRASE_LIMITS;
    assert.deepEqual(perSlot, p.defaultPassphraseLimits());
    assert.equal(typeof maxTotalWork, 'bigint');
    assert.ok(Object.isFrozen(kestrom.DEFAULT_PASSPHRASE_LIMITS));
  });
});

describe('an unlock bounded in all', () => {
  let storageKey;
  let file;
  let expected;
  before(() => {
    storageKey = StorageKey.generate();
    expected = storageKey.copyBytes();
    const slots = new KeySlots(storageKey);
    for (const passphrase of ['huge', 'first', 'second', 'third']) {
      assert.equal(slots.addPassphrase(storageKey, passphrase, CHEAP), true);
    }
    file = slots.toBytes();
    file.set([0xff, 0xff, 0xff, 0xff], FIRST_MEMORY_AT);
    slots.close();
  });
  after(() => storageKey.close());

  /** A fresh KeySlots of the file. */
  const read = () => KeySlots.fromBytes(file);
  /** Whether `key` is the file's storage key; null stays null. */
  const opened = (key) => {
    if (key === null) return null;
    const same = Buffer.from(key.copyBytes()).equals(Buffer.from(expected));
    key.close();
    return same;
  };

  it('declares the slots it was made with', () => {
    const slots = read();
    assert.deepEqual(slots.slots(), [
      { kind: 'passphrase', cost: { ...CHEAP, memoryKib: 2 ** 32 - 1 } },
      ...Array(3).fill({ kind: 'passphrase', cost: CHEAP }),
    ]);
    slots.close();
  });

  // [passphrase, maxTotalWork, opens]: the 4 TiB slot first is always past
  // the total, so it is skipped and costs nothing; each slot after it that
  // is derived takes ONE of the total.
  const CASES = [
    ['first', 2n * ONE, true],
    ['second', 2n * ONE, true],
    ['third', 2n * ONE, false],
    ['third', 3n * ONE - 1n, false],
    ['third', 3n * ONE, true],
    ['second', ONE, false],
    ['first', ONE, true],
    ['first', ONE - 1n, false],
    ['first', 0n, false],
    ['second', Number(2n * ONE), true],
    ['third', Number(2n * ONE), false],
    ['third', 2n ** 64n - 1n, 'OUT_OF_MEMORY'],
  ];
  for (const [passphrase, maxTotalWork, outcome] of CASES) {
    it(`unlocks by '${passphrase}' within a total of ${maxTotalWork} (${typeof maxTotalWork}): ${outcome}`, async () => {
      const slots = read();
      const limits = { ...PER_SLOT, maxTotalWork };
      if (outcome === 'OUT_OF_MEMORY') {
        // A total that bounds nothing: the 4 TiB slot is derived.
        assert.throws(() => slots.unlockWithPassphrase(passphrase, limits), OUT_OF_MEMORY);
      } else {
        assert.equal(opened(slots.unlockWithPassphrase(passphrase, limits)), outcome ? true : null);
        assert.equal(opened(await slots.unlockWithPassphraseAsync(passphrase, limits)), outcome ? true : null);
      }
      slots.close();
    });
  }

  it('with the three per-slot limits alone, bounds nothing in all, as before', () => {
    const slots = read();
    assert.throws(() => slots.unlockWithPassphrase('first', PER_SLOT), OUT_OF_MEMORY);
    slots.close();
  });

  it('with the limits omitted, takes the default unlock limits: the 4 TiB slot is skipped', async () => {
    const slots = read();
    assert.equal(opened(slots.unlockWithPassphrase('third')), true);
    assert.equal(opened(await slots.unlockWithPassphraseAsync('third')), true);
    assert.equal(opened(slots.unlockWithPassphrase('third', kestrom.DEFAULT_PASSPHRASE_LIMITS)), true);
    assert.equal(slots.unlockWithPassphrase('not one of them'), null);
    slots.close();
  });

  it('bounds changePassphrase and raisePassphraseCost as the unlock, changing nothing past it', async () => {
    const higher = { ...CHEAP, timeCost: CHEAP.timeCost + 1 };
    const short = { ...PER_SLOT, maxTotalWork: 2n * ONE };
    const enough = { ...PER_SLOT, maxTotalWork: 3n * ONE };
    const CALLS = [
      ['changePassphrase', (slots, limits) => slots.changePassphrase('third', 'fourth', CHEAP, limits)],
      ['changePassphraseAsync', (slots, limits) => slots.changePassphraseAsync('third', 'fourth', CHEAP, limits)],
      ['raisePassphraseCost', (slots, limits) => slots.raisePassphraseCost('third', higher, limits)],
      ['raisePassphraseCostAsync', (slots, limits) => slots.raisePassphraseCostAsync('third', higher, limits)],
    ];
    for (const [name, call] of CALLS) {
      const slots = read();
      assert.equal(await call(slots, short), false, name);
      assert.deepEqual(slots.toBytes(), file, `${name} changed the file`);
      assert.equal(await call(slots, enough), true, name);
      assert.notDeepEqual(slots.toBytes(), file, `${name} did not change the file`);
      slots.close();
    }
  });
});
