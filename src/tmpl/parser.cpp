/*
 * Builds the syntax tree of a template by recursive descent. Tokens come from the Lexer through a
 * lookahead queue; parseList() reads text and actions, control structures call it again for their
 * bodies, and parsePipeline() descends through commands and operands to single terms. Names are
 * resolved on the way: functions through findFunction(), variables to numbered slots, so an
 * unknown name fails here and not during execution. A syntax error at any depth is thrown as
 * ParseFailure, which parseTree() catches and turns into an error result.
 */
#include "tmpl/parser.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "tmpl/functions.h"
#include "tmpl/lexer.h"
#include "tmpl/limits.h"
#include "tmpl/literal.h"

namespace kestrune::tmpl {
namespace {

using namespace tree;

struct ParseFailure {
  uint32_t line;
  std::string message;
};

// Affects only the wording of messages: these tokens are shown as <end> or <.>, others as quoted
// text.
bool isKeyword(Tok t) {
  switch (t) {
    case Tok::If:
    case Tok::Else:
    case Tok::End:
    case Tok::Range:
    case Tok::With:
    case Tok::Break:
    case Tok::Continue:
    case Tok::Dot:
    case Tok::Nil:
      return true;
    default:
      return false;
  }
}

// Has to list the same tokens that parseTerm() handles. parsePipeline() checks it before each
// command, so a stray token is reported there with the pipeline's context.
bool startsOperand(Tok t) {
  switch (t) {
    case Tok::Bool:
    case Tok::Char:
    case Tok::Dot:
    case Tok::Field:
    case Tok::Identifier:
    case Tok::Number:
    case Tok::Nil:
    case Tok::RawString:
    case Tok::String:
    case Tok::Variable:
    case Tok::LeftParen:
      return true;
    default:
      return false;
  }
}

// How a token reads in "unexpected ..." messages.
std::string describeToken(const Token& t) {
  if (t.type == Tok::Eof) return "EOF";
  if (isKeyword(t.type)) return "<" + std::string(t.text) + ">";
  size_t cut = 0;
  int runes = 0;
  // Cuts after ten whole characters, so that a long string or text does not fill the message and
  // no multi-byte character is split.
  while (cut < t.text.size() && runes < 10) {
    cut += base::decodeRune(t.text, cut).size;
    ++runes;
  }
  if (cut < t.text.size()) return base::goQuote(t.text.substr(0, cut)) + "...";
  return base::goQuote(t.text);
}

Position positionOf(const Token& t) {
  return Position{t.line, t.col};
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), lex_(text) {
    // "$" takes slot 0, which is why slots_ starts at 1.
    vars_.push_back({"$", 0});
  }

  ParsedTree run() {
    ListEnd end;
    List root = parseList(end);
    // At the top level no structure is open, so an end or else that stops the list has nothing to
    // belong to.
    if (end.stop == Stop::End) fail(end.token, "unexpected {{end}}");
    if (end.stop == Stop::Else) fail(end.token, "unexpected {{else}}");
    return ParsedTree{std::move(root), slots_};
  }

 private:
  // Why a list ended. After End the whole "{{end}}" has been consumed; after Else only the keyword
  // has, and the caller reads on from there to tell a plain else from "else if".
  enum class Stop { Eof, End, Else };
  struct ListEnd {
    Stop stop = Stop::Eof;
    Token token;
  };

  // Counts one level of recursion for as long as it lives, which bounds the stack that deeply
  // nested input can use. Conditionals, ranges and parentheses each hold one; copying is disabled
  // because a copy would lower the count twice.
  class Nesting {
   public:
    Nesting(Parser& p, const Token& at) : p_(p) {
      if (++p_.depth_ > limits::kMaxNestingDepth) {
        p_.fail(at, "nesting deeper than " + std::to_string(limits::kMaxNestingDepth) + " levels");
      }
    }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  // ---- tokens

