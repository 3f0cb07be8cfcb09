'use strict';
// Streams at rest: the known-answer streams of streams.json, opened through
// the opening Transform, the random-access reader and openFile, and written
// byte for byte from their draws; every stream the format refuses, refused
// through each of them (openFile leaving nothing behind); byte ranges read
// as a file reads them; several threads; and the errors.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { Readable, Writable } = require('node:stream');
const { pathToFileURL } = require('node:url');
const { Worker } = require('node:worker_threads');
const { kestrom, load, hex, toHex, utf8, withDraws, withRandomFailing, probe } = require('./helpers');

const { SealingStream, OpeningStream, StreamFileReader, StorageKey } = kestrom;
const VECTORS = load('streams.json');
const VECTOR_DIR = process.env.KESTROM_VECTORS ?? path.resolve(__dirname, '../../core/unit/vectors');
const KEY = hex(VECTORS.storage_key);
const OTHER_KEY = hex(VECTORS.other_storage_key);
const CHUNK = kestrom.STREAM_CHUNK_SIZE;
const SEALED_CHUNK = kestrom.STREAM_SEALED_CHUNK_SIZE;
const HEADER = kestrom.STREAM_HEADER_SIZE;

/** The plaintext of `size` bytes, by the rule of streams.json. */
function plaintextOf(size) {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; ++i) out[i] = (i + 3 * (i >>> 8) + 7 * (i >>> 16)) & 0xff;
  return out;
}

/** The known-answer stream of `size` bytes of plaintext, with its bytes. */
function known(size) {
  const vector = VECTORS.streams.find((s) => s.plaintext_size === size && s.label === VECTORS.streams[0].label);
  return { ...vector, label: hex(vector.label), bytes: new Uint8Array(fs.readFileSync(path.join(VECTOR_DIR, vector.file))) };
}

/** Bytes `data` written to `stream` in pieces of `piece` bytes; the chunks it gives out, and its error. */
async function through(stream, data, piece = 1000) {
  const out = [];
  let error = null;
  const pieces = [];
  for (let at = 0; at < data.length; at += piece) pieces.push(data.subarray(at, at + piece));
  try {
    await pipeline(
      Readable.from(pieces, { objectMode: false }),
      stream,
      new Writable({
        write(chunk, encoding, callback) {
          out.push(new Uint8Array(chunk));
          callback();
        },
      }),
    );
  } catch (e) {
    error = e;
  }
  return { chunks: out, bytes: new Uint8Array(Buffer.concat(out)), error };
}

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrom-streams-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

/** A new empty folder in the test's folder. */
function folder(name) {
  const where = path.join(dir, name);
  fs.mkdirSync(where, { recursive: true });
  return where;
}

const DOES_NOT_OPEN = { name: 'KestromError', code: 'STREAM_DOES_NOT_OPEN' };

describe('the known-answer streams', () => {
  for (const vector of VECTORS.streams) {
    const label = hex(vector.label);
    const file = path.join(VECTOR_DIR, vector.file);
    const plaintext = plaintextOf(vector.plaintext_size);
    const stream = new Uint8Array(fs.readFileSync(file));

    it(`${vector.name}: opens through an OpeningStream, in pieces of any length`, async () => {
      assert.equal(stream.length, vector.sealed_size);
      for (const piece of [1, 4093, CHUNK + 17, stream.length + 1]) {
        if (piece === 1 && stream.length > 70000) continue; // a byte at a time: the small ones show it
        const { bytes, error } = await through(new OpeningStream(KEY, label), stream, piece);
        assert.equal(error, null);
        assert.equal(toHex(bytes), toHex(plaintext), `pieces of ${piece}`);
      }
    });

    it(`${vector.name}: opens through a StreamFileReader and openFile`, async () => {
      const reader = await StreamFileReader.open(KEY, label, file);
      assert.equal(reader.size, vector.plaintext_size);
      assert.equal(toHex(await reader.read(0, reader.size)), toHex(plaintext));
      reader.close();
      const destination = path.join(folder(`known-${vector.plaintext_size}-${vector.label.length}`), 'plaintext');
      assert.equal(await kestrom.openFile(KEY, label, file, destination), true);
      assert.equal(toHex(fs.readFileSync(destination)), toHex(plaintext));
    });

    it(`${vector.name}: is written byte for byte from its draws, by a SealingStream and sealStream`, async () => {
      const draws = vector.draws.map(hex);
      let sealing;
      const left = withDraws(draws, () => {
        sealing = new SealingStream(KEY, label);
      });
      assert.equal(left.drawsLeft, 0);
      const { bytes, error } = await through(sealing, plaintext, 5000);
      assert.equal(error, null);
      assert.equal(toHex(bytes), toHex(stream));
      probe().randomScript(draws);
      let sealed;
      try {
        sealed = await kestrom.sealStream(KEY, label, plaintext);
      } finally {
        assert.equal(probe().randomReset().drawsLeft, 0);
      }
      assert.equal(toHex(sealed), toHex(stream));
    });

    it(`${vector.name}: has the sizes of the library's size functions`, () => {
      assert.equal(kestrom.streamSealedSize(vector.plaintext_size), vector.sealed_size);
      assert.equal(kestrom.streamPlaintextSize(vector.sealed_size), vector.plaintext_size);
    });

    it(`${vector.name}: opens under no other key`, async () => {
      assert.equal(await StreamFileReader.open(OTHER_KEY, label, file), null);
      const { error } = await through(new OpeningStream(OTHER_KEY, label), stream);
      assert.equal(error.code, 'STREAM_DOES_NOT_OPEN');
    });
  }
});

