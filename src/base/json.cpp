// The parsing and writing behind json.h. nlohmann/json's SAX parser does the lexing
// and validation; the events build a small tree of our own that keeps object members
// in document order (Go processes keys in that order) and the literal text of
// non-integer numbers (so Raw values keep them).
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace varlo::json {

const Error ErrSyntax("JSON invalide");
const Error ErrType("valeur JSON invalide");

// A tagged value: `kind` says which payload field counts, and the others keep their defaults.
// Arrays fill `items`; objects fill `items` and `keys` in step.
class Node {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    negative,
    unsignedInt,
    // Holds literals with a fraction or exponent, and also integers too wide for 64 bits, such as
    // 18446744073709551616.
    number,
    string,
    array,
    object
  };

  Kind kind = Kind::null;
  bool b = false;
  std::int64_t i = 0;   // negative
  std::uint64_t u = 0;  // unsignedInt: every integer from 0 up
  double d = 0;         // number
  std::string text;     // string value, or the literal of a number
  std::vector<Node> items;
  // Same length as `items` for an object, because add() pushes to both. Duplicate keys are all
  // kept; findMember picks among them.
  std::vector<std::string> keys;  // object: the key of items[k]
};

namespace {

using nlohmann::json;

// nlohmann's error id for a number too large for a double ("1e400").
constexpr int kNumberOverflow = 406;

// Builder turns the parser's events into a Node tree.
class Builder {
 public:
  Node root;
  // Set by open(). When a handler returns false the parser stops without calling parse_error, so
  // this flag is how parse() learns the reason.
  bool tooDeep = false;
  bool overflow = false;  // a number beyond the range of a double
  std::size_t errorAt = 0;

  bool null() {
    add();
    return true;
  }
  bool boolean(bool v) {
    Node& n = add();
    n.kind = Node::Kind::boolean;
    n.b = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    Node& n = add();
    // Keeps the two integer kinds disjoint: `negative` is strictly below zero, which lets readers
    // check a single bound per kind.
    if (v >= 0) {
      n.kind = Node::Kind::unsignedInt;
      n.u = static_cast<std::uint64_t>(v);
    } else {
      n.kind = Node::Kind::negative;
      n.i = v;
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node& n = add();
    n.kind = Node::Kind::unsignedInt;
    n.u = v;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    Node& n = add();
    n.kind = Node::Kind::number;
    n.d = v;
    n.text = literal;
    return true;
  }
  bool string(json::string_t& v) {
    Node& n = add();
    n.kind = Node::Kind::string;
    n.text = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool key(json::string_t& k) {
    // The key waits here until the event for its value arrives, when add() moves it into the
    // parent object.
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Drops the pointer to the finished container; its node stays in the tree, and the next value
    // goes to the enclosing one.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // A template because the error's type varies: the overflow error arrives as nlohmann's
  // out_of_range, syntax errors as its parse_error.
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    errorAt = position;
    overflow = e.id == kNumberOverflow;
    return false;
  }

 private:
  // add returns the node for the next value. A parent on the stack is only changed
  // by adding its own children, so the pointers on the stack stay valid.
  Node& add() {
    // Nothing is open, so this is the top-level value itself.
    if (stack_.empty()) return root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::object) top->keys.push_back(std::move(pendingKey_));
    return top->items.emplace_back();
  }
  bool open(Node::Kind kind) {
    // Checked before a node is added: 1000 nested arrays pass and the 1001st "[" stops the parse.
    // This also bounds the recursion of Writer::value over the tree.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      tooDeep = true;
      return false;
    }
    Node& n = add();
    n.kind = kind;
    stack_.push_back(&n);
    return true;
  }

