'use strict';
// Every error: a wrong type is a TypeError and a wrong length or value a
// RangeError, thrown before the library is called and changing nothing; the
// library's failures are KestromErrors with its text.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { kestrom, load, hex, filled, utf8, withRandomFailing, headerEnum, probe } = require('./helpers');

const { Identity, Contacts, StorageKey, KeySlots, KestromError } = kestrom;
const CHEAP = kestrom.MINIMUM_PASSPHRASE_COST;

const key = StorageKey.generate();
const closedKey = StorageKey.generate();
closedKey.close();
const identity = Identity.generate();
const book = new Contacts();
book.verifyOrPin('alice', filled(32, 0xa1));
const slots = new KeySlots(key);
slots.addDeviceKey(key, filled(32, 1));
const bytes32 = filled(32, 7);
const nonce = filled(12, 0);
const bytes = utf8('bytes');

// Values of the wrong type for a byte argument, and why each is wrong.
const NOT_BYTES = [
  ['undefined', undefined],
  ['null', null],
  ['a string', 'text'],
  ['a number', 32],
  ['a plain object', { length: 32 }],
  ['an array of numbers', Array(32).fill(0)],
  ['an ArrayBuffer, which is no view', new ArrayBuffer(32)],
];
const NOT_KEYS = [...NOT_BYTES, ['an Identity', identity], ['a Contacts', book]];
const NOT_STRINGS = [
  ['undefined', undefined],
  ['null', null],
  ['a number', 1],
  ['bytes', utf8('alice')],
  ['a String object', new String('alice')], // eslint-disable-line no-new-wrappers
];

