'use strict';
// KeySlots and StorageKey: the key files' known answers (read, unlocked, and
// written again from the same random draws), adding and removing slots,
// refusals, limits, changing and raising a passphrase, recovery codes, and
// the asynchronous forms.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { kestrom, load, hex, filled, utf8, withDraws, probe } = require('./helpers');

const { KeySlots, StorageKey } = kestrom;
const FILES = load('key_slots.json').files;
const CHEAP = kestrom.MINIMUM_PASSPHRASE_COST;

function costOf(slot) {
  return { timeCost: slot.time_cost, memoryKib: slot.memory_kib, lanes: slot.lanes };
}

function infoOf(slot) {
  switch (slot.kind) {
    case 'passphrase':
      return { kind: 'passphrase', cost: costOf(slot) };
    case 'recovery_code':
      return { kind: 'recoveryCode' };
    default:
      return { kind: 'deviceKey' };
  }
}

/** The storage key that `slot` of `slots` opens, or null. */
function unlockSlot(slots, slot) {
  switch (slot.kind) {
    case 'passphrase':
      return slots.unlockWithPassphrase(slot.passphrase);
    case 'recovery_code':
      return slots.unlockWithRecoveryCode(slot.code);
    default:
      return slots.unlockWithDeviceKey(hex(slot.device_key));
  }
}

function keyBytes(key) {
  assert.ok(key instanceof StorageKey, `${key} is not a StorageKey`);
  const bytes = key.copyBytes();
  key.close();
  return bytes;
}

describe('the known key files', () => {
  for (const file of FILES) {
    it(`read, list their slots and write back the same bytes: ${file.name}`, () => {
      const slots = KeySlots.fromBytes(hex(file.file));
      assert.ok(slots instanceof KeySlots);
      assert.equal(slots.size, file.slots.length);
      assert.deepEqual(slots.slots(), file.slots.map(infoOf));
      assert.deepEqual(slots.toBytes(), hex(file.file));
      slots.close();
    });

    it(`open by each of their slots to their storage key: ${file.name}`, () => {
      const slots = KeySlots.fromBytes(hex(file.file));
      for (const slot of file.slots) {
        assert.deepEqual(keyBytes(unlockSlot(slots, slot)), hex(file.storage_key), slot.kind);
        if (slot.kind === 'recovery_code') assert.equal(kestrom.isValidRecoveryCode(slot.code), true);
      }
      slots.close();
    });

    if (file.writable) {
      it(`are written again from the same random draws: ${file.name}`, () => {
        const storageKey = StorageKey.fromBytes(hex(file.storage_key));
        const slots = new KeySlots(storageKey);
        const left = withDraws(file.draws.map(hex), () => {
          for (const slot of file.slots) {
            if (slot.kind === 'passphrase') {
              assert.equal(slots.addPassphrase(storageKey, slot.passphrase, costOf(slot)), true);
            } else if (slot.kind === 'recovery_code') {
              assert.equal(slots.addRecoveryCode(storageKey), slot.code);
            } else {
              assert.equal(slots.addDeviceKey(storageKey, hex(slot.device_key)), true);
            }
          }
        });
        assert.equal(left.drawsLeft, 0, 'draws left over');
        assert.deepEqual(slots.toBytes(), hex(file.file));
        slots.close();
        storageKey.close();
      });
    } else {
      it(`have slots below the minimum cost that are refused before any derivation: ${file.name}`, () => {
        const storageKey = StorageKey.fromBytes(hex(file.storage_key));
        const slots = new KeySlots(storageKey);
        const cheap = file.slots.find((slot) => slot.kind === 'passphrase' && kestrom.passphraseCostIsBelow(costOf(slot), CHEAP));
        // The text of the rule that the library says the cost breaks.
        const p = probe();
        const message = p.costRuleText(p.costCheck(costOf(cheap)));
        assert.match(message, /is below the minimum$/);
        assert.throws(() => slots.addPassphrase(storageKey, cheap.passphrase, costOf(cheap)), { name: 'RangeError', message });
        assert.equal(slots.size, 0);
        slots.close();
        storageKey.close();
      });
    }
  }

  it('are not opened by another passphrase, code or device key', () => {
    const file = FILES.find((f) => f.slots.length === 3);
    const slots = KeySlots.fromBytes(hex(file.file));
    assert.equal(slots.unlockWithPassphrase('not the passphrase'), null);
    assert.equal(slots.unlockWithPassphrase(''), null);
    assert.equal(slots.unlockWithDeviceKey(filled(32, 7)), null);
    const other = FILES.find((f) => f !== file && f.slots.some((s) => s.kind === 'recovery_code'));
    const code = other.slots.find((s) => s.kind === 'recovery_code').code;
    assert.equal(slots.unlockWithRecoveryCode(code), null);
    assert.equal(slots.unlockWithRecoveryCode('not a code'), null);
    assert.equal(slots.unlockWithRecoveryCode('\ud800'), null);
    slots.close();
  });

  it('that are damaged read as null', () => {
    const file = hex(FILES.find((f) => f.slots.length === 3).file);
    const changed = (index, value) => {
      const bytes = file.slice();
      bytes[index] = value;
      return bytes;
    };
    const longer = new Uint8Array(file.length + 1);
    longer.set(file);
    for (const [why, bytes] of [
      ['empty', new Uint8Array(0)],
      ['cut after the header', file.slice(0, 34)],
      ['cut inside the last slot', file.slice(0, file.length - 1)],
      ['a byte after the last slot', longer],
      ['version 2', changed(0, 2)],
      ['a slot count of 0', changed(33, 0)],
      ['a slot count of 9', changed(33, 9)],
      ['a slot of kind 4', changed(34, 4)],
      ['longer than the largest key file', new Uint8Array(kestrom.MAX_KEY_FILE_SIZE + 1)],
    ]) {
      assert.equal(KeySlots.fromBytes(bytes), null, why);
    }
  });
});