  // The containers still open, outermost first; new values go into the last one.
  std::vector<Node*> stack_;
  std::string pendingKey_;
};

// hex4 reads the four hex digits at `pos`, or returns -1.
long hex4(std::string_view s, std::size_t pos) {
  if (pos + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hexDigitValue(s[pos + k]);
    if (h < 0) return -1;
    // Each digit shifts the earlier ones up four bits: "00e9" gives 0, 0, 0xe, then 0xe9.
    v = v << 4 | h;
  }
  return v;
}

// The -1 that hex4 returns for bad digits falls outside both surrogate ranges, so malformed
// escapes are not taken for surrogates.
bool isHighSurrogate(long v) {
  return v >= 0xD800 && v <= 0xDBFF;
}
bool isLowSurrogate(long v) {
  return v >= 0xDC00 && v <= 0xDFFF;
}

// repair replaces what Go's decoder accepts but nlohmann's parser refuses: bytes that
// are not valid UTF-8 become U+FFFD (one per byte), and \u escapes of unpaired
// surrogates inside strings become \ufffd. Returns false when nothing needed change.
// Anything else that is wrong is left for the parser to report.
bool repair(std::string_view in, std::string& out) {
  // Input before this offset is already in `out`. Nothing is written until the first replacement,
  // so text that needs no change costs no copy.
  std::size_t copied = 0;
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    out.append(in.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  bool inString = false;
  for (std::size_t i = 0; i < in.size();) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      Rune r = decodeRune(in.substr(i));
      // Size 1 marks an undecodable byte. A genuine U+FFFD in the input has the same value but
      // takes three bytes, so it is left as it is.
      if (r.value == kReplacementChar && r.size == 1) {
        replace(i, 1, "\xEF\xBF\xBD");
        ++i;
      } else {
        i += r.size;
      }
      continue;
    }
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= in.size() || in[i + 1] != 'u') {
      i += 2;
      continue;
    }
    long v = hex4(in, i + 2);
    if (isHighSurrogate(v) && i + 11 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
        isLowSurrogate(hex4(in, i + 8))) {
      i += 12;
    } else if (isHighSurrogate(v) || isLowSurrogate(v)) {
      replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 2;
    }
  }
  // Each replacement moves `copied` past at least one byte, so zero means there was none.
  if (copied == 0) return false;
  out.append(in.substr(copied));
  return true;
}

// parse fills `b` from `text`; on failure returns the error.
std::optional<Error> parse(std::string_view text, Builder& b) {
  // Declared outside the `if` because `text` may point into it until sax_parse returns.
  std::string repaired;
  if (repair(text, repaired)) text = repaired;
  bool ok = false;
  try {
    ok = json::sax_parse(text.data(), text.data() + text.size(), &b, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Anything derived from std::exception that the parser throws becomes an ordinary error here,
    // so callers handle one failure path.
    return Error(fmt::format("JSON invalide : {}", e.what()), ErrSyntax);
  }
  if (ok) return std::nullopt;
  // Tested first and reported without an offset: a stop for depth doesn't go through parse_error,
  // so `errorAt` was not set.
  if (b.tooDeep) return Error("JSON invalide : imbrication trop profonde", ErrSyntax);
  if (b.overflow) {
    return Error(fmt::format("JSON invalide : nombre hors des limites à l'octet {}", b.errorAt),
                 ErrSyntax);
  }
  return Error(fmt::format("JSON invalide à l'octet {}", b.errorAt), ErrSyntax);
}

// shorten keeps messages readable when a literal is huge.
std::string shorten(std::string_view s) {
  // Counted in bytes. Callers pass number literals, which are ASCII, so the cut can't split a
  // character.
  constexpr std::size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "…";
}

// Scalars are shown by value, but strings, arrays and objects just by their type, which keeps
// their contents out of error messages.
std::string describeValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return n.b ? "true" : "false";
    case Node::Kind::negative:
      return std::to_string(n.i);
    case Node::Kind::unsignedInt:
      return std::to_string(n.u);
    case Node::Kind::number:
      return shorten(n.text);
    case Node::Kind::string:
      return "une chaîne";
    case Node::Kind::array:
      return "un tableau";
    case Node::Kind::object:
      return "un objet";
  }
  return "?";
}