// Each argument of each function: how to call it with `value` in that place.
const KEY_ARGUMENTS = {
  'sealAtRest(masterKey)': (v) => kestrom.sealAtRest(v, 'l', bytes),
  'openAtRest(masterKey)': (v) => kestrom.openAtRest(v, 'l', bytes),
  'seal(key)': (v) => kestrom.seal(v, nonce, bytes, bytes),
  'open(key)': (v) => kestrom.open(v, nonce, bytes, bytes),
  'Identity.fromEncrypted(storageKey)': (v) => Identity.fromEncrypted(v, bytes),
  'identity.toEncrypted(storageKey)': (v) => identity.toEncrypted(v),
  'Contacts.fromEncrypted(storageKey)': (v) => Contacts.fromEncrypted(v, bytes),
  'book.toEncrypted(storageKey)': (v) => book.toEncrypted(v),
  'new KeySlots(storageKey)': (v) => new KeySlots(v),
  'slots.addPassphrase(storageKey)': (v) => slots.addPassphrase(v, 'p', CHEAP),
  'slots.addRecoveryCode(storageKey)': (v) => slots.addRecoveryCode(v),
  'slots.addDeviceKey(storageKey)': (v) => slots.addDeviceKey(v, bytes32),
};
const FIXED_ARGUMENTS = {
  'seal(nonce)': [12, (v) => kestrom.seal(key, v, bytes, bytes)],
  'open(nonce)': [12, (v) => kestrom.open(key, v, bytes, bytes)],
  'verify(publicKey)': [32, (v) => kestrom.verify(v, bytes, bytes)],
  'book.verifyOrPin(peer)': [32, (v) => book.verifyOrPin('bob', v)],
  'book.establishRoot(root)': [32, (v) => book.establishRoot('alice', v)],
  'book.markVerified(key)': [32, (v) => book.markVerified('alice', v)],
  'book.replaceKey(peer)': [32, (v) => book.replaceKey('alice', v)],
  'StorageKey.fromBytes(bytes)': [32, (v) => StorageKey.fromBytes(v)],
  'slots.addDeviceKey(deviceKey)': [32, (v) => slots.addDeviceKey(key, v)],
  'slots.unlockWithDeviceKey(deviceKey)': [32, (v) => slots.unlockWithDeviceKey(v)],
};
// Every call that takes a key as bytes: keys, storage and master keys,
// device keys, peers' and verifying public keys, roots.
const KEY_TAKING = {
  ...KEY_ARGUMENTS,
  ...Object.fromEntries(Object.entries(FIXED_ARGUMENTS).filter(([, [size]]) => size === 32).map(([name, [, call]]) => [name, call])),
};
const BYTE_ARGUMENTS = {
  'sealAtRest(plaintext)': (v) => kestrom.sealAtRest(key, 'l', v),
  'openAtRest(blob)': (v) => kestrom.openAtRest(key, 'l', v),
  'seal(aad)': (v) => kestrom.seal(key, nonce, v, bytes),
  'seal(plaintext)': (v) => kestrom.seal(key, nonce, bytes, v),
  'open(aad)': (v) => kestrom.open(key, nonce, v, bytes),
  'open(ciphertext)': (v) => kestrom.open(key, nonce, bytes, v),
  'verify(message)': (v) => kestrom.verify(bytes32, v, bytes),
  'verify(signature)': (v) => kestrom.verify(bytes32, bytes, v),
  'identity.sign(message)': (v) => identity.sign(v),
  'Identity.fromEncrypted(blob)': (v) => Identity.fromEncrypted(key, v),
  'Contacts.fromEncrypted(blob)': (v) => Contacts.fromEncrypted(key, v),
  'KeySlots.fromBytes(bytes)': (v) => KeySlots.fromBytes(v),
  ...Object.fromEntries(Object.entries(FIXED_ARGUMENTS).map(([name, [, call]]) => [name, call])),
};
const LABEL_ARGUMENTS = {
  'sealAtRest(label)': (v) => kestrom.sealAtRest(key, v, bytes),
  'openAtRest(label)': (v) => kestrom.openAtRest(key, v, bytes),
};
const STRING_ARGUMENTS = {
  'isValidName(name)': (v) => kestrom.isValidName(v),
  'isValidRecoveryCode(text)': (v) => kestrom.isValidRecoveryCode(v),
  'book.verifyOrPin(name)': (v) => book.verifyOrPin(v, bytes32),
  'book.establishRoot(name)': (v) => book.establishRoot(v, bytes32),
  'book.markVerified(name)': (v) => book.markVerified(v, bytes32),
  'book.replaceKey(name)': (v) => book.replaceKey(v, bytes32),
  'book.forget(name)': (v) => book.forget(v),
  'book.root(name)': (v) => book.root(v),
  'book.find(name)': (v) => book.find(v),
  'slots.unlockWithRecoveryCode(text)': (v) => slots.unlockWithRecoveryCode(v),
};
const PASSPHRASE_ARGUMENTS = {
  'slots.addPassphrase(passphrase)': (v) => slots.addPassphrase(key, v, CHEAP),
  'slots.unlockWithPassphrase(passphrase)': (v) => slots.unlockWithPassphrase(v),
  'slots.changePassphrase(oldPassphrase)': (v) => slots.changePassphrase(v, 'new', CHEAP),
  'slots.changePassphrase(newPassphrase)': (v) => slots.changePassphrase('old', v, CHEAP),
  'slots.raisePassphraseCost(passphrase)': (v) => slots.raisePassphraseCost(v, CHEAP),
};
const COST_ARGUMENTS = {
  'slots.addPassphrase(cost)': (v) => slots.addPassphrase(key, 'p', v),
  'slots.changePassphrase(cost)': (v) => slots.changePassphrase('old', 'new', v),
  'slots.raisePassphraseCost(cost)': (v) => slots.raisePassphraseCost('p', v),
  'passphraseCostIsBelow(cost)': (v) => kestrom.passphraseCostIsBelow(v, CHEAP),
};
const LIMITS_ARGUMENTS = {
  'slots.unlockWithPassphrase(limits)': (v) => slots.unlockWithPassphrase('p', v),
  'slots.changePassphrase(limits)': (v) => slots.changePassphrase('old', 'new', CHEAP, v),
  'slots.raisePassphraseCost(limits)': (v) => slots.raisePassphraseCost('p', CHEAP, v),
};

/** What the fixtures hold, to see that a refused call changed nothing. */
function state() {
  return { book: book.entries(), slots: slots.toBytes() };
}

function refused(call, expected) {
  const before = state();
  assert.throws(call, expected);
  assert.deepEqual(state(), before);
}

