/*
 * Joins the parser and the executor behind one immutable object: parse builds the tree once and
 * execute only reads it, so renderings change nothing in the template they share.
 */
#include "tmpl/template.h"

#include <new>

#include "tmpl/exec.h"
#include "tmpl/parser.h"

namespace kestrune::tmpl {

struct Template::Parsed {
  ParsedTree tree;
};

Template::Template(std::string name, Options options, std::unique_ptr<const Parsed> parsed)
    : name_(std::move(name)), options_(options), parsed_(std::move(parsed)) {}

// Defined here, where Parsed is complete, because the unique_ptr has to delete it.
Template::~Template() = default;

base::Result<std::shared_ptr<const Template>> Template::parse(std::string name, std::string_view text,
                                                              Options options) {
  try {
    auto tree = parseTree(name, text);
    if (!tree) return base::fail(std::move(tree.error()));
    auto parsed = std::make_unique<const Parsed>(Parsed{std::move(*tree)});
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<const Template>(new Template(std::move(name), options, std::move(parsed)));
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must come first to keep the
    // ResourceExhausted kind.
    return base::fail("template: " + name + ": out of memory", base::ErrorKind::ResourceExhausted);
  } catch (const std::exception& e) {
    return base::fail("template: " + name + ": " + e.what());
  }
}

base::Result<std::string> Template::execute(const Value& data, const Environment& env) const {
  return executeTree(name_, parsed_->tree, options_, env, data);
}

}  // namespace kestrune::tmpl
