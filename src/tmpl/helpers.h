// The helpers known from ntfy's templates, with the meaning and the argument
// order of the sprig library they come from: the text or list worked on comes
// last, so that it can be piped in ({{.Title | trunc 20}}). Each gets operands
// already checked against its signature in the function table; those whose
// result can outgrow their operands (replace, split, join, toJson,
// regexReplaceAll) stop at the call's maxBytes. Internal to tmpl.
#pragma once

#include <span>

#include "tmpl/functions.h"

namespace kestrune::tmpl::helpers {

// ---- texts
CallResult upper(const Call& call);
CallResult lower(const Call& call);
CallResult title(const Call& call);
CallResult trim(const Call& call);
CallResult trimPrefix(const Call& call);
CallResult trimSuffix(const Call& call);
CallResult replace(const Call& call);
CallResult contains(const Call& call);
CallResult hasPrefix(const Call& call);
CallResult hasSuffix(const Call& call);
CallResult substr(const Call& call);
CallResult trunc(const Call& call);
CallResult split(const Call& call);
CallResult join(const Call& call);

// ---- values and lists
CallResult defaultValue(const Call& call);
CallResult coalesce(const Call& call);
CallResult first(const Call& call);
CallResult last(const Call& call);
CallResult toJson(const Call& call);

// ---- regular expressions, in the service's pattern dialect
CallResult regexFind(const Call& call);
CallResult regexReplaceAll(const Call& call);

// ---- times
CallResult now(const Call& call);
CallResult date(const Call& call);

// The methods of times.
Value formatMethod(const Value::Time& t, std::span<const Value> args, const Environment& env);
Value localMethod(const Value::Time& t, std::span<const Value> args, const Environment& env);
Value utcMethod(const Value::Time& t, std::span<const Value> args, const Environment& env);
Value unixMethod(const Value::Time& t, std::span<const Value> args, const Environment& env);

}  // namespace kestrune::tmpl::helpers