// First of all: no call on this thread has failed yet, so the text of a
// failure on the thread pool can only come from that thread.
describe('a failure on the thread pool', () => {
  it('is RANDOM_SOURCE_FAILED from addPassphraseAsync, with the text of the thread that ran it', async () => {
    const own = new KeySlots(key);
    own.addDeviceKey(key, filled(32, 3));
    await withRandomFailing(() =>
      assert.rejects(own.addPassphraseAsync(key, 'p', CHEAP), {
        name: 'KestromError',
        code: 'RANDOM_SOURCE_FAILED',
        message: 'OS CSPRNG: Input/output error',
      }),
    );
    assert.equal(own.size, 1);
    own.close();
  });
});

describe('a wrong type is a TypeError', () => {
  for (const [name, call] of Object.entries(KEY_ARGUMENTS)) {
    it(`for ${name}`, () => {
      for (const [why, value] of NOT_KEYS) refused(() => call(value), { name: 'TypeError', message: /must be a StorageKey or an ArrayBufferView of 32 bytes/ }, why);
    });
  }
  for (const [name, call] of Object.entries(BYTE_ARGUMENTS)) {
    it(`for ${name}`, () => {
      for (const [, value] of NOT_BYTES) refused(() => call(value), { name: 'TypeError', message: /must be an ArrayBufferView/ });
    });
  }
  for (const [name, call] of Object.entries(LABEL_ARGUMENTS)) {
    it(`for ${name}`, () => {
      for (const [, value] of NOT_BYTES.filter(([, v]) => typeof v !== 'string')) refused(() => call(value), TypeError);
    });
  }
  for (const [name, call] of Object.entries(STRING_ARGUMENTS)) {
    it(`for ${name}`, () => {
      for (const [, value] of NOT_STRINGS) refused(() => call(value), { name: 'TypeError', message: /must be a string$/ });
    });
  }
  for (const [name, call] of Object.entries(PASSPHRASE_ARGUMENTS)) {
    it(`for ${name}`, () => {
      for (const value of [undefined, null, 1, {}, new ArrayBuffer(4)]) {
        refused(() => call(value), { name: 'TypeError', message: /must be a string or an ArrayBufferView/ });
      }
    });
  }
  for (const [name, call] of Object.entries({ ...COST_ARGUMENTS, ...LIMITS_ARGUMENTS })) {
    it(`for ${name}`, () => {
      const field = name.endsWith('(limits)') ? 'maxTimeCost' : 'timeCost';
      for (const value of [null, 'cheap', 3, () => CHEAP]) refused(() => call(value), TypeError);
      refused(() => call({}), { name: 'TypeError', message: new RegExp(`\\.${field} must be a number`) });
      refused(() => call({ ...CHEAP, ...kestrom.DEFAULT_PASSPHRASE_LIMITS, [field]: '3' }), TypeError);
    });
  }
  for (const [name, call] of Object.entries(LIMITS_ARGUMENTS)) {
    it(`for ${name}.maxTotalWork`, () => {
      for (const value of [null, '786432', true, {}, [1]]) {
        refused(() => call({ ...kestrom.DEFAULT_PASSPHRASE_LIMITS, maxTotalWork: value }), { name: 'TypeError', message: /\.maxTotalWork must be a bigint, a number or undefined$/ });
      }
    });
  }
  it('for slots.remove(index)', () => {
    for (const value of [undefined, null, '0', 0n, [0]]) refused(() => slots.remove(value), TypeError);
  });
  it('for passphraseCostIsBelow(target) missing', () => {
    assert.throws(() => kestrom.passphraseCostIsBelow(CHEAP), TypeError);
  });
});

