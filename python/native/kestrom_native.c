/* kestrom._native: the package's calls made in a loop (sealing, opening, signing,
 * verifying), straight over libkestrom_core's C interface instead of through ctypes.
 *
 * On CPython's stable ABI (one abi3 build for Python 3.11 and later). It links no
 * libkestrom_core of its own: bind() takes the functions from the very library the
 * package loaded (dlopen with RTLD_NOLOAD), so that both paths call one library.
 *
 * Every argument is borrowed where it lies (PyObject_GetBuffer): a key, a plaintext
 * or a passphrase given as a read-only buffer is never copied, so there is nothing of
 * a secret to wipe but the outputs this module makes and does not hand out, which are
 * wiped before they are released. A StorageKey is lent by its handle, held for the
 * call as the package's ctypes path holds it. The checks and their messages are the
 * package's own (kestrom/_inputs.py); sizes come from the library's size functions,
 * and a status other than OK or ABSENT is raised by the package's raise_for. */

#define Py_LIMITED_API 0x030B0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "kestrom_core/kestrom_core.h"

/* Above this many bytes of data a call runs without the interpreter's lock, as
 * hashlib does; below, taking the lock back costs more than the call. */
enum { UNLOCKED_FROM = 2048 };

/* The library's functions, each of the type its declaration in the header gives. */
static struct {
  void* library;
  __typeof__(&kestrom_status_text) status_text;
  __typeof__(&kestrom_key_size) key_size;
  __typeof__(&kestrom_nonce_size) nonce_size;
  __typeof__(&kestrom_public_key_size) public_key_size;
  __typeof__(&kestrom_signature_size) signature_size;
  __typeof__(&kestrom_sealed_size) sealed_size;
  __typeof__(&kestrom_opened_size) opened_size;
  __typeof__(&kestrom_envelope_size) envelope_size;
  __typeof__(&kestrom_plaintext_size) plaintext_size;
  __typeof__(&kestrom_seal) seal;
  __typeof__(&kestrom_open) open;
  __typeof__(&kestrom_seal_at_rest) seal_at_rest;
  __typeof__(&kestrom_open_at_rest) open_at_rest;
  __typeof__(&kestrom_identity_sign) identity_sign;
  __typeof__(&kestrom_verify) verify;
  __typeof__(&kestrom_storage_key_bytes) storage_key_bytes;
  size_t key_bytes, nonce_bytes, public_key_bytes, signature_bytes;
  PyObject* lent_key_type; /* kestrom._arguments.LentKey */
  PyObject* raise_for;     /* kestrom._library.raise_for(status, operation) */
} c;

static PyObject* enter_name;
static PyObject* exit_name;
static PyObject* handle_name;

/* --- Arguments ---------------------------------------------------------------- */

/* One argument as the C function takes it: a borrowed buffer, or a StorageKey's
 * bytes in the library's memory while its handle is held. */
typedef struct {
  Py_buffer view;   /* view.obj is NULL when no buffer is held */
  PyObject* handle; /* a SharedHandle entered, or NULL */
  const uint8_t* data;
  size_t len;
} arg;

#define NO_ARG \
  { .view = {.obj = NULL}, .handle = NULL, .data = NULL, .len = 0 }

/* Releases |a|, keeping any exception already raised. A handle that fails to be
 * given back (which a SharedHandle does not) is reported as unraisable, since the
 * call's own outcome stands. */
static void release(arg* a) {
  if (a->view.obj != NULL) PyBuffer_Release(&a->view);
  if (a->handle != NULL) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* done =
        PyObject_CallMethodObjArgs(a->handle, exit_name, Py_None, Py_None, Py_None, NULL);
    if (done == NULL) PyErr_WriteUnraisable(a->handle);
    Py_XDECREF(done);
    PyErr_Restore(type, value, traceback);
    Py_CLEAR(a->handle);
  }
}

static int kind_error(PyObject* value, const char* what, const char* kinds) {
  PyObject* name = PyType_GetName(Py_TYPE(value));
  if (name == NULL) return -1;
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %U", what, kinds, name);
  Py_DECREF(name);
  return -1;
}

