/*
 * Interprets a parsed template tree by walking its nodes recursively and appending text to one
 * output string. Control nodes and printing actions evaluate pipelines; a pipeline runs its
 * commands in order and hands each result to the next as its last operand. Variables live in
 * numbered slots shared by the whole walk, while the current dot is passed down as a parameter.
 * Errors and exceeded limits are thrown from any depth and turned into a result at the single
 * entry point, so partial output is never returned.
 */
#include "tmpl/exec.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tmpl/builtins.h"
#include "tmpl/escape.h"
#include "tmpl/format.h"
#include "tmpl/functions.h"
#include "tmpl/limits.h"

namespace kestrune::tmpl {
namespace {

using namespace tree;

// A command's operands after its first word, and the value piped in, if any.
struct Operands {
  // Both members borrow: args points into the tree and final at the running value in evalPipeline,
  // so an Operands must not outlive the command it was made for.
  std::span<const Arg> args;
  const Value* final = nullptr;

  // The piped-in value counts as an operand, so argument count checks treat "x | f" and "f x"
  // alike.
  size_t count() const { return args.size() + (final != nullptr ? 1 : 0); }
  bool empty() const { return count() == 0; }
};

// Thrown by failAt and the limit checks and caught in executeTree. Without a pos the context is
// empty too, and the message is reported without a place in the template.
struct ExecFailure {
  std::optional<Position> pos;  // absent for limits that no single action exceeds
  std::string context;
  std::string message;
  base::ErrorKind kind = base::ErrorKind::InvalidInput;
};

// Holds the state of one execution. It serves a single run, since run moves the output away and
// the counters are not reset.
class Executor {
 public:
  Executor(const ParsedTree& tree, const Options& options, const Environment& env)
      : tree_(tree), options_(options), env_(env), slots_(tree.slotCount) {}

  std::string run(const Value& data) {
    // Slot 0 is $, the data the template was started with; it has to be set before the walk, and
    // slotCount must therefore be at least 1.
    slots_[0] = data;
    walkList(data, tree_.root);
    return std::move(out_);
  }

 private:
  // How a node ended. Break and Continue travel up through the enclosing lists and conditionals
  // until walkRange consumes them.
  enum class Flow { Normal, Break, Continue };

  // ---- errors and limits

  [[noreturn]] void failAt(const Arg& at, std::string message) {
    throw ExecFailure{at.pos, describe(at), std::move(message)};
  }
  [[noreturn]] void failAt(const Command& at, std::string message) {
    throw ExecFailure{at.pos, describe(at), std::move(message)};
  }

  // Called for each node, loop pass, command and evaluated operand, so work that prints nothing is
  // bounded as well. Exactly kMaxSteps steps are allowed; the next one throws.
  void step() {
    if (++steps_ > limits::kMaxSteps) {
      throw ExecFailure{
          std::nullopt, {}, "execution exceeds " + std::to_string(limits::kMaxSteps) + " steps"};
    }
  }

  // Must follow each append to out_. The size limit is tested before the shared budget is charged,
  // so output over the limit is reported as such and takes nothing more from the budget.
  void checkOutput() {
    if (out_.size() > limits::kMaxOutputBytes) {
      throw ExecFailure{
          std::nullopt, {}, "output exceeds " + std::to_string(limits::kMaxOutputBytes) + " bytes"};
    }
    // Charges only the growth since the last check: if out_ goes from 100 to 130 bytes, 30 are
    // taken. Charging the full size would count earlier output again.
    chargeShared(out_.size() - outputCharged_);
    outputCharged_ = out_.size();
  }

  // Texts that functions build or compare count against one budget per execution.
  template <class Node>
  void chargeWork(const Node& at, size_t bytes) {
    // Only ever grows: a text that has since been dropped still counts, so this bounds effort and
    // not the memory in use.
    work_ += bytes;
    if (work_ > limits::kMaxWorkBytes) {
      failAt(at, "texts handled by functions exceed " + std::to_string(limits::kMaxWorkBytes) + " bytes");
    }
  }

  // What functions build also takes memory, which the shared budget bounds.
  template <class Node>
  void chargeBuilt(const Node& at, size_t bytes) {
    // The execution's own limit comes first because its error can name the action, while the
    // shared budget's error has no position.
    chargeWork(at, bytes);
    chargeShared(bytes);
  }