describe('a wrong length or value is a RangeError', () => {
  for (const [name, [size, call]] of Object.entries(FIXED_ARGUMENTS)) {
    it(`for ${name}`, () => {
      for (const length of [0, size - 1, size + 1, 1024]) {
        refused(() => call(new Uint8Array(length)), { name: 'RangeError', message: new RegExp(`must be ${size} bytes, not ${length}$`) });
      }
    });
  }
  it('for every call that takes a key of 0, 31 or 33 bytes', async () => {
    for (const [name, call] of Object.entries(KEY_TAKING)) {
      for (const length of [0, 31, 33]) {
        refused(() => call(new Uint8Array(length)), { name: 'RangeError', message: new RegExp(`must be 32 bytes, not ${length}$`) }, name);
      }
    }
    for (const length of [0, 31, 33]) {
      await assert.rejects(slots.addPassphraseAsync(new Uint8Array(length), 'p', CHEAP), { name: 'RangeError', message: `storageKey must be 32 bytes, not ${length}` });
    }
  });
  for (const [name, call] of Object.entries({ ...LABEL_ARGUMENTS, ...PASSPHRASE_ARGUMENTS })) {
    it(`for ${name} that is not a well-formed string`, () => {
      refused(() => call('half a pair \ud83d'), { name: 'RangeError', message: /not a well-formed string/ });
    });
  }
  for (const [name, call] of Object.entries({ ...COST_ARGUMENTS, ...LIMITS_ARGUMENTS })) {
    it(`for ${name}`, () => {
      const field = name.endsWith('(limits)') ? 'maxMemoryKib' : 'memoryKib';
      for (const value of [-1, 1.5, 2 ** 32, NaN, Infinity]) {
        refused(() => call({ ...CHEAP, ...kestrom.DEFAULT_PASSPHRASE_LIMITS, [field]: value }), { name: 'RangeError', message: /must be a whole number from 0 to 4294967295/ });
      }
    });
  }
  for (const [name, call] of Object.entries(LIMITS_ARGUMENTS)) {
    it(`for ${name}.maxTotalWork`, () => {
      for (const value of [-1n, 2n ** 64n, -(2n ** 64n)]) {
        refused(() => call({ ...kestrom.DEFAULT_PASSPHRASE_LIMITS, maxTotalWork: value }), { name: 'RangeError', message: /\.maxTotalWork must be a bigint from 0 to 18446744073709551615$/ });
      }
      for (const value of [-1, 1.5, 2 ** 53, NaN, Infinity, -Infinity]) {
        refused(() => call({ ...kestrom.DEFAULT_PASSPHRASE_LIMITS, maxTotalWork: value }), { name: 'RangeError', message: /\.maxTotalWork must be a whole number from 0 to 9007199254740991 \(or a bigint\)$/ });
      }
    });
  }
  // Each rule a new slot's cost may break, with costs that break it and no
  // rule before it; the refusal's text is the library's for that rule.
  const RULE = headerEnum('kestrom_cost_rule');
  const BREAKING = {
    KESTROM_COST_TIME_BELOW_MINIMUM: [{ ...CHEAP, timeCost: 1 }, { ...CHEAP, timeCost: 0 }, { timeCost: 1, memoryKib: 8, lanes: 0 }],
    KESTROM_COST_MEMORY_BELOW_MINIMUM: [{ ...CHEAP, memoryKib: CHEAP.memoryKib - 1 }, { ...CHEAP, memoryKib: 0, lanes: 4 }],
    KESTROM_COST_LANES_OUT_OF_RANGE: [{ ...CHEAP, lanes: 0 }, { ...CHEAP, lanes: 256 }, { ...CHEAP, lanes: 2 ** 32 - 1 }],
    // The minimum memory is above 8 KiB for each of 255 lanes, so no cost
    // that keeps the rules before it breaks this one: none to try.
    KESTROM_COST_MEMORY_BELOW_LANES: [],
  };
  it('for a new passphrase slot: the table names every rule of the header', () => {
    assert.deepEqual([...Object.keys(BREAKING), 'KESTROM_COST_USABLE'].sort(), Object.keys(RULE).sort());
    const p = probe();
    assert.equal(p.costCheck({ ...CHEAP, lanes: 255 }), RULE.KESTROM_COST_USABLE);
  });
  for (const [rule, costs] of Object.entries(BREAKING).filter(([, c]) => c.length > 0)) {
    it(`for a new passphrase slot whose cost breaks ${rule}, named in the message`, async () => {
      const p = probe();
      const message = p.costRuleText(RULE[rule]);
      assert.notEqual(message, p.costRuleText(RULE.KESTROM_COST_USABLE));
      const expected = { name: 'RangeError', message };
      for (const cost of costs) {
        assert.equal(p.costCheck(cost), RULE[rule], JSON.stringify(cost));
        refused(() => slots.addPassphrase(key, 'p', cost), expected);
        refused(() => slots.changePassphrase('old', 'new', cost), expected);
        refused(() => slots.raisePassphraseCost('p', cost), expected);
        await assert.rejects(slots.addPassphraseAsync(key, 'p', cost), expected);
        await assert.rejects(slots.changePassphraseAsync('old', 'new', cost), expected);
        await assert.rejects(slots.raisePassphraseCostAsync('p', cost), expected);
      }
    });
  }
  it('for an empty new passphrase', () => {
    refused(() => slots.addPassphrase(key, '', CHEAP), { name: 'RangeError', message: 'passphrase must not be empty' });
    refused(() => slots.addPassphrase(key, new Uint8Array(0), CHEAP), RangeError);
    refused(() => slots.changePassphrase('old', '', CHEAP), { name: 'RangeError', message: 'newPassphrase must not be empty' });
  });
  it('for slots.remove(index) that is no whole number from 0', () => {
    for (const value of [-1, 0.5, NaN, Infinity, 2 ** 53]) refused(() => slots.remove(value), RangeError);
  });
});

