'use strict';
// Lifetimes, watched through libkestrom_handle_count (preloaded, with the
// addon over the shared library): every handle is freed once, by close() or
// by the collector, never while an asynchronous operation uses it; a closed
// object throws; and none is left when the process exits (the run fails with
// status 3 otherwise, as KESTROM_HANDLE_COUNT_AT_EXIT=1 asks). Then the
// statuses, pin results and slot kinds that no input causes, injected into
// a C call: each value the header names, and one it does not, gives what
// the package's table says of it, with the library's own text.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { kestrom, filled, utf8, headerEnum, probe } = require('./helpers');

const { Identity, Contacts, StorageKey, KeySlots } = kestrom;
const CHEAP = kestrom.MINIMUM_PASSPHRASE_COST;
const p = probe();
const live = () => p.liveHandles();

/** Collects garbage until `done()` holds, or fails after a while. */
async function collectUntil(done, what) {
  for (let round = 0; round < 50; ++round) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
    if (done()) return;
  }
  assert.fail(`not collected: ${what}`);
}

// One of each object, and how to make it.
const key = () => StorageKey.fromBytes(filled(32, 9));
const MAKERS = {
  'Identity.generate': () => Identity.generate(),
  'Identity.fromEncrypted': () => {
    const identity = Identity.generate();
    const blob = identity.toEncrypted(filled(32, 9));
    identity.close();
    return Identity.fromEncrypted(filled(32, 9), blob);
  },
  'new Contacts': () => new Contacts(),
  'Contacts.fromEncrypted': () => {
    const book = new Contacts();
    const blob = book.toEncrypted(filled(32, 9));
    book.close();
    return Contacts.fromEncrypted(filled(32, 9), blob);
  },
  'StorageKey.generate': () => StorageKey.generate(),
  'StorageKey.fromBytes': key,
  'new KeySlots': () => new KeySlots(filled(32, 9)),
  'KeySlots.fromBytes': () => {
    const slots = new KeySlots(filled(32, 9));
    slots.addDeviceKey(filled(32, 9), filled(32, 1));
    const read = KeySlots.fromBytes(slots.toBytes());
    slots.close();
    return read;
  },
  'KeySlots.unlockWithDeviceKey': () => {
    const slots = new KeySlots(filled(32, 9));
    slots.addDeviceKey(filled(32, 9), filled(32, 1));
    const unlocked = slots.unlockWithDeviceKey(filled(32, 1));
    slots.close();
    return unlocked;
  },
  'KeySlots.unlockWithRecoveryCode': () => {
    const slots = new KeySlots(filled(32, 9));
    const code = slots.addRecoveryCode(filled(32, 9));
    const unlocked = slots.unlockWithRecoveryCode(code);
    slots.close();
    return unlocked;
  },
};

before(() => {
  assert.notEqual(p, null, 'the probe is not loaded');
  assert.notEqual(live(), null, 'libkestrom_handle_count is not preloaded');
});

describe('close', () => {
  for (const [name, make] of Object.entries(MAKERS)) {
    it(`frees the handle of ${name} once, however often it is called`, () => {
      const start = live();
      const made = p.handlesMade();
      const object = make();
      assert.ok(p.handlesMade() > made, 'no handle was made');
      assert.equal(live(), start + 1);
      assert.equal(object.closed, false);
      object.close();
      assert.equal(object.closed, true);
      assert.equal(live(), start);
      object.close(); // a second free would abort the process
      assert.equal(live(), start);
    });
  }

  it('leaves no cursor behind a walk of a book', () => {
    const book = new Contacts();
    book.verifyOrPin('a', filled(32, 1));
    book.verifyOrPin('b', filled(32, 2));
    const start = live();
    const made = p.handlesMade();
    assert.equal([...book].length, 2);
    assert.equal(p.handlesMade(), made + 1, 'the walk made one cursor');
    assert.equal(live(), start);
    book.close();
  });
});