describe('the streams the format refuses', () => {
  const four = known(3 * CHUNK + 5); // four chunks, the last of 5 bytes
  const two = known(CHUNK + 1); // two chunks, the last of 1 byte
  const whole = known(CHUNK); // one whole final chunk
  const chunkOf = (s, i) => s.bytes.subarray(HEADER + i * SEALED_CHUNK, Math.min(s.bytes.length, HEADER + (i + 1) * SEALED_CHUNK));
  const join = (...parts) => new Uint8Array(Buffer.concat(parts));
  /** A chunk sealed as the format says, with the vector's subkey: what the library never writes. */
  const sealedChunk = (s, index, final, plaintext) => {
    const nonce = new Uint8Array(12);
    new DataView(nonce.buffer).setUint32(7, index);
    nonce[11] = final ? 1 : 0;
    return kestrom.seal(hex(s.subkey), nonce, s.label, plaintext);
  };
  // A stream of the same plaintext, key and label with another salt.
  let another;
  before(async () => {
    another = { bytes: await kestrom.sealStream(KEY, four.label, plaintextOf(3 * CHUNK + 5)) };
  });

  const header = (s, change) => {
    const bytes = s.bytes.slice();
    change(bytes);
    return bytes;
  };
  const CASES = {
    'the header alone': () => four.bytes.subarray(0, HEADER),
    'less than a header': () => four.bytes.subarray(0, HEADER - 1),
    'cut after chunk 1': () => four.bytes.subarray(0, HEADER + SEALED_CHUNK),
    'cut after chunk 2': () => four.bytes.subarray(0, HEADER + 2 * SEALED_CHUNK),
    'cut after chunk 3': () => four.bytes.subarray(0, HEADER + 3 * SEALED_CHUNK),
    'cut inside the final chunk': () => four.bytes.subarray(0, four.bytes.length - 1),
    'cut inside the final chunk, before its tag': () => four.bytes.subarray(0, four.bytes.length - 17),
    'chunks 0 and 1 swapped': () => join(four.bytes.subarray(0, HEADER), chunkOf(four, 1), chunkOf(four, 0), chunkOf(four, 2), chunkOf(four, 3)),
    'the final chunk repeated': () => join(two.bytes, chunkOf(two, 1)),
    'a chunk from another stream': () => join(four.bytes.subarray(0, HEADER), chunkOf(four, 0), chunkOf(another, 1), chunkOf(four, 2), chunkOf(four, 3)),
    'one trailing byte': () => join(four.bytes, new Uint8Array(1)),
    'an empty final chunk after data': () =>
      join(whole.bytes.subarray(0, HEADER), sealedChunk(whole, 0, false, plaintextOf(CHUNK)), sealedChunk(whole, 1, true, new Uint8Array(0))),
    'version 2': () => header(four, (b) => { b[0] = 2; }),
    'a changed salt': () => header(four, (b) => { b[1] ^= 1; }),
    'a byte of a chunk changed': () => header(four, (b) => { b[HEADER + SEALED_CHUNK + 100] ^= 1; }),
  };
  const OTHER = {
    'another label': [KEY, utf8('app/another-label/v1')],
    'another key': [OTHER_KEY, four.label],
  };
  const all = () => [
    ...Object.entries(CASES).map(([name, make]) => [name, make(), KEY, four.label]),
    ...Object.entries(OTHER).map(([name, [key, label]]) => [name, four.bytes, key, label]),
  ];

  it('the chunk sealed by hand is sealed as the library seals', () => {
    // So that the empty final chunk above is refused for what it is.
    assert.equal(toHex(sealedChunk(four, 3, true, plaintextOf(3 * CHUNK + 5).subarray(3 * CHUNK))), toHex(chunkOf(four, 3)));
  });

  it('by an OpeningStream: an error after the chunks that verified, never a chunk of plaintext that did not', async () => {
    const plaintext = plaintextOf(3 * CHUNK + 5);
    for (const [name, bytes, key, label] of all()) {
      const { bytes: released, error } = await through(new OpeningStream(key, label), bytes, 7000);
      assert.ok(error instanceof kestrom.KestromError, name);
      assert.equal(error.code, 'STREAM_DOES_NOT_OPEN', name);
      // What came out before the error is whole chunks of the plaintext, in place.
      assert.equal(released.length % CHUNK, 0, name);
      assert.equal(toHex(released), toHex(plaintext.subarray(0, released.length)), name);
    }
  });

  it('by a StreamFileReader: no reader, or a read of the whole that rejects', async () => {
    const where = folder('refused-reader');
    for (const [name, bytes, key, label] of all()) {
      const file = path.join(where, 'stream');
      fs.writeFileSync(file, bytes);
      const reader = await StreamFileReader.open(key, label, file);
      if (reader !== null) {
        await assert.rejects(reader.read(0, reader.size), DOES_NOT_OPEN, name);
        reader.close();
      }
      // Cut short, extended or with another header, a stream has no reader at all.
      if (!/swapped|another stream|byte of a chunk/.test(name)) assert.equal(reader, null, name);
    }
  });

  it('by openFile: false, with no destination and no temporary file left', async () => {
    const where = folder('refused-open-file');
    for (const [name, bytes, key, label] of all()) {
      const source = path.join(where, 'stream');
      fs.writeFileSync(source, bytes);
      for (const threads of [1, 4]) {
        assert.equal(await kestrom.openFile(key, label, source, path.join(where, 'plaintext'), { threads }), false, name);
        assert.deepEqual(fs.readdirSync(where), ['stream'], name);
      }
    }
  });

  it('by openFile, over a destination that was there: left as it was', async () => {
    const where = folder('refused-over-a-file');
    const source = path.join(where, 'stream');
    const destination = path.join(where, 'plaintext');
    fs.writeFileSync(source, CASES['cut after chunk 2']());
    fs.writeFileSync(destination, 'what was there');
    assert.equal(await kestrom.openFile(KEY, four.label, source, destination), false);
    assert.deepEqual(fs.readdirSync(where).sort(), ['plaintext', 'stream']);
    assert.equal(fs.readFileSync(destination, 'utf8'), 'what was there');
  });
});