static int type_error(PyObject* value, const char* what, const char* kinds) {
  if (PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not str (encode it first)", what, kinds);
    return -1;
  }
  return kind_error(value, what, kinds);
}

/* Borrows the bytes of a bytes-like |value| (any C-contiguous buffer) into |a|:
 * TypeError for anything else, as the package's readable() says. */
static int borrow(PyObject* value, const char* what, const char* kinds, arg* a) {
  if (PyUnicode_Check(value)) return type_error(value, what, kinds);
  if (PyObject_GetBuffer(value, &a->view, PyBUF_SIMPLE) < 0) {
    a->view.obj = NULL;
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError)) {
      return -1;
    }
    PyErr_Clear();
    if (!PyObject_CheckBuffer(value)) return type_error(value, what, kinds);
    PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous bytes-like object", what);
    return -1;
  }
  a->len = (size_t)a->view.len;
  a->data = a->len != 0 ? (const uint8_t*)a->view.buf : NULL;
  return 0;
}

static int length_error(const char* what, size_t size, size_t length) {
  PyErr_Format(PyExc_ValueError, "%s must be %zu bytes long, not %zu", what, size, length);
  return -1;
}

/* Borrows a bytes-like |value| of exactly |size| bytes: ValueError for another length. */
static int borrow_fixed(PyObject* value, size_t size, const char* what, arg* a) {
  if (borrow(value, what, "a bytes-like object", a) < 0) return -1;
  if (a->len != size) return length_error(what, size, a->len);
  return 0;
}

/* Enters |owner|'s handle (a SharedHandle: ValueError when it is closed) and gives
 * the pointer it holds, keeping the handle in |a| until release(). */
static void* enter(PyObject* owner, arg* a) {
  PyObject* handle = PyObject_GetAttr(owner, handle_name);
  if (handle == NULL) return NULL;
  PyObject* pointer = PyObject_CallMethodObjArgs(handle, enter_name, NULL);
  if (pointer == NULL) {
    Py_DECREF(handle);
    return NULL;
  }
  a->handle = handle;
  void* address = PyLong_AsVoidPtr(pointer);
  Py_DECREF(pointer);
  if (address == NULL && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "a handle held no pointer");
  }
  return address;
}

/* Borrows a key: KEY_SIZE bytes-like, or a StorageKey, lent from the library's memory. */
static int borrow_key(PyObject* value, const char* what, arg* a) {
  /* The type's own order of bases, not isinstance's hooks: a StorageKey is one by its class. */
  if (PyObject_TypeCheck(value, (PyTypeObject*)c.lent_key_type)) {
    void* key = enter(value, a);
    if (key == NULL) return -1;
    a->data = (const uint8_t*)c.storage_key_bytes((const kestrom_storage_key*)key);
    a->len = c.key_bytes;
    return 0;
  }
  if (borrow(value, what, "a bytes-like object or a StorageKey", a) < 0) return -1;
  if (a->len != c.key_bytes) return length_error(what, c.key_bytes, a->len);
  return 0;
}

/* Borrows the caller's output buffer, which must be writable and C-contiguous. */
static int borrow_out(PyObject* value, arg* a) {
  if (PyObject_GetBuffer(value, &a->view, PyBUF_WRITABLE) == 0) {
    a->len = (size_t)a->view.len;
    a->data = a->len != 0 ? (const uint8_t*)a->view.buf : NULL;
    return 0;
  }
  a->view.obj = NULL;
  if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
      !PyErr_ExceptionMatches(PyExc_ValueError)) {
    return -1;
  }
  PyErr_Clear();
  if (!PyObject_CheckBuffer(value)) return kind_error(value, "out", "a writable bytes-like object");
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) == 0) {
    PyBuffer_Release(&view);
    return kind_error(value, "out", "a writable bytes-like object");
  }
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, "out must be a C-contiguous bytes-like object");
  return -1;
}

static uint8_t* out_data(const arg* out) {
  return (uint8_t*)out->data;
}

/* Puts the arguments of a call, given by position and by keyword, into |slots|, in
 * the order of |names| (|count| of them, all required), as a Python function takes them. */
