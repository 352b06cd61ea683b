// JSON binding: every record of the system is read and written through this layer,
// with the rules of Go's encoding/json that the wire formats were defined with.
//
// A record type describes its members once, in declaration order, with a free
// function found by argument-dependent lookup:
//
//   struct Device { std::string name; std::optional<int> port; std::vector<std::string> tags; };
//   void describe(Device& d, json::Fields& f) {
//     f("name", d.name);
//     f("port", d.port, json::omitEmpty);
//     f("tags", d.tags, json::neverNull);
//   }
//
//   Result<void> r = json::decode(body, device);      // strict
//   std::string text = json::encode(device);           // compact
//   std::string file = json::encode(device, true);     // indented by two spaces
//
// describe() must live in the record's own namespace. Member types: std::string,
// bool, every integer type (not plain char), double, std::vector<T> (a
// std::vector<std::uint8_t> is a list of numbers, not Go's base64 text),
// std::optional<T>, std::map<std::string, T>, records, json::Raw, in any nesting.
// decode/encode accept any of these at the top level too (a list of records, a map).
// Other types can join by specialising json::Codec<T>.
//
// Reading:
// - keys are matched without regard to ASCII letter case; when the object holds a key
//   spelled exactly like the member, the last such key wins, otherwise the last key
//   (in document order) that differs only by case;
// - unknown keys are ignored; JSON null leaves the member as it was;
// - a value of the wrong type fails the decode with ErrType, naming the member path
//   ("devices[2].port"); integers must be written as integers (no fraction, no
//   exponent, like Go) and fit the member's type;
// - a vector is replaced by the array's elements; a map keeps its entries and gets
//   the object's entries added or replaced; records and optionals that already hold a
//   value are filled in place (members absent from the text keep their value);
// - invalid JSON, trailing data after the value, nesting deeper than kMaxDepth, or a
//   number beyond the range of a double (1e400) fail with ErrSyntax; invalid UTF-8
//   and unpaired surrogate escapes inside strings are replaced by U+FFFD, as Go does;
// - decodeLenient (configuration files): a member whose value has the wrong type keeps
//   its previous value, the others still apply, and the skipped members are reported.
//
// Writing:
// - members in declaration order; map keys in byte order;
// - json::omitEmpty leaves a member out when it is "", 0, false, an empty list or
//   map, nullopt or an empty Raw; records are never left out;
// - an empty std::vector or std::map is written as [] / {}. Go writes null for a nil
//   slice or map, but C++ containers have no nil state distinct from empty, and
//   writing null for every empty list is the very fault json::neverNull guards against,
//   so [] is the default; json::neverNull states the intent for lists the other side
//   requires to be a list. The rare wire format that wants null asks for it with
//   json::nullWhenEmpty;
// - strings escape ", \, control characters (\b \f \n \r \t or \u00XX), <, >, & (as
//   \u003c, \u003e, \u0026) and U+2028, U+2029; each byte of invalid UTF-8 becomes
//   \ufffd; encoding never fails;
// - doubles in Go's shortest form (exponent below 1e-6 and from 1e21); NaN and
//   infinities, which JSON cannot hold, are written as null;
// - compact output has no blanks (json.Marshal); indented output puts each member and
//   element on its own line, indented by two spaces, with ": " after keys
//   (json.MarshalIndent(v, "", "  ")), and no final newline.
//
// All functions are reentrant; a record must not be changed by another thread while it
// is read or written.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varlo::json {

// Decoding failures wrap one of these.
extern const Error ErrSyntax;  // not JSON, trailing data, too deep, number overflow
extern const Error ErrType;    // a value of the wrong type or out of range

// The deepest nesting of arrays and objects a decoded text may have.
inline constexpr int kMaxDepth = 1000;

// Raw holds a JSON value as text, for values passed through without being
// interpreted. Decoding stores the value in compact form (member order, numbers and
// string contents kept); encoding re-emits it in the surrounding layout. An empty
// text stands for no value and is written as null; a text that is not valid JSON is
// written as null as well.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// Member options, combined with |.
struct Flags {
  unsigned bits = 0;
  constexpr Flags operator|(Flags o) const { return Flags{bits | o.bits}; }
  constexpr bool has(Flags o) const { return (bits & o.bits) == o.bits && o.bits != 0; }
};
inline constexpr Flags omitEmpty{1};      // left out when empty
inline constexpr Flags neverNull{2};      // a list written as [] even when empty (the default)
inline constexpr Flags nullWhenEmpty{4};  // an empty list or map written as null

class Node;  // a parsed JSON value; defined in json.cpp
class Writer;
class Decoder;
class Fields;

