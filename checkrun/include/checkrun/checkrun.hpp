// checkrun: a small runner for static tables of check cases.
#pragma once

#include "checkrun/case.hpp"
#include "checkrun/check.hpp"
#include "checkrun/run.hpp"
