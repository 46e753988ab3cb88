// The template engine (oml.h). A template is parsed once, at OML_Init, into a
// flat list of nodes with jump targets; OML_Execute walks that list. The
// language is described in docs/templates.md.
#include "platform/oml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/kept_output.h"
#include "platform/log.h"
#include "platform/root.h"
#include "oml_internal.h"

using namespace oml_detail;

namespace {

constexpr const char* kErrorLog = "/webmail/log/error.log";

bool valid_type(int type) {
  return type == OML_STRING || type == OML_INT || type == OML_LOOP || type == OML_IF ||
         type == OML_SWITCH || type == OML_CALLBACK;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whole text as a decimal integer ("-12"), or nothing.
std::optional<long> parse_long(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

// Leading decimal number of a default text, as the declaration table gives it.
long default_number(std::string_view def, int type) {
  def = trim(def);
  bool neg = false;
  if (!def.empty() && (def.front() == '-' || def.front() == '+')) {
    neg = def.front() == '-';
    def.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < def.size() && def[digits] >= '0' && def[digits] <= '9') ++digits;
  if (digits == 0) return type == OML_IF ? 2 : 0;
  long v = 0;
  auto [ptr, ec] = std::from_chars(def.data(), def.data() + digits, v);
  (void)ptr;
  if (ec != std::errc()) return 0;
  return neg ? -v : v;
}

// The operand of "if" and "elif": "not" before the name inverts the test.
bool strip_not(std::string_view& arg) {
  if (arg.size() > 3 && arg.substr(0, 3) == "not" && is_space(arg[3])) {
    arg = trim(arg.substr(3));
    return true;
  }
  return false;
}

std::size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 0;
  for (const char* p = s.data(), *end = s.data() + s.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
    ++n;
  return n;
}

// A short quote of a tag for error messages.
std::string quote_tag(std::string_view content) {
  constexpr std::size_t kMax = 60;
  std::string q = "{{";
  if (content.size() > kMax) {
    q.append(content.substr(0, kMax));
    q += "...";
  } else {
    q.append(content);
  }
  q += "}}";
  return q;
}

// ---- escaping -------------------------------------------------------------

// The characters HTML text and attribute values cannot hold as they are.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = true;
  return t;
}();

void write_html(std::string_view s) {
  // Runs of plain characters go out as they stand, each special one as its
  // entity.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!kHtmlSpecial[static_cast<unsigned char>(s[i])]) continue;
    std::string_view entity;
    switch (s[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default: entity = "&#39;"; break;
    }
    if (i > plain) platform::out_write(std::string_view(s.data() + plain, i - plain));
    platform::out_write(entity);
    plain = i + 1;
  }
  if (plain < s.size()) platform::out_write(std::string_view(s.data() + plain, s.size() - plain));
}

void write_url(std::string_view s, std::string& buf) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  buf.clear();
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      buf += c;
    } else {
      buf += '%';
      buf += kHex[u >> 4];
      buf += kHex[u & 15];
    }
  }
  platform::out_write(buf);
}

void write_js(std::string_view s, std::string& buf) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [&buf](unsigned code) {
    buf += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) buf += kHex[(code >> shift) & 15];
  };
  buf.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f || u == '"' || u == '\'' || u == '\\' || u == '<' || u == '>' ||
        u == '&' || u == '`') {
      escape(u);
    } else if (u == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 / U+2029 end a line inside older JavaScript string literals.
      escape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028u : 0x2029u);
      i += 2;
    } else {
      buf += static_cast<char>(u);
    }
  }
  platform::out_write(buf);
}

}  // namespace

// ---- the template ---------------------------------------------------------

struct OML_SharedVars {
  std::vector<OML_Var> vars;
  NameMap index;
  // OML_SharedKey's text, made on first use (the set does not change once
  // made).
  mutable std::optional<std::string> key;
};

// What one declaration table gives the handles of one template: the declared
// variables with their defaults and where the template's names find them.
// Worked out once per process and copied into each handle (a page draws the
// same panel template with the same table many times).
struct OML_Binding {
  struct Row {
    std::string name;
    int type;
    std::string def;
  };
  std::vector<Row> table;  // the table it was made from
  std::vector<OML_Var> vars;
  NameMap index;           // name -> vars
  std::vector<std::uint32_t> slot_vars;   // template slot -> vars, or kNone
  // Per set of shared variables used with it: template slot -> shared variable.
  std::vector<std::pair<std::shared_ptr<const OML_SharedVars>, std::vector<std::uint32_t>>> shared_slots;

  bool made_from(std::span<const OML_Decl> declarations) const {
    std::size_t i = 0;
    for (const OML_Decl& d : declarations) {
      if (d.name.empty()) break;
      if (i == table.size() || table[i].name != d.name || table[i].type != d.type || table[i].def != d.def)
        return false;
      ++i;
    }
    return i == table.size();
  }
};


class OML_Template {
 public:
  explicit OML_Template(std::shared_ptr<OML_Compiled> code = std::make_shared<OML_Compiled>())
      : code_(std::move(code)),
        nodes_(code_->nodes),
        literals_(code_->literals),
        cases_(code_->cases),
        switches_(code_->switches),
        slot_names_(code_->slot_names),
        slot_index_(code_->slot_index),
        slot_vars_(code_->slot_names.size(), kNone) {}

  int mode = 3;
  const std::shared_ptr<OML_Compiled>& code() const { return code_; }

  // Parses `text`; on failure returns false with the message and line set.
  bool parse(std::string_view text, std::string& error, std::size_t& error_line);

