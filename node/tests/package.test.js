'use strict';
// The package: its version, its sizes, and its shape.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { kestrom, headerSizes, probe } = require('./helpers');

const PACKAGE = path.dirname(require.resolve('kestrom/package.json'));
const manifest = require(path.join(PACKAGE, 'package.json'));

describe('the package', () => {
  it('has the version of the library it holds', () => {
    assert.match(kestrom.version(), /^\d+\.\d+\.\d+$/);
    assert.equal(manifest.version, kestrom.version());
  });

  it('gives the library\'s sizes', () => {
    assert.deepEqual(
      {
        KEY_SIZE: kestrom.KEY_SIZE,
        NONCE_SIZE: kestrom.NONCE_SIZE,
        TAG_SIZE: kestrom.TAG_SIZE,
        SALT_SIZE: kestrom.SALT_SIZE,
        ENVELOPE_OVERHEAD: kestrom.ENVELOPE_OVERHEAD,
        SIGNATURE_SIZE: kestrom.SIGNATURE_SIZE,
        PUBLIC_KEY_SIZE: kestrom.PUBLIC_KEY_SIZE,
        IDENTITY_BLOB_SIZE: kestrom.IDENTITY_BLOB_SIZE,
        ROOT_SIZE: kestrom.ROOT_SIZE,
        MAX_NAME_SIZE: kestrom.MAX_NAME_SIZE,
        MAX_SLOTS: kestrom.MAX_SLOTS,
        MIN_KEY_FILE_SIZE: kestrom.MIN_KEY_FILE_SIZE,
        MAX_KEY_FILE_SIZE: kestrom.MAX_KEY_FILE_SIZE,
        DEVICE_KEY_SIZE: kestrom.DEVICE_KEY_SIZE,
        RECOVERY_CODE_LENGTH: kestrom.RECOVERY_CODE_LENGTH,
      },
      {
        KEY_SIZE: 32,
        NONCE_SIZE: 12,
        TAG_SIZE: 16,
        SALT_SIZE: 16,
        ENVELOPE_OVERHEAD: 32,
        SIGNATURE_SIZE: 64,
        PUBLIC_KEY_SIZE: 32,
        IDENTITY_BLOB_SIZE: 64,
        ROOT_SIZE: 32,
        MAX_NAME_SIZE: 65535,
        MAX_SLOTS: 8,
        MIN_KEY_FILE_SIZE: 99,
        MAX_KEY_FILE_SIZE: 626,
        DEVICE_KEY_SIZE: 32,
        RECOVERY_CODE_LENGTH: 69,
      },
    );
  });

  it('gives every size of the header, each as the C size function gives it', () => {
    const p = probe();
    const sizes = headerSizes();
    assert.equal(Object.keys(sizes).length > 0, true);
    for (const [name, value] of Object.entries(sizes)) {
      // KEY_SIZE is kestrom_key_size(), ENVELOPE_OVERHEAD kestrom_envelope_overhead(), ...
      assert.equal(kestrom[name], p.cSize(name.toLowerCase()), name);
      assert.equal(kestrom[name], value, name);
    }
  });

  it('lists what npm packs, the addon among it, and no dependency', () => {
    assert.deepEqual(manifest.files.sort(), ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'index.mjs', 'kestrom.node']);
    assert.equal(manifest.dependencies, undefined);
    assert.equal(manifest.engines.node, '>=18');
    assert.equal(manifest.types, './index.d.ts');
  });

  it('has outputs that are plain Uint8Arrays over memory Node owns', () => {
    const key = new Uint8Array(32);
    for (const out of [
      kestrom.sealAtRest(key, 'l', new Uint8Array(1)),
      kestrom.seal(key, new Uint8Array(12), new Uint8Array(0), new Uint8Array(1)),
    ]) {
      assert.equal(Object.getPrototypeOf(out), Uint8Array.prototype);
      assert.equal(out.byteOffset, 0);
      assert.equal(out.buffer.byteLength, out.length);
      // Node's own buffers can be transferred (an external one could not).
      const moved = structuredClone(out, { transfer: [out.buffer] });
      assert.equal(out.length, 0);
      assert.equal(moved.length > 0, true);
    }
  });
});