describe('a key file whose slot declares a cost of 2^31 and above', () => {
  // A file of one passphrase slot, made elsewhere or tampered with: its cost
  // (after the 34 bytes of the header, the kind and the 16 of the salt) is the
  // time cost and the memory, 4 bytes each, big endian, and 1 byte of lanes.
  const FILE = FILES.find((f) => f.writable && f.slots.length === 1 && f.slots[0].kind === 'passphrase');
  const COST_AT = 34 + 1 + 16;
  function withCost(timeCost, memoryKib) {
    const bytes = hex(FILE.file);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    view.setUint32(COST_AT, timeCost);
    view.setUint32(COST_AT + 4, memoryKib);
    return bytes;
  }
  for (const [why, timeCost, memoryKib] of [
    ['a time cost and memory of 2^32 - 1', 2 ** 32 - 1, 2 ** 32 - 1],
    ['a time cost of 2^31', 2 ** 31, FILE.slots[0].memory_kib],
    ['2^31 KiB of memory', FILE.slots[0].time_cost, 2 ** 31],
  ]) {
    it(`shows the cost's own unsigned numbers, and is skipped at once within the default limits: ${why}`, () => {
      const bytes = withCost(timeCost, memoryKib);
      const slots = KeySlots.fromBytes(bytes);
      assert.ok(slots instanceof KeySlots);
      assert.deepEqual(slots.slots(), [{ kind: 'passphrase', cost: { timeCost, memoryKib, lanes: 1 } }]);
      assert.equal(kestrom.passphraseCostIsBelow(kestrom.DEFAULT_PASSPHRASE_COST, slots.slots()[0].cost), true);
      assert.deepEqual(slots.toBytes(), bytes);
      const started = process.hrtime.bigint();
      assert.equal(slots.unlockWithPassphrase(FILE.slots[0].passphrase), null);
      const took = Number(process.hrtime.bigint() - started) / 1e6;
      assert.ok(took < 1000, `the skipped slot took ${took} ms`);
      slots.close();
    });
  }
});