  int declare(std::string_view name, int type, std::string_view def);
  // Gives the handle the variables of a declaration table.
  void bind(std::span<const OML_Decl> declarations);
  // A variable of this handle to change: its own, or its own copy of a
  // shared one.
  OML_Var* find(std::string_view name) {
    if (const auto index = own_index(name); index != kNone) return &vars_[index];
    const OML_Var* shared = find_shared(name);
    if (shared == nullptr) return nullptr;
    const OML_Var copy = *shared;
    if (declare(copy.name, copy.type, {}) != 0) return nullptr;
    OML_Var* own = &vars_[own_index(name)];
    own->value = copy.value;
    own->text = copy.text;
    own->callback = copy.callback;
    return own;
  }
  const OML_Var* find(std::string_view name) const {
    if (const auto index = own_index(name); index != kNone) return &vars_[index];
    return find_shared(name);
  }
  void use_shared(std::shared_ptr<const OML_SharedVars> shared);
  int execute(OML_State& state);
  int exit_loop();
  // OML_Run: runs the template to its end with the fillers.
  int run_with(std::span<const OML_LoopFill> fills);
  // True while OML_Run drives the handle: a pass a filler writes serves the
  // loops inside it (serve) before it returns.
  bool driven() const { return driven_; }
  // Serves the loop starts execution stops at, while it stops at one (`rc`
  // is the status of the last execute): each goes to its filler and is
  // left. Returns the status at which it stopped otherwise.
  int serve(OML_State& state, int rc);

 private:
  struct Block {
    enum Kind { If, Switch, Loop } kind = If;
    std::size_t line = 0;
    std::string_view opener;               // opening tag (in the parsed text), for messages
    std::uint32_t start = 0;               // node index of the opener
    std::uint32_t pending_branch = kNone;  // If: Branch whose false target is open
    std::vector<std::uint32_t> end_jumps;  // Jumps to the end of the block
    bool has_else = false;                 // If
    bool seen_case = false;                // Switch
    bool seen_default = false;             // Switch
    std::uint32_t default_target = kNone;  // Switch
    std::vector<CaseEntry> cases;          // Switch
  };

  std::uint32_t slot_for(std::string_view name);
  std::uint32_t emit(Node n) {
    nodes_.push_back(n);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(nodes_.size()); }
  // The index of the next node, as a jump target: text emitted after it is
  // never merged into a node before it.
  std::uint32_t target() {
    merge_barrier_ = here();
    return merge_barrier_;
  }
  void emit_text(std::string_view text);
  // A tag being parsed: its content without the spaces around it, split
  // into the directive word and the rest.
  struct Tag {
    std::string_view body;
    std::string_view word;
    std::string_view rest;
    std::size_t line;
    std::vector<Block>& stack;  // the blocks open at the tag
    std::string& error;
    // The tag as messages quote it (only a failing tag needs it).
    std::string quoted() const { return quote_tag(body); }
  };
  bool parse_tag(std::string_view content, std::size_t line, std::vector<Block>& stack,
                 std::string& error);
  bool tag_operand(Tag& tag, std::string_view arg, std::uint32_t& slot);
  bool tag_no_operand(Tag& tag);
  bool tag_push(Tag& tag, Block::Kind kind, std::uint32_t start);
  bool tag_expect(Tag& tag, Block::Kind kind);
  // One per directive.
  bool tag_value(Tag& tag);
  bool tag_escaped_value(Tag& tag);
  bool tag_if(Tag& tag);
  bool tag_elif(Tag& tag);
  bool tag_else(Tag& tag);
  bool tag_end_if(Tag& tag);
  bool tag_switch(Tag& tag);
  bool tag_case(Tag& tag);
  bool tag_default(Tag& tag);
  bool tag_end_switch(Tag& tag);
  bool tag_loop(Tag& tag);
  bool tag_end_loop(Tag& tag);
  bool tag_call(Tag& tag);
  bool tag_lbrace(Tag& tag);

  std::uint32_t own_index(std::string_view name) const {
    if (binding_) {
      if (auto it = binding_->index.find(name); it != binding_->index.end()) return it->second;
    }
    if (!var_index_.empty()) {
      if (auto it = var_index_.find(name); it != var_index_.end()) return it->second;
    }
    return kNone;
  }
  const OML_Var* find_shared(std::string_view name) const {
    if (!shared_) return nullptr;
    auto it = shared_->index.find(name);
    return it == shared_->index.end() ? nullptr : &shared_->vars[it->second];
  }
  const OML_Var* var_of(std::uint32_t slot) const {
    const std::uint32_t v = slot_vars_[slot];
    if (v != kNone) return &vars_[v];
    if (slot < shared_slot_.size() && shared_slot_[slot] != kNone) return &shared_->vars[shared_slot_[slot]];
    return nullptr;
  }
  bool truth(std::uint32_t slot) const;
  void print(const Node& n);
  std::uint32_t switch_target(const Node& n) const;
  int run(OML_State& state);
  // The template is over (the response has ended): nothing more is written.
  int finish(OML_State& state) {
    finished_ = true;
    frames_.clear();
    between_passes_ = false;
    state.loop = {};
    return 0;
  }

  // Compiled template (shared; written only while parsing) and the binding
  // of its variable names to this handle's declarations.
  std::shared_ptr<OML_Compiled> code_;
  std::vector<Node>& nodes_;
  std::string& literals_;
  std::vector<CaseEntry>& cases_;
  std::vector<SwitchTable>& switches_;
  std::vector<std::string_view>& slot_names_;
  NameMap& slot_index_;
  std::vector<std::uint32_t> slot_vars_;
  std::shared_ptr<const OML_SharedVars> shared_;
  std::vector<std::uint32_t> shared_slot_;  // slot -> shared variable
  std::uint32_t merge_barrier_ = 0;