  // Running out of the budget shared with other executions ends them all: the action
  // that took the last byte is no more to blame than those before it.
  void chargeShared(size_t bytes) {
    // An environment without a budget is unlimited here; the limits per execution still hold.
    if (env_.budget == nullptr || env_.budget->take(bytes)) return;
    throw ExecFailure{
        std::nullopt,
        {},
        "texts and output exceed the shared budget of " + std::to_string(env_.budget->total()) + " bytes",
        base::ErrorKind::ResourceExhausted};
  }

  // The most that a function may build now.
  size_t workAllowance() const {
    // Leaves work_ out of the calculation: evalFunction takes an allowance below kMaxWorkBytes as
    // the sign that the shared budget is what limits the call. The charge after the call accounts
    // for work_.
    return env_.budget == nullptr ? limits::kMaxWorkBytes
                                  : std::min(limits::kMaxWorkBytes, env_.budget->left());
  }

  // ---- lists and control structures

  Flow walkList(const Value& dot, const List& list) {
    for (const Node& node : list) {
      const Flow flow = walk(dot, node);
      // The rest of the list is skipped on break and continue alike; only walkRange tells the two
      // apart.
      if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
  }

  Flow walk(const Value& dot, const Node& node) {
    step();
    if (const auto* text = std::get_if<Text>(&node.node)) {
      out_ += text->text;
      checkOutput();
    } else if (const auto* action = std::get_if<Action>(&node.node)) {
      const Value v = evalPipeline(dot, action->pipe);
      // An action that declares or assigns variables prints nothing; evalPipeline has already
      // stored the value.
      if (action->pipe.decl.empty()) print(v);
    } else if (const auto* cond = std::get_if<Conditional>(&node.node)) {
      // Branches are tried in order, and pipelines after the first true one are not evaluated, so
      // their errors and assignments do not occur.
      for (const Branch& branch : cond->branches) {
        const Value v = evalPipeline(dot, branch.pipe);
        // "with" makes the tested value the new dot, "if" keeps the old one. The else body below
        // keeps the old dot in both cases.
        if (truth(v)) return walkList(cond->isWith ? v : dot, branch.body);
      }
      return walkList(dot, cond->elseBody);
    } else if (const auto* range = std::get_if<Range>(&node.node)) {
      return walkRange(dot, *range);
    } else if (std::holds_alternative<Break>(node.node)) {
      return Flow::Break;
    } else if (std::holds_alternative<Continue>(node.node)) {
      return Flow::Continue;
    }
    return Flow::Normal;
  }

  Flow walkRange(const Value& dot, const Range& range) {
    const Pipeline& pipe = range.pipe;
    // Assignment is switched off because the declared variables receive the elements, not the
    // collection. The local v also keeps the collection alive for the whole loop, even if the body
    // assigns to the variable it came from.
    const Value v = evalPipeline(dot, pipe, /*assign=*/false);
    const auto iterate = [&](const Value& key, const Value& elem) {
      // A loop with an empty body walks no nodes, so without this step a range over a huge integer
      // would escape the step limit.
      step();
      // One variable gets the element; with two, the first gets the index or key and the second
      // the element.
      if (pipe.decl.size() == 1) slots_[pipe.decl[0].slot] = elem;
      if (pipe.decl.size() == 2) {
        slots_[pipe.decl[0].slot] = key;
        slots_[pipe.decl[1].slot] = elem;
      }
      // Returns false only for Break. Continue has already cut the body short, so the loop just
      // goes on.
      return walkList(elem, range.body) != Flow::Break;
    };
    switch (v.kind()) {
      case Value::Kind::List: {
        const auto& list = v.asList();
        for (size_t i = 0; i < list.size(); ++i) {
          if (!iterate(Value(i), list[i])) break;
        }
        // Looks at the list and not at whether a pass completed, so a break in the first pass does
        // not run the else body. The else body's own flow is returned, which makes a break inside
        // it end the enclosing range.
        if (list.empty()) return walkList(dot, range.elseBody);
        return Flow::Normal;
      }
      case Value::Kind::Map: {
        const auto& map = v.asMap();
        for (const auto& [key, elem] : map) {
          if (!iterate(Value(key), elem)) break;
        }
        if (map.empty()) return walkList(dot, range.elseBody);
        return Flow::Normal;
      }
      case Value::Kind::Int: {
        // An integer has no separate key and element, so two variables are refused, even when the
        // count is zero.
        if (pipe.decl.size() > 1) {
          std::string text;
          appendValue(text, v);
          failRange(pipe, "can't use " + text + " to iterate over more than one variable");
        }
        const int64_t n = v.asInt();
        // Counts from zero: 3 gives 0, 1 and 2, each as both key and element. Zero and negative
        // numbers give no pass and go to the else body.
        for (int64_t i = 0; i < n; ++i) {
          if (!iterate(Value(i), Value(i))) break;
        }
        if (n <= 0) return walkList(dot, range.elseBody);
        return Flow::Normal;
      }
      // No value behaves like an empty collection and is not an error.
      case Value::Kind::Null:
        return walkList(dot, range.elseBody);
      default: {
        std::string text;
        appendValue(text, v);
        failRange(pipe, "range can't iterate over " + text);
      }
    }
  }

  // Range errors name the operand that produced the value.
  [[noreturn]] void failRange(const Pipeline& pipe, std::string message) {
    // A last command of one word is named by that operand, as in "range .X"; a longer one, such as
    // "range index .X 1", is named as a whole.
    const Command& last = pipe.cmds.back();
    if (last.args.size() == 1) failAt(last.args.front(), std::move(message));
    failAt(last, std::move(message));
  }

  void print(const Value& v) {
    if (!options_.htmlEscape) {
      if (v.isNull()) {
        out_ += "<no value>";
      } else {
        appendValue(out_, v);
      }
    } else {
      // The value is formatted into a temporary first, because escaping must see the finished text
      // and must not touch output already written. The "<no value>" placeholder is escaped like
      // any other text.
      std::string text;
      if (v.isNull()) {
        text = "<no value>";
      } else {
        appendValue(text, v);
      }
      base::appendHTMLEscaped(out_, text);
    }
    checkOutput();
  }

  // ---- pipelines and commands

  Value evalPipeline(const Value& dot, const Pipeline& pipe, bool assign = true) {
    Value v;
    // Kept apart from v because a command may yield no value, and that still has to be passed on
    // as an operand.
    bool haveFinal = false;
    for (const Command& cmd : pipe.cmds) {
      // Passing the address of v while assigning to it works because the command finishes and
      // returns its result before v is overwritten.
      v = evalCommand(dot, cmd, haveFinal ? &v : nullptr);
      haveFinal = true;
    }
    if (assign) {
      for (const VariableRef& var : pipe.decl) slots_[var.slot] = v;
    }
    return v;
  }

  // The first word decides what the command is. Fields, chains and functions receive the operands;
  // other words stand for plain values and must come alone.
  Value evalCommand(const Value& dot, const Command& cmd, const Value* final) {
    step();
    const Arg& first = cmd.args.front();
    const Operands operands{std::span(cmd.args).subspan(1), final};
    if (const auto* field = std::get_if<FieldRef>(&first.node)) {
      return evalFields(dot, dot, field->names, first, operands);
    }
    if (const auto* var = std::get_if<VariableRef>(&first.node)) {
      // Handled here because evalFields returns the receiver at once when there are no names,
      // which would silently drop any operands.
      if (var->fields.empty()) {
        notAFunction(cmd, final);
        return slots_[var->slot];
      }
      return evalFields(dot, slots_[var->slot], var->fields, first, operands);
    }
    if (const auto* chain = std::get_if<ChainRef>(&first.node)) {
      // The base is evaluated on its own, without the command's operands; those belong to the last
      // name of the chain.
      return evalFields(dot, evalArg(dot, *chain->base), chain->fields, first, operands);
    }
    if (const auto* fn = std::get_if<FunctionRef>(&first.node)) {
      return evalFunction(dot, *fn, first, operands, &cmd);
    }
    // evalArg would turn nil into an ordinary missing value, so a command consisting of nil has to
    // be rejected first.
    if (std::holds_alternative<NilRef>(first.node)) failAt(first, "nil is not a command");
    notAFunction(cmd, final);
    return evalArg(dot, first);
  }

  // Rejects words after a plain value and values piped into one, as in "1 | .".
  void notAFunction(const Command& cmd, const Value* final) {
    if (cmd.args.size() > 1 || final != nullptr) {
      failAt(cmd.args.front(), "can't give argument to non-function " + describe(cmd.args.front()));
    }
  }

  // The value of an operand.
  Value evalArg(const Value& dot, const Arg& arg) {
    step();
    return std::visit(
        [&](const auto& node) -> Value {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, FieldRef>) {
            return evalFields(dot, dot, node.names, arg, {});
          } else if constexpr (std::is_same_v<T, VariableRef>) {
            return evalFields(dot, slots_[node.slot], node.fields, arg, {});
          } else if constexpr (std::is_same_v<T, ChainRef>) {
            return evalFields(dot, evalArg(dot, *node.base), node.fields, arg, {});
          } else if constexpr (std::is_same_v<T, SubPipeline>) {
            return evalPipeline(dot, *node);
          } else if constexpr (std::is_same_v<T, FunctionRef>) {
            return evalFunction(dot, node, arg, {}, nullptr);
          } else if constexpr (std::is_same_v<T, DotRef>) {
            return dot;
          } else if constexpr (std::is_same_v<T, NilRef>) {
            return Value();
          } else {
            // A literal too large for int is only an error once it is evaluated, so one in a
            // branch not taken does no harm.
            if (node.overflow) failAt(arg, node.text + " overflows int");
            return node.value;
          }
        },
        arg.node);
  }

