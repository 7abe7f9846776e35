// Rendering: walks the parsed tree, evaluates expressions against the context and appends to one
// output string. A failure deep inside an expression unwinds to render() as a private exception
// that never leaves this file; render() returns it as an Error value.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "ast.h"
#include "support/unicode.h"
#include "text.h"

namespace tmpl::detail {

namespace {

// Levels of nested bodies (tags, blocks, included templates) one rendering may enter.
constexpr std::size_t kMaxRenderDepth = 256;

// fail() builds the complete Error, template and position included, before throwing, so the frames
// it unwinds through add nothing and render() just moves it out.
struct RenderFailure {
  Error error;
};

// The printed form of a value would pass the output bound; render() reports it at the place
// evaluated last.
struct TooLarge {};

// One level of variables, linked to the level around it. Frames live on the C++ stack of the
// functions that render, so a parent outlives its children and is not owned. Pointers from find()
// point into `vars` and do not survive a later assign() or clear(); eval() copies the value at
// once for that reason.
struct Frame {
  const Frame* parent = nullptr;
  std::vector<std::pair<std::string, Value>> vars;

  const Value* find(std::string_view name) const {
    // The innermost frame is searched first, so an inner variable hides an outer one of the same
    // name. Within a frame the earliest entry wins.
    for (const Frame* f = this; f != nullptr; f = f->parent)
      for (const auto& [key, value] : f->vars)
        if (key == name) return &value;
    return nullptr;
  }
  // Writes to this frame alone, whatever the parents hold. A `set` in a loop or a block therefore
  // shadows an outer variable of that name and leaves its value as it was.
  void assign(std::string_view name, Value v) {
    for (auto& [key, value] : vars) {
      if (key == name) {
        value = std::move(v);
        return;
      }
    }
    vars.emplace_back(std::string(name), std::move(v));
  }
};

// Where rendering stands: the template whose code runs, the extends chain (most derived first),
// the frame of the template's top level and the innermost frame.
struct Scope {
  // Expression and string indices mean something only in the tables of this template, so it has to
  // be the one that owns the code being run.
  const Template* t;
  const std::vector<const Template*>* chain;
  // In an included template this frame has the includer's frame as its parent, so a look-up that
  // starts here can still go further out.
  Frame* root;
  Frame* frame;
};

// The names carry their article so that they fit straight into messages such as "cannot loop over
// an integer".
std::string_view kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "none";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::Int: return "an integer";
    case Value::Kind::Float: return "a float";
    case Value::Kind::String: return "a text";
    case Value::Kind::List: return "a list";
    case Value::Kind::Map: return "a map";
  }
  return "a value";
}

// Texts, lists and maps are true when they hold something. NaN counts as true, being unequal to
// zero. Callers rule out undefined values first.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    case Value::Kind::Float: return v.as_float() != 0.0;
    default: return v.size() != 0;
  }
}

// The text a value prints as (a text is itself), within the output bound.
std::string text_of(const Value& v) {
  // A text is returned as it stands, with no check against the bound; the callers that append to
  // the output check the size afterwards.
  if (v.is_string()) return v.as_string();
  std::string out;
  // No scope or position is known here, so the exception carries none and render() takes the place
  // from what eval() noted last.
  if (!append_printed(out, v, kMaxOutput)) throw TooLarge{};
  return out;
}

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

// Appends a value as a piece of escaped text: escaped text stays, other values are escaped.
void append_markup(std::string& out, const Value& v) {
  if (Access::safe(v)) {
    out += v.as_string();
  } else {
    append_escaped(out, text_of(v));
  }
}

// `is_float` tells which of the two fields counts; number() sets the other to 0.
struct Num {
  bool is_float;
  std::int64_t i;
  double d;
  double as_double() const { return is_float ? d : static_cast<double>(i); }
};

// Booleans take part as 0 and 1, so `true + 1` is 2 and `true == 1` holds. An empty result means
// the value is not a number at all.
std::optional<Num> number(const Value& v) {
  if (v.is_int()) return Num{false, v.as_int(), 0};
  if (v.is_bool()) return Num{false, v.as_bool() ? 1 : 0, 0};
  if (v.is_float()) return Num{true, 0, v.as_float()};
  return std::nullopt;
}

// Floor division and modulo with the sign rules of the floor (the result of `%` takes the sign
// of the divisor).
double float_floordiv(double a, double b, double& mod) {
  // fmod gives the remainder the sign of `a`, so it may need moving to the side of `b`. For -7.0
  // and 2.0 it is -1 and `div` is -3; the signs differ, so `mod` becomes 1 and `div` -4, the floor
  // of -3.5.
  mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // A zero remainder also takes the sign of the divisor, so that -0.0 comes out for a negative
    // one.
    mod = std::copysign(0.0, b);
  }
  // A zero quotient takes its sign from the true quotient, which floor() of `div` could lose.
  if (div == 0.0) return std::copysign(0.0, a / b);
  double floor = std::floor(div);
  // `div` is a whole number apart from rounding. If rounding left it just under one, say
  // 2.9999999, floor() gives 2 and the difference above 0.5 brings it back to 3.
  if (div - floor > 0.5) floor += 1.0;
  return floor;
}

bool equal(const Value& a, const Value& b);