  void pull() {
    Token t = lex_.next();
    // Lexer errors become exceptions here, so the queue does not hold an Error token and the
    // parsing methods need no case for it.
    if (t.type == Tok::Error) {
      std::string message = std::move(t.message);
      if (actionLine_ != 0 && actionLine_ != t.line) {
        message += message.ends_with(" action") ? " started at " : " in action started at ";
        message += std::string(name_) + ":" + std::to_string(actionLine_);
      }
      throw ParseFailure{t.line, std::move(message)};
    }
    if (t.type == Tok::LeftDelim) actionLine_ = t.line;
    if (t.type == Tok::RightDelim) actionLine_ = 0;
    ahead_.push_back(std::move(t));
  }

  // The reference stays valid while more tokens are pulled, because a deque does not move its
  // elements when it grows at an end. It dies once that token is taken. Reading past the end is
  // fine, since the lexer keeps returning Eof.
  const Token& peek(size_t i = 0) {
    while (ahead_.size() <= i) pull();
    return ahead_[i];
  }

  Token take() {
    peek();
    Token t = std::move(ahead_.front());
    ahead_.pop_front();
    return t;
  }

  // Puts a token back in front of all lookahead, so it suits only the token taken last.
  void backup(Token t) { ahead_.push_front(std::move(t)); }

  // Index of the first token at or after i that is not white space.
  size_t nonSpace(size_t i) {
    while (peek(i).type == Tok::Space) ++i;
    return i;
  }

  // Drops the spaces for good, whereas nonSpace() merely looks past them. Use it only where a
  // space carries no meaning: between operands it does, as ".A.B" is one operand and ".A .B" is
  // two.
  const Token& peekNonSpace() {
    while (peek().type == Tok::Space) ahead_.pop_front();
    return peek();
  }

  Token takeNonSpace() {
    peekNonSpace();
    return take();
  }

  [[noreturn]] void fail(const Token& at, std::string message) {
    throw ParseFailure{at.line, std::move(message)};
  }

  [[noreturn]] void unexpected(const Token& t, std::string_view context) {
    fail(t, "unexpected " + describeToken(t) + " in " + std::string(context));
  }

  void expectRightDelim(std::string_view context) {
    const Token t = takeNonSpace();
    if (t.type != Tok::RightDelim) unexpected(t, context);
  }

  // ---- lists and control structures

  List parseList(ListEnd& end) {
    List list;
    for (;;) {
      // White space in the template's own text arrives as Text tokens; Space tokens come only from
      // inside actions, so nothing to be rendered is lost here.
      const Token& t = peekNonSpace();
      if (t.type == Tok::Eof) {
        end = ListEnd{Stop::Eof, t};
        return list;
      }
      if (t.type == Tok::Text) {
        list.push_back(Node{Text{std::string(take().text)}});
        continue;
      }
      take();  // the left delimiter; the lexer yields nothing else between texts
      Token word = takeNonSpace();
      switch (word.type) {
        case Tok::End:
          expectRightDelim("end");
          end = ListEnd{Stop::End, std::move(word)};
          return list;
        case Tok::Else:
          end = ListEnd{Stop::Else, std::move(word)};
          return list;
        case Tok::If:
        case Tok::With:
          list.push_back(parseConditional(word));
          break;
        case Tok::Range:
          list.push_back(parseRange(word));
          break;
        case Tok::Break:
        case Tok::Continue: {
          const bool isBreak = word.type == Tok::Break;
          const std::string name = isBreak ? "{{break}}" : "{{continue}}";
          expectRightDelim(name);
          // Checked while parsing, by the count of range bodies currently open.
          if (rangeDepth_ == 0) fail(word, name + " outside {{range}}");
          list.push_back(isBreak ? Node{Break{}} : Node{Continue{}});
          break;
        }
        default:
          // Any other word begins a pipeline. It goes back so that parsePipeline() sees it and
          // takes its position.
          backup(std::move(word));
          list.push_back(Node{Action{parsePipeline("command", Tok::RightDelim)}});
      }
    }
  }