  // ---- fields and methods

  // Follows `names` from `receiver`; the last name gets the command's operands,
  // which only a method can take. A receiver with no value at the start is an
  // invalid value that passes through the chain; a member that holds no value
  // (or, with missingKeyZero, a missing member) stops the chain.
  Value evalFields(const Value& dot, const Value& receiver, const std::vector<std::string>& names,
                   const Arg& node, const Operands& operands) {
    if (names.empty()) return receiver;
    // Tells two kinds of absence apart: Invalid ends the chain quietly with no value, Nil makes
    // the next name an error. With .a.b, a map without "a" yields no value by default, but fails
    // at b if missingKeyZero is set or "a" is present and holds null.
    enum class State { Valid, Nil, Invalid };
    State state = receiver.isNull() ? State::Invalid : State::Valid;
    Value current = receiver;
    bool fromMap = false;  // map members are untyped, so errors name their type "interface {}"
    const auto typeOf = [&] { return fromMap ? std::string("interface {}") : typeName(current); };
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      const bool isLast = i + 1 == names.size();
      const bool withArgs = isLast && !operands.empty();
      // State is checked only when another name follows, so a chain whose last member is absent
      // returns no value without an error.
      if (state == State::Invalid) return Value();
      if (state == State::Nil) failAt(node, "nil pointer evaluating interface {}." + name);
      switch (current.kind()) {
        case Value::Kind::Time: {
          const Method* method = findTimeMethod(name);
          if (method == nullptr) failAt(node, "can't evaluate field " + name + " in type " + typeOf());
          // Methods inside a chain are called without operands, as Go does.
          current = callMethod(dot, *method, current.asTime(), node, isLast ? operands : Operands{});
          fromMap = false;
          break;
        }
        case Value::Kind::Record: {
          const Value* field = current.asRecord().find(name);
          if (field == nullptr) failAt(node, "can't evaluate field " + name + " in type " + typeOf());
          if (withArgs) failAt(node, name + " has arguments but cannot be invoked as function");
          current = *field;
          // Records know their fields, so an unknown name has failed above; a known field without
          // a value is Nil and never Invalid.
          state = current.isNull() ? State::Nil : State::Valid;
          fromMap = false;
          break;
        }
        case Value::Kind::Map: {
          // Checked before the lookup, so operands are refused whether or not the key exists.
          if (withArgs) failAt(node, name + " is not a method but has arguments");
          const auto& map = current.asMap();
          const auto it = map.find(name);
          if (it == map.end()) {
            current = Value();
            state = options_.missingKeyZero ? State::Nil : State::Invalid;
          } else {
            current = it->second;
            state = current.isNull() ? State::Nil : State::Valid;
          }
          fromMap = true;
          break;
        }
        default:
          failAt(node, "can't evaluate field " + name + " in type " + typeOf());
      }
    }
    return current;
  }