describe('the opening stream gives out plaintext chunk by chunk', () => {
  it('each chunk only once it verified and a byte follows it', async () => {
    const { label, bytes } = known(3 * CHUNK + 5);
    const opening = new OpeningStream(KEY, label);
    const seen = [];
    opening.on('data', (chunk) => seen.push(chunk.length));
    const write = (data) => new Promise((resolve, reject) => opening.write(data, (e) => (e ? reject(e) : resolve())));
    await write(bytes.subarray(0, HEADER + SEALED_CHUNK));
    await new Promise(setImmediate);
    assert.deepEqual(seen, [], 'a whole chunk with nothing after it may be the final one');
    await write(bytes.subarray(HEADER + SEALED_CHUNK, HEADER + SEALED_CHUNK + 1));
    await new Promise(setImmediate);
    assert.deepEqual(seen, [CHUNK]);
    const ended = new Promise((resolve) => opening.on('end', resolve));
    opening.end(bytes.subarray(HEADER + SEALED_CHUNK + 1));
    await ended;
    // The two chunks that the last write completes come out of it at once.
    assert.deepEqual(seen, [CHUNK, 2 * CHUNK, 5]);
  });

  it('and a sealing stream opens again, whatever the pieces it was given', async () => {
    const plaintext = plaintextOf(2 * CHUNK + 333);
    for (const piece of [1 << 20, CHUNK, 999]) {
      const key = StorageKey.generate();
      const { bytes: stream, error } = await through(new SealingStream(key, 'app/attachments/v1'), plaintext, piece);
      assert.equal(error, null);
      assert.equal(stream.length, kestrom.streamSealedSize(plaintext.length));
      const { bytes: opened } = await through(new OpeningStream(key, 'app/attachments/v1'), stream, piece);
      assert.equal(toHex(opened), toHex(plaintext));
      key.close();
    }
  });

  it('a sealing stream that ends at once gives the stream of no plaintext', async () => {
    const sealing = new SealingStream(KEY, 'label');
    const { bytes } = await through(sealing, new Uint8Array(0));
    assert.equal(bytes.length, kestrom.streamSealedSize(0));
    const { bytes: opened, error } = await through(new OpeningStream(KEY, 'label'), bytes);
    assert.equal(error, null);
    assert.equal(opened.length, 0);
  });
});

