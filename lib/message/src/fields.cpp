// Structured header fields: content types and dispositions with their
// parameters (RFC 2045, RFC 2183, RFC 2231), address lists (RFC 5322),
// dates (RFC 5322 and its obsolete forms). Each parser reads its field once
// from left to right, so its time is in proportion to the field's length
// whatever the sender wrote; an unterminated quote, comment or angle
// bracket runs to the end of the field.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "platform/charset.h"
#include "platform/mail_text.h"

namespace message::detail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

using platform::ascii_iequals;

// The text of a comment whose "(" is at `pos` (nested comments and quoted
// pairs included); `pos` is left after its ")", or at the end.
std::string read_comment(std::string_view s, size_t& pos) {
  std::string out;
  int depth = 0;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '\\' && pos < s.size()) {
      out += s[pos++];
      continue;
    }
    if (c == '(' && depth++ == 0) continue;
    if (c == ')' && --depth == 0) break;
    out += c;
  }
  return out;
}

// `text` with its encoded words decoded, control characters made blanks and
// outer blanks taken off.
std::string words_decoded(std::string_view text) { return decode_field(text, "", std::string::npos); }

// The content of a quoted string whose '"' is at `pos`, quoted pairs
// undone; `pos` is left after the closing quote, or at the end.
std::string read_quoted(std::string_view s, size_t& pos) {
  std::string out;
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') break;
    if (c == '\\' && pos < s.size()) {
      out += s[pos++];
      continue;
    }
    out += c;
  }
  return out;
}

// Passes blanks and comments.
void skip_cfws(std::string_view s, size_t& pos) {
  while (pos < s.size()) {
    if (is_blank(s[pos])) ++pos;
    else if (s[pos] == '(') (void)read_comment(s, pos);
    else break;
  }
}

// --- content types and dispositions ---

// A byte of a MIME token (RFC 2045): printable ASCII but for the blank and
// the tspecials.
bool is_mime_token(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string read_token(std::string_view s, size_t& pos) {
  const size_t start = pos;
  while (pos < s.size() && is_mime_token(s[pos])) ++pos;
  std::string out(s.substr(start, pos - start));
  for (char& c : out) c = lower(c);
  return out;
}

// One piece of a parameter: the whole value, or one section of an RFC 2231
// continuation.
struct Section {
  int index = -1;         // -1: not a continuation
  bool extended = false;  // written with "*=": charset'language'%XX
  std::string value;
};

// The parameters a reader needs, each as the sections the field gave it.
struct Parameters {
  static constexpr std::string_view kNames[] = {"charset", "boundary", "name", "filename"};
  std::vector<Section> sections[std::size(kNames)];

  std::vector<Section>* find(std::string_view name) {
    for (size_t i = 0; i < std::size(kNames); ++i)
      if (name == kNames[i]) return &sections[i];
    return nullptr;
  }
};

// An RFC 2231 section number: at most four digits, no leading zero but for
// "0" itself; -1 when it is none.
int section_index(std::string_view digits) {
  if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), is_digit) ||
      (digits.size() > 1 && digits[0] == '0'))
    return -1;
  int n = 0;
  for (const char c : digits) n = n * 10 + (c - '0');
  return n;
}

