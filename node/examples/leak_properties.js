#!/usr/bin/env node
'use strict';
// Checks, through the kestrom package alone, that the sealed forms leak
// nothing: the three properties that no_secret_leak checks in C++.
//
// - at-rest sealing hides its plaintext, and sealing the same plaintext twice
//   never gives the same blob;
// - a sealed identity does not hold its public key in the clear, and reads
//   back to an identity with the same public key;
// - a sealed contact book does not expose the pairwise root it holds, and
//   reads back with that root intact.
//
// Prints one line for each, and exits with 0 when all three hold, 1 otherwise.

const kestrom = require('kestrom');

const LABEL = 'leak-test/v1';
const WRONG_KEY = new Uint8Array(kestrom.KEY_SIZE).fill(0x99);

/** Whether `needle` occurs in `haystack`, byte for byte. */
function contains(haystack, needle) {
  return Buffer.from(haystack).indexOf(Buffer.from(needle)) !== -1;
}

function equal(a, b) {
  return a !== null && b !== null && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
}

class LeakFound extends Error {}

function check(holds, message) {
  if (!holds) throw new LeakFound(message);
}

function sealAtRestHidesPlaintextAndIsNondeterministic() {
  const key = new Uint8Array(kestrom.KEY_SIZE).fill(0x11);
  const secret = new Uint8Array(64).fill(0x5a);
  const blob = kestrom.sealAtRest(key, LABEL, secret);
  check(!contains(blob, secret), 'the sealed blob contains the plaintext secret in the clear');
  check(equal(kestrom.openAtRest(key, LABEL, blob), secret), 'the sealed blob does not open to its plaintext');
  check(!equal(kestrom.sealAtRest(key, LABEL, secret), blob), 'at-rest seal must be non-deterministic (per-write random salt)');
  check(kestrom.openAtRest(WRONG_KEY, LABEL, blob) === null, 'the sealed blob opens under another key');
}

function identityAtRestIsCiphertextNotPlaintext() {
  const key = new Uint8Array(kestrom.KEY_SIZE).fill(0x31);
  const identity = kestrom.Identity.generate();
  try {
    const blob = identity.toEncrypted(key);
    check(!contains(blob, identity.publicKey), 'the sealed identity exposes key bytes in the clear');
    check(!equal(identity.toEncrypted(key), blob), 'two sealed identities are the same blob');
    const back = kestrom.Identity.fromEncrypted(key, blob);
    check(back !== null, 'the sealed identity does not read back');
    try {
      check(equal(back.publicKey, identity.publicKey), 'the identity reads back with another key');
    } finally {
      back.close();
    }
  } finally {
    identity.close();
  }
}

function contactsAtRestHidesTheSecretPairwiseRoot() {
  const key = new Uint8Array(kestrom.KEY_SIZE).fill(0x21);
  const peer = new Uint8Array(kestrom.PUBLIC_KEY_SIZE).fill(0x22);
  const root = new Uint8Array(kestrom.ROOT_SIZE).fill(0x23);
  const book = new kestrom.Contacts();
  let blob;
  try {
    check(book.verifyOrPin('alice', peer).kind === 'new', 'a new name is not reported as new');
    check(book.establishRoot('alice', root), 'the root is not stored');
    blob = book.toEncrypted(key);
  } finally {
    book.close();
  }
  check(!contains(blob, root), 'the sealed contacts blob leaks the secret pairwise root');
  const back = kestrom.Contacts.fromEncrypted(key, blob);
  check(back !== null, 'the sealed contacts blob does not read back');
  try {
    check(equal(back.root('alice'), root), 'the book reads back without its root');
  } finally {
    back.close();
  }
}

const PROPERTIES = [
  contactsAtRestHidesTheSecretPairwiseRoot,
  identityAtRestIsCiphertextNotPlaintext,
  sealAtRestHidesPlaintextAndIsNondeterministic,
];

function main() {
  let failed = 0;
  for (const property of PROPERTIES) {
    try {
      property();
      console.log(`${property.name}: ok`);
    } catch (error) {
      if (!(error instanceof LeakFound)) throw error;
      console.log(`${property.name}: FAILED: ${error.message}`);
      failed += 1;
    }
  }
  return failed === 0 ? 0 : 1;
}

module.exports = { PROPERTIES, LeakFound };

if (require.main === module) process.exitCode = main();