// A non-owning reference to a callable, so the type-erased parts can live in json.cpp.
template <typename Sig>
class FnRef;
template <typename R, typename... A>
class FnRef<R(A...)> {
 public:
  template <typename F>
  requires(!std::same_as<std::remove_cvref_t<F>, FnRef>)
      FnRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Writer produces the text; codecs call it. Compact or indented.
class Writer {
 public:
  explicit Writer(bool indent, bool escapeHtml = true) : indent_(indent), escapeHtml_(escapeHtml) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);
  void null();
  // raw writes a JSON text re-laid out to fit (null when it is empty or invalid).
  void raw(std::string_view text);
  // value writes a parsed value.
  void value(const Node& n);
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void appendQuoted(std::string_view s);
  void open(char c);
  void close(char c);
  void newline(std::size_t depth);

  std::string out_;
  bool indent_;
  bool escapeHtml_;
  bool afterKey_ = false;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

// Decoder carries the state of one decode: mode, the path of the member being read
// (for messages), the first error, and in lenient mode the skipped members.
class Decoder {
 public:
  explicit Decoder(bool lenient) : lenient_(lenient) {}
  bool lenient() const { return lenient_; }
  bool failed() const { return error_.has_value(); }

  // typeError records "<path> doit être <expected> (reçu : <what n holds>)".
  bool typeError(const Node& n, std::string_view expected);
  // rangeError records "<path> : <literal> hors des limites (<lo> à <hi>)".
  bool rangeError(std::string_view literal, std::string_view lo, std::string_view hi);

  std::size_t pushKey(std::string_view key);
  std::size_t pushIndex(std::size_t index);
  void popTo(std::size_t mark) { path_.resize(mark); }

  // skipFailure moves the recorded error to the skipped list (lenient mode).
  void skipFailure();

  // run parses `text` and hands its value to `read`.
  Result<void> run(std::string_view text, FnRef<bool(const Node&)> read);
  std::vector<Error> takeSkipped() { return std::move(skipped_); }

 private:
  std::string pathText() const;

  bool lenient_;
  std::string path_;
  std::optional<Error> error_;
  std::vector<Error> skipped_;
};

namespace detail {
bool isNull(const Node& n);
bool isObject(const Node& n);
// findMember returns the value for `key` in object `n` following the matching rule
// above, or nullptr.
const Node* findMember(const Node& n, std::string_view key);
bool readString(Decoder& d, const Node& n, std::string& out);
bool readBool(Decoder& d, const Node& n, bool& out);
bool readSigned(Decoder& d, const Node& n, std::int64_t& out, std::int64_t lo, std::int64_t hi);
bool readUnsigned(Decoder& d, const Node& n, std::uint64_t& out, std::uint64_t hi);
bool readDouble(Decoder& d, const Node& n, double& out);
bool readRaw(Decoder& d, const Node& n, Raw& out);
// readArray calls `each` for every element, with the path set to "[i]".
bool readArray(Decoder& d, const Node& n, FnRef<bool(const Node&)> each);
// readObject calls `each` for every member in document order, with the path set.
bool readObject(Decoder& d, const Node& n, FnRef<bool(const std::string&, const Node&)> each);
// readRecord checks that `n` is an object and runs `describe` over it.
bool readRecord(Decoder& d, const Node& n, FnRef<void(Fields&)> describe);
}  // namespace detail

// Codec<T> reads, writes and tests emptiness of one type; specialise it to add types.
template <typename T>
struct Codec;

// Record: a type with describe(T&, json::Fields&) reachable by argument-dependent lookup.
template <typename T>
concept Record = requires(T& v, Fields& f) {
  describe(v, f);
};

namespace detail {
template <typename T>
bool readValue(Decoder& d, const Node& n, T& v) {
  if (isNull(n)) return true;
  return Codec<T>::read(d, n, v);
}
}  // namespace detail

// Fields is what describe() receives: the same calls serve reading and writing.
class Fields {
 public:
  explicit Fields(Writer& w) : writer_(&w) {}
  Fields(Decoder& d, const Node& object) : decoder_(&d), object_(&object) {}

  // operator() binds `member` to `key`. Keys are written exactly as given.
  template <typename T>
  void operator()(std::string_view key, T& member, Flags flags = {}) {
    if (writer_ != nullptr) {
      if (flags.has(omitEmpty) && Codec<T>::empty(member)) return;
      writer_->key(key);
      Codec<T>::write(*writer_, member, flags);
      return;
    }
    if (decoder_->failed()) return;
    const Node* n = detail::findMember(*object_, key);
    if (n == nullptr) return;
    std::size_t mark = decoder_->pushKey(key);
    if (!decoder_->lenient() || Record<T>) {
      // A record member in lenient mode reports its own failing members; it only
      // fails as a whole when the value is not an object, before anything changes.
      if (!detail::readValue(*decoder_, *n, member) && decoder_->lenient()) decoder_->skipFailure();
    } else {
      T copy = member;
      if (detail::readValue(*decoder_, *n, copy)) {
        member = std::move(copy);
      } else {
        decoder_->skipFailure();
      }
    }
    decoder_->popTo(mark);
  }