// The parameters after the value of a Content-Type or Content-Disposition
// field, `pos` at the first ";". Parameters of other names are passed over.
void read_parameters(std::string_view s, size_t pos, Parameters& params) {
  while (pos < s.size()) {
    // To the next ";": whatever stands before it is no parameter.
    while (pos < s.size() && s[pos] != ';') {
      if (s[pos] == '"') (void)read_quoted(s, pos);
      else if (s[pos] == '(') (void)read_comment(s, pos);
      else ++pos;
    }
    if (pos >= s.size()) return;
    ++pos;
    skip_cfws(s, pos);
    // attribute ["*" section] ["*"]
    const size_t name_start = pos;
    while (pos < s.size() && is_mime_token(s[pos])) ++pos;
    std::string_view attribute = s.substr(name_start, pos - name_start);
    skip_cfws(s, pos);
    if (pos >= s.size() || s[pos] != '=') continue;
    ++pos;
    skip_cfws(s, pos);
    Section section;
    if (attribute.ends_with('*')) {
      section.extended = true;
      attribute.remove_suffix(1);
    }
    const size_t star = attribute.find('*');
    if (star != std::string_view::npos) {
      section.index = section_index(attribute.substr(star + 1));
      attribute = attribute.substr(0, star);
      if (section.index < 0) continue;
    }
    // The value: a quoted string, else the run of bytes up to a blank, ";"
    // or comment (lenient: boundaries are often written unquoted with "=").
    if (pos < s.size() && s[pos] == '"') {
      section.value = read_quoted(s, pos);
    } else {
      const size_t start = pos;
      while (pos < s.size() && !is_blank(s[pos]) && s[pos] != ';' && s[pos] != '(' && s[pos] != '"') ++pos;
      section.value.assign(s.substr(start, pos - start));
    }
    std::string name(attribute);
    for (char& c : name) c = lower(c);
    if (std::vector<Section>* list = params.find(name)) list->push_back(std::move(section));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_percent_decoded(std::string_view v, std::string& out) {
  for (size_t i = 0; i < v.size(); ++i) {
    const int hi = v[i] == '%' && i + 2 < v.size() ? hex_value(v[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(v[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
}

// A parameter's value in UTF-8 from its sections. An extended value
// written whole ("name*=") wins, then continuations, then a plain value
// (the fallback mailers write for readers without RFC 2231). Continuations
// are put in the order of their numbers; runs of extended sections are
// decoded in the charset the first section names (when it names none, or
// one not known here: UTF-8 when valid, else Windows-1252). A plain
// value's encoded words, which many mailers write into quoted file names,
// are decoded when `words` is set.
std::string parameter_value(std::vector<Section>& sections, bool words) {
  if (sections.empty()) return {};
  const auto whole_extended =
      std::find_if(sections.begin(), sections.end(), [](const Section& s) { return s.index < 0 && s.extended; });
  const auto whole = std::find_if(sections.begin(), sections.end(), [](const Section& s) { return s.index < 0; });
  const bool continued =
      std::any_of(sections.begin(), sections.end(), [](const Section& s) { return s.index >= 0; });
  std::vector<Section> parts;
  if (whole_extended != sections.end()) {
    parts.push_back(std::move(*whole_extended));
  } else if (!continued) {
    parts.push_back(std::move(*whole));
  } else {
    std::erase_if(sections, [](const Section& s) { return s.index < 0; });
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.index < b.index; });
    // A number given twice: the first one written counts.
    for (Section& s : sections)
      if (parts.empty() || parts.back().index != s.index) parts.push_back(std::move(s));
  }
  std::string label;
  if (parts.front().extended && parts.front().index <= 0) {
    std::string& v = parts.front().value;
    const size_t q1 = v.find('\'');
    const size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 != std::string::npos) {
      label = v.substr(0, q1);
      v.erase(0, q2 + 1);  // the charset and language go
    }
  }
  std::string out;
  std::string run;  // percent-decoded bytes of consecutive extended sections
  const auto flush = [&] {
    if (run.empty()) return;
    bool known = true;
    out += label_to_utf8(run, label, MLC_ISO_8859_1, known);
    run.clear();
  };
  bool any_extended = false;
  for (const Section& s : parts) {
    if (s.extended) {
      append_percent_decoded(s.value, run);
      any_extended = true;
    } else {
      flush();
      out += s.value;
    }
  }
  flush();
  if (words && !any_extended) return words_decoded(out);
  return valid_utf8(out) ? out : value_to_utf8(out, MLC_UTF8);
}

// The value of a Content-Type or Content-Disposition field: the main
// value's text and the parameters.
struct MainValue {
  std::string first;   // type, or disposition kind, lower case
  std::string second;  // subtype (after "/"), lower case
  bool slash = false;
  bool blank = true;   // nothing but blanks and comments before the first ";"
  bool clean = true;   // no other text before the first ";"
};

MainValue read_main_value(std::string_view s, size_t& pos) {
  MainValue v;
  skip_cfws(s, pos);
  if (pos >= s.size() || s[pos] == ';') return v;
  v.blank = false;
  v.first = read_token(s, pos);
  skip_cfws(s, pos);
  if (pos < s.size() && s[pos] == '/') {
    v.slash = true;
    ++pos;
    skip_cfws(s, pos);
    v.second = read_token(s, pos);
    skip_cfws(s, pos);
  }
  if (pos < s.size() && s[pos] != ';') v.clean = false;
  return v;
}

// --- addresses ---

// A byte that ends an atom in an address field. Non-ASCII bytes (UTF-8 of
// internationalised addresses, names written raw) are atom bytes.
bool ends_atom(char c) { return is_blank(c) || std::string_view("()<>@,;:\\\"[]").find(c) != std::string_view::npos; }

struct Token {
  enum Kind { kAtom, kQuoted, kLiteral, kSpecial, kEnd } kind = kEnd;
  std::string text;  // an atom's bytes, a quoted string's content, a literal with its brackets
  char special = 0;
};

// The tokens of an address field, comments kept aside: the last comment
// read is in `comment` (the name of an obsolete "addr (Name)" mailbox).
class AddressLexer {
 public:
  explicit AddressLexer(std::string_view s) : s_(s) {}

  Token next() {
    // A comment belongs to the address it stands in: none carries over a
    // separator.
    if (last_ == ',' || last_ == ';' || last_ == ':') comment.clear();
    Token t = read();
    last_ = t.kind == Token::kSpecial ? t.special : 0;
    return t;
  }

  std::string comment;

 private:
  Token read() {
    Token t;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '(') {
        comment = read_comment(s_, pos_);
      } else {
        break;
      }
    }
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    if (c == '"') {
      t.kind = Token::kQuoted;
      t.text = read_quoted(s_, pos_);
    } else if (c == '[') {
      t.kind = Token::kLiteral;
      const size_t start = pos_++;
      while (pos_ < s_.size() && s_[pos_] != ']') pos_ += s_[pos_] == '\\' && pos_ + 1 < s_.size() ? 2 : 1;
      pos_ = std::min(pos_ + 1, s_.size());
      t.text.assign(s_.substr(start, pos_ - start));
    } else if (ends_atom(c)) {
      t.kind = Token::kSpecial;
      t.special = c;
      ++pos_;
    } else {
      t.kind = Token::kAtom;
      const size_t start = pos_;
      while (pos_ < s_.size() && !ends_atom(s_[pos_])) ++pos_;
      t.text.assign(s_.substr(start, pos_ - start));
    }
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
  char last_ = 0;
};

// --- RFC 3492 punycode ---

// The code points of UTF-8 text; invalid bytes read as U+FFFD.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size() || !valid_utf8(s.substr(i, n))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

char punycode_digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t punycode_adapt(uint32_t delta, uint32_t points, bool first) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The punycode (RFC 3492) of `cps`, without the "xn--" prefix. Time in the
// number of code points times the number of distinct ones: callers bound
// the label first.
std::string punycode(const std::vector<uint32_t>& cps) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26;
  std::string out;
  for (const uint32_t c : cps)
    if (c < 0x80) out += static_cast<char>(c);
  const auto basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint64_t n = 0x80, delta = 0;
  uint32_t bias = 72;
  while (handled < cps.size()) {
    uint64_t m = UINT64_MAX;
    for (const uint32_t c : cps)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const uint32_t c : cps) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += punycode_digit(static_cast<uint32_t>(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out += punycode_digit(static_cast<uint32_t>(q));
      bias = punycode_adapt(static_cast<uint32_t>(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A domain in its ASCII form: each label that is not ASCII as "xn--" and
// its punycode, with its ASCII letters in lower case (no other IDNA
// mapping). A label longer than a DNS label may be (63 code points) is no
// domain's: its non-ASCII characters are shown as "?".
std::string ascii_domain(std::string_view domain) {
  std::string out;
  size_t start = 0;
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    const std::string_view label = domain.substr(start, dot - start);
    if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      out += label;
    } else {
      std::vector<uint32_t> cps = code_points(label);
      for (uint32_t& c : cps)
        if (c >= 'A' && c <= 'Z') c += 32;
      if (cps.size() <= 63) {
        out += "xn--" + punycode(cps);
      } else {
        for (const uint32_t c : cps) out += c < 0x80 ? static_cast<char>(c) : '?';
      }
    }
    if (dot < domain.size()) out += '.';
    start = dot + 1;
  }
  return out;
}

// An address as written: local part and domain, the domain in ASCII.
std::string address_text(const std::string& address) {
  // The "@" that ends the local part: the first one outside quotes.
  size_t at = std::string::npos;
  bool quoted = false;
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '\\' && quoted) ++i;
    else if (address[i] == '"') quoted = !quoted;
    else if (address[i] == '@' && !quoted) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return address;
  return address.substr(0, at + 1) + ascii_domain(std::string_view(address).substr(at + 1));
}

void append_token_text(std::string& out, const Token& t) {
  if (t.kind == Token::kQuoted) {
    out += '"';
    for (const char c : t.text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else if (t.kind == Token::kSpecial) {
    out += t.special;
  } else {
    out += t.text;
  }
}

// A display name: quoted when it holds a character that could be taken for
// an address or a separator, so that a name never passes for another
// address.
void append_name(std::string& out, const std::string& n) {
  if (n.find_first_of("\"<>@,;:") == std::string::npos) {
    out += n;
    return;
  }
  out += '"';
  for (const char c : n) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// The words of a phrase before they are known to be a name or an address.
struct Phrase {
  std::vector<Token> words;
  std::string name() const {
    std::string joined;
    for (const Token& w : words) {
      if (!joined.empty()) joined += ' ';
      joined += w.text;
    }
    return words_decoded(joined);
  }
  // As an address (a bare address read so far): its words as written.
  std::string as_address() const {
    std::string s;
    for (const Token& w : words) append_token_text(s, w);
    return s;
  }
};

class AddressList {
 public:
  explicit AddressList(std::string_view s) : lex_(s) {}

  std::string run() {
    Token t = lex_.next();
    while (t.kind != Token::kEnd) t = address(t);
    if (in_group_) out_ += ';';
    return out_;
  }

 private:
  void separate() {
    if (!out_.empty() && out_.back() != ':') out_ += ", ";
    else if (!out_.empty()) out_ += ' ';
  }

  void mailbox(const std::string& name, const std::string& address) {
    if (name.empty() && address.empty()) return;
    separate();
    if (name.empty()) {
      out_ += address_text(address);
      return;
    }
    append_name(out_, name);
    out_ += " <" + address_text(address) + ">";
  }

  // A mailbox of only a phrase ("To: alice"): one plain word is taken for
  // a local address; other phrases are names without an address.
  void bare(const Phrase& p) {
    if (p.words.empty()) return;
    const Token& w = p.words.front();
    if (p.words.size() == 1 && w.kind == Token::kAtom && !w.text.starts_with("=?")) {
      mailbox(lex_.comment.empty() ? std::string() : words_decoded(lex_.comment), w.text);
      return;
    }
    separate();
    append_name(out_, p.name());
    out_ += " <>";
  }

  // Passes what follows a mailbox up to the "," or ";" that ends it.
  Token to_separator(Token t) {
    while (t.kind != Token::kEnd && !(t.kind == Token::kSpecial && (t.special == ',' || t.special == ';')))
      t = lex_.next();
    return t;
  }

  // One address starting at `t`; returns the token after it.
  Token address(Token t) {
    Phrase phrase;
    while (true) {
      if (t.kind == Token::kAtom || t.kind == Token::kQuoted || t.kind == Token::kLiteral) {
        phrase.words.push_back(std::move(t));
        t = lex_.next();
        continue;
      }
      if (t.kind == Token::kEnd) {
        bare(phrase);
        return t;
      }
      switch (t.special) {
        case '<':
          lex_.comment.clear();  // only a comment after the address names it
          return angle(phrase);
        case '@':
          lex_.comment.clear();
          return bare_address(phrase);
        case ':':
          if (!in_group_) {
            separate();
            append_name(out_, phrase.name());
            out_ += ':';
            in_group_ = true;
            return lex_.next();
          }
          phrase.words.clear();  // a group within a group: its name is passed over
          break;
        case ',':
          bare(phrase);
          return lex_.next();
        case ';':
          bare(phrase);
          if (in_group_) {
            out_ += ';';
            in_group_ = false;
          }
          return lex_.next();
        default:
          break;  // ">", "\" and the like out of place: passed over
      }
      t = lex_.next();
    }
  }

  // After "<": an optional obsolete route ("@a,@b:"), the address, ">".
  Token angle(const Phrase& phrase) {
    std::string address;
    Token t = lex_.next();
    if (t.kind == Token::kSpecial && t.special == '@') {
      while (t.kind != Token::kEnd && !(t.kind == Token::kSpecial && (t.special == ':' || t.special == '>')))
        t = lex_.next();
      if (t.kind == Token::kSpecial && t.special == ':') t = lex_.next();
    }
    while (t.kind != Token::kEnd && !(t.kind == Token::kSpecial && std::string_view(">,;<").find(t.special) !=
                                                                        std::string_view::npos)) {
      append_token_text(address, t);
      t = lex_.next();
    }
    if (t.kind == Token::kSpecial && t.special == '>') t = lex_.next();
    // A comment after the address names it when no phrase did.
    std::string name = phrase.name();
    if (name.empty() && !lex_.comment.empty()) name = words_decoded(lex_.comment);
    mailbox(name, address);
    return to_separator(t);
  }

  // After the "@" of an address written without angle brackets.
  Token bare_address(const Phrase& local) {
    std::string address = local.as_address() + "@";
    Token t = lex_.next();
    while (t.kind == Token::kAtom || t.kind == Token::kLiteral || (t.kind == Token::kSpecial && t.special == '@')) {
      append_token_text(address, t);
      t = lex_.next();
    }
    t = to_separator(t);
    const std::string name =
        lex_.comment.empty() ? std::string() : words_decoded(lex_.comment);
    mailbox(name, address);
    return t;
  }

  AddressLexer lex_;
  std::string out_;
  bool in_group_ = false;
};

// --- dates ---

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kWeekdays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr std::string_view kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};

// `word` is `full` or its first three letters (or more of it).
bool names(std::string_view word, std::string_view full) {
  return word.size() >= 3 && word.size() <= full.size() && ascii_iequals(word, full.substr(0, word.size()));
}

// The offset in minutes of a named zone; false when the name is none.
bool zone_name(std::string_view w, int& minutes) {
  static constexpr struct {
    std::string_view name;
    int hours;
  } kZones[] = {{"ut", 0},  {"utc", 0}, {"gmt", 0}, {"z", 0},   {"est", -5}, {"edt", -4},
                {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& z : kZones)
    if (ascii_iequals(w, z.name)) {
      minutes = z.hours * 60;
      return true;
    }
  // Military zones: their sign was given wrongly in RFC 822; RFC 5322
  // reads them as "-0000".
  if (w.size() == 1 && is_alpha(w[0]) && lower(w[0]) != 'j') {
    minutes = 0;
    return true;
  }
  return false;
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A run of at most `max` digits as a number; -1 when `s` is not that.
int number(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || !std::all_of(s.begin(), s.end(), is_digit)) return -1;
  int n = 0;
  for (const char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

void parse_content_type(const std::string& value, ContentType& out) {
  out = ContentType{};
  size_t pos = 0;
  const MainValue v = read_main_value(value, pos);
  Parameters params;
  read_parameters(value, pos, params);
  if (!v.blank) {
    // A type that is no pair of tokens says nothing of the content.
    const bool ok = v.slash && v.clean && !v.first.empty() && !v.second.empty() && v.first.size() <= 127 &&
                    v.second.size() <= 127;
    out.type = ok ? v.first + "/" + v.second : "application/octet-stream";
  }
  out.charset = parameter_value(*params.find("charset"), false);
  out.boundary = parameter_value(*params.find("boundary"), false);
  out.name = parameter_value(*params.find("name"), true);
}

void parse_disposition(const std::string& value, Disposition& out) {
  out = Disposition{};
  size_t pos = 0;
  const MainValue v = read_main_value(value, pos);
  Parameters params;
  read_parameters(value, pos, params);
  out.kind = v.first;
  out.file_name = parameter_value(*params.find("filename"), true);
}

std::string format_addresses(const std::string& value) { return AddressList(value).run(); }

int64_t parse_date(const std::string& value) {
  int day = -1, month = -1, hour = -1, minute = 0, second = 0, zone = 0;
  int64_t year = -1;
  bool have_zone = false;
  std::vector<std::string_view> numbers;  // day and year, in the order written
  const std::string_view s = value;
  size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (is_blank(c) || c == ',') {
      ++pos;
      continue;
    }
    if (c == '(') {
      (void)read_comment(s, pos);
      continue;
    }
    // A token: to the next blank, comma or comment; a sign starts a new one
    // ("10:20:30+0200").
    const size_t start = pos++;
    while (pos < s.size() && !is_blank(s[pos]) && s[pos] != ',' && s[pos] != '(' && s[pos] != '+' && s[pos] != '-')
      ++pos;
    const std::string_view t = s.substr(start, pos - start);
    if (t[0] == '+' || t[0] == '-') {
      const int hhmm = number(t.substr(1), 4);
      if (t.size() != 5 || hhmm < 0 || hhmm % 100 > 59 || have_zone) return 0;
      zone = (hhmm / 100 * 60 + hhmm % 100) * (t[0] == '-' ? -1 : 1);
      have_zone = true;
    } else if (is_digit(t[0]) && t.find(':') != std::string_view::npos) {
      // hh:mm[:ss]
      if (hour >= 0) return 0;
      const size_t c1 = t.find(':');
      const size_t c2 = t.find(':', c1 + 1);
      hour = number(t.substr(0, c1), 2);
      minute = number(t.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1), 2);
      second = c2 == std::string_view::npos ? 0 : number(t.substr(c2 + 1), 2);
      if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return 0;
    } else if (is_digit(t[0])) {
      if (number(t, 4) < 0 || numbers.size() >= 2) return 0;
      numbers.push_back(t);
    } else if (std::all_of(t.begin(), t.end(), [](char ch) { return is_alpha(ch) || ch == '.'; })) {
      std::string_view w = t;
      while (!w.empty() && w.back() == '.') w.remove_suffix(1);
      bool known = false;
      for (int m = 0; m < 12 && !known; ++m)
        if (ascii_iequals(w, kMonths[m]) || names(w, kMonthNames[m])) {
          if (month >= 0) return 0;
          month = m + 1;
          known = true;
        }
      for (const std::string_view d : kWeekdays) known = known || names(w, d);
      int minutes = 0;
      if (!known && !have_zone && zone_name(w, minutes)) {
        zone = minutes;
        have_zone = true;
      }
      // Other words (zone names of no fixed offset, "AM"...) are passed over.
    } else {
      return 0;
    }
  }
  if (month < 0 || numbers.size() != 2) return 0;
  // "1 Jul 2025"; also the year first, as some programs write it.
  std::string_view d = numbers[0], y = numbers[1];
  if (d.size() > 2) std::swap(d, y);
  day = number(d, 2);
  year = number(y, 4);
  if (day < 0 || year < 0) return 0;
  // Obsolete years: two digits from 1950 to 2049, three digits from 1900.
  if (y.size() == 2) year += year < 50 ? 2000 : 1900;
  else if (y.size() == 3) year += 1900;
  if (year < 1900 || day < 1 || day > days_in_month(year, month)) return 0;
  if (hour < 0) hour = 0;  // a date without a time: its midnight
  const int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return t - static_cast<int64_t>(zone) * 60;
}

}  // namespace message::detail
