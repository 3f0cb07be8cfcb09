'use strict';
// What the package's tests share: the package, the project's vectors, the
// test probe, and byte helpers.

const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');

// The package as it is staged for packing (NODE_PATH names its folder).
const kestrom = require('kestrom');

const VECTORS = process.env.KESTROM_VECTORS ?? path.resolve(__dirname, '../../core/unit/vectors');

/** The parsed JSON file `name` of the vectors folder. */
function load(name) {
  return JSON.parse(fs.readFileSync(path.join(VECTORS, name), 'utf8'));
}

/** The bytes of a hex string, as a plain Uint8Array. */
function hex(text) {
  return Uint8Array.from(Buffer.from(text, 'hex'));
}

/** The hex of any ArrayBufferView. */
function toHex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
}

/** A Uint8Array of `size` bytes, each `value`. */
function filled(size, value) {
  return new Uint8Array(size).fill(value);
}

const utf8 = (text) => new TextEncoder().encode(text);

// The label every identity blob is sealed under: an identity blob is the
// at-rest envelope of the 32-byte seed.
const IDENTITY_LABEL = 'kestrom/identity-at-rest/v1';

const HEADER =
  process.env.KESTROM_C_HEADER ?? path.resolve(__dirname, '../../core/include/kestrom_core/kestrom_core.h');

/**
 * The enumerators of the C interface's `typedef enum NAME { ... } NAME;`, as
 * the header writes them: { KESTROM_OK: 0, ... }.
 */
function headerEnum(name) {
  const text = fs.readFileSync(HEADER, 'utf8');
  const body = new RegExp(`typedef enum ${name} \{([^}]*)\} ${name};`).exec(text);
  if (body === null) throw new Error(`${HEADER} has no enum ${name}`);
  const values = {};
  for (const [, enumerator, value] of body[1].replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/(KESTROM_\w+) = (\d+)/g)) {
    values[enumerator] = Number(value);
  }
  return values;
}

/** The header's size macros, by the package's name for each: { KEY_SIZE: 32, ... }. */
function headerSizes() {
  const text = fs.readFileSync(HEADER, 'utf8');
  const sizes = {};
  for (const [, name, value] of text.matchAll(/^#define KESTROM_(\w+) (\d+)/gm)) {
    if (!name.startsWith('VERSION')) sizes[name] = Number(value);
  }
  return sizes;
}

/** probe.node: the preloaded test helpers (tests/support), or null without them. */
function probe() {
  const where = process.env.KESTROM_NODE_PROBE;
  return where ? require(where) : null;
}

/** Gives what `run` gives, with every getrandom failing with EIO meanwhile. */
async function withRandomFailing(run) {
  const p = probe();
  if (p === null) throw new Error('the test probe is not loaded (KESTROM_NODE_PROBE)');
  p.randomFail(os.constants.errno.EIO);
  try {
    return await run();
  } finally {
    p.randomReset();
  }
}

/** Runs `run` with the random draws scripted; gives what is left of them. */
function withDraws(draws, run) {
  const p = probe();
  if (p === null) throw new Error('the test probe is not loaded (KESTROM_NODE_PROBE)');
  p.randomScript(draws);
  let left = null;
  try {
    run();
  } finally {
    left = p.randomReset();
  }
  return left;
}

/** Every truncation of `blob`, every single-byte change, and `blob` with a byte added. */
function damaged(blob) {
  const out = [];
  for (let n = 0; n < blob.length; ++n) out.push(blob.slice(0, n));
  for (let i = 0; i < blob.length; ++i) {
    const changed = blob.slice();
    changed[i] ^= 0x01;
    out.push(changed);
  }
  const longer = new Uint8Array(blob.length + 1);
  longer.set(blob);
  out.push(longer);
  return out;
}

module.exports = {
  kestrom,
  load,
  hex,
  toHex,
  filled,
  utf8,
  IDENTITY_LABEL,
  headerEnum,
  headerSizes,
  probe,
  withRandomFailing,
  withDraws,
  damaged,
};