describe('a new set of key slots', () => {
  it('has no slot and no key file until one is added', () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    assert.equal(slots.size, 0);
    assert.deepEqual(slots.slots(), []);
    assert.throws(() => slots.toBytes(), { name: 'Error', message: /no key file until a slot is added/ });
    assert.equal(slots.addDeviceKey(key, filled(32, 1)), true);
    assert.equal(slots.toBytes().length, kestrom.MIN_KEY_FILE_SIZE);
    slots.close();
    key.close();
  });

  it('adds every kind of slot, each of which opens to the same key', () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key.copyBytes());
    assert.equal(slots.addPassphrase(key, 'correct horse', CHEAP), true);
    const code = slots.addRecoveryCode(key);
    assert.equal(typeof code, 'string');
    assert.equal(code.length, kestrom.RECOVERY_CODE_LENGTH);
    assert.equal(slots.addDeviceKey(key, filled(32, 3)), true);
    assert.deepEqual(slots.slots(), [{ kind: 'passphrase', cost: CHEAP }, { kind: 'recoveryCode' }, { kind: 'deviceKey' }]);
    const read = KeySlots.fromBytes(slots.toBytes());
    const expected = key.copyBytes();
    assert.deepEqual(keyBytes(read.unlockWithPassphrase('correct horse')), expected);
    assert.deepEqual(keyBytes(read.unlockWithPassphrase(utf8('correct horse'))), expected);
    assert.deepEqual(keyBytes(read.unlockWithRecoveryCode(code)), expected);
    assert.deepEqual(keyBytes(read.unlockWithDeviceKey(filled(32, 3))), expected);
    for (const o of [slots, read, key]) o.close();
  });

  it('adds a passphrase at the default cost when none is named', () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    assert.equal(slots.addPassphrase(key, 'at the default cost'), true);
    assert.deepEqual(slots.slots(), [{ kind: 'passphrase', cost: kestrom.DEFAULT_PASSPHRASE_COST }]);
    slots.close();
    key.close();
  });

  it('refuses a storage key that is not its own, changing nothing', () => {
    const key = StorageKey.generate();
    const other = StorageKey.generate();
    const slots = new KeySlots(key);
    assert.equal(slots.addPassphrase(other, 'pass', CHEAP), false);
    assert.equal(slots.addRecoveryCode(other), null);
    assert.equal(slots.addDeviceKey(other.copyBytes(), filled(32, 1)), false);
    assert.equal(slots.size, 0);
    for (const o of [slots, key, other]) o.close();
  });

  it(`holds at most MAX_SLOTS slots`, () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    for (let i = 0; i < kestrom.MAX_SLOTS; ++i) assert.equal(slots.addDeviceKey(key, filled(32, i)), true);
    assert.equal(slots.addDeviceKey(key, filled(32, 99)), false);
    assert.equal(slots.addRecoveryCode(key), null);
    assert.equal(slots.addPassphrase(key, 'ninth', CHEAP), false);
    assert.equal(slots.size, kestrom.MAX_SLOTS);
    slots.close();
    key.close();
  });

  it('removes a slot, but never the last one or one out of range', () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    slots.addDeviceKey(key, filled(32, 1));
    slots.addDeviceKey(key, filled(32, 2));
    assert.equal(slots.remove(2), false);
    assert.equal(slots.remove(Number.MAX_SAFE_INTEGER), false);
    assert.equal(slots.remove(0), true);
    assert.equal(slots.unlockWithDeviceKey(filled(32, 1)), null);
    assert.deepEqual(keyBytes(slots.unlockWithDeviceKey(filled(32, 2))), key.copyBytes());
    assert.equal(slots.remove(0), false);
    assert.equal(slots.size, 1);
    slots.close();
    key.close();
  });
});