  void requireEnd(const ListEnd& end) {
    if (end.stop == Stop::Eof) fail(end.token, "unexpected EOF");
  }

  Node parseConditional(const Token& keyword) {
    const Nesting nesting(*this, keyword);
    const size_t scope = vars_.size();
    Conditional c;
    c.isWith = keyword.type == Tok::With;
    for (;;) {
      Branch branch;
      branch.pipe = parsePipeline(c.isWith ? "with" : "if", Tok::RightDelim);
      ListEnd end;
      branch.body = parseList(end);
      requireEnd(end);
      // Each pass of the loop adds one branch, so a long "else if" chain takes neither recursion
      // nor nesting depth.
      c.branches.push_back(std::move(branch));
      if (end.stop == Stop::End) break;
      // "else if" after "if" and "else with" after "with" chain on and share the one end.
      if (peekNonSpace().type == keyword.type) {
        take();
        continue;
      }
      c.elseBody = parseElseBody();
      break;
    }
    // Names declared in the conditions and bodies stay visible through later branches and end
    // here. slots_ is not lowered, so a slot number is not given out twice.
    vars_.resize(scope);
    return Node{std::move(c)};
  }

  Node parseRange(const Token& keyword) {
    const Nesting nesting(*this, keyword);
    const size_t scope = vars_.size();
    Range r;
    r.pipe = parsePipeline("range", Tok::RightDelim);
    // Raised for the body alone. A break in the else part therefore counts for an enclosing range,
    // or fails if there is none.
    ++rangeDepth_;
    ListEnd end;
    r.body = parseList(end);
    --rangeDepth_;
    requireEnd(end);
    if (end.stop == Stop::Else) r.elseBody = parseElseBody();
    vars_.resize(scope);
    return Node{std::move(r)};
  }

  // The list after an "else" keyword up to the end: either "{{else}} ... {{end}}", or
  // "{{else if ...}}" / "{{else with ...}}" read as an else holding that structure.
  List parseElseBody() {
    List body;
    const Token& next = peekNonSpace();
    if (next.type == Tok::If || next.type == Tok::With) {
      const Token keyword = take();
      // The inner structure consumes an end of its own, and the list below then runs to the outer
      // one: "{{range .X}}a{{else if .Y}}b{{end}}c{{end}}" has "c" in the else part, after the
      // conditional.
      body.push_back(parseConditional(keyword));
    } else {
      expectRightDelim("else");
    }
    ListEnd end;
    List rest = parseList(end);
    requireEnd(end);
    if (end.stop == Stop::Else) fail(end.token, "expected end; found {{else}}");
    for (Node& n : rest) body.push_back(std::move(n));
    return body;
  }

  // ---- pipelines

  Pipeline parsePipeline(std::string_view context, Tok endType) {
    Pipeline p;
    p.pos = positionOf(peekNonSpace());

    std::vector<Token> declared;
    // Looks ahead without consuming, because a leading variable may open a declaration or be a
    // plain operand, as in "$x.Name". Only a following ":=", "=" or comma decides for a
    // declaration.
    const size_t first = nonSpace(0);
    if (peek(first).type == Tok::Variable) {
      const Token& op = peek(nonSpace(first + 1));
      if (op.type == Tok::Declare || op.type == Tok::Assign || (op.type == Tok::Punct && op.text == ",")) {
        parseDeclarations(p, context, declared);
      }
    }

    for (;;) {
      const Token& t = peekNonSpace();
      // The closing token depends on the caller: "}}" for an action, ")" for a parenthesized
      // pipeline.
      if (t.type == endType) {
        const Token end = take();
        checkPipeline(p, context, end);
        break;
      }
      if (!startsOperand(t.type)) unexpected(t, context);
      p.cmds.push_back(parseCommand());
    }

    // Declared variables come into scope after their own pipeline.
    for (const Token& v : declared) {
      // An assignment needs a variable already in scope and reuses its slot. A declaration takes a
      // fresh slot even for a known name, so it shadows the outer variable instead of overwriting
      // it.
      if (p.isAssign) {
        p.decl.push_back(VariableRef{lookup(v), std::string(v.text), {}});
      } else {
        p.decl.push_back(VariableRef{slots_, std::string(v.text), {}});
        vars_.emplace_back(std::string(v.text), slots_++);
      }
    }
    return p;
  }

