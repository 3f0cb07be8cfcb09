/* stream.c: streams at rest, over the C interface's stream handles: the
 * classes StreamWriter and StreamReader under the package's sealing and
 * opening Transforms (index.js), the random-access StreamFileReader, and
 * sealFile, openFile, sealStream and the stream's size functions. Every
 * chunk position comes from the library (kestrom_stream_*_chunk_span and
 * _chunk_at), every size from its size functions.
 *
 * The asynchronous operations run on libuv's thread pool. Each copies what
 * it needs of the caller's arguments into native memory (a key given as
 * bytes, the label, a plaintext), wiped when it completes, and writes its
 * result into a Uint8Array that Node allocated before the work was queued
 * and that nothing else can reach until the promise settles. */
#define _GNU_SOURCE /* pread, O_CLOEXEC, F_DUPFD_CLOEXEC */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "addon.h"

/* --- Arguments ---------------------------------------------------------------- */

/* get_path reads a path: a string, as its UTF-8, or an ArrayBufferView of its
 * bytes, copied into |out| with a terminator. A TypeError for anything else
 * and for a path that holds a NUL byte (as Node's own file functions say), a
 * RangeError for an empty one. */
static bool get_path(napi_env env, napi_value value, const char* name, kn_text* out) {
  if (!kn_get_secret_text(env, value, name, out)) return false;
  char message[160];
  if (out->len == 0) {
    kn_text_release(out);
    snprintf(message, sizeof message, "%s must not be empty", name);
    kn_range_error(env, message);
    return false;
  }
  if (memchr(out->data, '\0', out->len) != NULL) {
    kn_text_release(out);
    snprintf(message, sizeof message, "%s must be a path without null bytes", name);
    kn_type_error(env, message);
    return false;
  }
  return true;
}

/* get_threads reads the thread count of sealFile and openFile: undefined
 * for 0 (one for each core, as the library counts), or a whole number. */
static bool get_threads(napi_env env, napi_value value, unsigned* out) {
  napi_valuetype type;
  if (!kn_check_napi(env, napi_typeof(env, value, &type), "napi_typeof")) return false;
  *out = 0;
  if (type == napi_undefined) return true;
  size_t threads = 0;
  if (!kn_get_index(env, value, "threads", &threads)) return false;
  if (threads > 0xFFFFFFFFu) {
    kn_range_error(env, "threads must be a whole number from 0 to 4294967295");
    return false;
  }
  *out = (unsigned)threads;
  return true;
}

/* copy_bytes gives a copy of |bytes| on the heap (one byte at least), or
 * NULL with a KestromError OUT_OF_MEMORY thrown. */
static uint8_t* copy_bytes(napi_env env, kn_bytes bytes) {
  uint8_t* copy = malloc(bytes.len == 0 ? 1 : bytes.len);
  if (copy == NULL) {
    kn_throw_status(env, KESTROM_OUT_OF_MEMORY);
    return NULL;
  }
  if (bytes.len > 0) memcpy(copy, bytes.data, bytes.len);
  return copy;
}

static void free_wiped(uint8_t** p, size_t len) {
  if (*p == NULL) return;
  kn_wipe(*p, len);
  free(*p);
  *p = NULL;
}

/* --- StreamWriter: the sealing Transform's handle ----------------------------------- */

/* new StreamWriter(masterKey, label): a writer with its salt drawn. */
static napi_value writer_constructor(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  napi_value this_arg = NULL;
  napi_value new_target = NULL;
  kn_key key;
  kn_text label_text;
  kn_bytes label;
  if (!kn_args(env, info, 2, argv, &this_arg)) return NULL;
  KN_CALL(env, napi_get_new_target(env, info, &new_target));
  if (new_target == NULL) {
    return kn_type_error(env, "Class constructor StreamWriter cannot be invoked without 'new'");
  }
  if (!kn_get_key(env, argv[0], "masterKey", &key) ||
      !kn_get_label(env, argv[1], "label", &label_text, &label)) {
    return NULL;
  }
  kestrom_stream_writer* writer = NULL;
  const kestrom_status status =
      kestrom_stream_writer_new(key.bytes, label.data, label.len, &writer);
  kn_text_release(&label_text);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  kn_wrap_new(env, this_arg, KN_STREAM_WRITER, writer);
  return NULL;
}

static kn_object* writer_of(napi_env env, napi_callback_info info, size_t max, napi_value* argv) {
  napi_value this_arg = NULL;
  if (!kn_args(env, info, max, argv, &this_arg)) return NULL;
  return kn_unwrap(env, this_arg, KN_STREAM_WRITER, KN_CHANGE, "this");
}

