/*
 * Starts from RE2's default options and turns off its error log.
 */
#include "base/pattern.h"

namespace kestrune::base {

RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace kestrune::base