  // Entered only after the caller has seen a variable followed by an operator or comma, so the
  // first token taken is a variable; later ones are checked at the end of the loop.
  void parseDeclarations(Pipeline& p, std::string_view context, std::vector<Token>& declared) {
    for (;;) {
      declared.push_back(takeNonSpace());
      const Token op = takeNonSpace();
      if (op.type == Tok::Declare || op.type == Tok::Assign) {
        p.isAssign = op.type == Tok::Assign;
        return;
      }
      if (op.type != Tok::Punct || op.text != ",") unexpected(op, context);
      // Only range takes two names, as in "$i, $v := .Items". The test compares the context string
      // that parseRange() passes, so the two have to stay the same.
      if (context != "range" || declared.size() >= 2)
        fail(op, "too many declarations in " + std::string(context));
      if (peekNonSpace().type != Tok::Variable) fail(peekNonSpace(), "range can only initialize variables");
    }
  }

  void checkPipeline(const Pipeline& p, std::string_view context, const Token& end) {
    if (p.cmds.empty()) fail(end, "missing value for " + std::string(context));
    for (size_t i = 1; i < p.cmds.size(); ++i) {
      // front() relies on parseCommand() refusing a command without operands. A first stage may be
      // a plain value, but "{{1 | 2}}" fails at stage 2.
      const auto& first = p.cmds[i].args.front().node;
      if (std::holds_alternative<Constant>(first) || std::holds_alternative<DotRef>(first) ||
          std::holds_alternative<NilRef>(first)) {
        fail(end, "non executable command in pipeline stage " + std::to_string(i + 1));
      }
    }
  }

  Command parseCommand() {
    Command c;
    c.pos = positionOf(peekNonSpace());
    for (;;) {
      peekNonSpace();
      if (std::optional<Arg> operand = parseOperand()) c.args.push_back(std::move(*operand));
      Token t = take();
      // Operands need a space between them. After an operand anything but a space, a pipe or a
      // closer is an error, so 1"a" is refused.
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        // The closer goes back so that parsePipeline() can compare it with the one it expects; a
        // pipe is consumed here.
        backup(std::move(t));
      } else if (t.type != Tok::Pipe) {
        unexpected(t, "operand");
      }
      if (c.args.empty()) fail(t, "empty command");
      return c;
    }
  }

  std::optional<Arg> parseOperand() {
    std::optional<Arg> term = parseTerm();
    if (!term || peek().type != Tok::Field) return term;
    // A copy, because the loop below takes the token from the queue while its position is still
    // needed.
    const Token firstField = peek();
    std::vector<std::string> fields;
    while (peek().type == Tok::Field) fields.emplace_back(take().text.substr(1));

    // Like the Go tools we report a chain at its first field after the term.
    const Position chainPos = positionOf(firstField);
    // ".A.B" arrives as two Field tokens with no space between and is merged into one reference
    // with the names A and B. "$x.A" stores its names in the variable reference instead.
    if (auto* f = std::get_if<FieldRef>(&term->node)) {
      for (std::string& name : fields) f->names.push_back(std::move(name));
      term->pos = chainPos;
      return term;
    }
    if (auto* v = std::get_if<VariableRef>(&term->node)) {
      v->fields = std::move(fields);
      term->pos = chainPos;
      return term;
    }
    if (std::holds_alternative<Constant>(term->node) || std::holds_alternative<NilRef>(term->node) ||
        std::holds_alternative<DotRef>(term->node)) {
      fail(firstField, "unexpected . after term " + base::goQuote(describe(*term)));
    }
    Arg chain;
    chain.pos = chainPos;
    // Function calls and parenthesized pipelines have no place for field names, so the term moves
    // into a chain node that owns it and applies the fields to its result.
    chain.node = ChainRef{std::make_unique<Arg>(std::move(*term)), std::move(fields)};
    return chain;
  }