static int parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function,
                 const char* const* names, Py_ssize_t count, PyObject** slots) {
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                 function, count, nargs);
    return -1;
  }
  for (Py_ssize_t i = 0; i < count; i++) slots[i] = i < nargs ? args[i] : NULL;
  const Py_ssize_t keywords = kwnames != NULL ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; k++) {
    PyObject* name = PyTuple_GetItem(kwnames, k);
    if (name == NULL) return -1;
    Py_ssize_t at = 0;
    while (at < count && PyUnicode_CompareWithASCIIString(name, names[at]) != 0) at++;
    if (at == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
      return -1;
    }
    if (slots[at] != NULL) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[at]);
      return -1;
    }
    slots[at] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < count; i++) {
    if (slots[i] == NULL) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", function, names[i]);
      return -1;
    }
  }
  return 0;
}

static int bound(void) {
  if (c.library != NULL) return 0;
  PyErr_SetString(PyExc_RuntimeError, "kestrom._native is not bound to the library");
  return -1;
}

/* Raises, through the package's raise_for, the exception of |status|. */
static PyObject* raise_status(kestrom_status status, const char* operation) {
  PyObject* raised = PyObject_CallFunction(c.raise_for, "is", (int)status, operation);
  Py_XDECREF(raised);
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_SystemError, "%s: status %d was not raised", operation, (int)status);
  }
  return NULL;
}

static PyObject* too_long(size_t length) {
  PyErr_Format(PyExc_ValueError, "the plaintext is too long to be sealed: %zu bytes", length);
  return NULL;
}

/* --- Outputs ------------------------------------------------------------------- */

/* A new bytes object of |size| bytes for the library to write into, before anything
 * else has seen it; |*data| is where (NULL for 0 bytes, the shared empty object). */
static PyObject* new_output(size_t size, uint8_t** data) {
  if (size > (size_t)PY_SSIZE_T_MAX) return PyErr_NoMemory();
  PyObject* out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
  if (out == NULL) return NULL;
  *data = size != 0 ? (uint8_t*)PyBytes_AsString(out) : NULL;
  return out;
}

/* Wipes and releases an output that is not handed out. */
static void drop_output(PyObject* out, uint8_t* data, size_t size) {
  if (data != NULL) explicit_bzero(data, size);
  Py_DECREF(out);
}

/* Gives what a call that wrote |out| (|size| bytes at |data|) returned: |out|, None
 * for ABSENT (when |absent_is_none|), or the exception of its status. */
static PyObject* returned(kestrom_status status, PyObject* out, uint8_t* data, size_t size,
                          size_t written, bool absent_is_none, const char* operation) {
  if (status == KESTROM_OK && written == size) return out;
  if (status == KESTROM_OK) {
    /* The library wrote less than its size function said: the start is copied. */
    PyObject* start = PyBytes_FromStringAndSize((const char*)data, (Py_ssize_t)written);
    drop_output(out, data, size);
    return start;
  }
  drop_output(out, data, size);
  if (status == KESTROM_ABSENT && absent_is_none) Py_RETURN_NONE;
  return raise_status(status, operation);
}

/* Gives what a call into the caller's buffer |out| returned: the length written, None
 * for ABSENT (the library zeroed the buffer), or the exception of its status. A
 * buffer too small is zeroed here, since the library writes nothing into it. */
static PyObject* written_into(kestrom_status status, arg* out, size_t written, size_t needed,
                              const char* operation) {
  switch (status) {
    case KESTROM_OK:
      return PyLong_FromSize_t(written);
    case KESTROM_ABSENT:
      Py_RETURN_NONE;
    case KESTROM_BUFFER_TOO_SMALL:
      if (out->len != 0) explicit_bzero(out_data(out), out->len);
      PyErr_Format(PyExc_ValueError, "%s: out is %zu bytes, but %zu are needed", operation,
                   out->len, needed);
      return NULL;
    case KESTROM_INVALID_ARGUMENT:
      /* Every other argument was checked: what the library refused is the overlap. */
      PyErr_Format(PyExc_ValueError, "%s: out overlaps an input", operation);
      return NULL;
    default:
      return raise_status(status, operation);
  }
}

