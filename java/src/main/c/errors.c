/*
 * errors.c: the exceptions that the native methods throw, the package's own
 * chosen by Errors.fromStatus from a status of the C interface.
 */
/* strerror_r, which C11 lacks: POSIX's form, which glibc and bionic both
 * give (glibc's GNU form only under _GNU_SOURCE). */
#define _POSIX_C_SOURCE 200809L

#include "kestrom_jni.h"

#include <stdio.h>
#include <string.h>

/* Global class references indexed by kj_exception, filled by kj_errors_load; kj_throw reads them
   unchecked, so the load must have succeeded first. */
static jclass exception_classes[KJ_EXCEPTION_COUNT];
static jclass errors_class;
static jmethodID errors_from_status;

static const char* const exception_names[KJ_EXCEPTION_COUNT] = {
    [KJ_NULL_POINTER] = "java/lang/NullPointerException",
    [KJ_ILLEGAL_ARGUMENT] = "java/lang/IllegalArgumentException",
    [KJ_ILLEGAL_STATE] = "java/lang/IllegalStateException",
    [KJ_OUT_OF_MEMORY] = "java/lang/OutOfMemoryError",
};

/* The local reference is made global so the class survives past this native call; NULL when
   FindClass or NewGlobalRef fails. */
jclass kj_global_class(JNIEnv* env, const char* name) {
  jclass local = (*env)->FindClass(env, name);
  if (local == NULL) return NULL;
  jclass global = (jclass)(*env)->NewGlobalRef(env, local);
  (*env)->DeleteLocalRef(env, local);
  return global;
}

/* Stops at the first class or method that cannot be found, leaving that one and the rest unset. */
bool kj_errors_load(JNIEnv* env) {
  for (int i = 0; i < KJ_EXCEPTION_COUNT; ++i) {
    if ((exception_classes[i] = kj_global_class(env, exception_names[i])) == NULL) return false;
  }
  if ((errors_class = kj_global_class(env, "org/kestrom/core/Errors")) == NULL) return false;
  /* fromStatus takes the status as an int and three Strings, and returns a Throwable. */
  errors_from_status =
      (*env)->GetStaticMethodID(env, errors_class, "fromStatus",
                                "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)"
                                "Ljava/lang/Throwable;");
  return errors_from_status != NULL;
}

void kj_throw(JNIEnv* env, kj_exception kind, const char* message) {
  /* An exception already pending is kept; the new one is dropped. */
  if (!(*env)->ExceptionCheck(env)) (*env)->ThrowNew(env, exception_classes[kind], message);
}

void kj_throw_status(JNIEnv* env, kestrom_status status, const char* context) {
  if ((*env)->ExceptionCheck(env)) return;
  /* The three strings are built in order, each only if the one before it was made. */
  jstring text = (*env)->NewStringUTF(env, kestrom_status_text(status));
  jstring fatal = text == NULL ? NULL : (*env)->NewStringUTF(env, kestrom_fatal_message());
  jstring what = fatal == NULL ? NULL : (*env)->NewStringUTF(env, context);
  if (what == NULL) return; /* an OutOfMemoryError is pending */
  jthrowable error = (jthrowable)(*env)->CallStaticObjectMethod(
      env, errors_class, errors_from_status, (jint)status, text, fatal, what);
  /* Thrown only when fromStatus returned an object and did not itself throw. */
  if (error != NULL && !(*env)->ExceptionCheck(env)) (*env)->Throw(env, error);
}

bool kj_ok(JNIEnv* env, kestrom_status status, const char* context) {
  if (status == KESTROM_OK) return true;
  kj_throw_status(env, status, context);
  return false;
}

void kj_throw_io(JNIEnv* env, int error) {
  char text[256];
  /* The POSIX strerror_r gives nonzero on failure, and then the text falls back to the bare
     number, such as "error 5". */
  if (strerror_r(error, text, sizeof text) != 0) {
    (void)snprintf(text, sizeof text, "error %d", error);
  }
  kj_throw_status(env, KESTROM_IO_ERROR, text);
}