describe('a closed object throws an Error that says so, for every use', () => {
  const USES = [
    ['the identity is closed', () => Identity.generate(), [
      (o) => o.publicKey, (o) => o.sign(utf8('m')), (o) => o.toEncrypted(filled(32, 1)),
    ]],
    ['the contact book is closed', () => new Contacts(), [
      (o) => o.verifyOrPin('a', filled(32, 1)), (o) => o.establishRoot('a', filled(32, 1)),
      (o) => o.markVerified('a', filled(32, 1)), (o) => o.replaceKey('a', filled(32, 1)),
      (o) => o.forget('a'), (o) => o.root('a'), (o) => o.find('a'), (o) => o.size,
      (o) => o.entries(), (o) => [...o], (o) => o.toEncrypted(filled(32, 1)),
    ]],
    ['the storage key is closed', key, [
      (o) => o.copyBytes(), (o) => kestrom.sealAtRest(o, 'l', utf8('x')), (o) => new KeySlots(o),
    ]],
    ['the key slots are closed', () => new KeySlots(filled(32, 9)), [
      (o) => o.addPassphrase(filled(32, 9), 'p', CHEAP), (o) => o.addRecoveryCode(filled(32, 9)),
      (o) => o.addDeviceKey(filled(32, 9), filled(32, 1)), (o) => o.remove(0), (o) => o.slots(),
      (o) => o.size, (o) => o.toBytes(), (o) => o.unlockWithPassphrase('p'),
      (o) => o.unlockWithRecoveryCode('c'), (o) => o.unlockWithDeviceKey(filled(32, 1)),
      (o) => o.changePassphrase('a', 'b', CHEAP), (o) => o.raisePassphraseCost('a', CHEAP),
    ]],
  ];
  for (const [message, make, uses] of USES) {
    it(message, async () => {
      const object = make();
      object.close();
      for (const use of uses) assert.throws(() => use(object), { name: 'Error', message }, use.toString());
      if (object instanceof KeySlots) {
        await assert.rejects(object.unlockWithPassphraseAsync('p'), { message });
        await assert.rejects(object.addPassphraseAsync(filled(32, 9), 'p', CHEAP), { message });
      }
    });
  }
});

describe('the collector', () => {
  for (const [name, make] of Object.entries(MAKERS)) {
    it(`frees the handle of a forgotten ${name}`, async () => {
      const start = live();
      (() => {
        make();
      })();
      assert.equal(live(), start + 1);
      await collectUntil(() => live() === start, name);
    });
  }

  it('never frees a handle twice: close, then collection', async () => {
    const start = live();
    (() => {
      for (const make of Object.values(MAKERS)) make().close();
    })();
    await collectUntil(() => true, 'nothing');
    global.gc();
    assert.equal(live(), start);
  });
});

describe('an asynchronous operation keeps what it uses', () => {
  it('close() of the key slots during an unlock frees them once the unlock completes', async () => {
    const slots = new KeySlots(filled(32, 9));
    slots.addPassphrase(filled(32, 9), 'kept', CHEAP);
    const start = live();
    const unlocking = slots.unlockWithPassphraseAsync('kept');
    slots.close();
    assert.equal(live(), start, 'freed under the worker');
    const unlocked = await unlocking;
    assert.deepEqual(unlocked.copyBytes(), filled(32, 9));
    assert.equal(live(), start - 1 + 1, 'the key slots freed, the unlocked key made');
    unlocked.close();
    assert.equal(live(), start - 1);
  });

  it('close() of a storage key during an addition frees it once the addition completes', async () => {
    const storageKey = key();
    const slots = new KeySlots(storageKey);
    const start = live();
    const adding = slots.addPassphraseAsync(storageKey, 'kept', CHEAP);
    storageKey.close();
    slots.close();
    assert.equal(live(), start);
    assert.equal(await adding, true);
    assert.equal(live(), start - 2);
  });

  it('a forgotten key slots object is not collected before its unlock completes', async () => {
    const start = live();
    let unlocking = null;
    (() => {
      const slots = new KeySlots(filled(32, 9));
      slots.addPassphrase(filled(32, 9), 'kept', CHEAP);
      unlocking = slots.unlockWithPassphraseAsync('kept');
    })();
    global.gc();
    assert.equal(live(), start + 1);
    const unlocked = await unlocking;
    assert.deepEqual(unlocked.copyBytes(), filled(32, 9));
    unlocked.close();
    await collectUntil(() => live() === start, 'the key slots after the unlock');
  });
});