describe('passphrases', () => {
  function oneSlot(passphrase, cost = CHEAP) {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    assert.equal(slots.addPassphrase(key, passphrase, cost), true);
    return { key, slots };
  }

  it('are hashed as their UTF-8, as given: string and bytes alike, no normalisation', () => {
    const { key, slots } = oneSlot('caf\u00e9');
    assert.deepEqual(keyBytes(slots.unlockWithPassphrase(Buffer.from('caf\u00e9'))), key.copyBytes());
    assert.equal(slots.unlockWithPassphrase('cafe\u0301'), null);
    slots.close();
    key.close();
  });

  it('skip a slot above the limits, unopened', () => {
    const { key, slots } = oneSlot('limited');
    const limits = { maxTimeCost: CHEAP.timeCost, maxMemoryKib: CHEAP.memoryKib, maxLanes: 1 };
    assert.deepEqual(keyBytes(slots.unlockWithPassphrase('limited', limits)), key.copyBytes());
    assert.equal(slots.unlockWithPassphrase('limited', { ...limits, maxMemoryKib: CHEAP.memoryKib - 1 }), null);
    assert.equal(slots.unlockWithPassphrase('limited', { ...limits, maxTimeCost: 1 }), null);
    slots.close();
    key.close();
  });

  it('change: the new one opens, the old one no longer does', () => {
    const { key, slots } = oneSlot('old one');
    assert.equal(slots.changePassphrase('not it', 'new one', CHEAP), false);
    assert.equal(slots.changePassphrase('old one', 'new one', CHEAP), true);
    assert.equal(slots.unlockWithPassphrase('old one'), null);
    assert.deepEqual(keyBytes(slots.unlockWithPassphrase('new one')), key.copyBytes());
    assert.equal(slots.size, 1);
    slots.close();
    key.close();
  });

  it('raise: a slot below the cost is rewritten at it, once', () => {
    const { key, slots } = oneSlot('raise me');
    const higher = { ...CHEAP, timeCost: CHEAP.timeCost + 1 };
    assert.equal(slots.raisePassphraseCost('not it', higher), false);
    assert.equal(slots.raisePassphraseCost('raise me', higher), true);
    assert.deepEqual(slots.slots(), [{ kind: 'passphrase', cost: higher }]);
    assert.equal(slots.raisePassphraseCost('raise me', higher), false);
    assert.deepEqual(keyBytes(slots.unlockWithPassphrase('raise me')), key.copyBytes());
    slots.close();
    key.close();
  });

  it('costs compare by time and by memory', () => {
    const base = { timeCost: 3, memoryKib: 65536, lanes: 1 };
    for (const [cost, below] of [
      [{ ...base }, false],
      [{ ...base, timeCost: 2 }, true],
      [{ ...base, memoryKib: 65535 }, true],
      [{ ...base, lanes: 4 }, false],
      [{ ...base, timeCost: 4, memoryKib: 1024 }, true],
    ]) {
      assert.equal(kestrom.passphraseCostIsBelow(cost, base), below, JSON.stringify(cost));
    }
  });

  it('have the library\'s default and minimum costs and default limits, frozen', () => {
    assert.deepEqual(kestrom.DEFAULT_PASSPHRASE_COST, { timeCost: 3, memoryKib: 65536, lanes: 1 });
    assert.deepEqual(kestrom.MINIMUM_PASSPHRASE_COST, { timeCost: 2, memoryKib: 19456, lanes: 1 });
    assert.deepEqual(kestrom.DEFAULT_PASSPHRASE_LIMITS, { maxTimeCost: 12, maxMemoryKib: 262144, maxLanes: 8, maxTotalWork: 786432n });
    assert.ok(Object.isFrozen(kestrom.DEFAULT_PASSPHRASE_COST));
  });
});