  // Declared variables: those of the declaration table first, as the
  // binding lists them, then those declared later, found by var_index_.
  // (A pointer to one holds until the next declaration.)
  std::shared_ptr<OML_Binding> binding_;
  std::vector<OML_Var> vars_;
  NameMap var_index_;

  // Execution.
  std::uint32_t pc_ = 0;
  std::vector<std::uint32_t> frames_;  // LoopStart nodes of the open loops
  bool between_passes_ = false;        // stopped at the innermost loop
  bool finished_ = false;
  bool busy_ = false;
  bool header_done_ = false;
  bool failed_ = false;  // execution failed (a callback or filler threw, no memory)
  std::string escape_buf_;

  // Driven by OML_Run: its fillers, and the open loops when the filler
  // running now was called (stops deeper than that are loops inside its pass).
  bool driven_ = false;
  std::span<const OML_LoopFill> fills_;
  std::size_t fill_depth_ = 0;
};

std::uint32_t OML_Template::slot_for(std::string_view name) {
  const auto id = static_cast<std::uint32_t>(slot_names_.size());
  const auto [it, added] = slot_index_.try_emplace(name, id);
  if (!added) return it->second;
  slot_names_.push_back(it->first);  // the index's copy
  slot_vars_.push_back(kNone);
  return id;
}

void OML_Template::emit_text(std::string_view text) {
  if (text.empty()) return;
  const auto offset = static_cast<std::uint32_t>(literals_.size());
  literals_.append(text);
  if (!nodes_.empty() && nodes_.size() - 1 >= merge_barrier_ && nodes_.back().op == Op::Text &&
      nodes_.back().a + nodes_.back().b == offset) {
    nodes_.back().b += static_cast<std::uint32_t>(text.size());
    return;
  }
  emit(Node{Op::Text, Esc::Html, false, offset, static_cast<std::uint32_t>(text.size())});
}

bool OML_Template::parse(std::string_view text, std::string& error, std::size_t& error_line) {
  std::vector<Block> stack;
  literals_.reserve(text.size());
  nodes_.reserve(text.size() / 16 + 8);
  slot_index_.reserve(64);
  slot_names_.reserve(64);
  slot_vars_.reserve(64);
  std::size_t line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      emit_text(text.substr(pos));
      break;
    }
    const std::string_view plain = text.substr(pos, open - pos);
    emit_text(plain);
    line += count_lines(plain);
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      error_line = line;
      error = "\"{{\" without \"}}\"";
      return false;
    }
    const std::string_view content = text.substr(open + 2, close - open - 2);
    if (!content.empty() && content.front() == '#') {
      // comment
    } else if (!parse_tag(content, line, stack, error)) {
      error_line = line;
      return false;
    }
    line += count_lines(content);
    pos = close + 2;
  }
  if (!stack.empty()) {
    const Block& b = stack.back();
    error_line = b.line;
    static constexpr const char* kCloser[] = {"{{/if}}", "{{/switch}}", "{{/loop}}"};
    error = quote_tag(b.opener) + " without " + kCloser[b.kind];
    return false;
  }
  emit(Node{Op::End, Esc::Html, false, 0, 0});
  nodes_.shrink_to_fit();
  literals_.shrink_to_fit();
  return true;
}

// ---- tags -----------------------------------------------------------------
//
// parse_tag splits a tag into its directive word and the rest, and hands it to
// the function of that directive. Each of those checks its operand and the
// open blocks, emits its nodes, and on failure leaves a message in tag.error.

bool OML_Template::parse_tag(std::string_view content, std::size_t line,
                             std::vector<Block>& stack, std::string& error) {
  Tag tag{trim(content), {}, {}, line, stack, error};
  if (tag.body.empty()) {
    error = "empty tag {{}}";
    return false;
  }
  tag.word = tag.body;
  if (auto sp = std::find_if(tag.body.begin(), tag.body.end(), is_space); sp != tag.body.end()) {
    const auto n = static_cast<std::size_t>(sp - tag.body.begin());
    tag.word = tag.body.substr(0, n);
    tag.rest = trim(tag.body.substr(n));
  }
  if (tag.word.front() == '$') return tag_value(tag);
  using Directive = bool (OML_Template::*)(Tag&);
  static constexpr std::pair<std::string_view, Directive> kDirectives[] = {
      {"raw", &OML_Template::tag_escaped_value},
      {"url", &OML_Template::tag_escaped_value},
      {"js", &OML_Template::tag_escaped_value},
      {"if", &OML_Template::tag_if},
      {"elif", &OML_Template::tag_elif},
      {"else", &OML_Template::tag_else},
      {"/if", &OML_Template::tag_end_if},
      {"switch", &OML_Template::tag_switch},
      {"case", &OML_Template::tag_case},
      {"default", &OML_Template::tag_default},
      {"/switch", &OML_Template::tag_end_switch},
      {"loop", &OML_Template::tag_loop},
      {"/loop", &OML_Template::tag_end_loop},
      {"call", &OML_Template::tag_call},
      {"lbrace", &OML_Template::tag_lbrace},
  };
  for (const auto& [word, directive] : kDirectives)
    if (tag.word == word) return (this->*directive)(tag);
  error = "unknown directive " + tag.quoted();
  return false;
}