/* --- Sealing and opening ------------------------------------------------------- */

/* The inputs of a call that seals or opens, as its C function takes them: the key,
 * the cipher's nonce (none at rest), the associated data (at rest, the label) and
 * the input (the plaintext, or what is to be opened). */
typedef struct {
  arg key, nonce, aad, input;
} cipher_args;

/* One of the four calls that seal and open. Each has two forms: one that returns a
 * new bytes object, and one that writes into the caller's buffer |out|, whose
 * argument follows the inputs. */
typedef struct {
  const char* name;      /* the returning form's, which its errors name */
  const char* into_name; /* the form that writes into |out| */
  const char* names[5];  /* the arguments in order: the inputs, then "out" */
  bool nonce;            /* whether names[1] is the cipher's nonce */
  bool seals;            /* a seal: a size of 0 is a plaintext too long to be sealed;
                            an open: ABSENT (what does not open) is None */
  /* The library's size function of the output, given the input's length. */
  size_t (*size)(size_t input_length);
  /* The library's call, which may run without the interpreter's lock: it touches no
   * Python object, only the borrowed bytes in |in| and |out|. */
  kestrom_status (*call)(const cipher_args* in, uint8_t* out, size_t capacity, size_t* written);
} cipher_op;

/* The library's functions are taken by bind(), so that the table names them
 * through these. */
static size_t sealed_size(size_t length) {
  return c.sealed_size(length);
}
static size_t opened_size(size_t length) {
  return c.opened_size(length);
}
static size_t envelope_size(size_t length) {
  return c.envelope_size(length);
}
static size_t plaintext_size(size_t length) {
  return c.plaintext_size(length);
}

static kestrom_status call_seal(const cipher_args* in, uint8_t* out, size_t capacity,
                                size_t* written) {
  return c.seal(in->key.data, in->nonce.data, in->aad.data, in->aad.len, in->input.data,
                in->input.len, out, capacity, written);
}
static kestrom_status call_open(const cipher_args* in, uint8_t* out, size_t capacity,
                                size_t* written) {
  return c.open(in->key.data, in->nonce.data, in->aad.data, in->aad.len, in->input.data,
                in->input.len, out, capacity, written);
}
static kestrom_status call_seal_at_rest(const cipher_args* in, uint8_t* out, size_t capacity,
                                        size_t* written) {
  return c.seal_at_rest(in->key.data, in->aad.data, in->aad.len, in->input.data, in->input.len, out,
                        capacity, written);
}
static kestrom_status call_open_at_rest(const cipher_args* in, uint8_t* out, size_t capacity,
                                        size_t* written) {
  return c.open_at_rest(in->key.data, in->aad.data, in->aad.len, in->input.data, in->input.len, out,
                        capacity, written);
}

/* seal(key, nonce, aad, plaintext), and with out: seal_into. */
static const cipher_op SEAL = {
    .name = "seal",
    .into_name = "seal_into",
    .names = {"key", "nonce", "aad", "plaintext", "out"},
    .nonce = true,
    .seals = true,
    .size = sealed_size,
    .call = call_seal,
};
/* open(key, nonce, aad, sealed), and with out: open_into. */
static const cipher_op OPEN = {
    .name = "open",
    .into_name = "open_into",
    .names = {"key", "nonce", "aad", "sealed", "out"},
    .nonce = true,
    .seals = false,
    .size = opened_size,
    .call = call_open,
};
/* seal_at_rest(master_key, label, plaintext), and with out: seal_at_rest_into. */
static const cipher_op SEAL_AT_REST = {
    .name = "seal_at_rest",
    .into_name = "seal_at_rest_into",
    .names = {"master_key", "label", "plaintext", "out"},
    .nonce = false,
    .seals = true,
    .size = envelope_size,
    .call = call_seal_at_rest,
};
/* open_at_rest(master_key, label, blob), and with out: open_at_rest_into. */
static const cipher_op OPEN_AT_REST = {
    .name = "open_at_rest",
    .into_name = "open_at_rest_into",
    .names = {"master_key", "label", "blob", "out"},
    .nonce = false,
    .seals = false,
    .size = plaintext_size,
    .call = call_open_at_rest,
};