  Value callMethod(const Value& dot, const Method& method, const Value::Time& receiver, const Arg& node,
                   const Operands& operands) {
    const std::vector<Value> values = evalOperands(dot, method.name, method.signature, node, operands);
    Value result = method.call(receiver, values, env_);
    // Only text results are charged.
    if (result.kind() == Value::Kind::String) chargeBuilt(node, result.asString().size());
    return result;
  }

  // ---- functions

  // Calls a function with the command's operands; call errors name the command
  // `cmd`, or the identifier when called bare.
  Value evalFunction(const Value& dot, const FunctionRef& fn, const Arg& ident, const Operands& operands,
                     const Command* cmd) {
    const Function& function = functionOf(fn.fn);
    // A null call pointer marks and/or, which cannot go through evalOperands because that
    // evaluates every operand up front.
    if (function.call == nullptr) {
      // and/or: evaluation stops at the first operand that decides the result.
      checkCount(fn.name, function.signature, ident, operands.count());
      const bool isOr = fn.fn == Builtin::Or;
      Value v;
      for (const Arg& arg : operands.args) {
        v = evalArg(dot, arg);
        // "or" stops at the first true operand, "and" at the first false one, and the operand
        // itself is the result: "or 0 5 .X" gives 5 and never evaluates .X.
        if (truth(v) == isOr) return v;
      }
      // The piped-in value is already evaluated and comes last, so it is the result whatever its
      // truth. Without one, v holds the last operand.
      return operands.final != nullptr ? *operands.final : v;
    }

    const std::vector<Value> values = evalOperands(dot, fn.name, function.signature, ident, operands);
    // A comparison builds no text but its cost grows with its operands, so their length is charged
    // before the call.
    if (function.readsTexts) {
      size_t read = 0;
      for (const Value& v : values) {
        if (v.kind() == Value::Kind::String) read += v.asString().size();
      }
      chargeWork(ident, read);
    }
    // Read after the operands are evaluated, since evaluating them may itself have used up part of
    // the shared budget.
    const size_t allowance = workAllowance();
    auto result = function.call(Call{fn.fn, values, env_, allowance});
    if (!result) {
      std::string message = "error calling " + fn.name + ": " + result.error();
      // A size limit below the usual one is the shared budget's doing; say so.
      if (allowance < limits::kMaxWorkBytes) {
        // An allowance below the usual limit can only come from a budget, so the pointer is not
        // null here.
        message += " (left of the shared budget of " + std::to_string(env_.budget->total()) + " bytes)";
      }
      if (cmd != nullptr) failAt(*cmd, std::move(message));
      failAt(ident, std::move(message));
    }
    switch (result->kind()) {
      case Value::Kind::String:
        chargeBuilt(ident, result->asString().size());
        break;
      case Value::Kind::List:
        // Counts the element slots only, not what the elements hold.
        chargeBuilt(ident, result->asList().size() * sizeof(Value));
        break;
      case Value::Kind::Map:
        chargeBuilt(ident, result->asMap().size() * sizeof(Value::Map::value_type));
        break;
      default:
        break;
    }
    return std::move(*result);
  }

