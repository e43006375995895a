// The process-wide caches: compiled matching patterns and parsed templates, kept
// by their text between messages (bounded in gateway/limits.h). They only preserve results
// (a text always yields the same value), so what they hold never changes an answer.
//
// The template engine keeps one more of the kind for the patterns of its regex
// functions (tmpl/regex_helpers.cpp, bounded by tmpl/limits.h), and each thread
// remembers which channel patterns its last search found, for one channel of one
// mapping index (gateway/mapping_index.cpp).
//
// They are the only process-wide state beside the logger that main makes, the two
// replaceable function slots of the webhook body reader (httpserver/ingress_body.h)
// each I/O thread's text of the current HTTP Date, one string per thread that is
// renewed every second (http/wire.cpp), and each I/O thread's pointer to the Divera
// calls of its own loop (divera/transport.h). Constants made at first use (locales,
// the login page's parsed template) hold no state. Internal to gateway.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/text_cache.h"
#include "gateway/limits.h"
#include "tmpl/template.h"

namespace kestrune::gateway {

// A pattern as RE2 compiled it; one that does not compile is kept too (with ok() false).
using CompiledPattern = std::shared_ptr<const RE2>;
// A template text as parsed for rendering, or the parse error it gives.
using ParsedTemplate = base::Result<std::shared_ptr<const tmpl::Template>>;

// The cache of compiled matching patterns, made at first use and shared by all threads.
base::TextCache<CompiledPattern>& patternCache();

// The cache of parsed templates, made at first use and shared by all threads.
base::TextCache<ParsedTemplate>& templateCache();

}  // namespace kestrune::gateway
