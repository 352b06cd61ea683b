// Decodes arbitrary bytes into a record with nested members; whatever decodes must
// encode to valid JSON that decodes back to the same record, compact or indented, and
// the lenient decoder must agree with the strict one on texts the strict one accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace fz {

using namespace varlo;

struct Leaf {
  std::string s;
  std::int32_t i = 0;
  std::optional<double> d;
  std::vector<std::string> tags;
  bool b = false;
};
void describe(Leaf& l, json::Fields& f) {
  f("s", l.s);
  f("i", l.i, json::omitEmpty);
  f("d", l.d);
  f("tags", l.tags, json::neverNull);
  f("b", l.b, json::omitEmpty);
}

struct Tree {
  std::string name;
  std::uint8_t u8 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double x = 0;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> byName;
  std::optional<Leaf> opt;
  json::Raw raw;
  std::vector<std::vector<int>> grid;
  std::map<std::string, std::optional<bool>> flags;
  std::vector<Tree> children;
};
void describe(Tree& t, json::Fields& f) {
  f("name", t.name, json::omitEmpty);
  f("u8", t.u8);
  f("i64", t.i64);
  f("u64", t.u64, json::omitEmpty);
  f("x", t.x);
  f("leaves", t.leaves);
  f("byName", t.byName, json::nullWhenEmpty);
  f("opt", t.opt, json::omitEmpty);
  f("raw", t.raw);
  f("grid", t.grid);
  f("flags", t.flags);
  f("children", t.children, json::omitEmpty);
}

// JSON has a single zero for integers: "-0" reads back as 0, so a negative zero
// double cannot survive a round trip. Fold it before comparing.
void foldZero(double& v) {
  if (v == 0) v = 0;
}
void foldZeros(Leaf& l) {
  if (l.d) foldZero(*l.d);
}
void foldZeros(Tree& t) {
  foldZero(t.x);
  for (auto& l : t.leaves) foldZeros(l);
  for (auto& [k, l] : t.byName) foldZeros(l);
  if (t.opt) foldZeros(*t.opt);
  for (auto& c : t.children) foldZeros(c);
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkWellFormed(const std::string& text) {
  check(nlohmann::json::accept(text));
  check(text.find_first_of("<>&") == std::string::npos);
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  fz::Tree lenient;
  auto skipped = json::decodeLenient(input, lenient);

  fz::Tree tree;
  if (!json::decode(input, tree)) {
    // Whatever the lenient decoder kept is still a record that encodes cleanly.
    if (skipped) {
      fz::foldZeros(lenient);
      std::string text = json::encode(lenient);
      fz::checkWellFormed(text);
      fz::Tree again;
      fz::check(json::decode(text, again).has_value());
      fz::foldZeros(again);
      fz::check(json::encode(again) == text);
    }
    return 0;
  }
  fz::check(skipped.has_value() && skipped->empty());
  fz::foldZeros(tree);
  fz::foldZeros(lenient);
  std::string compact = json::encode(tree);
  fz::check(json::encode(lenient) == compact);
  fz::checkWellFormed(compact);

  fz::Tree back;
  fz::check(json::decode(compact, back).has_value());
  fz::check(json::encode(back) == compact);

  std::string indented = json::encode(tree, true);
  fz::checkWellFormed(indented);
  fz::Tree fromIndented;
  fz::check(json::decode(indented, fromIndented).has_value());
  fz::check(json::encode(fromIndented) == compact);
  return 0;
}