describe('the library\'s failures are KestromErrors', () => {
  it('KestromError is an Error with a code', () => {
    const error = new KestromError('INTERNAL_ERROR', 'text');
    assert.ok(error instanceof Error);
    assert.equal(error.name, 'KestromError');
    assert.equal(error.code, 'INTERNAL_ERROR');
    assert.equal(error.message, 'text');
  });

  const RANDOM_FAILED = { name: 'KestromError', code: 'RANDOM_SOURCE_FAILED', message: 'OS CSPRNG: Input/output error' };
  const DRAWING = {
    sealAtRest: () => kestrom.sealAtRest(key, 'l', bytes),
    'Identity.generate': () => Identity.generate(),
    'identity.toEncrypted': () => identity.toEncrypted(key),
    'book.toEncrypted': () => book.toEncrypted(key),
    'StorageKey.generate': () => StorageKey.generate(),
    'slots.addRecoveryCode': () => slots.addRecoveryCode(key),
    'slots.addDeviceKey': () => slots.addDeviceKey(key, filled(32, 2)),
    'slots.addPassphrase': () => slots.addPassphrase(key, 'p', CHEAP),
  };
  for (const [name, call] of Object.entries(DRAWING)) {
    it(`RANDOM_SOURCE_FAILED with the library's text from ${name}, making nothing`, async () => {
      const before = state();
      const error = await withRandomFailing(() => assert.throws(call, RANDOM_FAILED) ?? null);
      assert.equal(error, null);
      assert.deepEqual(state(), before);
      assert.doesNotThrow(call);
    });
  }

  const HUGE = { timeCost: 2, memoryKib: 2 ** 32 - 1, lanes: 1 }; // 4 TiB of Argon2id memory
  const OUT_OF_MEMORY = { name: 'KestromError', code: 'OUT_OF_MEMORY' };
  it('OUT_OF_MEMORY when a new slot\'s Argon2id memory cannot be had', async () => {
    const before = state();
    assert.throws(() => slots.addPassphrase(key, 'p', HUGE), OUT_OF_MEMORY);
    await assert.rejects(slots.addPassphraseAsync(key, 'p', HUGE), OUT_OF_MEMORY);
    assert.deepEqual(state(), before);
  });

  it('OUT_OF_MEMORY when an unlock\'s Argon2id memory cannot be had, within the caller\'s limits', async () => {
    const file = load('key_slots.json').files.find((f) => f.slots.length === 1 && f.writable && f.slots[0].kind === 'passphrase');
    const bytesOfFile = hex(file.file);
    bytesOfFile.set([0xff, 0xff, 0xff, 0xff], 34 + 1 + 16 + 4); // the slot's memory cost
    const huge = KeySlots.fromBytes(bytesOfFile);
    const limits = { maxTimeCost: 12, maxMemoryKib: 2 ** 32 - 1, maxLanes: 8 };
    assert.equal(huge.unlockWithPassphrase(file.slots[0].passphrase), null, 'above the default limits: skipped');
    assert.throws(() => huge.unlockWithPassphrase(file.slots[0].passphrase, limits), OUT_OF_MEMORY);
    await assert.rejects(huge.unlockWithPassphraseAsync(file.slots[0].passphrase, limits), OUT_OF_MEMORY);
    huge.close();
  });
});

describe('a closed object is an Error that says so', () => {
  it('for a closed StorageKey given as a key', () => {
    for (const [name, call] of Object.entries(KEY_ARGUMENTS)) {
      refused(() => call(closedKey), { name: 'Error', message: 'the storage key is closed' }, name);
    }
  });
});
