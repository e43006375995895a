// Runs a parsed tree over a value into text, within the execution limits.
// Internal to tmpl.
#pragma once

#include <string_view>

#include "base/error.h"
#include "tmpl/parser.h"
#include "tmpl/template.h"

namespace kestrune::tmpl {

// Renders `tree` with `data` in `env`; errors read
// "template: NAME:LINE:COL: executing "NAME" at <action>: message".
base::Result<std::string> executeTree(std::string_view name, const ParsedTree& tree, const Options& options,
                                      const Environment& env, const Value& data);

}  // namespace kestrune::tmpl