describe('random access', () => {
  const size = 3 * CHUNK + 5;
  const plaintext = plaintextOf(size);
  let file;
  let plainFile;
  before(() => {
    const where = folder('random-access');
    file = path.join(where, 'stream');
    plainFile = path.join(where, 'plaintext');
    fs.writeFileSync(file, known(size).bytes);
    fs.writeFileSync(plainFile, plaintext);
  });

  it('reads the first, a middle and the final chunk alone', async () => {
    const reader = await StreamFileReader.open(KEY, known(size).label, file);
    for (const index of [0, 1, 3]) {
      const got = await reader.read(index * CHUNK, CHUNK);
      assert.equal(toHex(got), toHex(plaintext.subarray(index * CHUNK, (index + 1) * CHUNK)), `chunk ${index}`);
    }
    reader.close();
  });

  it('reads any range as the plaintext file reads it: across chunks, at the end, past it', async () => {
    const reader = await StreamFileReader.open(KEY, known(size).label, pathToFileURL(file));
    const handle = await fs.promises.open(plainFile, 'r');
    const RANGES = [
      [0, 0], [0, 1], [CHUNK - 3, 7], [CHUNK - 1, CHUNK + 2], [10, 3 * CHUNK], [2 * CHUNK, CHUNK],
      [size - 2, 10], [size - 1, 1], [size, 10], [size + 100, 10], [0, size + 1000], [7, 2 ** 40],
    ];
    for (const [position, length] of RANGES) {
      const room = Buffer.alloc(Math.min(length, size + 1000));
      const { bytesRead } = await handle.read(room, 0, room.length, position);
      const got = await reader.read(position, length);
      assert.equal(toHex(got), toHex(room.subarray(0, bytesRead)), `read(${position}, ${length})`);
      assert.equal(Object.getPrototypeOf(got), Uint8Array.prototype);
    }
    await handle.close();
    reader.close();
  });

  it('gives plain Uint8Arrays over memory Node owns, as sealStream does', async () => {
    const reader = await StreamFileReader.open(KEY, known(size).label, file);
    for (const out of [await reader.read(5, CHUNK), await reader.read(5, 10), await kestrom.sealStream(KEY, 'l', plaintext)]) {
      assert.equal(Object.getPrototypeOf(out), Uint8Array.prototype);
      assert.equal(out.byteOffset, 0);
      assert.equal(out.buffer.byteLength, out.length);
      // Node's own buffers can be transferred (an external one could not).
      const length = out.length;
      const moved = structuredClone(out, { transfer: [out.buffer] });
      assert.equal(out.length, 0);
      assert.equal(moved.length, length);
    }
    reader.close();
  });

  it('opens from a FileHandle or a descriptor, which the caller may close at once', async () => {
    const handle = await fs.promises.open(file, 'r');
    const byHandle = await StreamFileReader.open(KEY, known(size).label, handle);
    const byDescriptor = await StreamFileReader.open(KEY, known(size).label, handle.fd);
    await handle.close();
    for (const reader of [byHandle, byDescriptor]) {
      assert.equal(toHex(await reader.read(CHUNK, 10)), toHex(plaintext.subarray(CHUNK, CHUNK + 10)));
      reader.close();
    }
  });

  it('runs many reads of one reader at once, on the thread pool', async () => {
    const reader = await StreamFileReader.open(KEY, known(size).label, file);
    const positions = Array.from({ length: 64 }, (_, i) => (i * 7919) % size);
    const reads = positions.map((position) => reader.read(position, 5000));
    // close() while they run: they complete, and then the reader is released.
    reader.close();
    assert.equal(reader.closed, true);
    const got = await Promise.all(reads);
    for (const [i, position] of positions.entries()) {
      assert.equal(toHex(got[i]), toHex(plaintext.subarray(position, position + 5000)));
    }
    await assert.rejects(reader.read(0, 1), { name: 'Error', message: 'the stream file reader is closed' });
  });

  it('rejects a read of a chunk changed after the reader was made', async () => {
    const copy = path.join(folder('changed-later'), 'stream');
    fs.writeFileSync(copy, known(size).bytes);
    const reader = await StreamFileReader.open(KEY, known(size).label, copy);
    const fd = fs.openSync(copy, 'r+');
    fs.writeSync(fd, Uint8Array.of(0xff), 0, 1, HEADER + SEALED_CHUNK + 5);
    fs.closeSync(fd);
    assert.equal((await reader.read(0, 10)).length, 10);
    await assert.rejects(reader.read(CHUNK - 2, 4), DOES_NOT_OPEN);
    await assert.rejects(reader.read(CHUNK, CHUNK), DOES_NOT_OPEN);
    reader.close();
  });
});

