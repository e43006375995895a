// Turns template text into the node tree, checking the grammar, the function
// names, the variables in scope and the nesting depth. Internal to tmpl.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "tmpl/tree.h"

namespace kestrune::tmpl {

struct ParsedTree {
  tree::List root;
  uint32_t slotCount = 1;  // variable slots; slot 0 holds $
};

// Parses `text`; an error reads "template: NAME:LINE: message".
base::Result<ParsedTree> parseTree(std::string_view name, std::string_view text);

}  // namespace kestrune::tmpl
