/*
 * c_facts_jni.c: test support only. Gives the Java tests what the C
 * interface says, by a way of its own, so that a test can compare the
 * package's copies with it:
 * - the values of the header's enumerations, by name, compiled from
 *   kestrom_core.h itself (they have no C function);
 * - the results of the C functions the tests name, through dlsym, from the
 *   library preloaded in front of the JVM (the JNI library, in every run of
 *   the suite);
 * - the system's text of an errno (strerror_r), and the errno values the
 *   tests cause.
 * An unknown name is an IllegalArgumentException; a function that cannot be
 * found, an IllegalStateException.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <jni.h>
#include <kestrom_core/kestrom_core.h>
#include <stddef.h>
#include <string.h>

#define VALUE(name) \
  { #name, (int)(name) }

static const struct {
  const char* name;
  int value;
} values[] = {
    VALUE(KESTROM_OK),
    VALUE(KESTROM_ABSENT),
    VALUE(KESTROM_INVALID_ARGUMENT),
    VALUE(KESTROM_BUFFER_TOO_SMALL),
    VALUE(KESTROM_RANDOM_SOURCE_FAILED),
    VALUE(KESTROM_OUT_OF_MEMORY),
    VALUE(KESTROM_INTERNAL_ERROR),
    VALUE(KESTROM_IO_ERROR),
    VALUE(KESTROM_PIN_NEW),
    VALUE(KESTROM_PIN_KNOWN),
    VALUE(KESTROM_PIN_CHANGED),
    VALUE(KESTROM_SLOT_PASSPHRASE),
    VALUE(KESTROM_SLOT_RECOVERY_CODE),
    VALUE(KESTROM_SLOT_DEVICE_KEY),
    VALUE(KESTROM_COST_USABLE),
    VALUE(KESTROM_COST_TIME_BELOW_MINIMUM),
    VALUE(KESTROM_COST_MEMORY_BELOW_MINIMUM),
    VALUE(KESTROM_COST_LANES_OUT_OF_RANGE),
    VALUE(KESTROM_COST_MEMORY_BELOW_LANES),
    /* The errno values that the tests cause, beside the header's own. */
    VALUE(ENOENT),
};

static void throw_named(JNIEnv* env, const char* type, const char* message) {
  jclass class = (*env)->FindClass(env, type);
  if (class != NULL) (*env)->ThrowNew(env, class, message);
}

/* with_name copies |string| (ASCII, at most 63 characters) into |out|;
 * false with an exception otherwise. */
static int with_name(JNIEnv* env, jstring string, char out[64]) {
  const jsize len = string == NULL ? -1 : (*env)->GetStringUTFLength(env, string);
  if (len < 0 || len >= 64) {
    throw_named(env, "java/lang/IllegalArgumentException", "no such name");
    return 0;
  }
  (*env)->GetStringUTFRegion(env, string, 0, (*env)->GetStringLength(env, string), out);
  out[len] = '\0';
  return !(*env)->ExceptionCheck(env);
}

static void* function(JNIEnv* env, const char* name) {
  void* symbol = dlsym(RTLD_DEFAULT, name);
  if (symbol == NULL) throw_named(env, "java/lang/IllegalStateException", name);
  return symbol;
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_CFacts_value(JNIEnv* env, jclass c, jstring name) {
  (void)c;
  char text[64];
  if (!with_name(env, name, text)) return 0;
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
    if (strcmp(values[i].name, text) == 0) return values[i].value;
  }
  throw_named(env, "java/lang/IllegalArgumentException", text);
  return 0;
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_CFacts_size(JNIEnv* env, jclass c, jstring name) {
  (void)c;
  char text[64];
  size_t (*size)(void) = NULL;
  if (!with_name(env, name, text) || (*(void**)& size = function(env, text)) == NULL) return 0;
  return (jlong)size();
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_CFacts_sizeOf(JNIEnv* env, jclass c, jstring name,
                                                            jlong len) {
  (void)c;
  char text[64];
  size_t (*size)(size_t) = NULL;
  if (!with_name(env, name, text) || (*(void**)& size = function(env, text)) == NULL) return 0;
  return (jlong)size((size_t)len);
}

JNIEXPORT jlongArray JNICALL Java_org_kestrom_core_CFacts_defaultUnlockLimits(JNIEnv* env,
                                                                              jclass c) {
  (void)c;
  kestrom_unlock_limits (*limits)(void) = NULL;
  if ((*(void**)& limits = function(env, "kestrom_default_unlock_limits")) == NULL) return NULL;
  const kestrom_unlock_limits l = limits();
  const jlong fields[4] = {(jlong)l.max_time_cost, (jlong)l.max_memory_kib, (jlong)l.max_lanes,
                           (jlong)l.max_total_work};
  jlongArray array = (*env)->NewLongArray(env, 4);
  if (array != NULL) (*env)->SetLongArrayRegion(env, array, 0, 4, fields);
  return array;
}

JNIEXPORT jstring JNICALL Java_org_kestrom_core_CFacts_statusText(JNIEnv* env, jclass c,
                                                                  jint status) {
  (void)c;
  const char* (*text)(kestrom_status) = NULL;
  if ((*(void**)& text = function(env, "kestrom_status_text")) == NULL) return NULL;
  return (*env)->NewStringUTF(env, text((kestrom_status)status));
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_CFacts_costCheck(JNIEnv* env, jclass c, jlong t,
                                                              jlong m, jint l) {
  (void)c;
  kestrom_cost_rule (*check)(const kestrom_passphrase_cost*) = NULL;
  if ((*(void**)& check = function(env, "kestrom_passphrase_cost_check")) == NULL) return -1;
  const kestrom_passphrase_cost cost = {(uint32_t)t, (uint32_t)m, (uint32_t)l};
  return (jint)check(&cost);
}

JNIEXPORT jstring JNICALL Java_org_kestrom_core_CFacts_costRuleText(JNIEnv* env, jclass c,
                                                                    jint rule) {
  (void)c;
  const char* (*text)(kestrom_cost_rule) = NULL;
  if ((*(void**)& text = function(env, "kestrom_cost_rule_text")) == NULL) return NULL;
  return (*env)->NewStringUTF(env, text((kestrom_cost_rule)rule));
}

JNIEXPORT jstring JNICALL Java_org_kestrom_core_CFacts_errorText(JNIEnv* env, jclass c,
                                                                 jint error) {
  (void)c;
  char text[256];
  if (strerror_r(error, text, sizeof text) != 0) return NULL;
  return (*env)->NewStringUTF(env, text);
}