// Goes by spelling, not value: "1.0" and "1e3" count as fractions although they are whole. An
// oversized integer has none of these characters, so callers can report it as out of range
// instead.
bool isFraction(std::string_view literal) {
  return literal.find_first_of(".eE") != std::string_view::npos;
}

// The longest 64-bit integers take 20 characters, so the buffer can't run out and the result's
// error code needs no check.
template <typename T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// ---- Decoder ----

std::string Decoder::pathText() const {
  return quote(path_);
}

// Returns false so that a reader can record the error and fail in one statement. An empty path
// means the top-level value is at fault.
bool Decoder::typeError(const Node& n, std::string_view expected) {
  std::string subject = path_.empty() ? "la valeur" : pathText();
  error_ =
      Error(fmt::format("JSON : {} doit être {} (reçu : {})", subject, expected, describeValue(n)),
            ErrType);
  return false;
}

bool Decoder::rangeError(std::string_view literal, std::string_view lo, std::string_view hi) {
  std::string subject = path_.empty() ? "valeur" : pathText();
  error_ = Error(
      fmt::format("JSON : {} : {} hors des limites ({} à {})", subject, shorten(literal), lo, hi),
      ErrType);
  return false;
}

// Returns the path length before the key, for popTo to cut back to. With "devices[2]", pushing
// "port" returns 10 and leaves "devices[2].port"; popTo(10) restores the former path.
std::size_t Decoder::pushKey(std::string_view key) {
  std::size_t mark = path_.size();
  if (!path_.empty()) path_ += '.';
  path_ += key;
  return mark;
}

std::size_t Decoder::pushIndex(std::size_t index) {
  std::size_t mark = path_.size();
  path_ += '[';
  appendNumber(path_, index);
  path_ += ']';
  return mark;
}

void Decoder::skipFailure() {
  if (!error_) return;
  skipped_.push_back(std::move(*error_));
  // Moving from an optional's value leaves the optional engaged. Without the reset, failed() would
  // stay true and Fields would ignore the remaining members.
  error_.reset();
}

// The node tree belongs to the local Builder, so `read` must copy what it needs and keep no
// reference to a Node.
Result<void> Decoder::run(std::string_view text, FnRef<bool(const Node&)> read) {
  Builder b;
  if (auto err = parse(text, b)) return fail(std::move(*err));
  if (read(b.root)) return {};
  // Covers a reader that returns false without recording an error, as a specialised Codec could.
  if (!error_) error_ = Error("JSON : valeur invalide", ErrType);
  return fail(*error_);
}

// ---- reading ----