describe('recovery codes', () => {
  const key = StorageKey.generate();
  const slots = new KeySlots(key);
  const code = slots.addRecoveryCode(key);
  const expected = key.copyBytes();
  const symbols = code.replaceAll('-', '');
  // The first place whose symbol and the next differ, to swap them.
  const at = [...symbols].findIndex((c, i) => i + 1 < symbols.length && c !== symbols[i + 1]);
  const other = (c) => (c === '2' ? '3' : '2');
  /** The code with its symbols changed by `change`, dashes put back where they were. */
  function withSymbols(change) {
    const changed = change([...symbols]);
    let i = 0;
    return code.replace(/[^-]/g, () => changed[i++] ?? '') + changed.slice(i).join('');
  }

  // What a user may type: the README's forms read, every typo does not.
  for (const [why, text, reads] of [
    ['as given', code, true],
    ['in lower case', code.toLowerCase(), true],
    ['in mixed case', [...code].map((c, i) => (i % 2 ? c.toLowerCase() : c)).join(''), true],
    ['without dashes', symbols, true],
    ['with spaces for dashes', code.replaceAll('-', ' '), true],
    ['with a space between every symbol', [...symbols].join(' '), true],
    ['with spaces and dashes around it and doubled', ` -${code.replaceAll('-', '-- ')}- `, true],
    ['with O for 0 and I, L for 1', code.replaceAll('0', 'O').replaceAll('1', 'l'), true],
    ['with a symbol substituted', withSymbols((s) => s.map((c, i) => (i === 0 ? other(c) : c))), false],
    ['with a symbol substituted at the end', withSymbols((s) => s.map((c, i) => (i === s.length - 1 ? other(c) : c))), false],
    ['with an extra letter', `${code.slice(0, 7)}A${code.slice(7)}`, false],
    ['with an asterisk for a dash', code.replace('-', '*'), false],
    ['with a symbol dropped', withSymbols((s) => s.filter((_, i) => i !== 10)), false],
    ['with its last symbol dropped', code.slice(0, -1), false],
    ['with two symbols swapped', withSymbols((s) => { [s[at], s[at + 1]] = [s[at + 1], s[at]]; return s; }), false],
    ['with a symbol added at the end', `${code}0`, false],
    ['empty', '', false],
    ['of symbols outside the alphabet', 'U'.repeat(56), false],
    ['with a lone surrogate', '\ud800', false],
  ]) {
    it(`${reads ? 'read and open' : 'do not read'}: ${why}`, () => {
      assert.equal(kestrom.isValidRecoveryCode(text), reads, text);
      const unlocked = slots.unlockWithRecoveryCode(text);
      if (reads) {
        assert.deepEqual(keyBytes(unlocked), expected);
      } else {
        assert.equal(unlocked, null, text);
      }
    });
  }
});

describe('storage keys', () => {
  it('are made from bytes, copied in, and copied out only on request', () => {
    const bytes = filled(32, 0x42);
    const key = StorageKey.fromBytes(bytes);
    bytes.fill(0);
    assert.deepEqual(key.copyBytes(), filled(32, 0x42));
    const copy = key.copyBytes();
    copy.fill(1);
    assert.deepEqual(key.copyBytes(), filled(32, 0x42));
    assert.deepEqual(Object.keys(key), []);
    key.close();
  });

  it('are generated different each time', () => {
    const a = StorageKey.generate();
    const b = StorageKey.generate();
    assert.notDeepEqual(a.copyBytes(), b.copyBytes());
    a.close();
    b.close();
  });

  it('are made by their static methods and the unlocks only', () => {
    assert.throws(() => new StorageKey(), { name: 'TypeError', message: /StorageKey\.generate/ });
  });
});