/* header(): the stream's first STREAM_HEADER_SIZE bytes. */
static napi_value writer_header(napi_env env, napi_callback_info info) {
  kn_object* writer = writer_of(env, info, 0, NULL);
  if (writer == NULL) return NULL;
  uint8_t* out = NULL;
  napi_value header = kn_new_bytes(env, kestrom_stream_header_size(), &out);
  if (header == NULL) return NULL;
  const kestrom_status status = kestrom_stream_writer_header(writer->handle, out);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return header;
}

/* update(data): the sealed chunks that |data| completes (maybe none). */
static napi_value writer_update(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  kn_bytes data;
  kn_object* writer = writer_of(env, info, 1, argv);
  if (writer == NULL || !kn_get_bytes(env, argv[0], "data", &data)) return NULL;
  size_t size = 0;
  kestrom_status status = kestrom_stream_writer_update_size(writer->handle, data.len, &size);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  uint8_t* out = NULL;
  napi_value sealed = kn_new_bytes(env, size, &out);
  if (sealed == NULL) return NULL;
  size_t written = 0;
  status = kestrom_stream_writer_update(writer->handle, data.data, data.len, out, size, &written);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return sealed;
}

/* finish(): the final chunk; the writer takes nothing after it. */
static napi_value writer_finish(napi_env env, napi_callback_info info) {
  kn_object* writer = writer_of(env, info, 0, NULL);
  if (writer == NULL) return NULL;
  size_t size = 0;
  kestrom_status status = kestrom_stream_writer_finish_size(writer->handle, &size);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  uint8_t* out = NULL;
  napi_value sealed = kn_new_bytes(env, size, &out);
  if (sealed == NULL) return NULL;
  size_t written = 0;
  status = kestrom_stream_writer_finish(writer->handle, out, size, &written);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return sealed;
}

/* --- StreamReader: the opening Transform's handle ---------------------------------- */

/* new StreamReader(masterKey, label). */
static napi_value reader_constructor(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  napi_value this_arg = NULL;
  napi_value new_target = NULL;
  kn_key key;
  kn_text label_text;
  kn_bytes label;
  if (!kn_args(env, info, 2, argv, &this_arg)) return NULL;
  KN_CALL(env, napi_get_new_target(env, info, &new_target));
  if (new_target == NULL) {
    return kn_type_error(env, "Class constructor StreamReader cannot be invoked without 'new'");
  }
  if (!kn_get_key(env, argv[0], "masterKey", &key) ||
      !kn_get_label(env, argv[1], "label", &label_text, &label)) {
    return NULL;
  }
  kestrom_stream_reader* reader = NULL;
  const kestrom_status status =
      kestrom_stream_reader_new(key.bytes, label.data, label.len, &reader);
  kn_text_release(&label_text);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  kn_wrap_new(env, this_arg, KN_STREAM_READER, reader);
  return NULL;
}

static kn_object* reader_of(napi_env env, napi_callback_info info, size_t max, napi_value* argv) {
  napi_value this_arg = NULL;
  if (!kn_args(env, info, max, argv, &this_arg)) return NULL;
  return kn_unwrap(env, this_arg, KN_STREAM_READER, KN_CHANGE, "this");
}

/* update(data): the plaintext of the chunks that |data| completes and that
 * verified (maybe none), or null when the stream does not open; the reader
 * has failed then. */
static napi_value reader_update(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  kn_bytes data;
  kn_object* reader = reader_of(env, info, 1, argv);
  if (reader == NULL || !kn_get_bytes(env, argv[0], "data", &data)) return NULL;
  size_t size = 0;
  kestrom_status status = kestrom_stream_reader_update_size(reader->handle, data.len, &size);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  uint8_t* out = NULL;
  napi_value plaintext = kn_new_bytes(env, size, &out);
  if (plaintext == NULL) return NULL;
  size_t written = 0;
  status = kestrom_stream_reader_update(reader->handle, data.data, data.len, out, size, &written);
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return plaintext;
}

/* finish(): the final chunk's plaintext, or null when the stream was not
 * complete. */
static napi_value reader_finish(napi_env env, napi_callback_info info) {
  kn_object* reader = reader_of(env, info, 0, NULL);
  if (reader == NULL) return NULL;
  size_t size = 0;
  kestrom_status status = kestrom_stream_reader_finish_size(reader->handle, &size);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  uint8_t* out = NULL;
  napi_value plaintext = kn_new_bytes(env, size, &out);
  if (plaintext == NULL) return NULL;
  size_t written = 0;
  status = kestrom_stream_reader_finish(reader->handle, out, size, &written);
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return plaintext;
}