/* The call |op|, in the form that writes into the caller's buffer when |into|. */
static PyObject* cipher_common(const cipher_op* op, PyObject* const* given, Py_ssize_t nargs,
                               PyObject* kwnames, bool into) {
  const char* operation = into ? op->into_name : op->name;
  /* The associated data and the input are the last two inputs; out follows them. */
  const Py_ssize_t inputs = op->nonce ? 4 : 3;
  const Py_ssize_t aad_at = inputs - 2, input_at = inputs - 1, out_at = inputs;
  PyObject* args[5];
  if (bound() < 0 ||
      parse(given, nargs, kwnames, operation, op->names, into ? inputs + 1 : inputs, args) < 0) {
    return NULL;
  }
  cipher_args in = {.key = NO_ARG, .nonce = NO_ARG, .aad = NO_ARG, .input = NO_ARG};
  arg out = NO_ARG;
  PyObject* result = NULL;
  if (borrow_key(args[0], op->names[0], &in.key) < 0 ||
      (op->nonce && borrow_fixed(args[1], c.nonce_bytes, op->names[1], &in.nonce) < 0) ||
      borrow(args[aad_at], op->names[aad_at], "a bytes-like object", &in.aad) < 0 ||
      borrow(args[input_at], op->names[input_at], "a bytes-like object", &in.input) < 0) {
    goto done;
  }
  const size_t size = op->size(in.input.len);
  if (size == 0 && op->seals) {
    too_long(in.input.len);
    goto done;
  }
  uint8_t* data = NULL;
  PyObject* made = NULL;
  if (into) {
    if (borrow_out(args[out_at], &out) < 0) goto done;
    data = out_data(&out);
  } else if ((made = new_output(size, &data)) == NULL) {
    goto done;
  }
  const size_t capacity = into ? out.len : size;
  size_t written = 0;
  kestrom_status status;
  if (in.input.len + in.aad.len >= UNLOCKED_FROM) {
    Py_BEGIN_ALLOW_THREADS status = op->call(&in, data, capacity, &written);
    Py_END_ALLOW_THREADS
  } else {
    status = op->call(&in, data, capacity, &written);
  }
  result = into ? written_into(status, &out, written, size, operation)
                : returned(status, made, data, size, written, !op->seals, operation);
done:
  release(&out);
  release(&in.input);
  release(&in.aad);
  release(&in.nonce);
  release(&in.key);
  return result;
}

static PyObject* seal(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return cipher_common(&SEAL, args, nargs, kwnames, false);
}
static PyObject* seal_into(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return cipher_common(&SEAL, args, nargs, kwnames, true);
}
static PyObject* open_(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return cipher_common(&OPEN, args, nargs, kwnames, false);
}
static PyObject* open_into(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return cipher_common(&OPEN, args, nargs, kwnames, true);
}
static PyObject* seal_at_rest(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return cipher_common(&SEAL_AT_REST, args, nargs, kwnames, false);
}
static PyObject* seal_at_rest_into(PyObject* Py_UNUSED(self), PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  return cipher_common(&SEAL_AT_REST, args, nargs, kwnames, true);
}
static PyObject* open_at_rest(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return cipher_common(&OPEN_AT_REST, args, nargs, kwnames, false);
}
static PyObject* open_at_rest_into(PyObject* Py_UNUSED(self), PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  return cipher_common(&OPEN_AT_REST, args, nargs, kwnames, true);
}

/* --- Signing and verifying ----------------------------------------------------- */