describe('files, on several threads', () => {
  // Over 8 MiB, so that the library starts its threads.
  const plaintext = plaintextOf(8 * 1024 * 1024 + 3 * CHUNK + 11);

  it('seals with 1, 2 and 4 threads, each opened with 1, 2 and 4 again and by every reader', async () => {
    const where = folder('threads');
    const source = path.join(where, 'plaintext');
    fs.writeFileSync(source, plaintext);
    for (const sealThreads of [1, 2, 4]) {
      const sealed = path.join(where, `stream-${sealThreads}`);
      assert.equal(await kestrom.sealFile(KEY, 'app/backups/v1', source, sealed, { threads: sealThreads }), undefined);
      assert.equal(fs.statSync(sealed).size, kestrom.streamSealedSize(plaintext.length));
      assert.equal((fs.statSync(sealed).mode & 0o777).toString(8), '600');
      for (const openThreads of [1, 2, 4]) {
        const opened = path.join(where, `opened-${sealThreads}-${openThreads}`);
        assert.equal(await kestrom.openFile(KEY, 'app/backups/v1', sealed, opened, { threads: openThreads }), true);
        assert.ok(fs.readFileSync(opened).equals(plaintext), `sealed on ${sealThreads}, opened on ${openThreads}`);
        fs.rmSync(opened);
      }
      const reader = await StreamFileReader.open(KEY, 'app/backups/v1', sealed);
      assert.equal(toHex(await reader.read(5 * 1024 * 1024 + 3, 100)), toHex(plaintext.subarray(5 * 1024 * 1024 + 3, 5 * 1024 * 1024 + 103)));
      reader.close();
    }
    const { bytes, error } = await through(new OpeningStream(KEY, 'app/backups/v1'), new Uint8Array(fs.readFileSync(path.join(where, 'stream-4'))), 1 << 20);
    assert.equal(error, null);
    assert.ok(Buffer.from(bytes).equals(plaintext));
    // Nothing but what the tests made: no temporary file.
    assert.deepEqual(fs.readdirSync(where).sort(), ['plaintext', 'stream-1', 'stream-2', 'stream-4']);
  });

  it('takes a StorageKey, bytes or a string as the path, and runs while the event loop does', async () => {
    const where = folder('off-the-loop');
    const source = path.join(where, 'plaintext');
    fs.writeFileSync(source, plaintext);
    const key = StorageKey.fromBytes(KEY);
    let ticks = 0;
    const timer = setInterval(() => ++ticks, 0);
    const sealing = kestrom.sealFile(key, utf8('label'), utf8(source), path.join(where, 'stream'));
    key.close(); // released once the call completes
    await sealing;
    clearInterval(timer);
    assert.ok(ticks > 0, 'the event loop did not run during sealFile');
    assert.equal(await kestrom.openFile(KEY, 'label', path.join(where, 'stream'), pathToFileURL(path.join(where, 'opened'))), true);
    assert.ok(fs.readFileSync(path.join(where, 'opened')).equals(plaintext));
  });
});