  // ---- operands

  void checkCount(std::string_view name, const Signature& signature, const Arg& at, size_t count) {
    if (count < signature.count || (!signature.variadic && count > signature.count)) {
      failAt(at, "wrong number of args for " + std::string(name) + ": want " +
                     (signature.variadic ? "at least " : "") + std::to_string(signature.count) + " got " +
                     std::to_string(count));
    }
  }

  // The operands evaluated and checked against `signature` one by one, the
  // piped-in value last; errors name the operand, or `ident` for the piped-in value.
  std::vector<Value> evalOperands(const Value& dot, std::string_view name, const Signature& signature,
                                  const Arg& ident, const Operands& operands) {
    checkCount(name, signature, ident, operands.count());
    std::vector<Value> values;
    values.reserve(operands.count());
    // values.size() is the index of the parameter being filled. Each operand is checked before the
    // next is evaluated, so the first bad one is reported and later ones do not run. For a
    // variadic function the index can pass signature.count, which at() must accept.
    for (const Arg& arg : operands.args) values.push_back(evalOperand(dot, arg, signature.at(values.size())));
    if (operands.final != nullptr) {
      checkType(*operands.final, signature.at(values.size()), ident);
      values.push_back(*operands.final);
    }
    return values;
  }

  // An operand for a parameter of type `param`: a constant must spell a value of
  // that type, anything else must evaluate to one.
  Value evalOperand(const Value& dot, const Arg& arg, Param param) {
    // A parameter of any type accepts nil too, as no value; typed parameters refuse it below.
    if (param == Param::Any) return evalArg(dot, arg);
    const std::string_view type = param == Param::String ? "string" : "int";
    if (std::holds_alternative<NilRef>(arg.node)) failAt(arg, "cannot assign nil to " + std::string(type));
    if (const auto* constant = std::get_if<Constant>(&arg.node)) {
      // Constants are read here without evalArg, so their step is counted here.
      step();
      const Value& v = constant->value;
      if (param == Param::String) {
        if (v.kind() != Value::Kind::String) failAt(arg, "expected string; found " + constant->text);
        return v;
      }
      // Integer parameters take any number that is whole, as Go's constants do (1e3, 'a').
      if (v.kind() == Value::Kind::Int && !constant->overflow) return v;
      // 1e3 becomes 1000 and 1.5 is refused. The range test has to precede the cast, which is
      // undefined for a double outside int64; it also refuses infinity, and -2^63 although that
      // would fit.
      if (v.kind() == Value::Kind::Double && std::trunc(v.asDouble()) == v.asDouble() &&
          std::fabs(v.asDouble()) < 0x1p63) {
        return Value(static_cast<int64_t>(v.asDouble()));
      }
      failAt(arg, "expected integer; found " + constant->text);
    }
    // Whole doubles are converted only when written as constants; a computed 2.0 fails the type
    // check for an int parameter.
    Value v = evalArg(dot, arg);
    checkType(v, param, arg);
    return v;
  }

