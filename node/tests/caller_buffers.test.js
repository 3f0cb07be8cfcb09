'use strict';
// sealAtRestInto, openAtRestInto, sealInto and openInto: the same bytes as
// the forms that return a new array and as the known answers, written at the
// start of the caller's Uint8Array wherever it lies in its ArrayBuffer; an
// array too small, one that overlaps an input, a closed key, and what does
// not open.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { kestrom, load, hex, filled, utf8, withDraws, withRandomFailing } = require('./helpers');

const STORED = load('stored_formats.json');
const STORAGE_KEY = hex(STORED.storage_key);
const ENVELOPE = STORED.envelopes.find((e) => e.plaintext.length === 128);
const RFC = load('rfc.json').chacha20_poly1305[0];
const KEY = Uint8Array.from({ length: 32 }, (_, i) => i);
const NONCE = Uint8Array.from({ length: 12 }, (_, i) => 0x40 + i);
const LABEL = 'app/notes-at-rest/v1';
const FILL = 0xa5;

// Each form with inputs of a known answer and what it must write. The
// at-rest seal draws its salt: the test gives it the vector's.
const FORMS = [
  {
    name: 'sealAtRestInto',
    inputs: [STORAGE_KEY, ENVELOPE.label, hex(ENVELOPE.plaintext)],
    expected: hex(ENVELOPE.blob),
    call: (inputs, out) => withSalt(() => kestrom.sealAtRestInto(...inputs, out)),
    returning: (inputs) => withSalt(() => kestrom.sealAtRest(...inputs)),
  },
  {
    name: 'openAtRestInto',
    inputs: [STORAGE_KEY, ENVELOPE.label, hex(ENVELOPE.blob)],
    expected: hex(ENVELOPE.plaintext),
    call: (inputs, out) => kestrom.openAtRestInto(...inputs, out),
    returning: (inputs) => kestrom.openAtRest(...inputs),
  },
  {
    name: 'sealInto',
    inputs: ['key', 'nonce', 'aad', 'plaintext'].map((f) => hex(RFC[f])),
    expected: hex(RFC.ciphertext + RFC.tag),
    call: (inputs, out) => kestrom.sealInto(...inputs, out),
    returning: (inputs) => kestrom.seal(...inputs),
  },
  {
    name: 'openInto',
    inputs: [...['key', 'nonce', 'aad'].map((f) => hex(RFC[f])), hex(RFC.ciphertext + RFC.tag)],
    expected: hex(RFC.plaintext),
    call: (inputs, out) => kestrom.openInto(...inputs, out),
    returning: (inputs) => kestrom.open(...inputs),
  },
];

/** What `run` gives with the random source giving the vector's salt. */
function withSalt(run) {
  let result;
  withDraws([hex(ENVELOPE.salt)], () => {
    result = run();
  });
  return result;
}

/** A Uint8Array of `size` bytes at `offset` of an ArrayBuffer with `after` more bytes, all FILL. */
function outAt(size, offset = 0, after = 0) {
  const whole = new Uint8Array(offset + size + after).fill(FILL);
  return whole.subarray(offset, offset + size);
}

/** Whether every byte of `bytes` is `value`. */
const all = (bytes, value) => bytes.every((b) => b === value);