  // Takes one token and turns it into a node. A token that starts no term is put back and yields
  // nullopt, leaving it to parseCommand() to accept or refuse.
  std::optional<Arg> parseTerm() {
    Token t = take();
    Arg arg;
    arg.pos = positionOf(t);
    switch (t.type) {
      case Tok::Identifier:
        if (const Function* f = findFunction(t.text)) {
          arg.node = FunctionRef{f->fn, std::string(t.text)};
          return arg;
        }
        fail(t, "function " + base::goQuote(t.text) + " not defined");
      case Tok::Dot:
        arg.node = DotRef{};
        return arg;
      case Tok::Nil:
        arg.node = NilRef{};
        return arg;
      case Tok::Variable:
        arg.node = VariableRef{lookup(t), std::string(t.text), {}};
        return arg;
      case Tok::Field:
        arg.node = FieldRef{{std::string(t.text.substr(1))}};
        return arg;
      case Tok::Bool:
        arg.node = Constant{Value(t.text == "true"), std::string(t.text)};
        return arg;
      case Tok::Char: {
        auto rune = unquoteChar(t.text);
        if (!rune) fail(t, std::move(rune.error()));
        // A character constant is an integer: 'a' becomes 97. The source text is kept beside the
        // value, here as for the other constants.
        arg.node = Constant{Value(static_cast<int64_t>(*rune)), std::string(t.text)};
        return arg;
      }
      case Tok::Number: {
        auto number = parseNumber(t.text);
        if (!number) fail(t, std::move(number.error()));
        arg.node = Constant{std::move(number->value), std::string(t.text), number->overflow};
        return arg;
      }
      case Tok::String:
      case Tok::RawString: {
        auto text = unquoteString(t.text);
        if (!text) fail(t, std::move(text.error()));
        arg.node = Constant{Value(std::move(*text)), std::string(t.text)};
        return arg;
      }
      case Tok::LeftParen: {
        // Parentheses lead back into parsePipeline(), so each pair counts towards the nesting
        // limit while its content is parsed.
        const Nesting nesting(*this, t);
        arg.node = std::make_unique<Pipeline>(parsePipeline("parenthesized pipeline", Tok::RightParen));
        return arg;
      }
      default:
        backup(std::move(t));
        return std::nullopt;
    }
  }

  uint32_t lookup(const Token& variable) {
    // Searches from the innermost declaration outwards, so a shadowing variable is found before
    // the one it hides.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == variable.text) return it->second;
    }
    fail(variable, "undefined variable " + base::goQuote(variable.text));
  }

  std::string_view name_;
  Lexer lex_;
  std::deque<Token> ahead_;
  std::vector<std::pair<std::string, uint32_t>> vars_;  // in scope, innermost last
  // The next free slot, and at the end of the parse the number of slots that ParsedTree reports.
  uint32_t slots_ = 1;
  int depth_ = 0;
  int rangeDepth_ = 0;
  // Follows the tokens pulled from the lexer, which may be ahead of those already taken.
  uint32_t actionLine_ = 0;
};

}  // namespace

base::Result<ParsedTree> parseTree(std::string_view name, std::string_view text) {
  try {
    return Parser(name, text).run();
  } catch (const ParseFailure& f) {
    return base::fail("template: " + std::string(name) + ":" + std::to_string(f.line) + ": " + f.message,
                      base::ErrorKind::InvalidInput);
  }
}

}  // namespace kestrune::tmpl
