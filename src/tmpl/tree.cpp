/*
 * Rebuilds template syntax from parsed nodes. The describe overloads go from pipeline to command
 * to argument, and a parenthesised argument leads back to the pipeline overload. Spacing is set
 * here and not taken from the source, so $x:=.A|len reads "$x := .A | len".
 */
#include "tmpl/tree.h"

namespace kestrune::tmpl::tree {
namespace {

void appendFields(std::string& out, const std::vector<std::string>& fields) {
  for (const std::string& f : fields) {
    out += '.';
    out += f;
  }
}

// There is no catch-all overload, so a new alternative in Arg's variant fails to compile until it
// gets a text here.
struct Describer {
  std::string& out;
  void operator()(const FieldRef& f) const { appendFields(out, f.names); }
  void operator()(const VariableRef& v) const {
    out += v.name;
    appendFields(out, v.fields);
  }
  void operator()(const DotRef&) const { out += '.'; }
  void operator()(const NilRef&) const { out += "nil"; }
  // The written spelling is used, so 1.50 does not turn into 1.5.
  void operator()(const Constant& c) const { out += c.text; }
  void operator()(const FunctionRef& f) const { out += f.name; }
  void operator()(const ChainRef& c) const {
    // A parenthesised base brings its own brackets, as in (index .A 0).B.
    std::visit(*this, c.base->node);
    appendFields(out, c.fields);
  }
  void operator()(const SubPipeline& p) const {
    out += '(';
    out += describe(*p);
    out += ')';
  }
};

}  // namespace

std::string describe(const Arg& arg) {
  std::string out;
  std::visit(Describer{out}, arg.node);
  return out;
}

std::string describe(const Command& cmd) {
  std::string out;
  for (const Arg& arg : cmd.args) {
    if (!out.empty()) out += ' ';
    std::visit(Describer{out}, arg.node);
  }
  return out;
}

std::string describe(const Pipeline& pipe) {
  std::string out;
  for (size_t i = 0; i < pipe.decl.size(); ++i) {
    if (i > 0) out += ", ";
    out += pipe.decl[i].name;
  }
  if (!pipe.decl.empty()) out += pipe.isAssign ? " = " : " := ";
  for (size_t i = 0; i < pipe.cmds.size(); ++i) {
    if (i > 0) out += " | ";
    out += describe(pipe.cmds[i]);
  }
  return out;
}

}  // namespace kestrune::tmpl::tree