describe('the caller-buffer forms write the bytes of the forms that return them', () => {
  // Arrays to write into: exact size, room to spare, at an offset of their
  // ArrayBuffer between bytes that are not theirs, a Buffer over part of one.
  const OUTS = [
    ['a Uint8Array of exactly the size', (n) => outAt(n)],
    ['a larger Uint8Array', (n) => outAt(n + 40)],
    ['a Uint8Array at an offset of its ArrayBuffer', (n) => outAt(n, 13, 7)],
    ['a Buffer at an offset of its ArrayBuffer', (n) => Buffer.from(outAt(n + 9).buffer, 5, n + 1)],
  ];
  for (const form of FORMS) {
    for (const [kind, make] of OUTS) {
      it(`${form.name} into ${kind}`, () => {
        const out = make(form.expected.length);
        const whole = new Uint8Array(out.buffer);
        const written = form.call(form.inputs, out);
        assert.equal(written, form.expected.length);
        assert.deepEqual(Uint8Array.from(out.subarray(0, written)), form.expected);
        assert.deepEqual(form.returning(form.inputs), form.expected);
        // Past the output, and outside the array, nothing is touched.
        assert.ok(all(out.subarray(written), FILL), 'bytes past the output were written');
        assert.ok(all(whole.subarray(0, out.byteOffset), FILL), 'bytes before the array were written');
        assert.ok(all(whole.subarray(out.byteOffset + out.length), FILL), 'bytes after the array were written');
      });
    }
  }

  it('round-trip at rest and through the cipher at every size, with a StorageKey too', () => {
    const storageKey = kestrom.StorageKey.fromBytes(KEY);
    for (const size of [0, 1, 64, 1000, 1 << 20]) {
      const plaintext = Uint8Array.from({ length: size }, (_, i) => (i * 13) % 251);
      for (const key of [KEY, storageKey]) {
        const envelope = outAt(size + kestrom.ENVELOPE_OVERHEAD);
        assert.equal(kestrom.sealAtRestInto(key, LABEL, plaintext, envelope), envelope.length);
        assert.deepEqual(kestrom.openAtRest(KEY, LABEL, envelope), plaintext);
        const opened = outAt(size);
        assert.equal(kestrom.openAtRestInto(key, utf8(LABEL), envelope, opened), size);
        assert.deepEqual(opened, plaintext);

        const sealed = outAt(size + kestrom.TAG_SIZE);
        assert.equal(kestrom.sealInto(key, NONCE, utf8('aad'), plaintext, sealed), sealed.length);
        assert.deepEqual(sealed, kestrom.seal(KEY, NONCE, utf8('aad'), plaintext));
        opened.fill(FILL);
        assert.equal(kestrom.openInto(key, NONCE, utf8('aad'), sealed, opened), size);
        assert.deepEqual(opened, plaintext);
      }
    }
    storageKey.close();
  });

  it('write beside an input in the same ArrayBuffer when they do not overlap', () => {
    const plaintext = utf8('a note');
    const whole = new Uint8Array(plaintext.length + kestrom.ENVELOPE_OVERHEAD + plaintext.length);
    whole.set(plaintext);
    const input = whole.subarray(0, plaintext.length);
    const envelope = whole.subarray(plaintext.length);
    assert.equal(kestrom.sealAtRestInto(KEY, LABEL, input, envelope), envelope.length);
    assert.deepEqual(input, plaintext);
    const opened = new Uint8Array(plaintext.length);
    assert.equal(kestrom.openAtRestInto(KEY, LABEL, envelope, opened), plaintext.length);
    assert.deepEqual(opened, plaintext);
  });
});

