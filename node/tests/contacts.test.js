'use strict';
// The contact book: pinning on first use, roots, verification, names, the
// walk in name order, and the sealed blob.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { kestrom, filled, utf8, damaged } = require('./helpers');

const STORAGE_KEY = filled(32, 0x21);
const ALICE = filled(32, 0xa1);
const ALICE_NEW = filled(32, 0xa2);
const BOB = filled(32, 0xb0);
const ROOT = filled(32, 0x5e);

describe('a book pins on first use', () => {
  it('reports a new name, the known key and a changed key, which it never adopts', () => {
    const book = new kestrom.Contacts();
    assert.deepEqual(book.verifyOrPin('alice', ALICE), { kind: 'new' });
    assert.deepEqual(book.verifyOrPin('alice', ALICE), { kind: 'known' });
    const changed = book.verifyOrPin('alice', ALICE_NEW);
    assert.equal(changed.kind, 'changed');
    assert.deepEqual(changed.pinned, ALICE);
    assert.deepEqual(book.find('alice').pubkey, ALICE);
    book.close();
  });

  it('keeps one root, never replaced, and only for a pinned name', () => {
    const book = new kestrom.Contacts();
    assert.equal(book.establishRoot('alice', ROOT), false);
    book.verifyOrPin('alice', ALICE);
    assert.equal(book.root('alice'), null);
    assert.equal(book.establishRoot('alice', ROOT), true);
    assert.equal(book.establishRoot('alice', filled(32, 1)), false);
    assert.deepEqual(book.root('alice'), ROOT);
    assert.equal(book.root('bob'), null);
    book.close();
  });

  it('marks a key verified only when it is the pinned one', () => {
    const book = new kestrom.Contacts();
    book.verifyOrPin('alice', ALICE);
    assert.equal(book.markVerified('alice', ALICE_NEW), false);
    assert.equal(book.markVerified('bob', ALICE), false);
    assert.equal(book.find('alice').verified, false);
    assert.equal(book.markVerified('alice', ALICE), true);
    assert.equal(book.find('alice').verified, true);
    book.close();
  });

  it('replaces a key on the caller\'s decision, dropping verified and the root', () => {
    const book = new kestrom.Contacts();
    book.verifyOrPin('alice', ALICE);
    book.establishRoot('alice', ROOT);
    book.markVerified('alice', ALICE);
    assert.equal(book.replaceKey('alice', ALICE), false);
    assert.equal(book.replaceKey('bob', ALICE_NEW), false);
    assert.equal(book.replaceKey('alice', ALICE_NEW), true);
    assert.deepEqual(book.find('alice'), { pubkey: ALICE_NEW, verified: false, root: null });
    assert.deepEqual(book.verifyOrPin('alice', ALICE_NEW), { kind: 'known' });
    book.close();
  });

  it('forgets a name with its entry', () => {
    const book = new kestrom.Contacts();
    book.verifyOrPin('alice', ALICE);
    book.establishRoot('alice', ROOT);
    assert.equal(book.forget('bob'), false);
    assert.equal(book.forget('alice'), true);
    assert.equal(book.size, 0);
    assert.equal(book.find('alice'), null);
    assert.equal(book.root('alice'), null);
    assert.deepEqual(book.verifyOrPin('alice', ALICE_NEW), { kind: 'new' });
    book.close();
  });

  it('gives copies: changing what it gave changes nothing in it', () => {
    const book = new kestrom.Contacts();
    book.verifyOrPin('alice', ALICE);
    book.establishRoot('alice', ROOT);
    book.find('alice').pubkey.fill(0);
    book.root('alice').fill(0);
    for (const [, entry] of book) entry.root.fill(0);
    assert.deepEqual(book.find('alice'), { pubkey: ALICE, verified: false, root: ROOT });
    book.close();
  });
});

