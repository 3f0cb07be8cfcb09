'use strict';
// kestrom: the at-rest storage layer of the kestrom messenger core for Node
// and Electron. Everything here is the addon kestrom.node (Node-API, over the
// library's C interface); this file adds the error class, the iteration of a
// contact book, and the stream Transforms over the addon's stream handles.

const { Transform } = require('node:stream');
const { fileURLToPath } = require('node:url');
const addon = require('./kestrom.node');

/**
 * A failure that a working platform and valid input do not cause: the
 * random source failing ('RANDOM_SOURCE_FAILED'), memory running out
 * ('OUT_OF_MEMORY'), or the library reporting an internal error
 * ('INTERNAL_ERROR'); and, for streams, a file that could not be read or
 * written ('IO_ERROR', with the system's errno), or a stream that stopped
 * verifying once plaintext had been given out ('STREAM_DOES_NOT_OPEN'). The
 * message is the library's text.
 */
class KestromError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}
Object.defineProperty(KestromError.prototype, 'name', {
  value: 'KestromError',
  writable: true,
  configurable: true,
});
addon.registerErrorClass(KestromError);

// A book is iterated over a snapshot of its [name, entry] pairs, taken in
// name order when the iteration starts.
Object.defineProperty(addon.Contacts.prototype, Symbol.iterator, {
  value: function iterator() {
    return this.entries()[Symbol.iterator]();
  },
  writable: true,
  configurable: true,
});

// --- Streams --------------------------------------------------------------------

/**
 * The options of a stream Transform that a caller may set: the buffer sizes.
 * The rest (what it does to a chunk, object mode) are the package's.
 */
function transformOptions(options) {
  if (options !== undefined && (options === null || typeof options !== 'object')) {
    throw new TypeError('options must be an object or undefined');
  }
  const chosen = { decodeStrings: true, objectMode: false };
  for (const name of ['highWaterMark', 'readableHighWaterMark', 'writableHighWaterMark']) {
    if (options?.[name] !== undefined) chosen[name] = options[name];
  }
  return chosen;
}

/** The error of an opening stream that does not open, made where it fails. */
function doesNotOpen(message) {
  return new KestromError('STREAM_DOES_NOT_OPEN', message);
}

/**
 * A Transform that seals what is written to it into a stream under
 * `masterKey` and `label`: the header at once, then each chunk once it is
 * whole and a byte follows it, and the final chunk when it ends.
 */
class SealingStream extends Transform {
  #writer;

  constructor(masterKey, label, options) {
    const chosen = transformOptions(options);
    const writer = new addon.StreamWriter(masterKey, label);
    super(chosen);
    this.#writer = writer;
    this.push(writer.header());
  }

  _transform(chunk, encoding, callback) {
    let sealed;
    try {
      sealed = this.#writer.update(chunk);
    } catch (error) {
      callback(error);
      return;
    }
    callback(null, sealed.length > 0 ? sealed : undefined);
  }

  _flush(callback) {
    let sealed;
    try {
      sealed = this.#writer.finish();
    } catch (error) {
      callback(error);
      return;
    }
    this.#writer.close();
    callback(null, sealed);
  }

  _destroy(error, callback) {
    this.#writer.close();
    callback(error);
  }
}

/**
 * A Transform that opens a stream written to it, sealed under `masterKey`
 * and `label`: it gives out each chunk's plaintext only once the chunk's tag
 * verified, and ends with an error when a chunk does not verify or the
 * stream is not complete.
 */
class OpeningStream extends Transform {
  #reader;

  constructor(masterKey, label, options) {
    const chosen = transformOptions(options);
    const reader = new addon.StreamReader(masterKey, label);
    super(chosen);
    this.#reader = reader;
  }

  _transform(chunk, encoding, callback) {
    let plaintext;
    try {
      plaintext = this.#reader.update(chunk);
    } catch (error) {
      callback(error);
      return;
    }
    if (plaintext === null) {
      callback(doesNotOpen('the stream does not open: its header or a chunk does not verify at its place'));
      return;
    }
    callback(null, plaintext.length > 0 ? plaintext : undefined);
  }

  _flush(callback) {
    let plaintext;
    try {
      plaintext = this.#reader.finish();
    } catch (error) {
      callback(error);
      return;
    }
    this.#reader.close();
    if (plaintext === null) {
      callback(doesNotOpen('the stream is not complete: it ends before its final chunk, or goes on after it'));
      return;
    }
    callback(null, plaintext.length > 0 ? plaintext : undefined);
  }