/* --- The asynchronous operations --------------------------------------------------- */

/* stream_file is the handle of a StreamFileReader: the opener of a stream
 * whose final chunk verified, and a descriptor of its file that it owns. */
typedef struct stream_file {
  kn_owned owned;
  kestrom_stream_opener* opener;
  int fd;
  uint64_t size; /* the plaintext's */
} stream_file;

static void stream_file_release(kn_owned* owned) {
  stream_file* file = (stream_file*)owned;
  kestrom_stream_opener_free(file->opener);
  if (file->fd >= 0) close(file->fd);
  free(file);
}

typedef enum op_kind { OP_SEAL_FILE, OP_OPEN_FILE, OP_OPEN_READER, OP_READ, OP_SEAL } op_kind;

/* stream_op is one asynchronous operation, from the call until it
 * completes: its inputs, read from JavaScript, and its outcome. */
typedef struct stream_op {
  op_kind kind;
  kn_key key;        /* all but OP_READ */
  uint8_t* key_copy; /* the key as bytes, copied: kestrom_key_size() */
  uint8_t* label;    /* a copy, label_len bytes */
  size_t label_len;
  kn_text source;      /* OP_SEAL_FILE, OP_OPEN_FILE, OP_OPEN_READER from a path */
  kn_text destination; /* OP_SEAL_FILE, OP_OPEN_FILE */
  unsigned threads;    /* OP_SEAL_FILE, OP_OPEN_FILE */
  int fd;              /* OP_OPEN_READER from a descriptor: a duplicate of it; else -1 */
  kn_object* file;     /* OP_READ: the StreamFileReader */
  uint64_t position;   /* OP_READ */
  uint8_t* plaintext;  /* OP_SEAL: a copy, plaintext_len bytes */
  size_t plaintext_len;
  uint8_t* out; /* OP_READ, OP_SEAL: the result's bytes, out_len of them */
  size_t out_len;

  kestrom_status status;
  int error;         /* the errno of KESTROM_IO_ERROR */
  char fatal[256];   /* the library's text, read on the thread that ran the call */
  stream_file* made; /* OP_OPEN_READER */

  napi_async_work work;
  napi_deferred deferred;
  napi_ref key_ref;
  napi_ref file_ref;
  napi_ref out_ref;
} stream_op;

/* read_at reads up to |len| bytes at |offset| into |buf|, fewer only at the
 * end of the file, and stores how many in *got; false with the errno in
 * *error when reading fails. */
static bool read_at(int fd, uint8_t* buf, size_t len, uint64_t offset, size_t* got, int* error) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(fd, buf + done, len - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return false;
    }
    if (n == 0) break;
    done += (size_t)n;
  }
  *got = done;
  return true;
}

static void io_failed(stream_op* op, int error) {
  op->status = KESTROM_IO_ERROR;
  op->error = error;
}

/* run_open_reader opens the file, reads its header and verifies its final
 * chunk: a stream_file in op->made, KESTROM_ABSENT when it is no complete
 * stream under the key and label. */