describe('names', () => {
  // In ascending byte-wise order of their UTF-8, which is not the order of
  // their UTF-16 code units: U+FF5E sorts before U+1F600 in UTF-16's.
  const NAMES = ['', 'Zed', 'alice', 'alice\u0000bob', 'bob', '\u00e9mile', '\uff5e', '\u{1F600}'];

  it('are walked in ascending byte-wise order of their UTF-8', () => {
    const book = new kestrom.Contacts();
    for (const name of [...NAMES].reverse()) book.verifyOrPin(name, filled(32, name.length));
    assert.deepEqual([...book].map(([name]) => name), NAMES);
    assert.deepEqual(book.entries().map(([name]) => name), NAMES);
    assert.equal(book.size, NAMES.length);
    for (const [name, entry] of book) assert.deepEqual(entry, { pubkey: filled(32, name.length), verified: false, root: null });
    book.close();
  });

  it('are walked as a snapshot of the book when the walk starts', () => {
    const book = new kestrom.Contacts();
    book.verifyOrPin('a', ALICE);
    book.verifyOrPin('b', BOB);
    const seen = [];
    for (const [name] of book) {
      seen.push(name);
      book.forget('b');
    }
    assert.deepEqual(seen, ['a', 'b']);
    book.close();
  });

  it('of up to MAX_NAME_SIZE bytes are pinned; longer ones are a RangeError', () => {
    const book = new kestrom.Contacts();
    const longest = 'n'.repeat(kestrom.MAX_NAME_SIZE);
    assert.equal(kestrom.isValidName(longest), true);
    assert.deepEqual(book.verifyOrPin(longest, ALICE), { kind: 'new' });
    assert.deepEqual(book.entries()[0][0], longest);
    const tooLong = '\u00e9'.repeat(kestrom.MAX_NAME_SIZE / 2 + 1); // 65536 bytes of UTF-8
    assert.equal(kestrom.isValidName(tooLong), false);
    assert.throws(() => book.verifyOrPin(tooLong, ALICE), { name: 'RangeError', message: /at most 65535 bytes/ });
    assert.equal(book.size, 1);
    book.close();
  });

  it('of every length are walked in order, each once, whatever the buffer the walk tries first', () => {
    const book = new kestrom.Contacts();
    /** A name of exactly `length` bytes of UTF-8 that starts with `letter`. */
    const ofLength = (letter, length) => `${letter}${'\u00e9'.repeat((length - 1) >> 1)}${'x'.repeat((length - 1) & 1)}`;
    // Around the walk's first try of 256 bytes, and up to the longest, each
    // after a short name of its own letter.
    const names = [''];
    for (const [i, length] of [2, 255, 256, 257, 1000, kestrom.MAX_NAME_SIZE].entries()) {
      const letter = String.fromCharCode(0x61 + i);
      names.push(letter, ofLength(letter, length));
      assert.equal(Buffer.byteLength(names.at(-1)), length);
    }
    for (const [i, name] of names.entries()) assert.deepEqual(book.verifyOrPin(name, filled(32, i)), { kind: 'new' });
    const entries = book.entries();
    assert.deepEqual(entries.map(([name]) => name), names);
    for (const [i, [, entry]] of entries.entries()) assert.deepEqual(entry.pubkey, filled(32, i));
    book.close();
  });

  for (const [why, name] of [
    ['a lone high surrogate', 'a\ud800'],
    ['a lone low surrogate', '\udc00b'],
    ['surrogates in the wrong order', '\udc00\ud800'],
  ]) {
    it(`with ${why} are not valid and are a RangeError`, () => {
      assert.equal(kestrom.isValidName(name), false);
      const book = new kestrom.Contacts();
      assert.throws(() => book.verifyOrPin(name, ALICE), { name: 'RangeError', message: /not a well-formed string/ });
      assert.throws(() => book.find(name), RangeError);
      assert.equal(book.size, 0);
      book.close();
    });
  }

  it('that are well-formed are valid, whatever their script', () => {
    for (const name of NAMES) assert.equal(kestrom.isValidName(name), true, JSON.stringify(name));
  });
});

describe('a sealed book', () => {
  function aBook() {
    const book = new kestrom.Contacts();
    book.verifyOrPin('alice', ALICE);
    book.verifyOrPin('bob', BOB);
    book.establishRoot('alice', ROOT);
    book.markVerified('bob', BOB);
    return book;
  }

  it('reads back with every contact, under a StorageKey or its bytes', () => {
    const book = aBook();
    const key = kestrom.StorageKey.fromBytes(STORAGE_KEY);
    const blob = book.toEncrypted(key);
    assert.notDeepEqual(book.toEncrypted(STORAGE_KEY), blob);
    for (const k of [key, STORAGE_KEY]) {
      const back = kestrom.Contacts.fromEncrypted(k, blob);
      assert.ok(back instanceof kestrom.Contacts);
      assert.deepEqual([...back], [...book]);
      back.close();
    }
    book.close();
    key.close();
  });

  it('reads back as a book of its own', () => {
    const book = aBook();
    const back = kestrom.Contacts.fromEncrypted(STORAGE_KEY, book.toEncrypted(STORAGE_KEY));
    back.forget('alice');
    assert.equal(book.size, 2);
    book.close();
    back.close();
  });

  it('with any byte changed, removed or added reads back as null', () => {
    const book = new kestrom.Contacts();
    book.verifyOrPin('a', ALICE);
    const blob = book.toEncrypted(STORAGE_KEY);
    book.close();
    for (const bad of damaged(blob)) assert.equal(kestrom.Contacts.fromEncrypted(STORAGE_KEY, bad), null);
  });

  it('does not read back under another key or as another kind of blob', () => {
    const book = aBook();
    assert.equal(kestrom.Contacts.fromEncrypted(filled(32, 0x99), book.toEncrypted(STORAGE_KEY)), null);
    const identity = kestrom.Identity.generate();
    assert.equal(kestrom.Contacts.fromEncrypted(STORAGE_KEY, identity.toEncrypted(STORAGE_KEY)), null);
    assert.equal(kestrom.Contacts.fromEncrypted(STORAGE_KEY, kestrom.sealAtRest(STORAGE_KEY, 'kestrom/contacts-at-rest/v1', utf8('not a record'))), null);
    identity.close();
    book.close();
  });
});