// The variable operand of a tag: exactly one "$name".
bool OML_Template::tag_operand(Tag& tag, std::string_view arg, std::uint32_t& slot) {
  if (arg.empty()) {
    tag.error = tag.quoted() + " needs a variable name ($name)";
    return false;
  }
  if (!valid_var_name(arg)) {
    tag.error = "bad variable name in " + tag.quoted() +
                " (a name is \"$\" followed by letters, digits or \"_\")";
    return false;
  }
  slot = slot_for(arg);
  return true;
}

bool OML_Template::tag_no_operand(Tag& tag) {
  if (tag.rest.empty()) return true;
  tag.error = "unexpected text in " + tag.quoted();
  return false;
}

bool OML_Template::tag_push(Tag& tag, Block::Kind kind, std::uint32_t start) {
  if (tag.stack.size() >= kMaxDepth) {
    tag.error = tag.quoted() + ": blocks nested deeper than 64";
    return false;
  }
  Block b;
  b.kind = kind;
  b.line = tag.line;
  b.opener = tag.body;
  b.start = start;
  tag.stack.push_back(std::move(b));
  return true;
}

// The innermost block must be `kind` for a closer or a branch tag.
bool OML_Template::tag_expect(Tag& tag, Block::Kind kind) {
  static constexpr const char* kOpener[] = {"{{if}}", "{{switch}}", "{{loop}}"};
  if (!tag.stack.empty() && tag.stack.back().kind == kind) return true;
  if (tag.stack.empty()) {
    tag.error = tag.quoted() + " without " + kOpener[kind];
  } else {
    tag.error = tag.quoted() + " inside " + quote_tag(tag.stack.back().opener) + " opened at line " +
                std::to_string(tag.stack.back().line);
  }
  return false;
}

// "{{$name}}"
bool OML_Template::tag_value(Tag& tag) {
  if (!tag.rest.empty()) {
    tag.error = "unexpected text in " + tag.quoted();
    return false;
  }
  std::uint32_t slot = 0;
  if (!tag_operand(tag, tag.word, slot)) return false;
  emit(Node{Op::Var, Esc::Html, false, slot, 0});
  return true;
}

// "{{raw $name}}", "{{url $name}}", "{{js $name}}"
bool OML_Template::tag_escaped_value(Tag& tag) {
  std::uint32_t slot = 0;
  if (!tag_operand(tag, tag.rest, slot)) return false;
  const Esc esc = tag.word == "raw" ? Esc::Raw : tag.word == "url" ? Esc::Url : Esc::Js;
  emit(Node{Op::Var, esc, false, slot, 0});
  return true;
}

bool OML_Template::tag_if(Tag& tag) {
  std::string_view arg = tag.rest;
  const bool negate = strip_not(arg);
  std::uint32_t slot = 0;
  if (!tag_operand(tag, arg, slot)) return false;
  const std::uint32_t at = here();
  if (!tag_push(tag, Block::If, at)) return false;
  tag.stack.back().pending_branch = emit(Node{Op::Branch, Esc::Html, negate, slot, 0});
  return true;
}

bool OML_Template::tag_elif(Tag& tag) {
  std::string_view arg = tag.rest;
  const bool negate = strip_not(arg);
  if (!tag_expect(tag, Block::If)) return false;
  std::uint32_t slot = 0;
  if (!tag_operand(tag, arg, slot)) return false;
  Block& b = tag.stack.back();
  if (b.has_else) {
    tag.error = tag.quoted() + " after {{else}}";
    return false;
  }
  b.end_jumps.push_back(emit(Node{Op::Jump, Esc::Html, false, 0, 0}));
  nodes_[b.pending_branch].b = target();
  b.pending_branch = emit(Node{Op::Branch, Esc::Html, negate, slot, 0});
  return true;
}

bool OML_Template::tag_else(Tag& tag) {
  if (!tag_no_operand(tag) || !tag_expect(tag, Block::If)) return false;
  Block& b = tag.stack.back();
  if (b.has_else) {
    tag.error = "second {{else}} in " + quote_tag(b.opener) + " opened at line " + std::to_string(b.line);
    return false;
  }
  b.end_jumps.push_back(emit(Node{Op::Jump, Esc::Html, false, 0, 0}));
  nodes_[b.pending_branch].b = target();
  b.pending_branch = kNone;
  b.has_else = true;
  return true;
}

bool OML_Template::tag_end_if(Tag& tag) {
  if (!tag_no_operand(tag) || !tag_expect(tag, Block::If)) return false;
  Block& b = tag.stack.back();
  if (b.pending_branch != kNone) nodes_[b.pending_branch].b = target();
  for (std::uint32_t j : b.end_jumps) nodes_[j].b = target();
  tag.stack.pop_back();
  return true;
}

bool OML_Template::tag_switch(Tag& tag) {
  std::uint32_t slot = 0;
  if (!tag_operand(tag, tag.rest, slot)) return false;
  const std::uint32_t at = here();
  if (!tag_push(tag, Block::Switch, at)) return false;
  switches_.push_back(SwitchTable{});
  emit(Node{Op::Switch, Esc::Html, false, slot, static_cast<std::uint32_t>(switches_.size() - 1)});
  return true;
}