describe('the lifetimes of the stream objects', () => {
  const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;
  let file;
  before(() => {
    file = path.join(folder('lifetimes'), 'stream');
    fs.writeFileSync(file, known(CHUNK + 1).bytes);
  });

  it('a StreamFileReader holds one descriptor of its own, closed by close()', async () => {
    const start = openDescriptors();
    const reader = await StreamFileReader.open(KEY, known(1).label, file);
    assert.equal(openDescriptors(), start + 1);
    reader.close();
    assert.equal(openDescriptors(), start);
  });

  it('a forgotten StreamFileReader closes its descriptor when it is collected', async () => {
    const start = openDescriptors();
    await StreamFileReader.open(KEY, known(1).label, file);
    for (let round = 0; round < 50 && openDescriptors() > start; ++round) {
      global.gc();
      await new Promise(setImmediate);
    }
    assert.equal(openDescriptors(), start);
  });

  it('an open that gives no reader, or fails, leaves no descriptor open', async () => {
    const start = openDescriptors();
    assert.equal(await StreamFileReader.open(OTHER_KEY, known(1).label, file), null);
    const handle = await fs.promises.open(file, 'r');
    assert.equal(await StreamFileReader.open(OTHER_KEY, known(1).label, handle), null);
    await handle.close();
    await assert.rejects(StreamFileReader.open(KEY, 'l', path.dirname(file)), { code: 'IO_ERROR' });
    assert.equal(openDescriptors(), start);
  });

  it('every stream call works in a worker thread, through its own instance of the addon', async () => {
    const code = `
      const { parentPort, workerData } = require('node:worker_threads');
      const fs = require('node:fs');
      const k = require('kestrom');
      (async () => {
        const key = new Uint8Array(workerData.key);
        const stream = await k.sealStream(key, 'w', new Uint8Array(100000).fill(7));
        fs.writeFileSync(workerData.file, stream);
        const reader = await k.StreamFileReader.open(key, 'w', workerData.file);
        const read = await reader.read(70000, 3);
        reader.close();
        const opened = await k.openFile(key, 'w', workerData.file, workerData.file + '.opened');
        parentPort.postMessage({ read: Array.from(read), opened, size: fs.statSync(workerData.file + '.opened').size });
      })();
    `;
    const where = path.join(folder('worker'), 'stream');
    const result = await new Promise((resolve, reject) => {
      const worker = new Worker(code, { eval: true, workerData: { key: Array.from(KEY), file: where } });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    assert.deepEqual(result, { read: [7, 7, 7], opened: true, size: 100000 });
  });
});

describe('stream errors', () => {
  const where = () => folder('errors');
  const some = () => path.join(where(), 'some');
  const TYPES = [undefined, null, 3, {}, new ArrayBuffer(4)];

  it('a wrong key or label is a TypeError or RangeError from every stream call', async () => {
    const CALLS = {
      'new SealingStream': (key, label) => new SealingStream(key, label),
      'new OpeningStream': (key, label) => new OpeningStream(key, label),
      sealStream: (key, label) => kestrom.sealStream(key, label, new Uint8Array(1)),
      sealFile: (key, label) => kestrom.sealFile(key, label, some(), some()),
      openFile: (key, label) => kestrom.openFile(key, label, some(), some()),
      'StreamFileReader.open': (key, label) => StreamFileReader.open(key, label, some()),
    };
    const closedKey = StorageKey.generate();
    closedKey.close();
    for (const [name, call] of Object.entries(CALLS)) {
      const refused = async (run, expected) => {
        let result;
        try {
          result = run();
        } catch (error) {
          assert.throws(() => { throw error; }, expected, name);
          return;
        }
        await assert.rejects(result, expected, name);
      };
      for (const value of TYPES) await refused(() => call(value, 'l'), TypeError);
      await refused(() => call(new Uint8Array(31), 'l'), { name: 'RangeError', message: 'masterKey must be 32 bytes, not 31' });
      await refused(() => call(closedKey, 'l'), { name: 'Error', message: 'the storage key is closed' });
      for (const value of [undefined, null, 3, {}]) await refused(() => call(KEY, value), TypeError);
      await refused(() => call(KEY, 'half a pair \ud83d'), RangeError);
    }
  });

  it('a wrong path or thread count rejects, before anything is read or written', async () => {
    const folderNow = where();
    for (const call of [kestrom.sealFile, kestrom.openFile]) {
      for (const value of [undefined, null, 3, {}]) {
        await assert.rejects(call(KEY, 'l', value, some()), { name: 'TypeError', message: /source must be a string or an ArrayBufferView/ });
        await assert.rejects(call(KEY, 'l', some(), value), { name: 'TypeError', message: /destination must be/ });
      }
      await assert.rejects(call(KEY, 'l', '', some()), { name: 'RangeError', message: 'source must not be empty' });
      await assert.rejects(call(KEY, 'l', some(), 'a\0b'), { name: 'TypeError', message: 'destination must be a path without null bytes' });
      for (const threads of [-1, 1.5, 2 ** 32, NaN]) await assert.rejects(call(KEY, 'l', some(), some(), { threads }), RangeError);
      await assert.rejects(call(KEY, 'l', some(), some(), { threads: '2' }), TypeError);
      await assert.rejects(call(KEY, 'l', some(), some(), 4), { name: 'TypeError', message: 'options must be an object or undefined' });
    }
    for (const file of [undefined, null, {}, -1, 1.5, '']) {
      await assert.rejects(StreamFileReader.open(KEY, 'l', file), file === -1 || file === 1.5 || file === '' ? RangeError : TypeError);
    }
    assert.deepEqual(fs.readdirSync(folderNow), []);
  });

  it('a file that cannot be read or written is a KestromError IO_ERROR with its errno', async () => {
    const missing = path.join(where(), 'missing');
    const ENOENT = { name: 'KestromError', code: 'IO_ERROR', errno: os.constants.errno.ENOENT, message: /^a file could not be read or written: No such file or directory$/ };
    await assert.rejects(kestrom.sealFile(KEY, 'l', missing, some()), ENOENT);
    await assert.rejects(kestrom.openFile(KEY, 'l', missing, some()), ENOENT);
    await assert.rejects(StreamFileReader.open(KEY, 'l', missing), ENOENT);
    const source = path.join(where(), 'source');
    fs.writeFileSync(source, 'bytes');
    await assert.rejects(kestrom.sealFile(KEY, 'l', source, path.join(missing, 'stream')), ENOENT);
    await assert.rejects(StreamFileReader.open(KEY, 'l', where()), { code: 'IO_ERROR', errno: os.constants.errno.EISDIR });
    await assert.rejects(StreamFileReader.open(KEY, 'l', 1 << 30), { code: 'IO_ERROR', errno: os.constants.errno.EBADF });
    assert.deepEqual(fs.readdirSync(where()), ['source']);
  });

  it('the random source failing is RANDOM_SOURCE_FAILED, with nothing written', async () => {
    const folderNow = folder('random-fails');
    const source = path.join(folderNow, 'source');
    fs.writeFileSync(source, plaintextOf(1000));
    const stream = path.join(folderNow, 'stream');
    await kestrom.sealFile(KEY, 'l', source, stream);
    const FAILED = { name: 'KestromError', code: 'RANDOM_SOURCE_FAILED', message: 'OS CSPRNG: Input/output error' };
    await withRandomFailing(async () => {
      assert.throws(() => new SealingStream(KEY, 'l'), FAILED);
      await assert.rejects(kestrom.sealStream(KEY, 'l', new Uint8Array(10)), FAILED);
      await assert.rejects(kestrom.sealFile(KEY, 'l', source, path.join(folderNow, 'another')), FAILED);
      await assert.rejects(kestrom.openFile(KEY, 'l', stream, path.join(folderNow, 'opened')), FAILED);
      // Opening draws nothing but the temporary file's name.
      const reader = await StreamFileReader.open(KEY, 'l', stream);
      assert.equal((await reader.read(0, 1000)).length, 1000);
      reader.close();
    });
    assert.deepEqual(fs.readdirSync(folderNow).sort(), ['source', 'stream']);
  });

  it('a StreamFileReader is made by open() only, and a closed one says so', async () => {
    assert.throws(() => new StreamFileReader(), { name: 'TypeError', message: 'a StreamFileReader is made by StreamFileReader.open()' });
    const file = path.join(folder('closed'), 'stream');
    fs.writeFileSync(file, known(1).bytes);
    const reader = await StreamFileReader.open(KEY, known(1).label, file);
    reader.close();
    reader.close();
    assert.equal(reader.closed, true);
    assert.throws(() => reader.size, { name: 'Error', message: 'the stream file reader is closed' });
    await assert.rejects(reader.read(0, 1), { name: 'Error', message: 'the stream file reader is closed' });
  });

  it('a read at a position or length that is no whole number from 0 is a RangeError', async () => {
    const file = path.join(folder('read-arguments'), 'stream');
    fs.writeFileSync(file, known(1).bytes);
    const reader = await StreamFileReader.open(KEY, known(1).label, file);
    for (const bad of [-1, 0.5, NaN, Infinity, 2 ** 53]) {
      await assert.rejects(reader.read(bad, 1), RangeError);
      await assert.rejects(reader.read(0, bad), RangeError);
    }
    for (const bad of [undefined, '0', 0n]) await assert.rejects(reader.read(bad, 1), TypeError);
    reader.close();
  });

  it('a stream Transform destroyed, or ended, lets its handle go; writing after the end is Node\'s error', async () => {
    const sealing = new SealingStream(KEY, 'l');
    sealing.destroy();
    await new Promise((resolve) => sealing.on('close', resolve));
    const opening = new OpeningStream(KEY, 'l');
    opening.resume();
    opening.end(known(0).bytes.subarray(0, 10));
    const [error] = await new Promise((resolve) => opening.on('error', (...args) => resolve(args)));
    assert.equal(error.code, 'STREAM_DOES_NOT_OPEN');
    assert.match(error.message, /not complete/);
    assert.throws(() => new SealingStream(KEY, 'l').write(3), { code: 'ERR_INVALID_ARG_TYPE' });
  });

  it('a Transform takes its buffer sizes from the options, and nothing else', async () => {
    const passThrough = (chunk, encoding, callback) => callback(null, chunk);
    for (const Class of [SealingStream, OpeningStream]) {
      const stream = new Class(KEY, 'l', { transform: passThrough, flush: (callback) => callback(), objectMode: true, highWaterMark: 3 });
      assert.equal(stream.readableHighWaterMark, 3);
      assert.equal(stream.readableObjectMode, false);
      stream.destroy();
      for (const bad of [null, 3, 'options']) assert.throws(() => new Class(KEY, 'l', bad), { name: 'TypeError', message: 'options must be an object or undefined' });
    }
    const { bytes } = await through(new SealingStream(KEY, 'l', { transform: passThrough }), utf8('not in the clear'));
    assert.equal(bytes.length, kestrom.streamSealedSize(16));
    assert.equal(Buffer.from(bytes).includes('not in the clear'), false);
  });

  it('sizes: past what a stream holds is a RangeError, a length no stream has null', () => {
    assert.equal(kestrom.streamSealedSize(0), HEADER + kestrom.TAG_SIZE);
    assert.throws(() => kestrom.streamSealedSize(2 ** 48 + 1), { name: 'RangeError', message: 'plaintextSize is longer than a stream holds' });
    for (const bad of [-1, 0.5]) assert.throws(() => kestrom.streamSealedSize(bad), RangeError);
    for (const length of [0, HEADER + kestrom.TAG_SIZE - 1, HEADER + SEALED_CHUNK + 15]) {
      assert.equal(kestrom.streamPlaintextSize(length), null, `${length}`);
    }
    assert.equal(kestrom.streamPlaintextSize(HEADER + SEALED_CHUNK + 17), CHUNK + 1);
  });
});