 private:
  Writer* writer_ = nullptr;
  Decoder* decoder_ = nullptr;
  const Node* object_ = nullptr;
};

template <>
struct Codec<std::string> {
  static bool empty(const std::string& v) { return v.empty(); }
  static void write(Writer& w, const std::string& v, Flags) { w.string(v); }
  static bool read(Decoder& d, const Node& n, std::string& v) {
    return detail::readString(d, n, v);
  }
};

template <>
struct Codec<bool> {
  static bool empty(bool v) { return !v; }
  static void write(Writer& w, bool v, Flags) { w.boolean(v); }
  static bool read(Decoder& d, const Node& n, bool& v) { return detail::readBool(d, n, v); }
};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <Integer T>
struct Codec<T> {
  static bool empty(T v) { return v == 0; }
  static void write(Writer& w, T v, Flags) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsignedInteger(v);
    }
  }
  static bool read(Decoder& d, const Node& n, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x;
      if (!detail::readSigned(d, n, x, std::numeric_limits<T>::min(),
                              std::numeric_limits<T>::max()))
        return false;
      v = static_cast<T>(x);
    } else {
      std::uint64_t x;
      if (!detail::readUnsigned(d, n, x, std::numeric_limits<T>::max())) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
};

template <>
struct Codec<double> {
  static bool empty(double v) { return v == 0; }
  static void write(Writer& w, double v, Flags) { w.number(v); }
  static bool read(Decoder& d, const Node& n, double& v) { return detail::readDouble(d, n, v); }
};

template <>
struct Codec<Raw> {
  static bool empty(const Raw& v) { return v.text.empty(); }
  static void write(Writer& w, const Raw& v, Flags) { w.raw(v.text); }
  static bool read(Decoder& d, const Node& n, Raw& v) { return detail::readRaw(d, n, v); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static void write(Writer& w, const std::vector<T>& v, Flags flags) {
    if (v.empty() && flags.has(nullWhenEmpty)) return w.null();
    w.beginArray();
    for (const T& e : v) Codec<T>::write(w, e, Flags{});
    w.endArray();
  }
  static bool read(Decoder& d, const Node& n, std::vector<T>& v) {
    v.clear();
    return detail::readArray(d, n, [&](const Node& e) {
      T item{};
      if (!detail::readValue(d, e, item)) return false;
      v.push_back(std::move(item));
      return true;
    });
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static bool empty(const Map& v) { return v.empty(); }
  static void write(Writer& w, const Map& v, Flags flags) {
    if (v.empty() && flags.has(nullWhenEmpty)) return w.null();
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e, Flags{});
    }
    w.endObject();
  }
  static bool read(Decoder& d, const Node& n, Map& v) {
    return detail::readObject(d, n, [&](const std::string& k, const Node& e) {
      T item{};
      if (!detail::readValue(d, e, item)) return false;
      v.insert_or_assign(k, std::move(item));
      return true;
    });
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static void write(Writer& w, const std::optional<T>& v, Flags flags) {
    if (!v) return w.null();
    Codec<T>::write(w, *v, flags);
  }
  static bool read(Decoder& d, const Node& n, std::optional<T>& v) {
    if (v) return Codec<T>::read(d, n, *v);
    T item{};
    if (!Codec<T>::read(d, n, item)) return false;
    v = std::move(item);
    return true;
  }
};

template <Record T>
struct Codec<T> {
  static bool empty(const T&) { return false; }
  static void write(Writer& w, const T& v, Flags) {
    w.beginObject();
    Fields f(w);
    // describe() takes a mutable reference because the same function serves reading;
    // in writing mode Fields only reads the members.
    describe(const_cast<T&>(v), f);
    w.endObject();
  }
  static bool read(Decoder& d, const Node& n, T& v) {
    return detail::readRecord(d, n, [&](Fields& f) { describe(v, f); });
  }
};

// decode reads `text` into `into` strictly: the first member of the wrong type fails
// the whole decode (ErrType, the member named), as do invalid JSON and trailing data
// (ErrSyntax). On failure `into` may be partly filled.
template <typename T>
[[nodiscard]] Result<void> decode(std::string_view text, T& into) {
  Decoder d(false);
  return d.run(text, [&](const Node& n) { return detail::readValue(d, n, into); });
}

// decodeLenient reads `text` into `into`, keeping the previous value of each member
// whose value cannot be used and applying the others; it returns one ErrType error per
// skipped member. It fails only when the text is not JSON or the top-level value
// itself has the wrong type.
template <typename T>
[[nodiscard]] Result<std::vector<Error>> decodeLenient(std::string_view text, T& into) {
  Decoder d(true);
  auto r = d.run(text, [&](const Node& n) { return detail::readValue(d, n, into); });
  if (!r) return fail(r.error());
  return d.takeSkipped();
}

// encode returns the JSON text of `value`: compact, or indented by two spaces.
template <typename T>
std::string encode(const T& value, bool indent = false) {
  Writer w(indent);
  Codec<T>::write(w, value, Flags{});
  return w.take();
}

}  // namespace varlo::json