static void run_open_reader(stream_op* op) {
  int fd = op->fd;
  op->fd = -1;
  if (fd < 0) fd = open(op->source.data, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    io_failed(op, errno);
    return;
  }
  kestrom_stream_opener* opener = NULL;
  uint8_t* last = NULL;
  struct stat st;
  uint8_t header[KESTROM_STREAM_HEADER_SIZE];
  size_t got = 0;
  int error = 0;
  if (fstat(fd, &st) != 0) {
    io_failed(op, errno);
  } else if (S_ISDIR(st.st_mode)) {
    io_failed(op, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    io_failed(op, ESPIPE); /* reading at an offset needs a regular file */
  } else if (!read_at(fd, header, kestrom_stream_header_size(), 0, &got, &error)) {
    io_failed(op, error);
  } else {
    op->status = kestrom_stream_opener_new(op->key.bytes, op->label, op->label_len, header, got,
                                           (uint64_t)st.st_size, &opener);
  }
  uint64_t count = 0;
  kestrom_stream_chunk_span span;
  if (op->status == KESTROM_OK) op->status = kestrom_stream_opener_chunk_count(opener, &count);
  if (op->status == KESTROM_OK)
    op->status = kestrom_stream_opener_chunk_span(opener, count - 1, &span);
  if (op->status == KESTROM_OK) {
    last = malloc(kestrom_stream_sealed_chunk_size());
    if (last == NULL) {
      op->status = KESTROM_OUT_OF_MEMORY;
    } else if (!read_at(fd, last, (size_t)span.sealed_len, span.sealed_offset, &got, &error)) {
      io_failed(op, error);
    } else {
      op->status = kestrom_stream_opener_verify_final(opener, last, got);
    }
  }
  stream_file* file = NULL;
  if (op->status == KESTROM_OK) {
    file = calloc(1, sizeof *file);
    if (file == NULL) op->status = KESTROM_OUT_OF_MEMORY;
  }
  if (op->status == KESTROM_OK) {
    file->owned.release = stream_file_release;
    file->opener = opener;
    file->fd = fd;
    op->status = kestrom_stream_opener_plaintext_size(opener, &file->size);
    op->made = file;
  } else {
    kestrom_stream_opener_free(opener);
    close(fd);
  }
  free(last);
}

/* run_read reads op->out_len bytes of plaintext from op->position, which
 * lie within the plaintext: each chunk they touch is read and opened, into
 * the result where they take the whole chunk, else into a scratch buffer
 * (wiped) from which their part is copied. KESTROM_ABSENT, with the result
 * zeroed, when a chunk does not open. */
static void run_read(stream_op* op) {
  const stream_file* file = op->file->handle;
  uint8_t* sealed = malloc(kestrom_stream_sealed_chunk_size());
  uint8_t* scratch = NULL;
  uint64_t index = 0;
  op->status = sealed == NULL ? KESTROM_OUT_OF_MEMORY
                              : kestrom_stream_opener_chunk_at(file->opener, op->position, &index);
  size_t done = 0;
  while (op->status == KESTROM_OK && done < op->out_len) {
    kestrom_stream_chunk_span span;
    size_t got = 0;
    int error = 0;
    op->status = kestrom_stream_opener_chunk_span(file->opener, index, &span);
    if (op->status != KESTROM_OK) break;
    if (!read_at(file->fd, sealed, (size_t)span.sealed_len, span.sealed_offset, &got, &error)) {
      io_failed(op, error);
      break;
    }
    /* The part of this chunk's plaintext that the read takes. */
    const size_t from = (size_t)(op->position + done - span.plaintext_offset);
    const size_t room = (size_t)span.plaintext_len - from;
    const size_t take = room < op->out_len - done ? room : op->out_len - done;
    size_t written = 0;
    if (take == span.plaintext_len) {
      op->status = kestrom_stream_opener_open_chunk(file->opener, index, sealed, got,
                                                    op->out + done, take, &written);
    } else {
      if (scratch == NULL) scratch = malloc(kestrom_stream_chunk_size());
      if (scratch == NULL) {
        op->status = KESTROM_OUT_OF_MEMORY;
        break;
      }
      op->status = kestrom_stream_opener_open_chunk(file->opener, index, sealed, got, scratch,
                                                    kestrom_stream_chunk_size(), &written);
      if (op->status == KESTROM_OK) memcpy(op->out + done, scratch + from, take);
    }
    done += take;
    ++index;
  }
  if (op->status != KESTROM_OK) kn_wipe(op->out, op->out_len);
  free_wiped(&scratch, kestrom_stream_chunk_size());
  free(sealed);
}

/* run_seal seals the copied plaintext into op->out, chunk by chunk. */
static void run_seal(stream_op* op) {
  kestrom_stream_sealer* sealer = NULL;
  op->status = kestrom_stream_sealer_new(op->key.bytes, op->label, op->label_len, op->plaintext_len,
                                         &sealer);
  if (op->status == KESTROM_OK) op->status = kestrom_stream_sealer_header(sealer, op->out);
  uint64_t count = 0;
  if (op->status == KESTROM_OK) op->status = kestrom_stream_sealer_chunk_count(sealer, &count);
  for (uint64_t index = 0; index < count && op->status == KESTROM_OK; ++index) {
    kestrom_stream_chunk_span span;
    size_t written = 0;
    op->status = kestrom_stream_sealer_chunk_span(sealer, index, &span);
    if (op->status != KESTROM_OK) break;
    op->status = kestrom_stream_sealer_seal_chunk(
        sealer, index, op->plaintext + span.plaintext_offset, (size_t)span.plaintext_len,
        op->out + span.sealed_offset, (size_t)span.sealed_len, &written);
  }
  kestrom_stream_sealer_free(sealer);
}

static void run_op(stream_op* op) {
  switch (op->kind) {
    case OP_SEAL_FILE:
      op->status =
          kestrom_stream_seal_file(op->key.bytes, op->label, op->label_len, op->source.data,
                                   op->destination.data, op->threads, &op->error);
      break;
    case OP_OPEN_FILE:
      op->status =
          kestrom_stream_open_file(op->key.bytes, op->label, op->label_len, op->source.data,
                                   op->destination.data, op->threads, &op->error);
      break;
    case OP_OPEN_READER:
      run_open_reader(op);
      break;
    case OP_READ:
      run_read(op);
      break;
    case OP_SEAL:
      run_seal(op);
      break;
  }
  snprintf(op->fatal, sizeof op->fatal, "%s", kn_fatal_text(op->status));
}

static void execute(napi_env env, void* data) {
  (void)env;
  run_op(data);
}

/* release_op wipes and frees what the operation holds, lets go of the
 * objects it used (releasing them if close() came meanwhile) and frees it. */
static void release_op(napi_env env, stream_op* op, bool busy) {
  free_wiped(&op->key_copy, kestrom_key_size());
  free_wiped(&op->label, op->label_len);
  free_wiped(&op->plaintext, op->plaintext_len);
  kn_text_release(&op->source);
  kn_text_release(&op->destination);
  if (op->fd >= 0) close(op->fd);
  if (op->made != NULL) stream_file_release(&op->made->owned);
  if (busy && op->key.storage_key != NULL) kn_busy_end(op->key.storage_key, KN_READ);
  if (busy && op->file != NULL) kn_busy_end(op->file, KN_READ);
  if (op->key_ref != NULL) napi_delete_reference(env, op->key_ref);
  if (op->file_ref != NULL) napi_delete_reference(env, op->file_ref);
  if (op->out_ref != NULL) napi_delete_reference(env, op->out_ref);
  if (op->work != NULL) napi_delete_async_work(env, op->work);
  kn_wipe(op, sizeof *op);
  free(op);
}

/* op_error makes the error of a failed operation. */
static napi_value op_error(napi_env env, const stream_op* op) {
  if (op->status == KESTROM_IO_ERROR) return kn_io_error(env, op->error);
  if (op->kind == OP_READ && op->status == KESTROM_ABSENT) {
    return kn_kestrom_error(env, "STREAM_DOES_NOT_OPEN",
                            "the stream does not open: a chunk read does not verify at its place");
  }
  return kn_status_error(env, op->status, op->fatal);
}

/* op_result gives what the operation resolves to; NULL with the error in
 * *error (or with an exception pending). */
static napi_value op_result(napi_env env, stream_op* op, napi_value* error) {
  *error = NULL;
  napi_value result = NULL;
  const bool absent_is_a_result = op->kind == OP_OPEN_FILE || op->kind == OP_OPEN_READER;
  if (op->status == KESTROM_ABSENT && absent_is_a_result) {
    return op->kind == OP_OPEN_FILE ? kn_boolean(env, false) : kn_null(env);
  }
  if (op->status != KESTROM_OK) {
    *error = op_error(env, op);
    return NULL;
  }
  switch (op->kind) {
    case OP_SEAL_FILE:
      KN_CALL(env, napi_get_undefined(env, &result));
      return result;
    case OP_OPEN_FILE:
      return kn_boolean(env, true);
    case OP_OPEN_READER: {
      stream_file* made = op->made;
      op->made = NULL;
      return kn_adopt(env, KN_STREAM_FILE, made);
    }
    case OP_READ:
    case OP_SEAL:
      KN_CALL(env, napi_get_reference_value(env, op->out_ref, &result));
      return result;
  }
  return NULL;
}

/* complete runs on the JavaScript thread once the work is done: it settles
 * the promise and releases the operation. */
static void complete(napi_env env, napi_status status, void* data) {
  stream_op* op = data;
  /* The inputs go first: nothing of them outlives the call. */
  free_wiped(&op->key_copy, kestrom_key_size());
  free_wiped(&op->plaintext, op->plaintext_len);
  if (op->key.storage_key != NULL) kn_busy_end(op->key.storage_key, KN_READ);
  if (op->file != NULL) kn_busy_end(op->file, KN_READ);
  op->key.storage_key = NULL;
  op->file = NULL;
  napi_value error = NULL;
  napi_value result = NULL;
  if (status == napi_ok) {
    result = op_result(env, op, &error);
  } else {
    napi_value message = NULL;
    if (napi_create_string_utf8(env, "the operation was cancelled", NAPI_AUTO_LENGTH, &message) ==
        napi_ok) {
      napi_create_error(env, NULL, message, &error);
    }
  }
  if (result == NULL && error == NULL) napi_get_and_clear_last_exception(env, &error);
  if (result != NULL) {
    napi_resolve_deferred(env, op->deferred, result);
  } else {
    napi_reject_deferred(env, op->deferred, error);
  }
  release_op(env, op, false);
}

/* new_op makes an operation and its promise; NULL with an exception pending
 * when even that fails. */
static stream_op* new_op(napi_env env, op_kind kind, napi_value* promise) {
  napi_deferred deferred = NULL;
  KN_CALL(env, napi_create_promise(env, &deferred, promise));
  stream_op* op = calloc(1, sizeof *op);
  if (op == NULL) {
    kn_throw_status(env, KESTROM_OUT_OF_MEMORY);
    napi_value error = NULL;
    napi_get_and_clear_last_exception(env, &error);
    napi_reject_deferred(env, deferred, error);
    return NULL;
  }
  op->kind = kind;
  op->fd = -1;
  op->deferred = deferred;
  return op;
}

/* take_key_and_label reads the key and label of an operation: a StorageKey
 * is held (by reference, counted as a reader while the work runs), a key
 * given as bytes copied, and the label copied. */
static bool take_key_and_label(napi_env env, stream_op* op, napi_value key, napi_value label) {
  kn_text label_text;
  kn_bytes label_bytes;
  if (!kn_get_key(env, key, "masterKey", &op->key)) return false;
  if (op->key.storage_key != NULL) {
    if (!kn_check_napi(env, napi_create_reference(env, key, 1, &op->key_ref),
                       "napi_create_reference")) {
      op->key.storage_key = NULL;
      return false;
    }
  } else {
    op->key_copy = copy_bytes(env, (kn_bytes){op->key.bytes, kestrom_key_size()});
    if (op->key_copy == NULL) return false;
    op->key.bytes = op->key_copy;
  }
  if (!kn_get_label(env, label, "label", &label_text, &label_bytes)) return false;
  op->label = copy_bytes(env, label_bytes);
  op->label_len = label_bytes.len;
  kn_text_release(&label_text);
  return op->label != NULL;
}

/* start queues the operation, whose arguments |ok| says were read, and
 * gives its promise; a failure before the work is queued rejects the
 * promise with what was thrown. */
static napi_value start(napi_env env, stream_op* op, bool ok, const char* resource,
                        napi_value promise) {
  napi_value name = NULL;
  ok = ok &&
       kn_check_napi(env, napi_create_string_utf8(env, resource, NAPI_AUTO_LENGTH, &name),
                     "napi_create_string_utf8") &&
       kn_check_napi(env, napi_create_async_work(env, NULL, name, execute, complete, op, &op->work),
                     "napi_create_async_work");
  if (ok) {
    if (op->key.storage_key != NULL) kn_busy_begin(op->key.storage_key, KN_READ);
    if (op->file != NULL) kn_busy_begin(op->file, KN_READ);
    if (napi_queue_async_work(env, op->work) == napi_ok) return promise;
    kn_check_napi(env, napi_generic_failure, "napi_queue_async_work");
  }
  const napi_deferred deferred = op->deferred;
  /* Nothing was counted in unless the queueing itself failed. */
  release_op(env, op, ok);
  napi_value error = NULL;
  napi_get_and_clear_last_exception(env, &error);
  napi_reject_deferred(env, deferred, error);
  return promise;
}

/* sealFile(masterKey, label, source, destination, threads) and
 * openFile(...): the library's file functions, on the thread pool. */
static napi_value file_op(napi_env env, napi_callback_info info, op_kind kind,
                          const char* resource) {
  napi_value promise = NULL;
  stream_op* op = new_op(env, kind, &promise);
  if (op == NULL) return promise;
  napi_value argv[5];
  const bool ok = kn_args(env, info, 5, argv, NULL) && get_threads(env, argv[4], &op->threads) &&
                  get_path(env, argv[2], "source", &op->source) &&
                  get_path(env, argv[3], "destination", &op->destination) &&
                  take_key_and_label(env, op, argv[0], argv[1]);
  return start(env, op, ok, resource, promise);
}

static napi_value seal_file(napi_env env, napi_callback_info info) {
  return file_op(env, info, OP_SEAL_FILE, "kestrom.sealFile");
}

static napi_value open_file(napi_env env, napi_callback_info info) {
  return file_op(env, info, OP_OPEN_FILE, "kestrom.openFile");
}

/* sealStream(masterKey, label, plaintext): the stream of a plaintext in
 * memory, sealed on the thread pool from a copy of it. */
static napi_value seal_stream(napi_env env, napi_callback_info info) {
  napi_value promise = NULL;
  stream_op* op = new_op(env, OP_SEAL, &promise);
  if (op == NULL) return promise;
  napi_value argv[3];
  kn_bytes plaintext;
  bool ok =
      kn_args(env, info, 3, argv, NULL) && kn_get_bytes(env, argv[2], "plaintext", &plaintext);
  if (ok) {
    const uint64_t size = kestrom_stream_sealed_size(plaintext.len);
    napi_value out = NULL;
    if (size == 0 || size > SIZE_MAX) {
      kn_range_error(env, "plaintext is too long to be sealed");
      ok = false;
    } else {
      out = kn_new_bytes(env, (size_t)size, &op->out);
      op->out_len = (size_t)size;
      ok = out != NULL && kn_check_napi(env, napi_create_reference(env, out, 1, &op->out_ref),
                                        "napi_create_reference");
    }
  }
  if (ok) {
    op->plaintext = copy_bytes(env, plaintext);
    op->plaintext_len = plaintext.len;
    ok = op->plaintext != NULL && take_key_and_label(env, op, argv[0], argv[1]);
  }
  return start(env, op, ok, "kestrom.sealStream", promise);
}

/* --- StreamFileReader ---------------------------------------------------------------- */

static napi_value file_reader_constructor(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  napi_value new_target = NULL;
  size_t argc = 0;
  KN_CALL(env, napi_get_cb_info(env, info, &argc, NULL, &this_arg, NULL));
  KN_CALL(env, napi_get_new_target(env, info, &new_target));
  if (new_target == NULL) {
    return kn_type_error(env, "Class constructor StreamFileReader cannot be invoked without 'new'");
  }
  void* handle = kn_take_adopted(env, KN_STREAM_FILE);
  if (handle == NULL) {
    return kn_type_error(env, "a StreamFileReader is made by StreamFileReader.open()");
  }
  kn_wrap_new(env, this_arg, KN_STREAM_FILE, handle);
  return NULL;
}

/* openStreamFileReader(masterKey, label, file), which index.js gives as
 * StreamFileReader.open: the reader of the stream in
 * |file| (a path, or a file descriptor, which it duplicates), once its final
 * chunk verified; null when it is no complete stream under the key and
 * label. */
static napi_value file_reader_open(napi_env env, napi_callback_info info) {
  napi_value promise = NULL;
  stream_op* op = new_op(env, OP_OPEN_READER, &promise);
  if (op == NULL) return promise;
  napi_value argv[3];
  napi_valuetype type;
  bool ok = kn_args(env, info, 3, argv, NULL) &&
            kn_check_napi(env, napi_typeof(env, argv[2], &type), "napi_typeof");
  if (ok && type == napi_number) {
    size_t fd = 0;
    ok = kn_get_index(env, argv[2], "file", &fd);
    if (ok && fd > INT_MAX) {
      kn_range_error(env, "file must be a path or an open file descriptor");
      ok = false;
    } else if (ok) {
      op->fd = fcntl((int)fd, F_DUPFD_CLOEXEC, 0);
      if (op->fd < 0) {
        napi_value error = kn_io_error(env, errno);
        if (error != NULL) napi_throw(env, error);
        ok = false;
      }
    }
  } else if (ok) {
    ok = get_path(env, argv[2], "file", &op->source);
  }
  ok = ok && take_key_and_label(env, op, argv[0], argv[1]);
  return start(env, op, ok, "kestrom.StreamFileReader.open", promise);
}

static kn_object* file_reader_of(napi_env env, napi_value this_arg) {
  return kn_unwrap(env, this_arg, KN_STREAM_FILE, KN_READ, "this");
}

/* size: the plaintext's length. */
static napi_value file_reader_size(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  if (!kn_args(env, info, 0, NULL, &this_arg)) return NULL;
  kn_object* file = file_reader_of(env, this_arg);
  if (file == NULL) return NULL;
  napi_value size = NULL;
  KN_CALL(env, napi_create_double(env, (double)((stream_file*)file->handle)->size, &size));
  return size;
}

/* read(position, length): up to |length| bytes of plaintext from
 * |position|, fewer at the end, none from the end on, as a file reads. */
static napi_value file_reader_read(napi_env env, napi_callback_info info) {
  napi_value promise = NULL;
  stream_op* op = new_op(env, OP_READ, &promise);
  if (op == NULL) return promise;
  napi_value argv[2];
  napi_value this_arg = NULL;
  size_t position = 0, length = 0;
  bool ok = kn_args(env, info, 2, argv, &this_arg) &&
            kn_get_index(env, argv[0], "position", &position) &&
            kn_get_index(env, argv[1], "length", &length) &&
            (op->file = file_reader_of(env, this_arg)) != NULL &&
            kn_check_napi(env, napi_create_reference(env, this_arg, 1, &op->file_ref),
                          "napi_create_reference");
  if (ok) {
    const uint64_t size = ((stream_file*)op->file->handle)->size;
    const uint64_t left = position < size ? size - position : 0;
    op->position = position;
    op->out_len = length < left ? length : (size_t)left;
    napi_value out = kn_new_bytes(env, op->out_len, &op->out);
    ok = out != NULL && kn_check_napi(env, napi_create_reference(env, out, 1, &op->out_ref),
                                      "napi_create_reference");
  }
  return start(env, op, ok, "kestrom.StreamFileReader.read", promise);
}

/* --- Sizes ------------------------------------------------------------------------- */

/* streamSealedSize(plaintextSize): the length of its stream. */
static napi_value stream_sealed_size(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  size_t plaintext_size = 0;
  if (!kn_args(env, info, 1, argv, NULL) ||
      !kn_get_index(env, argv[0], "plaintextSize", &plaintext_size)) {
    return NULL;
  }
  const uint64_t size = kestrom_stream_sealed_size(plaintext_size);
  if (size == 0) return kn_range_error(env, "plaintextSize is longer than a stream holds");
  napi_value result = NULL;
  KN_CALL(env, napi_create_double(env, (double)size, &result));
  return result;
}

/* streamPlaintextSize(sealedSize): the length of the plaintext that a
 * stream of that length holds, or null for a length no stream has. */
static napi_value stream_plaintext_size(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  size_t sealed_size = 0;
  if (!kn_args(env, info, 1, argv, NULL) ||
      !kn_get_index(env, argv[0], "sealedSize", &sealed_size)) {
    return NULL;
  }
  uint64_t size = 0;
  const kestrom_status status = kestrom_stream_plaintext_size(sealed_size, &size);
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  napi_value result = NULL;
  KN_CALL(env, napi_create_double(env, (double)size, &result));
  return result;
}

bool kn_init_streams(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"sealFile", NULL, seal_file, NULL, NULL, NULL, napi_enumerable, NULL},
      {"openFile", NULL, open_file, NULL, NULL, NULL, napi_enumerable, NULL},
      {"sealStream", NULL, seal_stream, NULL, NULL, NULL, napi_enumerable, NULL},
      {"openStreamFileReader", NULL, file_reader_open, NULL, NULL, NULL, napi_default, NULL},
      {"streamSealedSize", NULL, stream_sealed_size, NULL, NULL, NULL, napi_enumerable, NULL},
      {"streamPlaintextSize", NULL, stream_plaintext_size, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  const napi_property_descriptor writer[] = {
      {"header", NULL, writer_header, NULL, NULL, NULL, napi_default_method, NULL},
      {"update", NULL, writer_update, NULL, NULL, NULL, napi_default_method, NULL},
      {"finish", NULL, writer_finish, NULL, NULL, NULL, napi_default_method, NULL},
  };
  const napi_property_descriptor reader[] = {
      {"update", NULL, reader_update, NULL, NULL, NULL, napi_default_method, NULL},
      {"finish", NULL, reader_finish, NULL, NULL, NULL, napi_default_method, NULL},
  };
  const napi_property_descriptor file_reader[] = {
      {"size", NULL, NULL, file_reader_size, NULL, NULL, napi_configurable, NULL},
      {"read", NULL, file_reader_read, NULL, NULL, NULL, napi_default_method, NULL},
  };
  return kn_check_napi(env,
                       napi_define_properties(env, exports, sizeof functions / sizeof functions[0],
                                              functions),
                       "napi_define_properties") &&
         kn_define_class(env, exports, KN_STREAM_WRITER, "StreamWriter", writer_constructor,
                         sizeof writer / sizeof writer[0], writer) &&
         kn_define_class(env, exports, KN_STREAM_READER, "StreamReader", reader_constructor,
                         sizeof reader / sizeof reader[0], reader) &&
         kn_define_class(env, exports, KN_STREAM_FILE, "StreamFileReader", file_reader_constructor,
                         sizeof file_reader / sizeof file_reader[0], file_reader);
}
