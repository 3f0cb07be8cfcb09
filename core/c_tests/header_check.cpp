// kestrom_core.h compiles as C++ too, with every warning an error; CMake
// builds this file once for each C++ standard a binding may use.
#include "kestrom_core/kestrom_core.h"

static_assert(sizeof(kestrom_status) > 0, "the header declares the interface");