/* sign(identity, message): |identity| is an Identity, whose handle is held. */
static PyObject* sign(PyObject* Py_UNUSED(self), PyObject* const* given, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static const char* const names[] = {"identity", "message"};
  PyObject* args[2];
  if (bound() < 0 || parse(given, nargs, kwnames, "sign", names, 2, args) < 0) return NULL;
  arg message = NO_ARG, held = NO_ARG;
  PyObject* result = NULL;
  if (borrow(args[1], "message", "a bytes-like object", &message) < 0) goto done;
  const kestrom_identity* identity = enter(args[0], &held);
  if (identity == NULL) goto done;
  uint8_t* data = NULL;
  PyObject* made = new_output(c.signature_bytes, &data);
  if (made == NULL) goto done;
  kestrom_status status;
  Py_BEGIN_ALLOW_THREADS status = c.identity_sign(identity, message.data, message.len, data);
  Py_END_ALLOW_THREADS result =
      returned(status, made, data, c.signature_bytes, c.signature_bytes, false, "Identity.sign");
done:
  release(&held);
  release(&message);
  return result;
}

/* verify(public_key, message, signature) */
static PyObject* verify(PyObject* Py_UNUSED(self), PyObject* const* given, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const char* const names[] = {"public_key", "message", "signature"};
  PyObject* args[3];
  if (bound() < 0 || parse(given, nargs, kwnames, "verify", names, 3, args) < 0) return NULL;
  arg key = NO_ARG, message = NO_ARG, signature = NO_ARG;
  PyObject* result = NULL;
  if (borrow_fixed(args[0], c.public_key_bytes, "public_key", &key) < 0 ||
      borrow(args[1], "message", "a bytes-like object", &message) < 0 ||
      borrow(args[2], "signature", "a bytes-like object", &signature) < 0) {
    goto done;
  }
  bool valid = false;
  kestrom_status status;
  Py_BEGIN_ALLOW_THREADS status =
      c.verify(key.data, message.data, message.len, signature.data, signature.len, &valid);
  Py_END_ALLOW_THREADS if (status != KESTROM_OK) {
    raise_status(status, "verify");
    goto done;
  }
  result = PyBool_FromLong(valid);
done:
  release(&signature);
  release(&message);
  release(&key);
  return result;
}

/* --- Binding to the library ---------------------------------------------------- */

/* bind(path, lent_key_type, raise_for): takes the functions from the library that the
 * package loaded from |path| (bytes), which must be loaded already. Once only. */
static PyObject* bind(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "bind(path, lent_key_type, raise_for)");
    return NULL;
  }
  if (c.library != NULL) {
    PyErr_SetString(PyExc_RuntimeError, "kestrom._native is bound already");
    return NULL;
  }
  const char* path = PyBytes_AsString(args[0]);
  if (path == NULL) return NULL;
  if (!PyType_Check(args[1]) || !PyCallable_Check(args[2])) {
    PyErr_SetString(PyExc_TypeError, "bind(path, lent_key_type, raise_for)");
    return NULL;
  }
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (library == NULL) {
    PyErr_Format(PyExc_ImportError, "kestrom._native: %s is not loaded", path);
    return NULL;
  }
  struct {
    const char* name;
    void** place;
  } wanted[] = {
#define FUNCTION(field, name) {#name, (void**)&c.field}
      FUNCTION(status_text, kestrom_status_text),
      FUNCTION(key_size, kestrom_key_size),
      FUNCTION(nonce_size, kestrom_nonce_size),
      FUNCTION(public_key_size, kestrom_public_key_size),
      FUNCTION(signature_size, kestrom_signature_size),
      FUNCTION(sealed_size, kestrom_sealed_size),
      FUNCTION(opened_size, kestrom_opened_size),
      FUNCTION(envelope_size, kestrom_envelope_size),
      FUNCTION(plaintext_size, kestrom_plaintext_size),
      FUNCTION(seal, kestrom_seal),
      FUNCTION(open, kestrom_open),
      FUNCTION(seal_at_rest, kestrom_seal_at_rest),
      FUNCTION(open_at_rest, kestrom_open_at_rest),
      FUNCTION(identity_sign, kestrom_identity_sign),
      FUNCTION(verify, kestrom_verify),
      FUNCTION(storage_key_bytes, kestrom_storage_key_bytes),
#undef FUNCTION
  };
  for (size_t i = 0; i < sizeof wanted / sizeof wanted[0]; i++) {
    void* function = dlsym(library, wanted[i].name);
    if (function == NULL) {
      dlclose(library);
      memset(&c, 0, sizeof c);
      PyErr_Format(PyExc_ImportError, "kestrom._native: %s has no %s", path, wanted[i].name);
      return NULL;
    }
    *wanted[i].place = function;
  }
  c.key_bytes = c.key_size();
  c.nonce_bytes = c.nonce_size();
  c.public_key_bytes = c.public_key_size();
  c.signature_bytes = c.signature_size();
  Py_INCREF(args[1]);
  c.lent_key_type = args[1];
  Py_INCREF(args[2]);
  c.raise_for = args[2];
  c.library = library; /* kept open for the life of the process, as the package's */
  Py_RETURN_NONE;
}

