// The random source measured side by side (random_bench.cpp).
#pragma once

namespace kestrom::bench {

// print_random_source_ratios times a 64-byte seal_at_rest beside its parts
// (a 16-byte draw, HKDF and the AEAD of 64 bytes) and the vDSO's 16-byte
// draw beside the system call's, in interleaved rounds, prints them with
// their ratios and targets, and gives how many ratios missed their target.
int print_random_source_ratios();

}  // namespace kestrom::bench