namespace detail {

bool isNull(const Node& n) {
  return n.kind == Node::Kind::null;
}
bool isObject(const Node& n) {
  return n.kind == Node::Kind::object;
}

// Scans the whole object, since a later duplicate replaces an earlier one. For
// {"Port":1,"port":2,"PORT":3} and key "port", 1 is noted as folded, 2 becomes exact, 3 is then
// ignored, and 2 is returned.
const Node* findMember(const Node& n, std::string_view key) {
  const Node* exact = nullptr;
  const Node* folded = nullptr;
  for (std::size_t k = 0; k < n.keys.size(); ++k) {
    if (n.keys[k] == key) {
      exact = &n.items[k];
    } else if (exact == nullptr && equalFold(n.keys[k], key)) {
      folded = &n.items[k];
    }
  }
  return exact != nullptr ? exact : folded;
}

bool readString(Decoder& d, const Node& n, std::string& out) {
  if (n.kind != Node::Kind::string) return d.typeError(n, "une chaîne");
  out = n.text;
  return true;
}

bool readBool(Decoder& d, const Node& n, bool& out) {
  if (n.kind != Node::Kind::boolean) return d.typeError(n, "un booléen");
  out = n.b;
  return true;
}

// `lo` and `hi` are the limits of the caller's integer type, so its narrowing cast afterwards
// loses nothing. `out` is untouched on failure. For an 8-bit type, 200 gives a range error quoting
// -128 and 127.
bool readSigned(Decoder& d, const Node& n, std::int64_t& out, std::int64_t lo, std::int64_t hi) {
  auto range = [&](std::string_view literal) {
    return d.rangeError(literal, std::to_string(lo), std::to_string(hi));
  };
  switch (n.kind) {
    case Node::Kind::negative:
      if (n.i < lo) return range(std::to_string(n.i));
      out = n.i;
      return true;
    case Node::Kind::unsignedInt:
      // The cast needs `hi` to be non-negative, which holds for the maximum of any signed type.
      // Comparing as unsigned also handles values above the int64 range.
      if (n.u > static_cast<std::uint64_t>(hi)) return range(std::to_string(n.u));
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Node::Kind::number:
      // An integer literal only arrives here when it does not fit 64 bits.
      if (isFraction(n.text)) return d.typeError(n, "un nombre entier");
      return range(n.text);
    default:
      return d.typeError(n, "un nombre entier");
  }
}

bool readUnsigned(Decoder& d, const Node& n, std::uint64_t& out, std::uint64_t hi) {
  auto range = [&](std::string_view literal) {
    return d.rangeError(literal, "0", std::to_string(hi));
  };
  switch (n.kind) {
    // A negative integer has the right type but the wrong range, so it gets the range message.
    case Node::Kind::negative:
      return range(std::to_string(n.i));
    case Node::Kind::unsignedInt:
      if (n.u > hi) return range(std::to_string(n.u));
      out = n.u;
      return true;
    case Node::Kind::number:
      if (isFraction(n.text)) return d.typeError(n, "un nombre entier");
      return range(n.text);
    default:
      return d.typeError(n, "un nombre entier");
  }
}

bool readDouble(Decoder& d, const Node& n, double& out) {
  switch (n.kind) {
    case Node::Kind::negative:
      out = static_cast<double>(n.i);
      return true;
    case Node::Kind::unsignedInt:
      // Integers beyond 2^53 may round: 9007199254740993 reads as 9007199254740992.
      out = static_cast<double>(n.u);
      return true;
    case Node::Kind::number:
      // The parser refuses numbers beyond the range of a double, so n.d is finite.
      out = n.d;
      return true;
    default:
      return d.typeError(n, "un nombre");
  }
}

bool readRaw(Decoder&, const Node& n, Raw& out) {
  // HTML escaping is off so that "<" is stored as is. Codec<Raw> later writes through Writer::raw,
  // which parses this text again and applies the escaping of the outer writer.
  Writer w(/*indent=*/false, /*escapeHtml=*/false);
  w.value(n);
  out.text = w.take();
  return true;
}

bool readArray(Decoder& d, const Node& n, FnRef<bool(const Node&)> each) {
  if (n.kind != Node::Kind::array) return d.typeError(n, "un tableau");
  for (std::size_t k = 0; k < n.items.size(); ++k) {
    std::size_t mark = d.pushIndex(k);
    bool ok = each(n.items[k]);
    // The path is restored on failure too. The error message already contains its own copy, and in
    // lenient mode the decode goes on with this path.
    d.popTo(mark);
    if (!ok) return false;
  }
  return true;
}

// Duplicate keys are each passed on, so a callback that overwrites, like the map codec's, ends
// with the last one.
bool readObject(Decoder& d, const Node& n, FnRef<bool(const std::string&, const Node&)> each) {
  if (n.kind != Node::Kind::object) return d.typeError(n, "un objet");
  for (std::size_t k = 0; k < n.items.size(); ++k) {
    std::size_t mark = d.pushKey(n.keys[k]);
    bool ok = each(n.keys[k], n.items[k]);
    d.popTo(mark);
    if (!ok) return false;
  }
  return true;
}

bool readRecord(Decoder& d, const Node& n, FnRef<void(Fields&)> describe) {
  if (n.kind != Node::Kind::object) return d.typeError(n, "un objet");
  Fields f(d, n);
  describe(f);
  // `describe` returns nothing, so the outcome is read from the decoder. In lenient mode, member
  // failures have already moved to the skipped list and the record still counts as read.
  return !d.failed();
}

}  // namespace detail

