'use strict';
// Residue: every operation that takes a secret (a key as bytes, a
// passphrase, a recovery code, a device key, a plaintext to seal, a root)
// or gives one out runs with libkestrom_residue_scan preloaded, watching
// that operation's secrets. The helper searches each block the addon frees
// (KESTROM_RESIDUE_CALLERS names its file) and ends the process with status
// 86 on a copy freed unwiped; each test shows that blocks were searched
// where the addon takes its inputs onto the heap.
//
// What the helper cannot see: a short string (under 128 UTF-16 units and
// 192 bytes of UTF-8) is encoded on the addon's stack, not the heap, and
// released by the same code that releases the long ones here (kn_text_release
// and utf16_release), so the long strings stand for both; a byte input of a
// synchronous call is borrowed, never copied, so there is nothing of it to
// free; and the library that the addon links frees through libstdc++'s
// operator delete, which the C++ residue test covers.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { kestrom, load, hex, filled, utf8, withDraws, probe } = require('./helpers');

const { Identity, Contacts, StorageKey, KeySlots } = kestrom;
const CHEAP = kestrom.MINIMUM_PASSPHRASE_COST;
const p = probe();

/** The needles of a secret: bytes as they are, a string as its UTF-8 and its UTF-16. */
function needlesOf(secret) {
  const cut = (bytes) => bytes.subarray(0, Math.min(bytes.length, 256));
  if (typeof secret !== 'string') return [cut(secret)];
  return [cut(utf8(secret)), cut(Uint8Array.from(Buffer.from(secret, 'utf16le')))];
}

/** Runs `run` with `secrets` watched; gives the number of blocks searched meanwhile. */
async function watching(secrets, run) {
  for (const secret of secrets) for (const needle of needlesOf(secret)) p.residueWatch(needle);
  const before = p.residueBlocksScanned();
  try {
    await run();
  } finally {
    p.residueForgetAll();
  }
  return p.residueBlocksScanned() - before;
}

const KEY = filled(32, 0x6b);
const DEVICE_KEY = filled(32, 0xd7);
const ROOT = Uint8Array.from({ length: 32 }, (_, i) => 0x80 + i);
const PLAINTEXT = utf8('a plaintext to seal, long enough to be watched as it is: '.repeat(100));
// Long enough for the heap: over 128 UTF-16 units and 192 bytes of UTF-8.
const LONG = 'correct horse battery staple, and then some more of it; '.repeat(5);
const LONG_WIDE = 'p\u00e4ssw\u00f6rd mit Umlauten \u2014 '.repeat(12);
const LONG_BYTES = utf8('passphrase given as bytes, copied by the addon '.repeat(6));
const SHORT = 'short passphrase';

describe('the addon frees no copy of a passphrase unwiped', () => {
  const PASSPHRASES = [
    ['a long string', LONG, true],
    ['a long string beyond ASCII', LONG_WIDE, true],
    ['long bytes', LONG_BYTES, true],
    ['a short string', SHORT, false],
  ];
  for (const [why, passphrase, onTheHeap] of PASSPHRASES) {
    it(`given as ${why}, through every call that takes one, synchronous and not`, async () => {
      const newOne = typeof passphrase === 'string' ? `${passphrase} (new)` : Uint8Array.from([...passphrase, 0x21]);
      const key = StorageKey.fromBytes(KEY);
      const slots = new KeySlots(key);
      const higher = { ...CHEAP, timeCost: CHEAP.timeCost + 1 };
      const scanned = await watching([passphrase, newOne], async () => {
        assert.equal(slots.addPassphrase(key, passphrase, CHEAP), true);
        assert.notEqual(slots.unlockWithPassphrase(passphrase), null);
        assert.equal(slots.changePassphrase(passphrase, newOne, CHEAP), true);
        assert.equal(slots.raisePassphraseCost(newOne, higher), true);
        assert.equal(slots.changePassphrase(newOne, passphrase, CHEAP), true);
        assert.equal(await slots.addPassphraseAsync(key, newOne, CHEAP), true);
        assert.notEqual(await slots.unlockWithPassphraseAsync(passphrase), null);
        assert.equal(await slots.changePassphraseAsync(newOne, `${SHORT} 2`, CHEAP), true);
        assert.equal(await slots.raisePassphraseCostAsync(passphrase, higher), true);
        assert.equal(slots.unlockWithPassphrase(utf8('not it')), null);
      });
      // The asynchronous calls copy their inputs onto the heap, whatever their length.
      assert.ok(scanned > 0, 'no block was searched');
      if (onTheHeap) assert.ok(scanned >= 10, `only ${scanned} blocks were searched`);
      slots.close();
      key.close();
    });
  }
});