// "{{case 1, 2}}": one or more numbers, none listed before in the switch.
bool OML_Template::tag_case(Tag& tag) {
  if (!tag_expect(tag, Block::Switch)) return false;
  Block& b = tag.stack.back();
  if (b.seen_default) {
    tag.error = tag.quoted() + " after {{default}}";
    return false;
  }
  std::vector<long> values;
  std::string_view list = tag.rest;
  bool ok = !list.empty();
  while (ok) {
    const std::size_t comma = list.find(',');
    const auto v = parse_long(trim(list.substr(0, comma)));
    if (!v) {
      ok = false;
      break;
    }
    if (std::any_of(b.cases.begin(), b.cases.end(), [&](const CaseEntry& c) { return c.value == *v; }) ||
        std::find(values.begin(), values.end(), *v) != values.end()) {
      tag.error = "case " + std::to_string(*v) + " listed twice in " + quote_tag(b.opener) +
                  " opened at line " + std::to_string(b.line);
      return false;
    }
    values.push_back(*v);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!ok) {
    tag.error = "bad case list in " + tag.quoted() + " (numbers separated by commas)";
    return false;
  }
  if (b.seen_case) b.end_jumps.push_back(emit(Node{Op::Jump, Esc::Html, false, 0, 0}));
  b.seen_case = true;
  const std::uint32_t at = target();
  for (long v : values) b.cases.push_back(CaseEntry{v, at});
  return true;
}

bool OML_Template::tag_default(Tag& tag) {
  if (!tag_no_operand(tag) || !tag_expect(tag, Block::Switch)) return false;
  Block& b = tag.stack.back();
  if (b.seen_default) {
    tag.error = "second {{default}} in " + quote_tag(b.opener) + " opened at line " + std::to_string(b.line);
    return false;
  }
  if (b.seen_case) b.end_jumps.push_back(emit(Node{Op::Jump, Esc::Html, false, 0, 0}));
  b.seen_case = true;
  b.seen_default = true;
  b.default_target = target();
  return true;
}

bool OML_Template::tag_end_switch(Tag& tag) {
  if (!tag_no_operand(tag) || !tag_expect(tag, Block::Switch)) return false;
  Block& b = tag.stack.back();
  for (std::uint32_t j : b.end_jumps) nodes_[j].b = target();
  SwitchTable& t = switches_[nodes_[b.start].b];
  t.begin = static_cast<std::uint32_t>(cases_.size());
  t.count = static_cast<std::uint32_t>(b.cases.size());
  t.default_target = b.seen_default ? b.default_target : target();
  cases_.insert(cases_.end(), b.cases.begin(), b.cases.end());
  tag.stack.pop_back();
  return true;
}

bool OML_Template::tag_loop(Tag& tag) {
  std::uint32_t slot = 0;
  if (!tag_operand(tag, tag.rest, slot)) return false;
  // A caller tells a loop's stops apart by name, so a loop cannot sit
  // inside another loop of the same name.
  for (const Block& outer : tag.stack) {
    if (outer.kind == Block::Loop && nodes_[outer.start].a == slot) {
      tag.error = tag.quoted() + " inside " + quote_tag(outer.opener) + " opened at line " +
                  std::to_string(outer.line);
      return false;
    }
  }
  const std::uint32_t at = here();
  if (!tag_push(tag, Block::Loop, at)) return false;
  emit(Node{Op::LoopStart, Esc::Html, false, slot, 0});
  return true;
}

bool OML_Template::tag_end_loop(Tag& tag) {
  if (!tag_no_operand(tag) || !tag_expect(tag, Block::Loop)) return false;
  const std::uint32_t start = tag.stack.back().start;
  nodes_[start].b = emit(Node{Op::LoopEnd, Esc::Html, false, nodes_[start].a, start});
  tag.stack.pop_back();
  return true;
}

bool OML_Template::tag_call(Tag& tag) {
  std::uint32_t slot = 0;
  if (!tag_operand(tag, tag.rest, slot)) return false;
  emit(Node{Op::Call, Esc::Html, false, slot, 0});
  return true;
}

bool OML_Template::tag_lbrace(Tag& tag) {
  if (!tag_no_operand(tag)) return false;
  emit_text("{{");
  return true;
}

namespace {

void reset_var(OML_Var& v, int type, std::string_view def) {
  v.type = type;
  v.value = 0;
  v.text.clear();
  v.callback = nullptr;
  if (type == OML_STRING) {
    v.text.assign(def);
  } else if (type == OML_INT || type == OML_IF || type == OML_SWITCH) {
    v.value = default_number(def, type);
  }
}

std::shared_ptr<OML_Binding> make_binding(const OML_Compiled& code, std::span<const OML_Decl> declarations) {
  auto b = std::make_shared<OML_Binding>();
  b->slot_vars.assign(code.slot_names.size(), kNone);
  std::size_t rows = 0;
  while (rows < declarations.size() && !declarations[rows].name.empty()) ++rows;
  b->table.reserve(rows);
  b->vars.reserve(rows);
  b->index.reserve(rows);
  for (const OML_Decl& d : declarations) {
    if (d.name.empty()) break;
    b->table.push_back({std::string(d.name), d.type, std::string(d.def)});
    if (!valid_type(d.type)) continue;
    const auto [it, added] = b->index.try_emplace(d.name, static_cast<std::uint32_t>(b->vars.size()));
    if (added) {
      b->vars.emplace_back();
      b->vars.back().name = it->first;
    }
    reset_var(b->vars[it->second], d.type, d.def);
    if (auto slot = code.slot_index.find(d.name); slot != code.slot_index.end()) b->slot_vars[slot->second] = it->second;
  }
  return b;
}

// Bindings kept per template (and sets of shared variables per binding); a
// program that used more with one template would get the later ones made
// per handle.
constexpr std::size_t kMaxBindings = 8;

}  // namespace

