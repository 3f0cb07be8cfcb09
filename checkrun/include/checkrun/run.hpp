// The runner's entry for a static table of cases.
#pragma once

#include <span>

#include "checkrun/case.hpp"

namespace checkrun {

// run reads the command line in |argc| and |argv|, selects cases of |table|,
// runs them on worker threads, writes the report to standard output and
// returns the process's exit status: 0 when every selected case passed (and
// after --help or --list), 101 when a case failed, the command line was
// invalid or the report could not be written.
int run(std::span<const CaseDescriptor* const> table, int argc, const char* const* argv);

}  // namespace checkrun