describe('the addon frees no copy of a key unwiped', () => {
  it('of a storage key or master key given as bytes, to every call that takes one', async () => {
    const identity = Identity.generate();
    const book = new Contacts();
    const nonce = filled(12, 1);
    const scanned = await watching([KEY], async () => {
      const envelope = kestrom.sealAtRest(KEY, 'label', PLAINTEXT);
      assert.notEqual(kestrom.openAtRest(KEY, 'label', envelope), null);
      const sealed = kestrom.seal(KEY, nonce, utf8('aad'), PLAINTEXT);
      assert.notEqual(kestrom.open(KEY, nonce, utf8('aad'), sealed), null);
      assert.notEqual(Identity.fromEncrypted(KEY, identity.toEncrypted(KEY)), null);
      assert.notEqual(Contacts.fromEncrypted(KEY, book.toEncrypted(KEY)), null);
      const key = StorageKey.fromBytes(KEY);
      assert.deepEqual(key.copyBytes(), KEY);
      const slots = new KeySlots(KEY);
      assert.equal(slots.addDeviceKey(KEY, DEVICE_KEY), true);
      assert.equal(typeof slots.addRecoveryCode(KEY), 'string');
      assert.equal(slots.addPassphrase(KEY, SHORT, CHEAP), true);
      // Copied for the thread pool: the one copy of a key the addon makes.
      assert.equal(await slots.addPassphraseAsync(KEY, SHORT, CHEAP), true);
      slots.close();
      key.close();
    });
    assert.ok(scanned > 0, 'no block was searched');
    identity.close();
    book.close();
  });

  it('of a device key, added and unlocked with', async () => {
    const slots = new KeySlots(KEY);
    const scanned = await watching([DEVICE_KEY, KEY], async () => {
      assert.equal(slots.addDeviceKey(KEY, DEVICE_KEY), true);
      assert.deepEqual(slots.unlockWithDeviceKey(DEVICE_KEY).copyBytes(), KEY);
      // Read in a form long enough for the heap.
      assert.equal(slots.unlockWithPassphrase(LONG), null);
    });
    assert.ok(scanned > 0, 'no block was searched');
    slots.close();
  });
});

describe('the addon frees no copy of a recovery code unwiped', () => {
  const FILE = load('key_slots.json').files.find((f) => f.writable && f.slots.length === 1 && f.slots[0].kind === 'recovery_code');
  const CODE = FILE.slots[0].code;
  // Spaces between every symbol: the longest form, which takes the heap.
  const SPACED = [...CODE.replaceAll('-', '')].join('   ');

  it('as it is drawn, read and unlocked with', async () => {
    const key = StorageKey.fromBytes(hex(FILE.storage_key));
    const slots = new KeySlots(key);
    const secrets = [CODE, CODE.replaceAll('-', ''), SPACED, hex(FILE.storage_key)];
    const scanned = await watching(secrets, async () => {
      const left = withDraws(FILE.draws.map(hex), () => assert.equal(slots.addRecoveryCode(key), CODE));
      assert.equal(left.drawsLeft, 0);
      for (const text of [CODE, SPACED, CODE.toLowerCase()]) {
        assert.equal(kestrom.isValidRecoveryCode(text), true);
        assert.deepEqual(slots.unlockWithRecoveryCode(text).copyBytes(), hex(FILE.storage_key));
      }
    });
    // The drawn code's buffer, and the spaced text's two forms.
    assert.ok(scanned >= 5, `only ${scanned} blocks were searched`);
    slots.close();
    key.close();
  });
});

describe('the addon frees no copy of a contact\'s root unwiped', () => {
  it('as it is established, read, found and walked', async () => {
    const book = new Contacts();
    const scanned = await watching([ROOT], async () => {
      assert.deepEqual(book.verifyOrPin('alice', filled(32, 0xa1)), { kind: 'new' });
      assert.equal(book.establishRoot('alice', ROOT), true);
      assert.deepEqual(book.root('alice'), ROOT);
      assert.deepEqual(book.find('alice').root, ROOT);
      // The walk holds every entry, roots and all, in the addon's memory.
      assert.deepEqual(book.entries()[0][1].root, ROOT);
      assert.deepEqual([...book][0][1].root, ROOT);
      assert.notEqual(Contacts.fromEncrypted(KEY, book.toEncrypted(KEY)), null);
    });
    assert.ok(scanned > 0, 'no block was searched');
    book.close();
  });
});

