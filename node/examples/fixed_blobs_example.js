#!/usr/bin/env node
'use strict';
// The library from Node, through the package kestrom: reads the fixed blobs
// of examples/fixed_blobs.h (an envelope, an identity, a contact book) and
// prints what they hold, then seals, opens and reads back fresh ones. It
// prints what examples/c_example.c prints, line for line.
//
//   node fixed_blobs_example.js PATH/TO/fixed_blobs.h

const fs = require('node:fs');
const path = require('node:path');
const kestrom = require('kestrom');

/** The string macros of a C header: each name with its joined literals. */
function readMacros(header) {
  const text = fs.readFileSync(header, 'utf8').replace(/\\\n/g, ' ');
  const macros = {};
  for (const match of text.matchAll(/^#define (\w+)((?:\s+"[^"]*")+)/gm)) {
    macros[match[1]] = [...match[2].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
  }
  return macros;
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const utf8 = (text) => new TextEncoder().encode(text);

function require_(condition, what) {
  if (!condition) {
    console.error(`fixed_blobs_example: ${what}`);
    process.exit(1);
  }
}

function readFixedBlobs(blobs, storageKey) {
  const plaintext = kestrom.openAtRest(storageKey, blobs.EXAMPLE_ENVELOPE_LABEL, fromHex(blobs.EXAMPLE_ENVELOPE));
  require_(plaintext !== null, 'the envelope does not open');
  console.log(`envelope opens to ${hex(plaintext)}`);

  const me = kestrom.Identity.fromEncrypted(storageKey, fromHex(blobs.EXAMPLE_IDENTITY_BLOB));
  require_(me !== null, 'the identity does not read back');
  const message = utf8(blobs.EXAMPLE_MESSAGE);
  const signature = me.sign(message);
  require_(kestrom.verify(me.publicKey, message, signature), 'the signature does not verify');
  console.log(`identity public key ${hex(me.publicKey)}`);
  console.log(`signature of "${blobs.EXAMPLE_MESSAGE}" ${hex(signature)}`);
  me.close();

  const book = kestrom.Contacts.fromEncrypted(storageKey, fromHex(blobs.EXAMPLE_BOOK_BLOB));
  require_(book !== null, 'the book does not read back');
  console.log(`book of ${book.size} contacts`);
  for (const [name, entry] of book) {
    const verified = entry.verified ? 'verified' : 'not verified';
    console.log(`contact of ${Buffer.byteLength(name)} bytes: ${verified}, ${entry.root ? 'a root' : 'no root'}`);
  }
  const root = book.root('alice');
  require_(root !== null, 'alice has no root');
  console.log(`root of alice ${hex(root)}`);
  book.close();
}

function roundTrips(storageKey) {
  const label = 'app/notes-at-rest/v1';
  const note = 'a note kept at rest';
  const envelope = kestrom.sealAtRest(storageKey, label, utf8(note));
  const opened = kestrom.openAtRest(storageKey, label, envelope);
  console.log(`fresh envelope of ${envelope.length} bytes opens to "${new TextDecoder().decode(opened)}"`);

  const me = kestrom.Identity.generate();
  const blob = me.toEncrypted(storageKey);
  const again = kestrom.Identity.fromEncrypted(storageKey, blob);
  const same = Buffer.compare(me.publicKey, again.publicKey) === 0;
  console.log(`fresh identity blob of ${blob.length} bytes reads back: ${same ? 'same public key' : 'another key'}`);
  again.close();
  me.close();

  // A book: pin on first use, a root, a key the user verified; a changed key
  // is reported with the pinned one.
  const alice = new Uint8Array(kestrom.PUBLIC_KEY_SIZE).fill(0xa1);
  const bob = new Uint8Array(kestrom.PUBLIC_KEY_SIZE).fill(0xb0);
  const bobReinstalled = new Uint8Array(kestrom.PUBLIC_KEY_SIZE).fill(0xb1);
  const root = new Uint8Array(kestrom.ROOT_SIZE).fill(0x5e);
  const book = new kestrom.Contacts();
  require_(book.verifyOrPin('alice', alice).kind === 'new', 'alice is not new');
  book.verifyOrPin('bob', bob);
  book.establishRoot('alice', root);
  book.markVerified('alice', alice);
  const check = book.verifyOrPin('bob', bobReinstalled);
  require_(check.kind === 'changed' && Buffer.compare(check.pinned, bob) === 0, "bob's changed key is not reported");
  const bookBlob = book.toEncrypted(storageKey);
  const bookAgain = kestrom.Contacts.fromEncrypted(storageKey, bookBlob);
  const rootAgain = bookAgain.root('alice');
  const kept = rootAgain !== null && Buffer.compare(rootAgain, root) === 0;
  console.log(`fresh book blob of ${bookBlob.length} bytes reads back: ${bookAgain.size} contacts, ${kept ? "alice's root" : 'no root'}`);
  bookAgain.close();
  book.close();
}

function main() {
  const header = process.argv[2] ?? path.join(__dirname, '..', '..', 'examples', 'fixed_blobs.h');
  const blobs = readMacros(header);
  console.log(`kestrom_core ${kestrom.version()}`);
  const storageKey = kestrom.StorageKey.fromBytes(fromHex(blobs.EXAMPLE_STORAGE_KEY));
  readFixedBlobs(blobs, storageKey);
  roundTrips(storageKey);
  storageKey.close();
}

main();
