'use strict';
// seal, open, sealAtRest and openAtRest: known answers, round trips over every
// kind of input, damaged input.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { kestrom, load, hex, filled, utf8, damaged } = require('./helpers');

const KEY = Uint8Array.from({ length: 32 }, (_, i) => i);
const OTHER_KEY = filled(32, 0x99);
const NONCE = Uint8Array.from({ length: 12 }, (_, i) => i);
const LABEL = 'app/notes-at-rest/v1';

describe('seal and open follow RFC 8439 and Wycheproof', () => {
  for (const vector of load('rfc.json').chacha20_poly1305) {
    it(vector.source, () => {
      const [key, nonce, aad, plaintext] = ['key', 'nonce', 'aad', 'plaintext'].map((f) => hex(vector[f]));
      const sealed = hex(vector.ciphertext + vector.tag);
      assert.deepEqual(kestrom.seal(key, nonce, aad, plaintext), sealed);
      assert.deepEqual(kestrom.open(key, nonce, aad, sealed), plaintext);
    });
  }
  for (const group of load('wycheproof/chacha20_poly1305_test.json').testGroups) {
    for (const test of group.tests) {
      it(`Wycheproof tcId ${test.tcId} (${test.comment || test.result})`, () => {
        const [key, nonce, aad, msg] = ['key', 'iv', 'aad', 'msg'].map((f) => hex(test[f]));
        const sealed = hex(test.ct + test.tag);
        if (group.ivSize !== 96) {
          // The cipher takes 96-bit nonces only: refused before the library.
          assert.throws(() => kestrom.seal(key, nonce, aad, msg), { name: 'RangeError', message: /^nonce must be 12 bytes/ });
          assert.throws(() => kestrom.open(key, nonce, aad, sealed), RangeError);
        } else if (test.result === 'valid') {
          assert.deepEqual(kestrom.seal(key, nonce, aad, msg), sealed);
          assert.deepEqual(kestrom.open(key, nonce, aad, sealed), msg);
        } else {
          assert.equal(kestrom.open(key, nonce, aad, sealed), null);
        }
      });
    }
  }
});

// Every kind of ArrayBufferView, each made from the bytes it holds; some
// over a part of a larger buffer.
const INPUT_KINDS = {
  Uint8Array: (bytes) => Uint8Array.from(bytes),
  Buffer: (bytes) => Buffer.from(bytes),
  'Uint8Array at an offset': (bytes) => {
    const whole = new Uint8Array(bytes.length + 3);
    whole.set(bytes, 3);
    return whole.subarray(3);
  },
  'DataView at an offset': (bytes) => {
    const whole = new Uint8Array(bytes.length + 5);
    whole.set(bytes, 5);
    return new DataView(whole.buffer, 5, bytes.length);
  },
  Int8Array: (bytes) => new Int8Array(Uint8Array.from(bytes).buffer),
  'Uint8ClampedArray': (bytes) => new Uint8ClampedArray(Uint8Array.from(bytes).buffer),
};

// A Uint16Array or Float64Array is its bytes too, whatever its element size.
const WIDE_KINDS = {
  Uint16Array: (bytes) => new Uint16Array(Uint8Array.from(bytes).buffer),
  Float64Array: (bytes) => new Float64Array(Uint8Array.from(bytes).buffer),
};