describe('the addon frees no copy of a plaintext unwiped', () => {
  it('as it is sealed and opened', async () => {
    const key = StorageKey.fromBytes(KEY);
    const nonce = filled(12, 2);
    const scanned = await watching([PLAINTEXT.subarray(100, 200), PLAINTEXT.subarray(5000)], async () => {
      for (const size of [PLAINTEXT.length, 64]) {
        const plaintext = PLAINTEXT.subarray(PLAINTEXT.length - size);
        assert.deepEqual(kestrom.openAtRest(key, 'label', kestrom.sealAtRest(key, 'label', plaintext)), plaintext);
        assert.deepEqual(kestrom.open(key, nonce, plaintext, kestrom.seal(key, nonce, plaintext, plaintext)), plaintext);
      }
      // A label long enough for the heap, beside them.
      assert.equal(kestrom.openAtRest(key, LONG, kestrom.sealAtRest(key, 'label', PLAINTEXT)), null);
    });
    assert.ok(scanned > 0, 'no block was searched');
    key.close();
  });

  it('as it is sealed and opened into the caller\'s arrays', async () => {
    const key = StorageKey.fromBytes(KEY);
    const nonce = filled(12, 3);
    const opened = new Uint8Array(PLAINTEXT.length + 16);
    const sealed = new Uint8Array(PLAINTEXT.length + kestrom.ENVELOPE_OVERHEAD);
    const scanned = await watching([PLAINTEXT.subarray(100, 200), PLAINTEXT.subarray(5000), KEY], async () => {
      for (const masterKey of [key, KEY]) {
        // Under a label long enough for the heap, so that the addon frees
        // a block of its own in each call.
        const envelope = sealed.subarray(0, kestrom.sealAtRestInto(masterKey, LONG, PLAINTEXT, sealed));
        assert.equal(kestrom.openAtRestInto(masterKey, LONG, envelope, opened), PLAINTEXT.length);
        assert.deepEqual(opened.subarray(0, PLAINTEXT.length), PLAINTEXT);
        const cipher = sealed.subarray(0, kestrom.sealInto(masterKey, nonce, utf8(LONG), PLAINTEXT, sealed));
        assert.equal(kestrom.openInto(masterKey, nonce, utf8(LONG), cipher, opened), PLAINTEXT.length);
        assert.deepEqual(opened.subarray(0, PLAINTEXT.length), PLAINTEXT);
        // Refused: too small (zeroed), and what does not open (zeroed).
        assert.throws(() => kestrom.openAtRestInto(masterKey, LONG, envelope, opened.subarray(0, 10)), RangeError);
        assert.equal(kestrom.openAtRestInto(masterKey, 'label', envelope, opened), null);
      }
    });
    assert.ok(scanned > 0, 'no block was searched');
    key.close();
  });
});

describe('the addon frees no copy of a key or plaintext of a stream unwiped', () => {
  // A plaintext of three chunks and a bit, each part of it its own.
  const STREAM_PLAINTEXT = Uint8Array.from({ length: 3 * kestrom.STREAM_CHUNK_SIZE + 100 }, (_, i) => (i * 7 + (i >>> 9)) & 0xff);
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrom-residue-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('through every stream call that takes a key as bytes, or a plaintext', async () => {
    const file = (name) => path.join(dir, name);
    fs.writeFileSync(file('plaintext'), STREAM_PLAINTEXT);
    const chunk = kestrom.STREAM_CHUNK_SIZE;
    const needles = [KEY, STREAM_PLAINTEXT.subarray(10, 200), STREAM_PLAINTEXT.subarray(chunk + 300, chunk + 556), STREAM_PLAINTEXT.subarray(3 * chunk + 10, 3 * chunk + 90)];
    const scanned = await watching(needles, async () => {
      // Copied for the thread pool: the key, and the plaintext of sealStream.
      const stream = await kestrom.sealStream(KEY, LONG, STREAM_PLAINTEXT);
      fs.writeFileSync(file('stream'), stream);
      await kestrom.sealFile(KEY, 'label', file('plaintext'), file('sealed'));
      assert.equal(await kestrom.openFile(KEY, 'label', file('sealed'), file('opened')), true);
      // A read that takes part of a chunk opens it into a buffer of the addon's.
      const reader = await kestrom.StreamFileReader.open(KEY, LONG, file('stream'));
      const part = await reader.read(chunk + 200, 500);
      assert.deepEqual(part, STREAM_PLAINTEXT.subarray(chunk + 200, chunk + 700));
      assert.equal((await reader.read(3 * chunk, 1000)).length, 100);
      reader.close();
      // The Transforms borrow what they are given, as the synchronous calls do.
      const sealing = new kestrom.SealingStream(KEY, 'label');
      const sealed = [sealing.read() ?? new Uint8Array(0)];
      sealing.on('data', (piece) => sealed.push(piece));
      sealing.end(STREAM_PLAINTEXT);
      await new Promise((resolve) => sealing.on('end', resolve));
      const opening = new kestrom.OpeningStream(KEY, 'label');
      const opened = [];
      opening.on('data', (piece) => opened.push(piece));
      opening.end(Buffer.concat(sealed));
      await new Promise((resolve) => opening.on('end', resolve));
      assert.ok(Buffer.concat(opened).equals(STREAM_PLAINTEXT));
    });
    assert.ok(scanned > 0, 'no block was searched');
  });
});

after(() => {
  assert.equal(p.residueHits(), 0);
  assert.ok(p.residueBlocksScanned() > 0);
});
