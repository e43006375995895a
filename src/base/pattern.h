// The regular-expression dialect of the service, for configured patterns and
// template functions alike: RE2 with Perl classes and leftmost-first matching.
#pragma once

#include <re2/re2.h>

namespace kestrune::base {

// RE2's options for that dialect, with parse errors returned rather than logged.
RE2::Options patternOptions();

}  // namespace kestrune::base