/* document(name, text): makes |text| the docstring of the function |name|, from its
 * first line to the end: the package gives each function the docstring and
 * signature of its Python form, so that help() tells one text for both paths. */
static PyObject* document(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

#define CALL(name, function, doc) \
  { name, (PyCFunction)(void (*)(void))function, METH_FASTCALL | METH_KEYWORDS, doc }
#define FAST(name, function, doc) \
  { name, (PyCFunction)(void (*)(void))function, METH_FASTCALL, doc }

static PyMethodDef methods[] = {
    FAST("bind", bind,
         "bind(path, lent_key_type, raise_for): takes the loaded library's functions"),
    FAST("document", document, "document(name, text): gives the function |name| its docstring"),
    CALL("seal", seal, "seal(key, nonce, aad, plaintext) -> bytes"),
    CALL("seal_into", seal_into, "seal_into(key, nonce, aad, plaintext, out) -> int"),
    CALL("open", open_, "open(key, nonce, aad, sealed) -> bytes | None"),
    CALL("open_into", open_into, "open_into(key, nonce, aad, sealed, out) -> int | None"),
    CALL("seal_at_rest", seal_at_rest, "seal_at_rest(master_key, label, plaintext) -> bytes"),
    CALL("seal_at_rest_into", seal_at_rest_into,
         "seal_at_rest_into(master_key, label, plaintext, out) -> int"),
    CALL("open_at_rest", open_at_rest, "open_at_rest(master_key, label, blob) -> bytes | None"),
    CALL("open_at_rest_into", open_at_rest_into,
         "open_at_rest_into(master_key, label, blob, out) -> int | None"),
    CALL("sign", sign, "sign(identity, message) -> bytes"),
    CALL("verify", verify, "verify(public_key, message, signature) -> bool"),
    {NULL, NULL, 0, NULL},
};

/* The docstrings that document() gave, each kept for the life of the process (the
 * functions read their method's text whenever __doc__ is asked for). */
static PyObject* documented;

static PyObject* document(PyObject* Py_UNUSED(self), PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "document(name: str, text: str)");
    return NULL;
  }
  for (PyMethodDef* method = methods; method->ml_name != NULL; method++) {
    if (PyUnicode_CompareWithASCIIString(args[0], method->ml_name) != 0) continue;
    if (documented == NULL && (documented = PyList_New(0)) == NULL) return NULL;
    PyObject* text = PyUnicode_AsUTF8String(args[1]);
    if (text == NULL || PyList_Append(documented, text) < 0) {
      Py_XDECREF(text);
      return NULL;
    }
    Py_DECREF(text); /* the list holds it */
    method->ml_doc = PyBytes_AsString(text);
    Py_RETURN_NONE;
  }
  PyErr_Format(PyExc_ValueError, "kestrom._native has no function %U", args[0]);
  return NULL;
}

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "kestrom._native",
    .m_doc = "The package's calls made in a loop, over libkestrom_core's C interface.",
    .m_size = -1,
    .m_methods = methods,
};

PyMODINIT_FUNC PyInit__native(void) {
  enter_name = PyUnicode_InternFromString("__enter__");
  exit_name = PyUnicode_InternFromString("__exit__");
  handle_name = PyUnicode_InternFromString("_handle");
  if (enter_name == NULL || exit_name == NULL || handle_name == NULL) return NULL;
  return PyModule_Create(&module);
}