bool equal(const Value& a, const Value& b) {
  const auto na = number(a);
  const auto nb = number(b);
  // Numbers compare by value across kinds, so 1, 1.0 and true are equal. Two integers are compared
  // exactly; going through double would merge neighbours beyond 2^53.
  if (na && nb) {
    if (!na->is_float && !nb->is_float) return na->i == nb->i;
    return na->as_double() == nb->as_double();
  }
  // Numbers are dealt with by now, so a difference in kind settles it: the text "1" is not equal
  // to 1.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::List: {
      const auto x = a.items();
      const auto y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k)
        if (!equal(x[k], y[k])) return false;
      return true;
    }
    case Value::Kind::Map: {
      if (a.size() != b.size()) return false;
      // As the sizes agree, finding each key of `a` in `b` with an equal value is enough, and the
      // order of the entries does not matter.
      for (const auto& [key, value] : a.entries()) {
        const Value* other = b.find(key);
        if (other == nullptr || !equal(value, *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// State for one rendering. Statements append to `out_` and expressions return values. A failure
// unwinds without restoring `stack_`, `active_blocks_`, `depth_` or a captured `out_`, so an
// object must not be used again after one; render() makes a new one for each call. The templates,
// the context and the output string are held by reference and have to outlive it.
class Renderer {
 public:
  Renderer(const TemplateMap& all, const Value& context, std::string& out) : all_(all), context_(context), out_(out) {}

  void run(const Template& t) {
    // The first template goes on the stack here, since render_top() does not push its own. Without
    // it, a template that includes itself would be caught one level late.
    stack_.push_back(&t);
    Frame root;
    std::vector<const Template*> chain;
    render_top(t, root, chain);
  }

 private:
  // [[noreturn]] is what lets callers leave out a return or a break after a failing check.
  [[noreturn]] void fail(ErrorKind kind, const Template& t, std::size_t pos, std::string message) const {
    throw RenderFailure{make_error(kind, t, pos, std::move(message))};
  }
  // The position is reported against `sc.t`, so it has to come from a statement or expression of
  // that same template.
  [[noreturn]] void type_error(const Scope& sc, std::size_t pos, std::string message) const {
    fail(ErrorKind::Type, *sc.t, pos, std::move(message));
  }

  // An undefined value fails where it is used.
  const Value& need(const Scope& sc, const Value& v) const {
    // The message and position were stored when the value arose, so the error points at the
    // missing name or key and not at the operator that tripped over it. Pairing that position with
    // `sc.t` works because `set` and list and map literals refuse undefined values, so one is not
    // stored and read again from another template.
    if (Access::is_undefined(v)) {
      const Undefined& u = Access::undefined(v);
      fail(ErrorKind::UndefinedVariable, *sc.t, u.pos, u.message);
    }
    return v;
  }

  // Called after an append, so `out_` may pass the bound by one piece before this fails. While a
  // `set` block captures, `out_` holds just the captured text and that is what is measured.
  void check_output(const Scope& sc, std::size_t pos) const {
    if (out_.size() > kMaxOutput)
      type_error(sc, pos, fmt::format("the output is larger than {} MiB", kMaxOutput >> 20));
  }

  // Templates ---------------------------------------------------------------------------------

  const Template& lookup(const Scope& sc, const Stmt& s, std::string_view tag) {
    // need() returns a reference to the temporary from eval(), which dies at the end of this
    // statement, so the result is copied into a value.
    const Value name = need(sc, eval(sc, s.expr));
    if (!name.is_string())
      type_error(sc, s.pos, fmt::format("`{}` needs a template name, not {}", tag, kind_name(name)));
    const auto it = all_.find(name.as_string());
    if (it == all_.end())
      fail(ErrorKind::UnknownTemplate, *sc.t, s.pos, fmt::format("no template named `{}`", name.as_string()));
    const Template& target = *it->second;
    // Templates are compared by address against all that are being rendered, whether entered by
    // `include` or by `extends`. With `a` including `b` and `b` including `a`, the message shows
    // the path `a -> b -> a`.
    if (std::find(stack_.begin(), stack_.end(), &target) != stack_.end()) {
      std::string path;
      for (const auto* t : stack_) path += t->name + " -> ";
      fail(ErrorKind::Cycle, *sc.t, s.pos, fmt::format("`{}` cycle: {}{}", tag, path, target.name));
    }
    // The target is not pushed here; callers do that after this returns and pop it once it has
    // rendered. The size tested is therefore the one before the new level.
    if (stack_.size() >= kMaxTemplateDepth)
      fail(ErrorKind::Cycle, *sc.t, s.pos,
           fmt::format("templates include or extend each other deeper than {} levels", kMaxTemplateDepth));
    return target;
  }

  // Renders a template's top level; after an `extends` only its assignments run, and the parent
  // renders with this template's blocks in front of its own.
  void render_top(const Template& t, Frame& root, std::vector<const Template*>& chain) {
    // A child stays on the chain while its parent renders, which puts the most derived template
    // first and lets exec_block() take the first match.
    chain.push_back(&t);
    Scope sc{&t, &chain, &root, &root};
    const Template* parent = nullptr;
    for (const auto& s : t.body) {
      if (parent != nullptr) {
        // These run in the shared root frame before the parent starts, so the parent's text and
        // all blocks see the values. Blocks met here are not rendered; they take effect when the
        // parent reaches a block of that name.
        if (s.kind == StmtKind::Set || s.kind == StmtKind::SetBlock) exec(sc, s);
        continue;
      }
      // Statements ahead of `extends` have already run as usual, output included; the skipping
      // begins after it.
      if (s.kind == StmtKind::Extends) {
        parent = &lookup(sc, s, "extends");
        continue;
      }
      exec(sc, s);
    }
    if (parent != nullptr) {
      stack_.push_back(parent);
      // The same frame and chain are passed on. A `set` of the same name in the parent thus
      // replaces the child's value from that statement on.
      render_top(*parent, root, chain);
      stack_.pop_back();
    }
    chain.pop_back();
  }

  // Statements --------------------------------------------------------------------------------

  void render_body(const Scope& sc, const std::vector<Stmt>& body, std::size_t pos) {
    // Bounds the C++ recursion through exec(). Includes raise the counter too, but the limit is
    // tested just here, when the next body is entered. The counter is not lowered on failure
    // because the rendering ends there.
    if (++depth_ > kMaxRenderDepth)
      fail(ErrorKind::Cycle, *sc.t, pos, fmt::format("rendering nests deeper than {} levels", kMaxRenderDepth));
    for (const auto& s : body) exec(sc, s);
    --depth_;
  }

  void exec(const Scope& sc, const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Text:
        // The literal text sits in the template's string table, and `s.name` is its index.
        out_ += sc.t->strings[s.name];
        check_output(sc, s.pos);
        return;
      case StmtKind::Output: {
        // The value is complete before anything is appended, so a failing expression leaves no
        // part of itself in the output.
        const Value v = eval(sc, s.expr);
        need(sc, v);
        if (sc.t->autoescape) {
          append_markup(out_, v);
        } else if (v.is_string()) {
          out_ += v.as_string();
        } else {
          out_ += text_of(v);
        }
        check_output(sc, s.pos);
        return;
      }
      case StmtKind::If:
        // The first true condition wins and later ones are not evaluated, so an undefined variable
        // in a later `elif` does no harm once an earlier branch is taken.
        for (const auto& branch : s.branches) {
          if (truthy(need(sc, eval(sc, branch.cond)))) {
            // The body runs in the scope around it, without a frame of its own, so a `set` inside
            // an `if` is still visible after it.
            render_body(sc, branch.body, s.pos);
            return;
          }
        }
        render_body(sc, s.else_body, s.pos);
        return;
      case StmtKind::For: return exec_for(sc, s);
      case StmtKind::Set: {
        // The right side is evaluated before the assignment, so `x = x + 1` reads the old `x`. In
        // a loop with an outer `x` of 0, each pass finds that outer 0 and sets 1 in the loop's own
        // frame; the outer `x` stays 0.
        Value v = eval(sc, s.expr);
        need(sc, v);
        sc.frame->assign(sc.t->strings[s.name], std::move(v));
        return;
      }
      case StmtKind::SetBlock: {
        std::string saved;
        // Every statement writes to `out_`, so a capture puts the output so far aside, lets the
        // body write into an empty string and then swaps back. Nested captures work because each
        // keeps its own `saved`.
        std::swap(saved, out_);
        render_body(sc, s.body, s.pos);
        // The captured text has to be moved out before `out_` gets its earlier content back.
        std::string text = std::move(out_);
        out_ = std::move(saved);
        // With escaping on, the pieces were escaped as they were written, so the whole is marked
        // as escaped; otherwise printing the variable would escape it a second time.
        sc.frame->assign(sc.t->strings[s.name], sc.t->autoescape ? Access::safe_text(std::move(text)) : Value(std::move(text)));
        return;
      }
      case StmtKind::Include: {
        const Template& target = lookup(sc, s, "include");
        stack_.push_back(&target);
        // The included template reads the includer's variables, loop variables among them, through
        // the parent link. What it sets stays in this frame and is gone after the include.
        Frame root{sc.frame, {}};
        // A fresh chain keeps the includer's blocks from replacing blocks of the same name in the
        // included template.
        std::vector<const Template*> chain;
        ++depth_;
        render_top(target, root, chain);
        --depth_;
        stack_.pop_back();
        return;
      }
      case StmtKind::Extends:
        return;  // handled by render_top
      case StmtKind::Block: return exec_block(sc, s);
    }
  }

  void exec_block(const Scope& sc, const Stmt& s) {
    const std::string& name = sc.t->strings[s.name];
    const Stmt* def = &s;
    const Template* owner = sc.t;
    // The most derived template comes first, so the first hit is the override that counts. With a
    // child and a parent that both define `title`, the child's body is rendered at the place of
    // the parent's.
    for (const auto* t : *sc.chain) {
      if (const auto it = t->blocks.find(name); it != t->blocks.end()) {
        def = it->second;
        // The body's indices refer to the tables of the template that defines it, so `inner` has
        // to run with that template and not with the one where the block stands. Its escaping
        // setting comes along with it.
        owner = t;
        break;
      }
    }
    // Unique block names per template make a block that contains itself impossible today; the
    // check keeps a later change from turning that into unbounded recursion.
    if (std::find(active_blocks_.begin(), active_blocks_.end(), def) != active_blocks_.end())
      fail(ErrorKind::Cycle, *sc.t, s.pos, fmt::format("block `{}` contains itself", name));
    // What is recorded is the definition chosen, not the name, so the check above catches the same
    // body being entered again.
    active_blocks_.push_back(def);
    // A block sees the template's top-level variables, not the loop it stands in.
    Frame frame{sc.root, {}};
    // Assignments inside the block go to `frame` and end with it; the root stays the same, so
    // nested blocks see the same top-level variables.
    Scope inner{owner, sc.chain, sc.root, &frame};
    render_body(inner, def->body, def->pos);
    active_blocks_.pop_back();
  }

  void exec_for(const Scope& sc, const Stmt& s) {
    // `items` may point into this value, so it has to live until the loop ends.
    const Value iterable = eval(sc, s.expr);
    need(sc, iterable);
    std::vector<Value> owned;  // keys of a map, characters of a text
    std::span<const Value> items;
    switch (iterable.kind()) {
      case Value::Kind::List: items = iterable.items(); break;
      case Value::Kind::Map:
        for (const auto& entry : iterable.entries()) owned.emplace_back(entry.first);
        // The span is taken after the last emplace_back, because growth of the vector would move
        // the elements away from under it.
        items = owned;
        break;
      case Value::Kind::String: {
        const std::string& text = iterable.as_string();
        for (std::size_t k = 0; k < text.size();) {
          const std::size_t start = k;
          // This moves `k` past one code point, so the substring holds all of its bytes and a
          // multi-byte character is not split.
          next_code_point(text, k);
          owned.emplace_back(text.substr(start, k - start));
        }
        items = owned;
        break;
      }
      default: type_error(sc, s.pos, fmt::format("cannot loop over {}", kind_name(iterable)));
    }
    if (items.empty()) {
      // The else branch runs in the outer scope: there is no `loop` variable, and what it sets
      // remains after the loop.
      render_body(sc, s.else_body, s.pos);
      return;
    }
    Frame frame{sc.frame, {}};
    Scope inner{sc.t, sc.chain, sc.root, &frame};
    for (std::size_t k = 0; k < items.size(); ++k) {
      // One frame serves all passes and is emptied before each, so a variable set in one pass is
      // not seen in the next.
      frame.vars.clear();
      bind_targets(sc, s, items[k], frame);
      Value loop = Value::map();
      // With three items the last pass has `k` = 2, giving `index` 3, `index0` 2, `first` false
      // and `last` true.
      loop.set("index", static_cast<std::int64_t>(k + 1));
      loop.set("index0", static_cast<std::int64_t>(k));
      loop.set("first", k == 0);
      loop.set("last", k + 1 == items.size());
      // Added after the targets, so a target that is itself named `loop` is found first and hides
      // this map.
      frame.vars.emplace_back("loop", std::move(loop));
      render_body(inner, s.body, s.pos);
    }
  }

  // A single target takes the item whole, even if it is a list. Several targets unpack a list, the
  // keys of a map or the characters of a text, and the counts must agree exactly: `a, b` accepts
  // [1, 2] and refuses [1, 2, 3]. The frame must have been cleared by the caller.
  void bind_targets(const Scope& sc, const Stmt& s, const Value& item, Frame& frame) {
    if (s.targets.size() == 1) {
      frame.vars.emplace_back(sc.t->strings[s.targets[0]], item);
      return;
    }
    std::vector<Value> parts;
    if (item.is_list()) {
      parts.assign(item.items().begin(), item.items().end());
    } else if (item.is_map()) {
      for (const auto& entry : item.entries()) parts.emplace_back(entry.first);
    } else if (item.is_string()) {
      const std::string& text = item.as_string();
      for (std::size_t k = 0; k < text.size();) {
        const std::size_t start = k;
        next_code_point(text, k);
        parts.emplace_back(text.substr(start, k - start));
      }
    } else {
      type_error(sc, s.pos, fmt::format("cannot unpack {} into {} names", kind_name(item), s.targets.size()));
    }
    if (parts.size() != s.targets.size())
      type_error(sc, s.pos, fmt::format("cannot unpack {} values into {} names", parts.size(), s.targets.size()));
    for (std::size_t k = 0; k < parts.size(); ++k) frame.vars.emplace_back(sc.t->strings[s.targets[k]], parts[k]);
  }

  // Expressions -------------------------------------------------------------------------------

  // A short spelling of an expression for messages: `user.name`, `items[0]`.
  std::string describe(const Scope& sc, std::uint32_t index) const {
    // Works on the parsed tree and evaluates nothing, so building a message cannot fail on the
    // expression's own errors. A computed key is therefore shown as `[...]`.
    const Expr& e = sc.t->exprs[index];
    switch (e.op) {
      case Op::Name: return sc.t->strings[e.b];
      case Op::Attr: return describe(sc, e.a) + "." + sc.t->strings[e.b];
      case Op::Item: {
        const Expr& key = sc.t->exprs[e.b];
        if (key.op == Op::Const) {
          const Value& k = sc.t->consts[key.a];
          return describe(sc, e.a) + "[" + (k.is_string() ? detail::quoted(k.as_string()) : k.to_string()) + "]";
        }
        return describe(sc, e.a) + "[...]";
      }
      default: return "the value";
    }
  }

  // Looks up one key or index for attribute access, subscripts and the paths of `join`. A miss
  // gives an undefined value and not a failure, so that `default` can still replace it; callers
  // that cannot accept one pass the result to need(). Messages describe `e.a`, which for `join` is
  // the filter's input.
  Value item_of(const Scope& sc, const Expr& e, const Value& obj, const Value& key) const {
    const auto missing = [&](std::string message) { return Access::make_undefined(std::move(message), e.pos); };
    const std::string what = describe(sc, e.a);
    const std::string shown = key.is_string() ? detail::quoted(key.as_string()) : text_of(key);
    if (obj.is_map()) {
      // Map keys are texts, so a key of another kind is simply missing.
      if (key.is_string())
        if (const Value* v = obj.find(key.as_string())) return *v;
      return missing(fmt::format("`{}` has no key {}", what, shown));
    }
    if ((obj.is_list() || obj.is_string()) && (key.is_int() || key.is_bool())) {
      const bool text = obj.is_string();
      // The length of a text is counted in code points, to match how the index is applied below.
      const auto length = static_cast<std::int64_t>(text ? code_point_count(obj.as_string()) : obj.items().size());
      std::int64_t i = key.is_bool() ? (key.as_bool() ? 1 : 0) : key.as_int();
      // A negative index counts from the end. With length 3, -1 becomes 2, while -4 becomes -1 and
      // is out of range.
      if (i < 0) i += length;
      if (i < 0 || i >= length)
        return missing(fmt::format("index {} is out of range for `{}` (length {})", text_of(key), what, length));
      if (!text) return obj.items()[static_cast<std::size_t>(i)];
      const std::string& s = obj.as_string();
      std::size_t at = 0;
      // Code points differ in byte length, so the start is found by walking from the front, and
      // the cost grows with the index.
      for (std::int64_t k = 0; k < i; ++k) next_code_point(s, at);
      const std::size_t start = at;
      next_code_point(s, at);
      // The character comes back as ordinary text even from escaped text, so printing it with
      // escaping on escapes it anew.
      return Value(s.substr(start, at - start));
    }
    return missing(fmt::format("`{}` is {} and has no key {}", what, kind_name(obj), shown));
  }

  // Evaluates one node of the current template and returns its value. Operands are indices into
  // the same table, and longer operand lists are slices of `kids`. The result may be undefined;
  // whoever uses it calls need(), apart from `default`, which accepts it.
  Value eval(const Scope& sc, std::uint32_t index) {
    const Template& t = *sc.t;
    const Expr& e = t.exprs[index];
    // Noted before any operand is evaluated, so after a nested expression these name the node
    // entered last. render() depends on them to place a TooLarge.
    last_template_ = &t;
    last_pos_ = e.pos;
    switch (e.op) {
      case Op::Const: return t.consts[e.a];
      case Op::Name: {
        const std::string& name = t.strings[e.b];
        // Variables of the template hide entries of the context with the same name.
        if (const Value* v = sc.frame->find(name)) return *v;
        if (const Value* v = context_.find(name)) return *v;
        return Access::make_undefined(fmt::format("undefined variable `{}`", name), e.pos);
      }
      case Op::Attr: {
        const Value obj = eval(sc, e.a);
        // Only the last step of a path may be missing: in `user.address.city | default("")` a
        // missing `city` is replaced, but a missing `address` fails here.
        need(sc, obj);
        return item_of(sc, e, obj, Value(t.strings[e.b]));
      }
      case Op::Item: {
        const Value obj = eval(sc, e.a);
        need(sc, obj);
        // The object is checked before the key is evaluated, so if both are undefined the error
        // names the object.
        const Value key = eval(sc, e.b);
        need(sc, key);
        return item_of(sc, e, obj, key);
      }
      case Op::Neg:
      case Op::Pos: {
        const Value v = eval(sc, e.a);
        need(sc, v);
        const auto n = number(v);
        if (!n) type_error(sc, e.pos, fmt::format("cannot apply unary `{}` to {}", e.op == Op::Neg ? '-' : '+', kind_name(v)));
        // number() has already turned a boolean into 0 or 1, so `+true` gives the integer 1.
        if (e.op == Op::Pos) return n->is_float ? Value(n->d) : Value(n->i);
        if (n->is_float) return Value(-n->d);
        // The smallest 64-bit integer has no positive counterpart, and negating it would be
        // undefined behaviour in C++.
        if (n->i == std::numeric_limits<std::int64_t>::min()) type_error(sc, e.pos, "integer overflow");
        return Value(-n->i);
      }
      case Op::Not: {
        const Value v = eval(sc, e.a);
        return Value(!truthy(need(sc, v)));
      }
      case Op::And:
      case Op::Or: {
        Value left = eval(sc, e.a);
        need(sc, left);
        // The result is an operand, not a boolean: `"" or "x"` gives "x", and `0 and y` gives 0
        // without evaluating `y`. For `or` a true left side decides, for `and` a false one.
        if (truthy(left) == (e.op == Op::Or)) return left;
        // The right side is passed on unchecked, so an undefined one can still reach `default`.
        return eval(sc, e.b);
      }
      case Op::Compare: return Value(compare_chain(sc, e));
      case Op::List: {
        std::vector<Value> items;
        items.reserve(e.kids_count);
        for (std::uint32_t k = 0; k < e.kids_count; ++k) {
          Value v = eval(sc, t.kids[e.kids_begin + k]);
          need(sc, v);
          items.push_back(std::move(v));
        }
        return Value::list(std::move(items));
      }
      case Op::Dict: {
        Value map = Value::map();
        // The operands alternate between key and value: two entries make four operands, and `k`
        // takes 0 and 2. Writing the test as `k + 1 < count` avoids subtracting from an unsigned
        // zero for an empty map.
        for (std::uint32_t k = 0; k + 1 < e.kids_count; k += 2) {
          const std::uint32_t key_index = t.kids[e.kids_begin + k];
          const Value key = eval(sc, key_index);
          need(sc, key);
          if (!key.is_string())
            type_error(sc, t.exprs[key_index].pos, fmt::format("map keys must be texts, not {}", kind_name(key)));
          Value v = eval(sc, t.kids[e.kids_begin + k + 1]);
          need(sc, v);
          map.set(key.as_string(), std::move(v));
        }
        return map;
      }
      case Op::Filter: return filter(sc, e);
      case Op::CmpPart:
      case Op::NamedArg: break;
      // The binary operators. Both sides are evaluated, left first, and each is checked before the
      // next step.
      default: {
        const Value a = eval(sc, e.a);
        need(sc, a);
        const Value b = eval(sc, e.b);
        need(sc, b);
        return arithmetic(sc, e, a, b);
      }
    }
    return {};
  }

  static std::string_view op_text(Op op) {
    switch (op) {
      case Op::Add: return "+";
      case Op::Sub: return "-";
      case Op::Mul: return "*";
      case Op::Div: return "/";
      case Op::FloorDiv: return "//";
      case Op::Mod: return "%";
      case Op::Pow: return "**";
      default: return "~";
    }
  }

  // Text joined from two values; with escaping on, escaped text taints the result as escaped.
  Value join_two(const Value& a, const Value& b, bool markup) const {
    // In markup the side that is not yet escaped gets escaped while joining, so the result can
    // carry the mark as a whole.
    if (markup) {
      std::string out;
      append_markup(out, a);
      append_markup(out, b);
      return Access::safe_text(std::move(out));
    }
    return Value(text_of(a) + text_of(b));
  }

  Value repeat(const Scope& sc, const Expr& e, const Value& seq, std::int64_t n) const {
    // A list copies its texts with it (lists and maps inside are shared), so those count too.
    std::size_t unit = seq.is_string() ? seq.as_string().size() : 0;
    for (const auto& item : seq.items()) unit += sizeof(Value) + (item.is_string() ? item.as_string().size() : 0);
    // An empty value repeated any number of times stays empty, without counting the times.
    if (n <= 0 || unit == 0) return seq.is_string() ? Value("") : Value::list();
    // Dividing the bound avoids the product `n * unit`, which could overflow. `n` is positive and
    // `unit` is not zero at this point, so both the cast and the division are well defined.
    if (static_cast<std::uint64_t>(n) > kMaxOutput / unit)
      type_error(sc, e.pos, fmt::format("the repeated value would be larger than {} MiB", kMaxOutput >> 20));
    if (seq.is_string()) {
      std::string out;
      out.reserve(unit * static_cast<std::size_t>(n));
      for (std::int64_t k = 0; k < n; ++k) out += seq.as_string();
      // Repeating escaped text yields escaped text, so the mark is carried over.
      return Access::safe(seq) ? Access::safe_text(std::move(out)) : Value(std::move(out));
    }
    std::vector<Value> items;
    for (std::int64_t k = 0; k < n; ++k) items.insert(items.end(), seq.items().begin(), seq.items().end());
    return Value::list(std::move(items));
  }

  Value arithmetic(const Scope& sc, const Expr& e, const Value& a, const Value& b) const {
    // `~` prints both sides whatever their kinds, so it comes before any look at numbers: `1 ~ 2`
    // is the text "12".
    if (e.op == Op::Concat) return join_two(a, b, sc.t->autoescape && (Access::safe(a) || Access::safe(b)));
    const auto na = number(a);
    const auto nb = number(b);
    const auto bad = [&]() {
      type_error(sc, e.pos, fmt::format("cannot apply `{}` to {} and {}", op_text(e.op), kind_name(a), kind_name(b)));
    };
    if (!na || !nb) {
      if (e.op == Op::Add && a.is_string() && b.is_string())
        return join_two(a, b, Access::safe(a) || Access::safe(b));
      if (e.op == Op::Add && a.is_list() && b.is_list()) {
        std::vector<Value> items(a.items().begin(), a.items().end());
        items.insert(items.end(), b.items().begin(), b.items().end());
        return Value::list(std::move(items));
      }
      // The count may stand on either side and may be a boolean, which counts as 0 or 1; a float
      // is refused below.
      if (e.op == Op::Mul && (a.is_string() || a.is_list()) && nb && !nb->is_float) return repeat(sc, e, a, nb->i);
      if (e.op == Op::Mul && (b.is_string() || b.is_list()) && na && !na->is_float) return repeat(sc, e, b, na->i);
      bad();
    }
    if (!na->is_float && !nb->is_float) {
      const std::int64_t x = na->i;
      const std::int64_t y = nb->i;
      std::int64_t r = 0;
      // This throws, so the wrapped result in `r` is not returned after an overflow.
      const auto overflow = [&] { type_error(sc, e.pos, "integer overflow"); };
      switch (e.op) {
        case Op::Add: if (__builtin_add_overflow(x, y, &r)) overflow(); return Value(r);
        case Op::Sub: if (__builtin_sub_overflow(x, y, &r)) overflow(); return Value(r);
        case Op::Mul: if (__builtin_mul_overflow(x, y, &r)) overflow(); return Value(r);
        case Op::Div:
          if (y == 0) type_error(sc, e.pos, "division by zero");
          // `/` on integers gives a float even when it divides evenly: 7 / 2 is 3.5 and 6 / 2 is
          // 3.0.
          return Value(static_cast<double>(x) / static_cast<double>(y));
        case Op::FloorDiv:
        case Op::Mod: {
          if (y == 0) type_error(sc, e.pos, "division by zero");
          // This quotient does not fit in 64 bits, and C++ leaves both `/` and `%` undefined for
          // it, so the pair has to be caught before they run. The remainder is mathematically 0.
          if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
            if (e.op == Op::Mod) return Value(std::int64_t{0});
            overflow();
          }
          std::int64_t q = x / y;
          std::int64_t m = x % y;
          // C++ rounds towards zero, so a remainder whose sign differs from the divisor's means
          // the quotient is one too high. For -7 and 2, `q` = -3 and `m` = -1 become -4 and 1, and
          // -4 * 2 + 1 is -7 again.
          if (m != 0 && ((m < 0) != (y < 0))) {
            --q;
            m += y;
          }
          return Value(e.op == Op::FloorDiv ? q : m);
        }
        case Op::Pow: {
          // A negative exponent leaves the integers: `2 ** -1` is 0.5.
          if (y < 0) {
            if (x == 0) type_error(sc, e.pos, "zero cannot be raised to a negative power");
            return Value(std::pow(static_cast<double>(x), static_cast<double>(y)));
          }
          // Squares the base for each binary digit of the exponent and multiplies it in where the
          // digit is 1. For 3 ** 5 the result becomes 3, the base goes to 9 and then 81, and 3 *
          // 81 is 243. An exponent of 0 gives 1.
          std::int64_t result = 1, base = x, exp = y;
          while (exp > 0) {
            if ((exp & 1) != 0 && __builtin_mul_overflow(result, base, &result)) overflow();
            exp >>= 1;
            // The base is squared only while digits remain. For `2 ** 62` one more squaring would
            // take 2^32 to 2^64 and report an overflow although the result fits.
            if (exp > 0 && __builtin_mul_overflow(base, base, &base)) overflow();
          }
          return Value(result);
        }
        default: break;
      }
    }
    // At least one side is a float here, so both are calculated as doubles.
    const double x = na->as_double();
    const double y = nb->as_double();
    switch (e.op) {
      case Op::Add: return Value(x + y);
      case Op::Sub: return Value(x - y);
      case Op::Mul: return Value(x * y);
      case Op::Div:
        if (y == 0.0) type_error(sc, e.pos, "division by zero");
        return Value(x / y);
      case Op::FloorDiv:
      case Op::Mod: {
        if (y == 0.0) type_error(sc, e.pos, "division by zero");
        double mod = 0;
        const double q = float_floordiv(x, y, mod);
        return Value(e.op == Op::FloorDiv ? q : mod);
      }
      case Op::Pow: {
        if (x == 0.0 && y < 0) type_error(sc, e.pos, "zero cannot be raised to a negative power");
        // The real result does not exist and pow() would return NaN. Whole exponents are fine:
        // `(-8.0) ** 2.0` is 64.0.
        if (x < 0 && std::isfinite(y) && y != std::floor(y))
          type_error(sc, e.pos, "a negative number cannot be raised to a fractional power");
        const double r = std::pow(x, y);
        // An infinite result is an error when it came from finite operands; if an operand was
        // infinite already, the infinity is passed on.
        if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) type_error(sc, e.pos, "the result of `**` is too large");
        return Value(r);
      }
      default: break;
    }
    // The compiler does not know that this lambda throws, which is why a return still follows it.
    bad();
    return {};
  }

  bool compare(const Scope& sc, CmpOp op, std::uint32_t pos, const Value& a, const Value& b) const {
    switch (op) {
      case CmpOp::Eq: return equal(a, b);
      case CmpOp::Ne: return !equal(a, b);
      case CmpOp::In:
      case CmpOp::NotIn: {
        bool found = false;
        if (b.is_string()) {
          if (!a.is_string()) type_error(sc, pos, fmt::format("`in` a text needs a text on its left, not {}", kind_name(a)));
          // A substring search, so the empty text is found in any text.
          found = b.as_string().find(a.as_string()) != std::string::npos;
        } else if (b.is_list()) {
          for (const auto& item : b.items()) found = found || equal(a, item);
        } else if (b.is_map()) {
          // A map is searched by key. A left side that is not a text gives false here, whereas
          // searching in a text refuses it.
          found = a.is_string() && b.find(a.as_string()) != nullptr;
        } else {
          type_error(sc, pos, fmt::format("cannot look for a value in {}", kind_name(b)));
        }
        return op == CmpOp::In ? found : !found;
      }
      default: break;
    }
    // What remains are the four orderings, all derived from one sign: negative, zero or positive.
    const int order = three_way(sc, op, pos, a, b);
    switch (op) {
      case CmpOp::Lt: return order < 0;
      case CmpOp::Le: return order <= 0;
      case CmpOp::Gt: return order > 0;
      default: return order >= 0;
    }
  }

  // Ordering of numbers, texts (by code point) and lists (element by element).
  int three_way(const Scope& sc, CmpOp op, std::uint32_t pos, const Value& a, const Value& b) const {
    const auto na = number(a);
    const auto nb = number(b);
    if (na && nb) {
      if (!na->is_float && !nb->is_float) return na->i < nb->i ? -1 : na->i > nb->i ? 1 : 0;
      const double x = na->as_double();
      const double y = nb->as_double();
      if (std::isnan(x) || std::isnan(y)) return op == CmpOp::Lt || op == CmpOp::Le ? 1 : -1;  // always false
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
      // std::string compares bytes as unsigned values, which for UTF-8 is the same order as by
      // code point.
      const int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.is_list() && b.is_list()) {
      const auto x = a.items();
      const auto y = b.items();
      for (std::size_t k = 0; k < std::min(x.size(), y.size()); ++k) {
        // The first unequal pair decides: [1, 2] against [1, 3] skips the ones and compares 2 with
        // 3. Since equal pairs are skipped, values without an order, such as maps, cause an error
        // only where they differ. If one list is the start of the other, the shorter is smaller.
        if (equal(x[k], y[k])) continue;
        return three_way(sc, op, pos, x[k], y[k]);
      }
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    // Indexed by the value of CmpOp, so the order has to match that enum. `in` and `not in` are
    // answered in compare() and do not get here.
    static constexpr std::string_view names[] = {"==", "!=", "<", "<=", ">", ">="};
    type_error(sc, pos, fmt::format("cannot compare {} and {} with `{}`", kind_name(a), kind_name(b),
                                    names[static_cast<int>(op)]));
  }

  // Evaluates `1 < x < 5` as two comparisons in which `x` is evaluated once and then moved to the
  // left side. The first false comparison ends it, and later operands are not evaluated.
  bool compare_chain(const Scope& sc, const Expr& e) {
    const Template& t = *sc.t;
    Value left = eval(sc, e.a);
    need(sc, left);
    for (std::uint32_t k = 0; k < e.kids_count; ++k) {
      const Expr& part = t.exprs[t.kids[e.kids_begin + k]];
      Value right = eval(sc, part.a);
      need(sc, right);
      if (!compare(sc, static_cast<CmpOp>(part.sub), part.pos, left, right)) return false;
      left = std::move(right);
    }
    return true;
  }

  // Filters -----------------------------------------------------------------------------------

  // The elements a filter walks: list items, map keys, characters of a text.
  std::vector<Value> elements(const Scope& sc, const Expr& e, const Value& v, std::string_view filter) const {
    // Values are copied out, so the result does not depend on the lifetime of `v`; the characters
    // of an escaped text become ordinary texts.
    std::vector<Value> out;
    if (v.is_list()) return std::vector<Value>(v.items().begin(), v.items().end());
    if (v.is_map()) {
      for (const auto& entry : v.entries()) out.emplace_back(entry.first);
      return out;
    }
    if (v.is_string()) {
      const std::string& s = v.as_string();
      for (std::size_t k = 0; k < s.size();) {
        const std::size_t start = k;
        next_code_point(s, k);
        out.emplace_back(s.substr(start, k - start));
      }
      return out;
    }
    type_error(sc, e.pos, fmt::format("`{}` needs a list, map or text, not {}", filter, kind_name(v)));
  }

  Value filter(const Scope& sc, const Expr& e) {
    const Template& t = *sc.t;
    const auto id = static_cast<FilterId>(e.sub);
    // Not checked yet, because `default` has to see an undefined input. The other filters check it
    // after the arguments have been evaluated.
    Value in = eval(sc, e.a);
    std::array<Value, 3> args;
    std::array<bool, 3> given{};
    for (std::uint32_t k = 0; k < e.kids_count && k < 3; ++k) {
      const std::uint32_t slot = t.kids[e.kids_begin + k];
      // A slot of 0 means the argument was left out; other slots hold the expression index plus
      // one, so that index 0 can still be used.
      if (slot == 0) continue;
      given[k] = true;
      args[k] = eval(sc, slot - 1);
      // The arguments of `default` may be undefined as well, since they might not be needed. An
      // undefined replacement is handed on and fails where it is used.
      if (id != FilterId::Default) need(sc, args[k]);
    }
    // Arguments of escaped text are escaped too, so that the result stays valid markup.
    const bool markup = Access::safe(in);
    const auto arg_text = [&](const Value& v) {
      if (markup && !Access::safe(v)) return escaped(text_of(v));
      return text_of(v);
    };
    const auto keep = [&](std::string s) { return markup ? Access::safe_text(std::move(s)) : Value(std::move(s)); };
    if (id == FilterId::Default) {
      const bool boolean = given[1] && truthy(need(sc, args[1]));
      // Without the second argument only an undefined input is replaced: `"" | default("x")` stays
      // empty, while `"" | default("x", true)` gives "x".
      if (Access::is_undefined(in) || (boolean && !truthy(in))) return given[0] ? args[0] : Value("");
      return in;
    }
    need(sc, in);
    switch (id) {
      case FilterId::Lower: return keep(support::unicode::unicode_lower(text_of(in)));
      case FilterId::Upper: return keep(to_upper(text_of(in)));
      case FilterId::Capitalize: return keep(capitalize(text_of(in)));
      case FilterId::Title: return Value(title(text_of(in)));
      case FilterId::Trim: {
        // A null pointer tells trim() that no set of characters was given; passing none does the
        // same as leaving the argument out.
        if (!given[0] || args[0].is_null()) return keep(trim(text_of(in), nullptr));
        const std::string chars = arg_text(args[0]);
        return keep(trim(text_of(in), &chars));
      }
      case FilterId::Replace: {
        long long count = -1;
        if (given[2] && !args[2].is_null()) {
          if (!args[2].is_int() && !args[2].is_bool())
            type_error(sc, e.pos, fmt::format("`count` of `replace` must be an integer, not {}", kind_name(args[2])));
          count = args[2].is_bool() ? (args[2].as_bool() ? 1 : 0) : args[2].as_int();
        }
        // With escaping off all three are used as plain printed text, and the result carries no
        // mark.
        if (!t.autoescape) return Value(replace(text_of(in), text_of(args[0]), text_of(args[1]), count));
        if ((Access::safe(args[0]) || Access::safe(args[1])) && !markup) {
          // Escaped text on either side turns the whole into markup: the text is escaped first,
          // then its arguments like those of any markup.
          const auto as_markup = [&](const Value& v) { return Access::safe(v) ? v.as_string() : escaped(text_of(v)); };
          return Access::safe_text(replace(escaped(text_of(in)), as_markup(args[0]), as_markup(args[1]), count));
        }
        return keep(replace(text_of(in), arg_text(args[0]), arg_text(args[1]), count));
      }
      case FilterId::Length:
        // Counts code points and not bytes, in line with how indexing and loops see a text.
        if (in.is_string()) return Value(static_cast<std::int64_t>(code_point_count(in.as_string())));
        if (in.is_list() || in.is_map()) return Value(static_cast<std::int64_t>(in.size()));
        type_error(sc, e.pos, fmt::format("`length` needs a list, map or text, not {}", kind_name(in)));
      case FilterId::Join: return join(sc, e, in, given, args);
      case FilterId::First:
      case FilterId::Last: {
        const bool first = id == FilterId::First;
        // An empty input gives an undefined value, so `[] | first | default("x")` works. It also
        // guarantees that the front() and back() calls below have an element.
        if (in.size() == 0 && (in.is_list() || in.is_map() || in.is_string()))
          return Access::make_undefined(fmt::format("`{}` of an empty {}", first ? "first" : "last",
                                                    in.is_string() ? "text" : in.is_map() ? "map" : "list"),
                                        e.pos);
        if (in.is_list()) return first ? in.items().front() : in.items().back();
        if (in.is_map()) return Value(first ? in.entries().front().first : in.entries().back().first);
        const std::vector<Value> chars = elements(sc, e, in, first ? "first" : "last");  // refuses other kinds
        return first ? chars.front() : chars.back();
      }
      // Changes no character; it just sets the mark, so the text is later printed without
      // escaping.
      case FilterId::Safe: return Access::safe_text(text_of(in));
      // Input that is already escaped is returned as it is, so applying the filter twice does not
      // escape twice.
      case FilterId::Escape: return markup ? in : Access::safe_text(escaped(text_of(in)));
      default: break;
    }
    return {};
  }

  Value join(const Scope& sc, const Expr& e, const Value& in, const std::array<bool, 3>& given,
             const std::array<Value, 3>& args) {
    std::vector<Value> items = elements(sc, e, in, "join");
    if (given[1] && !args[1].is_null()) {
      // Join one key (a dotted path; numbers index lists) of every item.
      std::vector<Value> keys;
      if (args[1].is_int()) {
        keys.push_back(args[1]);
      } else {
        // The path is cut at the dots: "user.0.name" becomes the keys "user", 0 and "name".
        const std::string path = text_of(args[1]);
        std::size_t start = 0;
        while (true) {
          const auto dot = path.find('.', start);
          const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
          const bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
          std::int64_t n = 0;
          // Up to 17 digits fit in 64 bits, so stoll() cannot overflow; longer runs of digits stay
          // text keys.
          if (numeric && part.size() < 18) n = std::stoll(part);
          keys.push_back(numeric && part.size() < 18 ? Value(n) : Value(part));
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
      }
      for (auto& item : items) {
        for (const auto& key : keys) {
          // Each key replaces the item by what it finds, so the next key applies to that result. A
          // missing key fails at once and is not skipped.
          item = item_of(sc, e, item, key);
          need(sc, item);
        }
      }
    }
    const Value separator = given[0] ? args[0] : Value("");
    bool markup = false;
    if (sc.t->autoescape) {
      markup = Access::safe(separator);
      // One escaped item, or the separator, makes the whole result markup. This is settled before
      // anything is appended, because earlier plain items must be escaped as well.
      for (const auto& item : items) markup = markup || Access::safe(item);
    }
    std::string out;
    for (std::size_t k = 0; k < items.size(); ++k) {
      // append_markup() returns nothing, so the other branch is cast to void to give both the same
      // type.
      if (k > 0) markup ? append_markup(out, separator) : void(out += text_of(separator));
      markup ? append_markup(out, items[k]) : void(out += text_of(items[k]));
      // Tested after each item, so a long list stops soon after the bound is passed and not after
      // everything has been joined.
      if (out.size() > kMaxOutput) type_error(sc, e.pos, fmt::format("the output is larger than {} MiB", kMaxOutput >> 20));
    }
    return markup ? Access::safe_text(std::move(out)) : Value(std::move(out));
  }

  const TemplateMap& all_;
  const Value& context_;

 public:
  // The expression evaluated last, where a value too large to print is reported.
  const Template* last_template_ = nullptr;
  std::uint32_t last_pos_ = 0;

 private:
  // Swapped for an empty string while a `set` block captures, so code that writes must go through
  // this member and not keep a pointer into it.
  std::string& out_;
  // The templates being rendered, outermost first, across includes and parents; lookup() uses it
  // for cycles, the depth limit and the path in messages.
  std::vector<const Template*> stack_;
  std::vector<const Stmt*> active_blocks_;
  // Counts bodies and includes together; it returns to its earlier value when a body or include
  // ends normally.
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<std::string, Error> render(const Template& t, const TemplateMap& all, const Value& context) {
  std::string out;
  Renderer renderer(all, context, out);
  // A failure discards what was written so far: the caller gets either the complete output or an
  // error.
  try {
    renderer.run(t);
  } catch (RenderFailure& f) {
    return std::unexpected(std::move(f.error));
  } catch (TooLarge&) {
    // If no expression has been evaluated yet there is no template noted, and the one being
    // rendered stands in.
    const Template& at = renderer.last_template_ != nullptr ? *renderer.last_template_ : t;
    return std::unexpected(make_error(ErrorKind::Type, at, renderer.last_pos_,
                                      fmt::format("the text of this value is larger than {} MiB", kMaxOutput >> 20)));
  }
  return out;
}

}  // namespace tmpl::detail