describe('at-rest sealing round-trips', () => {
  for (const [kind, make] of Object.entries(INPUT_KINDS)) {
    for (const size of [0, 1, 64, 1000, 1 << 20]) {
      it(`takes a ${kind} of ${size} bytes`, () => {
        const plaintext = Uint8Array.from({ length: size }, (_, i) => i % 251);
        const envelope = kestrom.sealAtRest(make(KEY), make(utf8(LABEL)), make(plaintext));
        assert.equal(Object.getPrototypeOf(envelope), Uint8Array.prototype);
        assert.equal(envelope.length, size + kestrom.ENVELOPE_OVERHEAD);
        assert.deepEqual(kestrom.openAtRest(make(KEY), LABEL, make(envelope)), plaintext);
      });
    }
  }
  for (const [kind, make] of Object.entries(WIDE_KINDS)) {
    it(`takes the bytes of a ${kind}`, () => {
      const plaintext = Uint8Array.from({ length: 64 }, (_, i) => i);
      const envelope = kestrom.sealAtRest(make(KEY), LABEL, make(plaintext));
      assert.deepEqual(kestrom.openAtRest(KEY, LABEL, envelope), plaintext);
    });
  }

  it('reads a string label as its UTF-8', () => {
    const label = 'notes/\u00e9t\u00e9/\u{1F510}';
    const envelope = kestrom.sealAtRest(KEY, label, utf8('note'));
    assert.deepEqual(kestrom.openAtRest(KEY, utf8(label), envelope), utf8('note'));
    assert.equal(kestrom.openAtRest(KEY, label.normalize('NFD'), envelope), null);
  });

  it('reads a label of any length around the addon\'s buffers as its UTF-8, and refuses a lone surrogate in it', () => {
    // Short strings are encoded at once into a buffer of 192 bytes; what
    // may not fit, or may hide a lone surrogate (U+FFFD in Node-API's
    // encoding), is encoded again from its UTF-16. Every length around that
    // buffer, with each kind of character at the end, where it is cut.
    const ENDINGS = [
      ['ASCII', 'a', true],
      ['two bytes', '\u00e9', true],
      ['three bytes', '\u20ac', true],
      ['a surrogate pair', '\u{1F510}', true],
      ['U+FFFD itself', '\ufffd', true],
      ['a lone high surrogate', '\ud83d', false],
      ['a lone low surrogate', '\udd10', false],
      ['a pair the wrong way round', '\udd10\ud83d', false],
    ];
    for (let length = 180; length <= 200; ++length) {
      for (const [kind, ending, wellFormed] of ENDINGS) {
        for (const label of ['x'.repeat(length) + ending, ending + 'x'.repeat(length)]) {
          if (!wellFormed) {
            assert.throws(() => kestrom.sealAtRest(KEY, label, utf8('x')), { name: 'RangeError', message: /not a well-formed string/ }, `${length}, ${kind}`);
            assert.equal(kestrom.isValidName(label), false);
            continue;
          }
          const envelope = kestrom.sealAtRest(KEY, label, utf8('x'));
          assert.deepEqual(kestrom.openAtRest(KEY, utf8(label), envelope), utf8('x'), `${length}, ${kind}`);
          assert.equal(kestrom.openAtRest(KEY, utf8(label).subarray(1), envelope), null, `${length}, ${kind}: one byte short`);
        }
      }
    }
  });

  it('takes a StorageKey as the master key, as its bytes', () => {
    const key = kestrom.StorageKey.fromBytes(KEY);
    const envelope = kestrom.sealAtRest(key, LABEL, utf8('note'));
    assert.deepEqual(kestrom.openAtRest(KEY, LABEL, envelope), utf8('note'));
    assert.deepEqual(kestrom.openAtRest(key, LABEL, kestrom.sealAtRest(KEY, LABEL, utf8('x'))), utf8('x'));
    key.close();
  });

  it('seals the same plaintext into different envelopes', () => {
    const plaintext = utf8('same');
    assert.notDeepEqual(kestrom.sealAtRest(KEY, LABEL, plaintext), kestrom.sealAtRest(KEY, LABEL, plaintext));
  });

  it('leaves its inputs as they were and gives outputs of their own', () => {
    const plaintext = utf8('kept as it was');
    const envelope = kestrom.sealAtRest(KEY, LABEL, plaintext);
    assert.deepEqual(plaintext, utf8('kept as it was'));
    const opened = kestrom.openAtRest(KEY, LABEL, envelope);
    const again = kestrom.openAtRest(KEY, LABEL, envelope);
    assert.notEqual(opened.buffer, again.buffer);
    opened.fill(0);
    assert.deepEqual(again, utf8('kept as it was'));
  });
});

describe('seal round-trips', () => {
  for (const [kind, make] of Object.entries(INPUT_KINDS)) {
    for (const size of [0, 1, 1000]) {
      it(`takes a ${kind} of ${size} bytes`, () => {
        const plaintext = Uint8Array.from({ length: size }, (_, i) => i % 251);
        const sealed = kestrom.seal(make(KEY), make(NONCE), make(utf8('header')), make(plaintext));
        assert.equal(sealed.length, size + kestrom.TAG_SIZE);
        assert.deepEqual(kestrom.open(make(KEY), make(NONCE), make(utf8('header')), make(sealed)), plaintext);
      });
    }
  }
  it('gives the same output for the same inputs, each its own array', () => {
    const first = kestrom.seal(KEY, NONCE, new Uint8Array(0), utf8('same'));
    const second = kestrom.seal(KEY, NONCE, new Uint8Array(0), utf8('same'));
    assert.notEqual(first, second);
    assert.deepEqual(first, second);
  });
});

describe('damaged or foreign input does not open', () => {
  it('an envelope with any byte changed, removed or added opens to null', () => {
    const envelope = kestrom.sealAtRest(KEY, LABEL, utf8('eight by'));
    for (const blob of damaged(envelope)) assert.equal(kestrom.openAtRest(KEY, LABEL, blob), null);
  });
  it('a sealed message with any byte changed, removed or added opens to null', () => {
    const sealed = kestrom.seal(KEY, NONCE, utf8('aad'), utf8('eight by'));
    for (const blob of damaged(sealed)) assert.equal(kestrom.open(KEY, NONCE, utf8('aad'), blob), null);
  });
  const envelope = kestrom.sealAtRest(KEY, LABEL, utf8('note'));
  for (const [why, key, label] of [
    ['another key', OTHER_KEY, LABEL],
    ['another label', KEY, 'app/notes-at-rest/v2'],
    ['no label', KEY, ''],
    ['the label as other bytes', KEY, utf8(LABEL.toUpperCase())],
  ]) {
    it(`an envelope does not open under ${why}`, () => {
      assert.equal(kestrom.openAtRest(key, label, envelope), null);
    });
  }
  const sealed = kestrom.seal(KEY, NONCE, utf8('aad'), utf8('note'));
  for (const [why, key, nonce, aad] of [
    ['another key', OTHER_KEY, NONCE, utf8('aad')],
    ['another nonce', KEY, new Uint8Array(12), utf8('aad')],
    ['another aad', KEY, NONCE, utf8('aae')],
  ]) {
    it(`a sealed message does not open under ${why}`, () => {
      assert.equal(kestrom.open(key, nonce, aad, sealed), null);
    });
  }
  it('an input shorter than what sealing adds opens to null', () => {
    for (const size of [0, 1, kestrom.ENVELOPE_OVERHEAD - 1, kestrom.ENVELOPE_OVERHEAD]) {
      assert.equal(kestrom.openAtRest(KEY, LABEL, new Uint8Array(size)), null);
    }
    for (const size of [0, kestrom.TAG_SIZE - 1, kestrom.TAG_SIZE]) {
      assert.equal(kestrom.open(KEY, NONCE, new Uint8Array(0), new Uint8Array(size)), null);
    }
  });
});