void OML_Template::bind(std::span<const OML_Decl> declarations) {
  std::shared_ptr<OML_Binding> found;
  for (const auto& b : code_->bindings)
    if (b->made_from(declarations)) found = b;
  if (!found) {
    found = make_binding(*code_, declarations);
    if (code_->bindings.size() < kMaxBindings) code_->bindings.push_back(found);
  }
  vars_.clear();
  vars_.reserve(found->vars.size() + 8);
  vars_.insert(vars_.end(), found->vars.begin(), found->vars.end());
  var_index_.clear();
  slot_vars_ = found->slot_vars;
  binding_ = std::move(found);
}

void OML_Template::use_shared(std::shared_ptr<const OML_SharedVars> shared) {
  shared_slot_.clear();
  shared_ = std::move(shared);
  if (!shared_) return;
  if (binding_) {
    for (const auto& [set, slots] : binding_->shared_slots) {
      if (set == shared_) {
        shared_slot_ = slots;
        return;
      }
    }
  }
  shared_slot_.assign(slot_names_.size(), kNone);
  for (std::uint32_t i = 0; i < slot_names_.size(); ++i)
    if (auto it = shared_->index.find(slot_names_[i]); it != shared_->index.end()) shared_slot_[i] = it->second;
  if (binding_ && binding_->shared_slots.size() < kMaxBindings) binding_->shared_slots.emplace_back(shared_, shared_slot_);
}

int OML_Template::declare(std::string_view name, int type, std::string_view def) {
  if (name.empty() || !valid_type(type)) return -1;
  std::uint32_t index = own_index(name);
  if (index == kNone) {
    const auto [it, added] = var_index_.try_emplace(name, static_cast<std::uint32_t>(vars_.size()));
    try {
      vars_.emplace_back();
    } catch (...) {
      var_index_.erase(it);
      throw;
    }
    vars_.back().name = it->first;
    index = it->second;
  }
  reset_var(vars_[index], type, def);
  if (!slot_index_.empty()) {
    if (auto slot = slot_index_.find(name); slot != slot_index_.end()) slot_vars_[slot->second] = index;
  }
  return 0;
}

bool OML_Template::truth(std::uint32_t slot) const {
  const OML_Var* v = var_of(slot);
  if (v == nullptr) return false;
  switch (v->type) {
    case OML_IF: return v->value == 1;
    case OML_INT:
    case OML_SWITCH: return v->value != 0;
    case OML_STRING: return !v->text.empty();
    case OML_CALLBACK: return static_cast<bool>(v->callback);
    default: return false;
  }
}

void OML_Template::print(const Node& n) {
  const OML_Var* v = var_of(n.a);
  if (v == nullptr) return;
  switch (v->type) {
    case OML_STRING:
      if (v->text.empty()) return;
      switch (n.esc) {
        case Esc::Html: write_html(v->text); break;
        case Esc::Raw: platform::out_write(v->text); break;
        case Esc::Url: write_url(v->text, escape_buf_); break;
        case Esc::Js: write_js(v->text, escape_buf_); break;
      }
      return;
    case OML_INT:
    case OML_IF:
    case OML_SWITCH:
      // Digits and a minus sign are the same under every escape.
      platform::out_number(v->value);
      return;
    default:
      return;
  }
}

std::uint32_t OML_Template::switch_target(const Node& n) const {
  const SwitchTable& t = switches_[n.b];
  std::optional<long> number;
  if (const OML_Var* v = var_of(n.a)) {
    if (v->type == OML_INT || v->type == OML_IF || v->type == OML_SWITCH) {
      number = v->value;
    } else if (v->type == OML_STRING) {
      number = parse_long(trim(v->text));
    }
  }
  if (number) {
    for (std::uint32_t i = t.begin; i < t.begin + t.count; ++i)
      if (cases_[i].value == *number) return cases_[i].target;
  }
  return t.default_target;
}

int OML_Template::run(OML_State& state) {
  for (;;) {
    const Node& n = nodes_[pc_];
    switch (n.op) {
      case Op::Text:
        // In range: checked when the template was parsed or its form read.
        platform::out_write(std::string_view(literals_.data() + n.a, n.b));
        ++pc_;
        break;
      case Op::Var:
        print(n);
        ++pc_;
        break;
      case Op::Branch:
        pc_ = truth(n.a) != n.negate ? pc_ + 1 : n.b;
        break;
      case Op::Jump:
        pc_ = n.b;
        break;
      case Op::Switch:
        pc_ = switch_target(n);
        break;
      case Op::LoopStart:
        frames_.push_back(pc_);
        between_passes_ = true;
        state.loop = slot_names_[n.a];
        return 1;
      case Op::LoopEnd:
        // The end of one pass of the innermost open loop.
        between_passes_ = true;
        state.loop = slot_names_[n.a];
        return 1;
      case Op::Call: {
        ++pc_;
        const OML_Var* v = var_of(n.a);
        if (v != nullptr && v->type == OML_CALLBACK && v->callback) {
          // A copy: the callback may rebind its own variable while it runs.
          OML_Callback fn = v->callback;
          (void)fn();
          // A fatal error drawn by the callback ends this template too.
          if (platform::out_ended()) return finish(state);
        }
        break;
      }
      case Op::End:
        finished_ = true;
        state.loop = {};
        return 0;
    }
  }
}

int OML_Template::execute(OML_State& state) {
  if (busy_) return -1;
  busy_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{busy_};
  if (platform::out_ended()) return finish(state);
  if (!header_done_ && (mode == 0 || mode == 1)) {
    header_done_ = true;
    OML_HeaderPrint(32);
  }
  if (finished_) {
    state.loop = {};
    return 0;
  }
  if (between_passes_) {
    between_passes_ = false;
    pc_ = frames_.back() + 1;
  }
  try {
    return run(state);
  } catch (...) {
    // Out of memory or a throwing callback: the template cannot go on.
    finished_ = true;
    failed_ = true;
    frames_.clear();
    between_passes_ = false;
    return -1;
  }
}