describe('the asynchronous forms', () => {
  it('unlock, add, change and raise as the synchronous ones do', async () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    assert.equal(await slots.addPassphraseAsync(key, 'first', CHEAP), true);
    assert.deepEqual(keyBytes(await slots.unlockWithPassphraseAsync('first')), key.copyBytes());
    assert.equal(await slots.unlockWithPassphraseAsync('second'), null);
    assert.equal(await slots.changePassphraseAsync('first', 'second', CHEAP), true);
    assert.equal(await slots.raisePassphraseCostAsync('second', { ...CHEAP, timeCost: 3 }), true);
    assert.deepEqual(slots.slots(), [{ kind: 'passphrase', cost: { ...CHEAP, timeCost: 3 } }]);
    assert.deepEqual(keyBytes(await slots.unlockWithPassphraseAsync(utf8('second'), kestrom.DEFAULT_PASSPHRASE_LIMITS)), key.copyBytes());
    slots.close();
    key.close();
  });

  it('copy their inputs: changing them after the call changes nothing', async () => {
    const key = StorageKey.generate();
    const keyBytesGiven = key.copyBytes();
    const slots = new KeySlots(key);
    const passphrase = utf8('copied');
    const adding = slots.addPassphraseAsync(keyBytesGiven, passphrase, CHEAP);
    passphrase.fill(0);
    keyBytesGiven.fill(0);
    assert.equal(await adding, true);
    const phrase = utf8('copied');
    const unlocking = slots.unlockWithPassphraseAsync(phrase);
    phrase.fill(0x41);
    assert.deepEqual(keyBytes(await unlocking), key.copyBytes());
    slots.close();
    key.close();
  });

  it('reject, and never throw, for a wrong argument', async () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    await assert.rejects(slots.unlockWithPassphraseAsync(42), TypeError);
    await assert.rejects(slots.addPassphraseAsync(key, ''), RangeError);
    await assert.rejects(slots.addPassphraseAsync(new Uint8Array(31), 'x'), RangeError);
    await assert.rejects(slots.addPassphraseAsync(key, 'x', { ...CHEAP, memoryKib: 1024 }), RangeError);
    await assert.rejects(slots.changePassphraseAsync('a', 'b', null), TypeError);
    // A call on what is not a KeySlots never reaches the addon: V8 refuses it.
    assert.throws(() => KeySlots.prototype.unlockWithPassphraseAsync.call({}, 'x'), TypeError);
    slots.close();
    await assert.rejects(slots.unlockWithPassphraseAsync('x'), { name: 'Error', message: 'the key slots are closed' });
    key.close();
  });

  it('let reads run beside an unlock, and nothing beside a change', async () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    slots.addPassphrase(key, 'busy', CHEAP);
    const unlocking = slots.unlockWithPassphraseAsync('busy');
    assert.equal(slots.size, 1);
    assert.equal(slots.toBytes().length, kestrom.MIN_KEY_FILE_SIZE + 9);
    const alongside = slots.unlockWithPassphraseAsync('busy');
    assert.throws(() => slots.addDeviceKey(key, filled(32, 1)), { name: 'Error', message: /in use by an asynchronous operation/ });
    assert.throws(() => slots.remove(0), /in use/);
    keyBytes(await unlocking);
    keyBytes(await alongside);

    const adding = slots.addPassphraseAsync(key, 'second', CHEAP);
    assert.throws(() => slots.slots(), /in use by an asynchronous operation/);
    assert.throws(() => slots.unlockWithPassphrase('busy'), /in use/);
    await assert.rejects(slots.unlockWithPassphraseAsync('busy'), /in use/);
    await assert.rejects(slots.addPassphraseAsync(key, 'third', CHEAP), /in use/);
    assert.equal(await adding, true);
    assert.equal(slots.size, 2);
    slots.close();
    key.close();
  });

  it('keep the objects they use until they complete, however soon they are closed', async () => {
    const key = StorageKey.generate();
    const slots = new KeySlots(key);
    slots.addPassphrase(key, 'kept', CHEAP);
    const adding = slots.addPassphraseAsync(key, 'second', CHEAP);
    key.close();
    slots.close();
    slots.close();
    assert.equal(slots.closed, true);
    assert.throws(() => slots.slots(), { message: 'the key slots are closed' });
    assert.equal(await adding, true);
  });
});
