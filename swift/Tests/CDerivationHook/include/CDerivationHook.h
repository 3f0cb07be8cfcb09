/* A test helper of the Swift package's tests of the async passphrase
 * forms: wrappers of the four C functions that the package calls to derive
 * from a passphrase (kestrom_key_slots_add_passphrase,
 * _change_passphrase_within, _raise_passphrase_cost_within,
 * _unlock_with_passphrase_within), defined in front of the
 * library's by the program that links this target. Each runs the hook that
 * the test set, on the thread that makes the call, before it calls the
 * library's own function (found with dlsym(RTLD_NEXT)), so that a test sees
 * which thread derives and what else can run meanwhile. With no hook set
 * they only call through. Test code only: nothing installed builds it. */
#ifndef KESTROM_DERIVATION_HOOK_H
#define KESTROM_DERIVATION_HOOK_H

#include <stdbool.h>
#include <stddef.h>

/* A hook: called with the context it was set with and the call's
 * passphrase (the old one of a change), so that a test can tell its own
 * calls from any other test's. */
typedef void (*kestrom_derivation_hook)(void* context, const char* passphrase,
                                        size_t passphrase_len);

/* kestrom_derivation_hook_available tells whether the wrappers stand in
 * front of the library (they do on platforms with dlsym(RTLD_NEXT)). */
bool kestrom_derivation_hook_available(void);

/* kestrom_derivation_hook_set sets the hook run at the start of each of the
 * four calls, or none for NULL. Set it while none of them runs. */
void kestrom_derivation_hook_set(kestrom_derivation_hook hook, void* context);

#endif