int OML_Template::exit_loop() {
  if (busy_ || frames_.empty()) return -1;
  const std::uint32_t start = frames_.back();
  frames_.pop_back();
  pc_ = nodes_[start].b + 1;
  between_passes_ = false;
  return 0;
}

namespace {

bool same_nocase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool fills_loop(const OML_LoopFill& f, std::string_view loop) {
  if (f.match == OML_Match::kExact) return loop == f.name;
  return loop.size() >= f.name.size() && same_nocase(loop.substr(0, f.name.size()), f.name);
}

}  // namespace

int OML_Template::serve(OML_State& state, int rc) {
  while (rc == 1 && frames_.size() > fill_depth_) {
    const std::size_t depth = frames_.size();
    const auto fill = std::find_if(fills_.begin(), fills_.end(),
                                   [&](const OML_LoopFill& f) { return fills_loop(f, state.loop); });
    if (fill != fills_.end() && fill->fill) {
      struct Restore {
        std::size_t& depth;
        std::size_t outer;
        ~Restore() { depth = outer; }
      } restore{fill_depth_, fill_depth_};
      fill_depth_ = depth;
      fill->fill(this, state);
    }
    if (finished_) {
      // The response ended during a pass; else the pass failed, or the
      // filler left its loop and ran on.
      finish(state);
      return !failed_ && platform::out_ended() ? 0 : -1;
    }
    // The filler must leave its loop open: OML_ExitLoop is done here.
    if (frames_.size() != depth || exit_loop() != 0) {
      failed_ = true;
      finish(state);
      return -1;
    }
    rc = execute(state);
  }
  return rc;
}

int OML_Template::run_with(std::span<const OML_LoopFill> fills) {
  if (busy_ || driven_ || !frames_.empty()) return -1;
  driven_ = true;
  fills_ = fills;
  fill_depth_ = 0;
  struct Release {
    OML_Template& t;
    ~Release() {
      t.driven_ = false;
      t.fills_ = {};
      t.fill_depth_ = 0;
    }
  } release{*this};
  OML_State state;
  try {
    const int rc = serve(state, execute(state));
    return rc > 0 ? -1 : rc;
  } catch (...) {
    // A filler threw: the template cannot go on.
    finished_ = true;
    failed_ = true;
    frames_.clear();
    between_passes_ = false;
    return -1;
  }
}

// ---- the interface --------------------------------------------------------

namespace {

int init_from_text(std::string_view name, std::string_view text, int mode, OML_Handle& handle,
                   std::span<const OML_Decl> declarations) {
  if (text.size() > kMaxTemplateBytes) {
    LOG_FileLine(kErrorLog, "template error: %s:1: template larger than 4 MiB",
                 std::string(name).c_str());
    return -2;
  }
  auto t = std::make_unique<OML_Template>();
  t->mode = mode;
  std::string error;
  std::size_t line = 0;
  if (!t->parse(text, error, line)) {
    LOG_FileLine(kErrorLog, "template error: %s:%zu: %s", std::string(name).c_str(), line,
                 error.c_str());
    return -2;
  }
  t->bind(declarations);
  handle = std::move(t);
  return 0;
}

bool valid_mode(int mode) { return mode == 0 || mode == 1 || mode == 3; }

// Templates parsed in this process: a page draws the same frame template
// once per panel.
platform::FileCache<std::shared_ptr<OML_Compiled>>& template_cache() {
  static platform::FileCache<std::shared_ptr<OML_Compiled>> cache;
  return cache;
}


}  // namespace

int OML_InitText(std::string_view name, std::string_view text, int mode, OML_Handle& handle,
                 std::span<const OML_Decl> declarations) {
  handle.reset();
  if (!valid_mode(mode)) return -1;
  try {
    return init_from_text(name, text, mode, handle, declarations);
  } catch (...) {
    handle.reset();
    return -1;
  }
}