  // Requires the exact kind and converts nothing. A missing value gets a message of its own, as it
  // has no type to name.
  void checkType(const Value& v, Param param, const Arg& at) {
    if (param == Param::Any) return;
    const std::string type = param == Param::String ? "string" : "int";
    if (v.isNull()) failAt(at, "invalid value; expected " + type);
    const Value::Kind want = param == Param::String ? Value::Kind::String : Value::Kind::Int;
    if (v.kind() != want) failAt(at, "wrong type for value; expected " + type + "; got " + typeName(v));
  }

  // References only: the tree, options and environment must outlive the executor, which lives for
  // one call of executeTree.
  const ParsedTree& tree_;
  const Options& options_;
  const Environment& env_;
  // $ and the few variables a stored template declares need no heap.
  boost::container::small_vector<Value, limits::kInlineSlots> slots_;
  std::string out_;
  uint64_t steps_ = 0;
  size_t work_ = 0;
  size_t outputCharged_ = 0;  // of out_, against the shared budget
};

}  // namespace

// No ExecFailure or standard exception gets past this function; each becomes a failed result that
// starts with the template's name.
base::Result<std::string> executeTree(std::string_view name, const ParsedTree& tree, const Options& options,
                                      const Environment& env, const Value& data) {
  // Made only for an error: a rendering that succeeds needs no name.
  const auto prefix = [name] { return "template: " + std::string(name); };
  try {
    return Executor(tree, options, env).run(data);
  } catch (const ExecFailure& f) {
    // The kind is passed on, so callers can tell a used-up shared budget from a mistake in the
    // template.
    if (!f.pos) return base::fail(prefix() + ": " + f.message, f.kind);
    return base::fail(prefix() + ":" + std::to_string(f.pos->line) + ":" + std::to_string(f.pos->col) +
                          ": executing " + base::goQuote(name) + " at <" + f.context + ">: " + f.message,
                      f.kind);
  } catch (const std::bad_alloc&) {
    return base::fail(prefix() + ": out of memory", base::ErrorKind::ResourceExhausted);
  } catch (const std::exception& e) {
    return base::fail(prefix() + ": " + e.what());
  }
}

}  // namespace kestrune::tmpl