// ---- writing ----

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Writes the separator due before a value or key. A value right after its key needs none, because
// key() already came through here; at top level no container is open, so there is none either.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  // The number of open containers is the depth of their direct members.
  if (indent_) newline(empty_.size());
}

void Writer::open(char c) {
  // Must come before the push: the comma and line break belong to the parent, not to the container
  // being opened.
  beforeValue();
  out_ += c;
  empty_.push_back(true);
}

// Needs a matching open(), as it reads the last entry of `empty_`. Popping before the newline
// lines the bracket up with the parent's level, and an empty container stays on one line as [] or
// {}.
void Writer::close(char c) {
  bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (indent_ && !wasEmpty) newline(empty_.size());
  out_ += c;
}

void Writer::beginObject() {
  open('{');
}
void Writer::endObject() {
  close('}');
}
void Writer::beginArray() {
  open('[');
}
void Writer::endArray() {
  close(']');
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(s);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  beforeValue();
  appendNumber(out_, v);
}

void Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  appendNumber(out_, v);
}

void Writer::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // Go's float format: plain decimals from 1e-6 up to 1e21, exponent form outside,
  // the shortest text that reads back as the same double, "e-07" shortened to "e-7".
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet must be written in plain form.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t n = s.size();
  // to_chars writes at least two exponent digits. For 1.5e-7 it gives "1.5e-07": the copy stops
  // after "1.5e-" and the final 7 is added. "1e+21" and "1e-10" don't match and pass unchanged.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out_.append(s.substr(0, n - 2));
    out_ += s[n - 1];
    return;
  }
  out_ += s;
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(std::string_view text) {
  Builder b;
  // The text is parsed in full before any output, so a bad one yields a single null and no
  // fragment of itself.
  if (text.empty() || parse(text, b)) return null();
  value(b.root);
}

void Writer::value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return null();
    case Node::Kind::boolean:
      return boolean(n.b);
    case Node::Kind::negative:
      return integer(n.i);
    case Node::Kind::unsignedInt:
      return unsignedInteger(n.u);
    case Node::Kind::number:
      // The literal is copied as it was read, so 1.50 stays 1.50. As no other writer method is
      // called here, the separator has to be requested directly.
      beforeValue();
      out_ += n.text;
      return;
    case Node::Kind::string:
      return string(n.text);
    case Node::Kind::array:
      beginArray();
      for (const Node& item : n.items) value(item);
      return endArray();
    case Node::Kind::object:
      beginObject();
      for (std::size_t k = 0; k < n.items.size(); ++k) {
        key(n.keys[k]);
        value(n.items[k]);
      }
      return endObject();
  }
}

void Writer::appendQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t pending = 0;  // start of the bytes not yet copied
  // Bytes that need no escape are copied in runs. Each escape first flushes the run before it,
  // then moves `pending` past the escaped bytes.
  auto flush = [&](std::size_t i) { out_.append(s.substr(pending, i - pending)); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escapeHtml_)) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
      pending = ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (r.value == kReplacementChar && r.size == 1) {
      flush(i);
      out_ += "\\ufffd";
      pending = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they stay escaped for script
    // consumers, as Go does.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out_ += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      pending = i += r.size;
      continue;
    }
    i += r.size;
  }
  // Copies the run after the last escape, or the whole string when nothing was escaped.
  flush(s.size());
  out_ += '"';
}

}  // namespace varlo::json
