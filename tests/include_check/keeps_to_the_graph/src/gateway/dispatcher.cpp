#include "gateway/dispatcher.h"
  #  include "journal/writer.h"
#include "tmpl/template.h"  // a comment; with [brackets