  _destroy(error, callback) {
    this.#reader.close();
    callback(error);
  }
}

/** A path as the addon takes it: a URL of a file as its path, else as given. */
function pathOf(path) {
  return path instanceof URL ? fileURLToPath(path) : path;
}

/** The `threads` of the options of sealFile and openFile. */
function threadsOf(options) {
  if (options === undefined) return undefined;
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object or undefined');
  return options.threads;
}

function sealFile(masterKey, label, source, destination, options) {
  try {
    return addon.sealFile(masterKey, label, pathOf(source), pathOf(destination), threadsOf(options));
  } catch (error) {
    return Promise.reject(error);
  }
}

function openFile(masterKey, label, source, destination, options) {
  try {
    return addon.openFile(masterKey, label, pathOf(source), pathOf(destination), threadsOf(options));
  } catch (error) {
    return Promise.reject(error);
  }
}

// StreamFileReader.open takes a path, a file URL, a FileHandle of
// fs/promises or a file descriptor; the addon takes a path or a descriptor.
Object.defineProperty(addon.StreamFileReader, 'open', {
  value: function open(masterKey, label, file) {
    let where = file;
    if (where instanceof URL) {
      try {
        where = fileURLToPath(where);
      } catch (error) {
        return Promise.reject(error);
      }
    } else if (where !== null && typeof where === 'object' && typeof where.fd === 'number') {
      where = where.fd;
    }
    return addon.openStreamFileReader(masterKey, label, where);
  },
  writable: true,
  configurable: true,
});

module.exports = {
  version: addon.version,
  sealAtRest: addon.sealAtRest,
  openAtRest: addon.openAtRest,
  seal: addon.seal,
  open: addon.open,
  sealAtRestInto: addon.sealAtRestInto,
  openAtRestInto: addon.openAtRestInto,
  sealInto: addon.sealInto,
  openInto: addon.openInto,
  verify: addon.verify,
  isValidName: addon.isValidName,
  isValidRecoveryCode: addon.isValidRecoveryCode,
  passphraseCostIsBelow: addon.passphraseCostIsBelow,
  Identity: addon.Identity,
  Contacts: addon.Contacts,
  StorageKey: addon.StorageKey,
  KeySlots: addon.KeySlots,
  KestromError,
  SealingStream,
  OpeningStream,
  StreamFileReader: addon.StreamFileReader,
  sealFile,
  openFile,
  sealStream: addon.sealStream,
  streamSealedSize: addon.streamSealedSize,
  streamPlaintextSize: addon.streamPlaintextSize,
  DEFAULT_PASSPHRASE_COST: addon.DEFAULT_PASSPHRASE_COST,
  MINIMUM_PASSPHRASE_COST: addon.MINIMUM_PASSPHRASE_COST,
  DEFAULT_PASSPHRASE_LIMITS: addon.DEFAULT_PASSPHRASE_LIMITS,
  KEY_SIZE: addon.KEY_SIZE,
  NONCE_SIZE: addon.NONCE_SIZE,
  TAG_SIZE: addon.TAG_SIZE,
  SALT_SIZE: addon.SALT_SIZE,
  ENVELOPE_OVERHEAD: addon.ENVELOPE_OVERHEAD,
  SIGNATURE_SIZE: addon.SIGNATURE_SIZE,
  PUBLIC_KEY_SIZE: addon.PUBLIC_KEY_SIZE,
  IDENTITY_BLOB_SIZE: addon.IDENTITY_BLOB_SIZE,
  ROOT_SIZE: addon.ROOT_SIZE,
  MAX_NAME_SIZE: addon.MAX_NAME_SIZE,
  MAX_SLOTS: addon.MAX_SLOTS,
  MIN_KEY_FILE_SIZE: addon.MIN_KEY_FILE_SIZE,
  MAX_KEY_FILE_SIZE: addon.MAX_KEY_FILE_SIZE,
  DEVICE_KEY_SIZE: addon.DEVICE_KEY_SIZE,
  RECOVERY_CODE_LENGTH: addon.RECOVERY_CODE_LENGTH,
  STREAM_HEADER_SIZE: addon.STREAM_HEADER_SIZE,
  STREAM_CHUNK_SIZE: addon.STREAM_CHUNK_SIZE,
  STREAM_SEALED_CHUNK_SIZE: addon.STREAM_SEALED_CHUNK_SIZE,
};
