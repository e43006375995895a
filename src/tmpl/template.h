// The template engine for the double-brace dialect of stored templates: text,
// {{.Field}} chains, if/else, range, with, variables, pipelines, comments,
// trim markers, the built-in functions, the helpers known from ntfy's templates
// and the methods of times. It renders any tmpl::Value and knows nothing of the
// service's records or configuration.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "base/time_zone.h"
#include "tmpl/value.h"

namespace kestrune::tmpl {

struct Options {
  // A missing map member yields no value, as a member holding null does, and
  // field access on it fails (.Raw.a.b without a). Otherwise the missing member
  // is an invalid value through which field access yields no value again.
  bool missingKeyZero = false;
  // Every action's output is HTML-escaped (& < > " ' as &amp; &lt; &gt; &#34; &#39;),
  // whatever the surrounding markup; texts outside actions stay as written.
  bool htmlEscape = false;
};

// Memory that several executions share, so that all renderings made for one purpose
// (every template of one request) stay within a bound together, beside the limits of
// each execution: the texts, lists and maps that functions build and the rendered
// output count. Used by one execution at a time.
class Budget {
 public:
  explicit Budget(size_t bytes) : total_(bytes), left_(bytes) {}

  size_t total() const { return total_; }
  size_t left() const { return left_; }
  // Takes `bytes`; when fewer are left, takes what is left and answers false.
  bool take(size_t bytes) {
    const bool enough = bytes <= left_;
    left_ = enough ? left_ - bytes : 0;
    return enough;
  }

 private:
  size_t total_;
  size_t left_;
};

// What one execution reads besides its data.
struct Environment {
  // The zone of .Local, now and date.
  base::TimeZone zone = base::TimeZone::machine();
  // The source of now; the system clock when empty.
  base::Clock clock{};
  // Shared with other executions when set; it must outlive the execution. Running out
  // fails the execution as resource exhausted.
  Budget* budget = nullptr;
};

class Template {
 public:
  // Parses `text` as the template `name`; errors are invalid input and read
  // "template: NAME:LINE: message".
  static base::Result<std::shared_ptr<const Template>> parse(std::string name, std::string_view text,
                                                             Options options = {});

  // Renders the template with `data` as dot and $; on an execution error no text
  // is returned and the error, invalid input, reads
  // "template: NAME:LINE:COL: executing "NAME" at <action>: message".
  // Safe to call from any number of threads at once.
  base::Result<std::string> execute(const Value& data, const Environment& env = {}) const;

  const std::string& name() const { return name_; }

  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

 private:
  struct Parsed;
  Template(std::string name, Options options, std::unique_ptr<const Parsed> parsed);

  std::string name_;
  Options options_;
  std::unique_ptr<const Parsed> parsed_;
};

}  // namespace kestrune::tmpl