describe('worker threads', () => {
  it('free what they leave open when they exit', async () => {
    const start = live();
    const worker = new Worker(
      `const k = require('kestrom');
       globalThis.kept = [k.Identity.generate(), new k.Contacts(), k.StorageKey.generate(),
                          new k.KeySlots(new Uint8Array(32))];
       require('node:worker_threads').parentPort.postMessage('made');`,
      { eval: true },
    );
    const [message] = await Promise.all([
      new Promise((resolve) => worker.once('message', resolve)),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.equal(message, 'made');
    assert.equal(live(), start);
  });

  it('that are terminated during an unlock leave nothing behind', async () => {
    const start = live();
    const worker = new Worker(
      `const k = require('kestrom');
       const slots = new k.KeySlots(new Uint8Array(32));
       slots.addPassphrase(new Uint8Array(32), 'p', k.MINIMUM_PASSPHRASE_COST);
       slots.unlockWithPassphraseAsync('p');
       require('node:worker_threads').parentPort.postMessage('started');`,
      { eval: true },
    );
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    await collectUntil(() => live() === start, 'the worker\'s key slots');
  });
});

describe('the stream handles, counted by the test shim', () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { Readable, Writable } = require('node:stream');
  const { pipeline } = require('node:stream/promises');
  const streams = () => p.streamHandles();
  const KEY = filled(32, 5);
  let dir;
  let file;
  before(async () => {
    assert.notEqual(streams(), null, 'the shim is not preloaded');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrom-lifetimes-'));
    file = path.join(dir, 'stream');
    fs.writeFileSync(file, await kestrom.sealStream(KEY, 'l', new Uint8Array(2 * kestrom.STREAM_CHUNK_SIZE + 1)));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  /** Runs `run`; asserts that it made `made` stream handles and left none. */
  async function leavesNone(made, run) {
    const start = streams();
    await run();
    const end = streams();
    assert.equal(end.made - start.made, made, 'stream handles made');
    assert.equal(end.live, start.live, 'stream handles left');
  }
  const sink = () => new Writable({ write: (chunk, encoding, callback) => callback() });

  it('a sealing and an opening stream free theirs once, when they end or are destroyed', async () => {
    const stream = fs.readFileSync(file);
    await leavesNone(2, async () => {
      await pipeline(Readable.from([new Uint8Array(70000)]), new kestrom.SealingStream(KEY, 'l'), sink());
      await pipeline(Readable.from([stream]), new kestrom.OpeningStream(KEY, 'l'), sink());
    });
    await leavesNone(2, async () => {
      const start = streams().live;
      const sealing = new kestrom.SealingStream(KEY, 'l');
      const opening = new kestrom.OpeningStream(KEY, 'l');
      assert.equal(streams().live, start + 2);
      sealing.destroy();
      opening.destroy();
      sealing.destroy();
      await new Promise(setImmediate);
    });
    // One that does not open frees its handle too.
    await leavesNone(1, () => assert.rejects(pipeline(Readable.from([stream.subarray(0, 100)]), new kestrom.OpeningStream(KEY, 'l'), sink())));
  });

  it('a forgotten sealing or opening stream is freed by the collector', async () => {
    const start = streams();
    new kestrom.SealingStream(KEY, 'l'); // eslint-disable-line no-new
    new kestrom.OpeningStream(KEY, 'l'); // eslint-disable-line no-new
    assert.equal(streams().live, start.live + 2);
    await collectUntil(() => streams().live === start.live, 'the forgotten streams');
  });

  it('a StreamFileReader frees its opener once, on close(), after the reads under way', async () => {
    await leavesNone(1, async () => {
      const reader = await kestrom.StreamFileReader.open(KEY, 'l', file);
      const start = streams().live;
      const reads = [reader.read(0, 100000), reader.read(5, 5)];
      reader.close();
      reader.close();
      assert.equal(streams().live, start, 'released under the reads');
      await Promise.all(reads);
    });
    // An open that gives no reader frees the opener it made.
    await leavesNone(1, async () => assert.equal(await kestrom.StreamFileReader.open(filled(32, 6), 'l', file), null));
  });

  it('a forgotten StreamFileReader is freed by the collector', async () => {
    const start = streams();
    await kestrom.StreamFileReader.open(KEY, 'l', file);
    assert.equal(streams().live, start.live + 1);
    await collectUntil(() => streams().live === start.live, 'the forgotten reader');
  });

  it('sealStream frees its sealer', async () => {
    await leavesNone(1, () => kestrom.sealStream(KEY, 'l', new Uint8Array(10)));
  });
});

describe('statuses no input causes, injected into a C call', () => {
  const STATUS = headerEnum('kestrom_status');
  const text = (name) => p.statusText(STATUS[name]);
  const unexpected = (value) => `the library gave an unexpected status: ${p.statusText(value)} (${value})`;
  // What the package makes of each status the header names (KESTROM_OK
  // aside, which is no failure), and of one it does not.
  const EXPECTED = {
    KESTROM_RANDOM_SOURCE_FAILED: { name: 'KestromError', code: 'RANDOM_SOURCE_FAILED', message: 'injected failure' },
    KESTROM_OUT_OF_MEMORY: { name: 'KestromError', code: 'OUT_OF_MEMORY', message: text('KESTROM_OUT_OF_MEMORY') },
    KESTROM_INTERNAL_ERROR: { name: 'KestromError', code: 'INTERNAL_ERROR', message: 'injected failure' },
    KESTROM_INVALID_ARGUMENT: { name: 'RangeError', message: `the library refused an argument: ${text('KESTROM_INVALID_ARGUMENT')}` },
    KESTROM_BUFFER_TOO_SMALL: { name: 'KestromError', code: 'INTERNAL_ERROR', message: unexpected(STATUS.KESTROM_BUFFER_TOO_SMALL) },
    KESTROM_ABSENT: { name: 'KestromError', code: 'INTERNAL_ERROR', message: unexpected(STATUS.KESTROM_ABSENT) },
    // Only the file functions give it, with an errno (streams.test.js).
    KESTROM_IO_ERROR: { name: 'KestromError', code: 'INTERNAL_ERROR', message: unexpected(STATUS.KESTROM_IO_ERROR) },
  };
  const NOT_A_STATUS = Math.max(...Object.values(STATUS)) + 93;
  const CASES = [
    ...Object.entries(EXPECTED).map(([name, expected]) => [name, STATUS[name], expected]),
    ['no status', NOT_A_STATUS, { name: 'KestromError', code: 'INTERNAL_ERROR', message: unexpected(NOT_A_STATUS) }],
  ];

  it('cover every status of the header', () => {
    assert.deepEqual([...Object.keys(EXPECTED), 'KESTROM_OK'].sort(), Object.keys(STATUS).sort());
    assert.match(unexpected(NOT_A_STATUS), /unknown status/);
  });
  for (const [name, status, expected] of CASES) {
    it(`${name} from sealAtRest`, () => {
      p.injectStatus(status);
      try {
        assert.throws(() => kestrom.sealAtRest(filled(32, 1), 'l', utf8('x')), expected);
      } finally {
        p.injectStatus(-1);
      }
      assert.equal(kestrom.sealAtRest(filled(32, 1), 'l', utf8('x')).length, 1 + kestrom.ENVELOPE_OVERHEAD);
    });
    it(`${name} from sealAtRestInto, the caller's array zeroed`, () => {
      const out = filled(64, 0xa5);
      p.injectStatus(status);
      try {
        assert.throws(() => kestrom.sealAtRestInto(filled(32, 1), 'l', utf8('x'), out), expected);
      } finally {
        p.injectStatus(-1);
      }
      assert.deepEqual(out, new Uint8Array(64));
      assert.equal(kestrom.sealAtRestInto(filled(32, 1), 'l', utf8('x'), out), 1 + kestrom.ENVELOPE_OVERHEAD);
    });
  }
  // An unlock's KESTROM_ABSENT is its null.
  for (const [name, status, expected] of CASES.filter(([n]) => n !== 'KESTROM_ABSENT')) {
    it(`${name} from unlockWithPassphrase and its asynchronous form`, async () => {
      const slots = new KeySlots(filled(32, 9));
      slots.addDeviceKey(filled(32, 9), filled(32, 1));
      p.injectStatus(status);
      try {
        assert.throws(() => slots.unlockWithPassphrase('p'), expected);
        await assert.rejects(slots.unlockWithPassphraseAsync('p'), expected);
      } finally {
        p.injectStatus(-1);
      }
      slots.close();
    });
  }
});

describe('pin results and slot kinds, injected into a C call', () => {
  const INTERNAL = { name: 'KestromError', code: 'INTERNAL_ERROR', message: /unexpected status/ };

  /** Runs `run` with `inject(value)` in force. */
  function injected(inject, value, run) {
    inject(value);
    try {
      return run();
    } finally {
      inject(-1);
    }
  }

  it('each pin result of the header is its kind, and no other value is one', () => {
    const PIN = headerEnum('kestrom_pin_result');
    const KIND = { KESTROM_PIN_NEW: 'new', KESTROM_PIN_KNOWN: 'known', KESTROM_PIN_CHANGED: 'changed' };
    assert.deepEqual(Object.keys(KIND).sort(), Object.keys(PIN).sort());
    const book = new Contacts();
    for (const [name, kind] of Object.entries(KIND)) {
      const check = injected(p.injectPin, PIN[name], () => book.verifyOrPin(name, filled(32, 1)));
      assert.equal(check.kind, kind, name);
    }
    const notOne = Math.max(...Object.values(PIN)) + 1;
    assert.throws(() => injected(p.injectPin, notOne, () => book.verifyOrPin('x', filled(32, 1))), INTERNAL);
    book.close();
  });

  it('each slot kind of the header is its kind, and no other value is one', () => {
    const SLOT = headerEnum('kestrom_slot_kind');
    const KIND = { KESTROM_SLOT_PASSPHRASE: 'passphrase', KESTROM_SLOT_RECOVERY_CODE: 'recoveryCode', KESTROM_SLOT_DEVICE_KEY: 'deviceKey' };
    assert.deepEqual(Object.keys(KIND).sort(), Object.keys(SLOT).sort());
    const slots = new KeySlots(filled(32, 9));
    slots.addDeviceKey(filled(32, 9), filled(32, 1));
    for (const [name, kind] of Object.entries(KIND)) {
      const [info] = injected(p.injectSlotKind, SLOT[name], () => slots.slots());
      assert.equal(info.kind, kind, name);
    }
    for (const notOne of [0, Math.max(...Object.values(SLOT)) + 1]) {
      assert.throws(() => injected(p.injectSlotKind, notOne, () => slots.slots()), INTERNAL);
    }
    slots.close();
  });
});

// Left open on purpose: the environment's teardown frees them, or the
// process exits with status 3.
globalThis.leftOpen = Object.values(MAKERS).map((make) => make());