describe('the caller-buffer forms refuse what they cannot write', () => {
  for (const form of FORMS) {
    it(`${form.name}: an array too small is zeroed, and a RangeError that names the size`, () => {
      for (const size of [form.expected.length - 1, 1, 0]) {
        const out = outAt(size, 4, 4);
        const whole = new Uint8Array(out.buffer);
        assert.throws(() => form.call(form.inputs, out), {
          name: 'RangeError',
          message: `out must hold at least ${form.expected.length} bytes, not ${size}`,
        });
        assert.ok(all(out, 0), `an array of ${size} bytes was not zeroed`);
        assert.ok(all(whole.subarray(0, 4), FILL) && all(whole.subarray(4 + size), FILL), 'bytes outside the array were written');
      }
    });

    it(`${form.name}: an array that overlaps an input is refused, nothing written`, () => {
      // Over each input given as bytes: the input itself (too small for the
      // output, too), over its start, over its end.
      const size = form.expected.length;
      const WHERE = [
        ['the input itself', (at, len) => [at, at + len]],
        ['over its start', (at) => [at - 8, at - 8 + size]],
        ['over its end', (at, len) => [at + len - 1, at + len - 1 + size]],
      ];
      for (let which = 0; which < form.inputs.length; ++which) {
        const original = form.inputs[which];
        if (typeof original === 'string' || original.length === 0) continue;
        for (const [where, range] of WHERE) {
          const at = 32;
          const whole = new Uint8Array(at + original.length + size + 32).fill(FILL);
          whole.set(original, at);
          const inputs = form.inputs.slice();
          inputs[which] = whole.subarray(at, at + original.length);
          const out = whole.subarray(...range(at, original.length));
          const before = whole.slice();
          assert.throws(() => form.call(inputs, out), { name: 'RangeError', message: 'out must not overlap an input' }, `input ${which}, ${where}`);
          assert.deepEqual(whole, before, `input ${which}, ${where}: bytes were written`);
        }
      }
    });

    it(`${form.name}: anything but a Uint8Array to write into is a TypeError`, () => {
      const size = form.expected.length;
      for (const out of [new Uint16Array(size), new Uint8ClampedArray(size), new DataView(new ArrayBuffer(size)), new ArrayBuffer(size), [], 'out', null, undefined]) {
        assert.throws(() => form.call(form.inputs, out), { name: 'TypeError', message: 'out must be a Uint8Array (or a Buffer) to write into' });
      }
    });
  }

  it('a closed StorageKey is refused, the array left as it was', () => {
    const key = kestrom.StorageKey.fromBytes(KEY);
    key.close();
    const envelope = kestrom.sealAtRest(KEY, LABEL, utf8('note'));
    const sealed = kestrom.seal(KEY, NONCE, new Uint8Array(0), utf8('note'));
    for (const call of [
      (out) => kestrom.sealAtRestInto(key, LABEL, utf8('note'), out),
      (out) => kestrom.openAtRestInto(key, LABEL, envelope, out),
      (out) => kestrom.sealInto(key, NONCE, new Uint8Array(0), utf8('note'), out),
      (out) => kestrom.openInto(key, NONCE, new Uint8Array(0), sealed, out),
    ]) {
      const out = outAt(100);
      assert.throws(() => call(out), { name: 'Error', message: 'the storage key is closed' });
      assert.ok(all(out, FILL));
    }
  });

  it('what does not open is null, and the whole array zeroed', () => {
    const envelope = kestrom.sealAtRest(KEY, LABEL, utf8('a note'));
    const sealed = kestrom.seal(KEY, NONCE, utf8('aad'), utf8('a note'));
    const changed = envelope.slice();
    changed[changed.length - 1] ^= 1;
    const CASES = [
      ['an envelope under another key', (out) => kestrom.openAtRestInto(filled(32, 0x99), LABEL, envelope, out)],
      ['an envelope under another label', (out) => kestrom.openAtRestInto(KEY, 'app/notes-at-rest/v2', envelope, out)],
      ['an envelope with a byte changed', (out) => kestrom.openAtRestInto(KEY, LABEL, changed, out)],
      ['an envelope too short to be one', (out) => kestrom.openAtRestInto(KEY, LABEL, envelope.subarray(0, 10), out)],
      ['a sealed message under another key', (out) => kestrom.openInto(filled(32, 0x99), NONCE, utf8('aad'), sealed, out)],
      ['a sealed message under another nonce', (out) => kestrom.openInto(KEY, new Uint8Array(12), utf8('aad'), sealed, out)],
      ['a sealed message shorter than its tag', (out) => kestrom.openInto(KEY, NONCE, utf8('aad'), sealed.subarray(0, 4), out)],
    ];
    for (const [why, call] of CASES) {
      const out = outAt(64, 8, 8);
      const whole = new Uint8Array(out.buffer);
      assert.equal(call(out), null, why);
      assert.ok(all(out, 0), `${why}: the array was not zeroed`);
      assert.ok(all(whole.subarray(0, 8), FILL) && all(whole.subarray(72), FILL), `${why}: bytes outside the array were written`);
    }
  });

  it('a random source that fails is a KestromError, and the array zeroed', async () => {
    const out = outAt(64);
    await withRandomFailing(() => {
      assert.throws(() => kestrom.sealAtRestInto(KEY, LABEL, utf8('a note'), out), { name: 'KestromError', code: 'RANDOM_SOURCE_FAILED' });
    });
    assert.ok(all(out, 0));
  });
});