int OML_Init(std::string_view template_path, int mode, OML_Handle& handle,
             std::span<const OML_Decl> declarations) {
  handle.reset();
  if (!valid_mode(mode) || template_path.empty()) return -1;
  try {
    const std::string path = platform::resolve_path(template_path);
    const auto use = [&](std::shared_ptr<OML_Compiled> code) {
      return init_from_compiled(std::move(code), mode, handle, declarations);
    };
    auto& cache = template_cache();
    // A page opens its frame template once per panel: the file is looked at
    // once per request.
    if (const auto* code = cache.find_in_request(path)) return use(*code);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const platform::FileIdentity identity = platform::file_identity(st);
    if (const auto* code = cache.find(path, identity)) return use(*code);
    // Parsed by an earlier request: its compiled form is kept under the data
    // root, made from the file as it is now.
    if (st.st_size <= static_cast<off_t>(kMaxTemplateBytes)) {
      if (auto code = load_stored_form(path, st)) return use(cache.store(path, identity, std::move(code)));
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return -1;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // Read at most one byte past the limit, whatever size fstat claimed.
    std::string text;
    if (!platform::read_up_to(fd.get(), text, kMaxTemplateBytes + 1, &st)) return -1;
    const std::size_t got = text.size();
    const int result = init_from_text(template_path, text, mode, handle, declarations);
    if (result == 0 && got == static_cast<std::size_t>(st.st_size)) {
      cache.store(path, platform::file_identity(st), handle->code());
      store_form(path, st, *handle->code());
    }
    return result;
  } catch (...) {
    handle.reset();
    return -1;
  }
}

namespace oml_detail {

std::shared_ptr<OML_Compiled> compiled_of(const OML_Template* handle) {
  return handle == nullptr ? nullptr : handle->code();
}

int init_from_compiled(std::shared_ptr<OML_Compiled> code, int mode, OML_Handle& handle,
                       std::span<const OML_Decl> declarations) {
  handle.reset();
  if (!valid_mode(mode) || !code) return -1;
  try {
    auto t = std::make_unique<OML_Template>(std::move(code));
    t->mode = mode;
    t->bind(declarations);
    handle = std::move(t);
    return 0;
  } catch (...) {
    handle.reset();
    return -1;
  }
}

}  // namespace oml_detail

void platform::reset_template_cache_for_tests() { template_cache().clear(); }

int OML_VarbAppend(OML_Template* handle, std::string_view name, int type, std::string_view def) {
  if (handle == nullptr) return -1;
  try {
    return handle->declare(name, type, def);
  } catch (...) {
    return -1;
  }
}

std::shared_ptr<const OML_SharedVars> OML_SharedMake(std::span<const OML_Decl> variables) {
  try {
    auto shared = std::make_shared<OML_SharedVars>();
    shared->vars.reserve(variables.size());
    shared->index.reserve(variables.size());
    for (const OML_Decl& d : variables) {
      if (d.name.empty()) break;
      if (!valid_type(d.type)) continue;
      const auto [it, added] = shared->index.try_emplace(d.name, static_cast<std::uint32_t>(shared->vars.size()));
      if (added) {
        shared->vars.emplace_back();
        shared->vars.back().name = it->first;
      }
      reset_var(shared->vars[it->second], d.type, d.def);
    }
    return shared;
  } catch (...) {
    return nullptr;
  }
}

bool OML_SharedKey(const OML_SharedVars* shared, std::string& out) {
  if (shared == nullptr) return false;
  if (!shared->key) {
    std::string key;
    const auto field = [&key](std::string_view s) { platform::key_field(key, s); };
    for (const OML_Var& v : shared->vars) {
      if (v.type == OML_CALLBACK) return false;  // not made: asked again, refused again
      field(v.name);
      field(std::to_string(v.type));
      field(v.type == OML_STRING ? v.text : std::to_string(v.value));
    }
    shared->key = std::move(key);
  }
  out += *shared->key;
  return true;
}

int OML_SharedUse(OML_Template* handle, std::shared_ptr<const OML_SharedVars> shared) {
  if (handle == nullptr) return -1;
  try {
    handle->use_shared(std::move(shared));
  } catch (...) {
    return -1;
  }
  return 0;
}

const OML_Var* FindVariable(const OML_Template* handle, std::string_view name) {
  if (handle == nullptr) return nullptr;
  return handle->find(name);
}

OML_Var* OML_VarRef(OML_Template* handle, std::string_view name) {
  return handle == nullptr ? nullptr : handle->find(name);
}

int OML_IntSet(OML_Template* handle, std::string_view name, long value) {
  OML_Var* v = handle == nullptr ? nullptr : handle->find(name);
  if (v == nullptr || (v->type != OML_INT && v->type != OML_IF && v->type != OML_SWITCH))
    return -1;
  v->value = value;
  return 0;
}

int OML_StrSet(OML_Template* handle, std::string_view name, std::string_view value) {
  OML_Var* v = handle == nullptr ? nullptr : handle->find(name);
  if (v == nullptr || v->type != OML_STRING) return -1;
  try {
    v->text.assign(value);
  } catch (...) {
    return -1;
  }
  return 0;
}

int OML_StrDup(OML_Template* handle, std::string_view name, std::string_view value) {
  return OML_StrSet(handle, name, value);
}

int OML_StrFmtSet(OML_Template* handle, std::string_view name, const char* format, ...) {
  OML_Var* v = handle == nullptr ? nullptr : handle->find(name);
  if (v == nullptr || v->type != OML_STRING || format == nullptr) return -1;
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  int rc = 0;
  if (n < 0) {
    rc = -1;
  } else if (static_cast<std::size_t>(n) < sizeof small) {
    v->text.assign(small, static_cast<std::size_t>(n));
  } else {
    try {
      std::string big(static_cast<std::size_t>(n) + 1, '\0');
      std::vsnprintf(big.data(), big.size(), format, again);
      big.resize(static_cast<std::size_t>(n));
      v->text = std::move(big);
    } catch (...) {
      rc = -1;
    }
  }
  va_end(again);
  return rc;
}

int OML_FPSet(OML_Template* handle, std::string_view name, OML_Callback callback) {
  OML_Var* v = handle == nullptr ? nullptr : handle->find(name);
  if (v == nullptr || v->type != OML_CALLBACK) return -1;
  v->callback = std::move(callback);
  return 0;
}

int OML_Execute(OML_Template* handle, OML_State& state) {
  int rc = handle == nullptr ? -1 : handle->execute(state);
  // A pass written by a filler of OML_Run: the loops inside it are served
  // before the pass is done.
  if (rc == 1 && handle->driven()) rc = handle->serve(state, rc);
  state.status = rc;
  return rc;
}

int OML_ExitLoop(OML_Template* handle) { return handle == nullptr ? -1 : handle->exit_loop(); }

int OML_Run(OML_Template* handle, std::span<const OML_LoopFill> fills) {
  return handle == nullptr ? -1 : handle->run_with(fills);
}

void OML_Close(OML_Handle& handle) { handle.reset(); }

void std::default_delete<OML_Template>::operator()(OML_Template* handle) const noexcept {
  delete handle;
}
