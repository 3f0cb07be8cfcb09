// A random source the tests script: this test program defines getrandom(2)
// itself, so that the library's draws (an envelope's salt, an identity's
// seed) can be made known. With nothing scripted, draws come from the
// operating system as usual.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrom::testing {

// script_draws makes the next getrandom(2) calls return |draws|, one each,
// in order. A draw as long as the request fills it; a shorter one is a short
// read: it fills only its own bytes and returns their count. A call that
// asks for fewer bytes than its draw holds aborts the program (the test
// scripted the wrong draw). script_draws({}) returns to the operating
// system's source. Taking a draw frees nothing.
void script_draws(std::vector<std::vector<std::uint8_t>> draws);

// draws_left is how many scripted draws have not been taken.
std::size_t draws_left();

}  // namespace kestrom::testing
