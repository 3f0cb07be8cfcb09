// kestrom_core: the at-rest storage layer. Include this header for all of it.
#pragma once

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/contacts.hpp"
#include "kestrom_core/crypto.hpp"
#include "kestrom_core/fatal.hpp"
#include "kestrom_core/identity.hpp"
#include "kestrom_core/keyslots.hpp"
#include "kestrom_core/stream.hpp"
#include "kestrom_core/version.hpp"
