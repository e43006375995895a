// The parsed form of a template: a list of nodes (text, actions, control
// structures) over pipelines of commands. Variables are resolved to slots at
// parse time. Internal to tmpl; built by the parser, read by the executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tmpl/value.h"

namespace kestrune::tmpl::tree {

struct Position {
  uint32_t line = 1;
  uint32_t col = 0;  // byte offset within the line
};

enum class Builtin : uint8_t {
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Print,
  Printf,
  Println,
  Html,
  Js,
  Urlquery,
  // the helpers familiar from ntfy's templates
  Upper,
  Lower,
  Title,
  Trim,
  TrimPrefix,
  TrimSuffix,
  Replace,
  Contains,
  HasPrefix,
  HasSuffix,
  Substr,
  Trunc,
  Split,
  Join,
  Default,
  Coalesce,
  First,
  Last,
  ToJson,
  RegexFind,
  RegexReplaceAll,
  Now,
  Date,
};

struct Pipeline;
struct Arg;

struct FieldRef {  // .A.B
  std::vector<std::string> names;
};
struct VariableRef {  // $x.A.B
  uint32_t slot = 0;
  std::string name;  // with the "$"
  std::vector<std::string> fields;
};
struct DotRef {};
struct NilRef {};
struct Constant {  // true, 42, 1.5, 'c', "text"
  Value value;
  std::string text;       // as written
  bool overflow = false;  // an integer too large for int64
};
struct FunctionRef {
  Builtin fn;
  std::string name;
};
struct ChainRef {  // (pipeline).A.B
  std::unique_ptr<Arg> base;
  std::vector<std::string> fields;
};
using SubPipeline = std::unique_ptr<Pipeline>;

struct Arg {
  Position pos;
  std::variant<FieldRef, VariableRef, DotRef, NilRef, Constant, FunctionRef, ChainRef, SubPipeline> node;
};

struct Command {
  Position pos;
  std::vector<Arg> args;  // never empty
};

struct Pipeline {
  Position pos;
  std::vector<VariableRef> decl;  // declared or assigned variables, without fields
  bool isAssign = false;
  std::vector<Command> cmds;
};

struct Node;
using List = std::vector<Node>;

struct Text {
  std::string text;
};
struct Action {
  Pipeline pipe;
};
struct Branch {
  Pipeline pipe;
  List body;
};
// {{if}} or {{with}} with its {{else if}} / {{else with}} branches.
struct Conditional {
  bool isWith = false;
  std::vector<Branch> branches;
  List elseBody;
};
struct Range {
  Pipeline pipe;
  List body;
  List elseBody;
};
struct Break {};
struct Continue {};

struct Node {
  std::variant<Text, Action, Conditional, Range, Break, Continue> node;
};

// The text of a node as a template would write it, for error messages.
std::string describe(const Arg& arg);
std::string describe(const Command& cmd);
std::string describe(const Pipeline& pipe);

}  // namespace kestrune::tmpl::tree
