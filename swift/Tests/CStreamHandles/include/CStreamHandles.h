/* A test helper of the Swift package's lifetime tests: a count of the
 * stream handles of the C interface that are live, kept by wrappers of the
 * four stream handles' _new and _free functions that the test binary
 * defines in front of the library's (each calls the library's own, found
 * with dlsym(RTLD_NEXT)). A handle freed that the wrappers did not see made
 * ends the run. Test code only: nothing installed builds it. */
#ifndef KESTROM_STREAM_HANDLES_H
#define KESTROM_STREAM_HANDLES_H

#include <stdbool.h>

/* kestrom_stream_handles_counted tells whether the wrappers stand in front
 * of the library (they do on platforms with dlsym(RTLD_NEXT)). */
bool kestrom_stream_handles_counted(void);

/* The stream handles live now, and made in all. */
long kestrom_stream_handles_live(void);
long kestrom_stream_handles_made(void);

#endif
