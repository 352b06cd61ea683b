// The parts of the registry shared by every implementation: key paths, name
// comparison, and the in-memory registry.
#include "platform/registry.h"

#include <map>
#include <mutex>
#include <variant>

namespace varlo::platform {

// Covers a missing key as well as a missing value. The key-path functions wrap it with the path
// they were given, while the methods of an open key return it bare.
const Error ErrNotFound("clé ou valeur introuvable");
const Error ErrWrongType("type de valeur inattendu");
const Error ErrBadKeyPath("chemin de clé invalide");
const Error ErrReadOnlyKey("clé ouverte en lecture seule");

namespace {

// Folds only A to Z, whatever the locale. Other bytes pass unchanged, so in UTF-8 names "É" and
// "é" stay different.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  // Besides being a quick exit, equal sizes are what make b[i] valid in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// An empty path gives an empty list, which the callers take as the root of a view. Otherwise "A\B"
// is cut at index 1 into "A" and "B". A leading, doubled or trailing backslash leaves an empty
// part and the whole path is refused: for "A\", start becomes 2, the size of the path, and the
// last part is empty.
Result<std::vector<std::string>> splitKeyPath(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // The explicit length 2 keeps the zero byte in the set; without it the view would end after
    // the slash.
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return fail(wrapf(ErrBadKeyPath, "%w : {}", path));
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// ---------------------------------------------------------------------------
// MemoryRegistry

namespace {

using Value = std::variant<std::string, std::uint32_t, std::vector<std::uint8_t>>;

// A node owns its subtree, and its address stays the same while siblings come and go. The map
// itself tells "Foo" from "foo", so whoever inserts must first look the name up with child() to
// keep one entry per name.
struct Node {
  std::map<std::string, std::unique_ptr<Node>> children;  // by stored spelling
  std::vector<std::pair<std::string, Value>> values;      // in creation order

  Node* child(std::string_view name) {
    auto exact = children.find(std::string(name));
    if (exact != children.end()) return exact->second.get();
    for (auto& [n, c] : children) {
      if (sameName(n, name)) return c.get();
    }
    return nullptr;
  }

  // An exact spelling wins over one that differs only in case. The pointer goes into the vector,
  // so adding or erasing a value invalidates it; use it only under the lock that covered the
  // lookup.
  std::pair<std::string, Value>* value(std::string_view name) {
    for (auto& v : values) {
      if (v.first == name) return &v;
    }
    for (auto& v : values) {
      if (sameName(v.first, name)) return &v;
    }
    return nullptr;
  }
};

}  // namespace

struct MemoryRegistry::State {
  std::mutex mu;
  Node roots[2];  // guarded by mu; [0] the 64-bit view, [1] the 32-bit view

  Node& root(RegView view) { return roots[view == RegView::k64 ? 0 : 1]; }

  // The node at `parts`, or nullptr. Requires mu.
  Node* find(RegView view, const std::vector<std::string>& parts) {
    Node* n = &root(view);
    for (const auto& p : parts) {
      n = n->child(p);
      if (n == nullptr) return nullptr;
    }
    return n;
  }
};

namespace {

// Holds a path, not a node pointer, and resolves it again under the lock on each operation. After
// the key is deleted, its operations therefore give ErrNotFound instead of touching freed memory,
// and they work again if the same path is recreated. Sharing the state lets a key outlive its
// registry.
class MemoryKey : public RegistryKey {
 public:
  MemoryKey(std::shared_ptr<MemoryRegistry::State> state, RegView view,
            std::vector<std::string> parts, RegAccess access)
      : state_(std::move(state)), view_(view), parts_(std::move(parts)), access_(access) {}

  Result<std::string> getString(std::string_view name) override { return get<std::string>(name); }
  Result<std::uint32_t> getDword(std::string_view name) override {
    return get<std::uint32_t>(name);
  }
  Result<std::vector<std::uint8_t>> getBinary(std::string_view name) override {
    return get<std::vector<std::uint8_t>>(name);
  }

  Result<void> setString(std::string_view name, std::string_view value) override {
    return set(name, std::string(value));
  }
  Result<void> setDword(std::string_view name, std::uint32_t value) override {
    return set(name, value);
  }
  Result<void> setBinary(std::string_view name, const std::vector<std::uint8_t>& value) override {
    return set(name, value);
  }

  Result<void> deleteValue(std::string_view name) override {
    if (access_ != RegAccess::kWrite) return fail(ErrReadOnlyKey);
    std::lock_guard lock(state_->mu);
    Node* n = state_->find(view_, parts_);
    if (n == nullptr) return fail(ErrNotFound);
    auto* v = n->value(name);
    if (v == nullptr) return fail(ErrNotFound);
    // The pointer's distance from data() is the index: the third value gives 2. Later values move
    // down, so creation order is kept.
    n->values.erase(n->values.begin() + (v - n->values.data()));
    return {};
  }

  Result<std::vector<std::string>> subkeyNames() override {
    std::lock_guard lock(state_->mu);
    Node* n = state_->find(view_, parts_);
    if (n == nullptr) return fail(ErrNotFound);
    std::vector<std::string> names;
    // Names come in the map's byte order, not in creation order as values do.
    for (const auto& [name, child] : n->children) names.push_back(name);
    return names;
  }

  Result<std::vector<std::string>> valueNames() override {
    std::lock_guard lock(state_->mu);
    Node* n = state_->find(view_, parts_);
    if (n == nullptr) return fail(ErrNotFound);
    std::vector<std::string> names;
    for (const auto& v : n->values) names.push_back(v.first);
    return names;
  }

 private:
  template <typename T>
  Result<T> get(std::string_view name) {
    std::lock_guard lock(state_->mu);
    Node* n = state_->find(view_, parts_);
    if (n == nullptr) return fail(ErrNotFound);
    auto* v = n->value(name);
    if (v == nullptr) return fail(ErrNotFound);
    // Checked first because std::get throws on another alternative. No conversion between types is
    // tried.
    if (!std::holds_alternative<T>(v->second)) return fail(ErrWrongType);
    return std::get<T>(v->second);
  }

  // Never creates the key itself. An existing value keeps its place and first spelling but may
  // change type.
  Result<void> set(std::string_view name, Value value) {
    if (access_ != RegAccess::kWrite) return fail(ErrReadOnlyKey);
    std::lock_guard lock(state_->mu);
    Node* n = state_->find(view_, parts_);
    if (n == nullptr) return fail(ErrNotFound);
    if (auto* v = n->value(name)) {
      v->second = std::move(value);
    } else {
      n->values.emplace_back(std::string(name), std::move(value));
    }
    return {};
  }

  std::shared_ptr<MemoryRegistry::State> state_;
  RegView view_;
  std::vector<std::string> parts_;  // stored spelling
  RegAccess access_;
};

}  // namespace

MemoryRegistry::MemoryRegistry() : state_(std::make_shared<State>()) {}
MemoryRegistry::~MemoryRegistry() = default;

Result<std::unique_ptr<RegistryKey>> MemoryRegistry::openKey(RegView view, std::string_view path,
                                                             RegAccess access) {
  auto parts = splitKeyPath(path);
  if (!parts) return fail(parts.error());
  std::lock_guard lock(state_->mu);
  Node* n = &state_->root(view);
  std::vector<std::string> stored;
  for (const auto& p : *parts) {
    Node* c = n->child(p);
    if (c == nullptr) return fail(wrapf(ErrNotFound, "%w : {}", path));
    // child() returns only the node, so its name is found again by address. Opening "software"
    // when "Software" exists records "Software".
    for (const auto& [name, child] : n->children) {
      if (child.get() == c) stored.push_back(name);
    }
    n = c;
  }
  return std::make_unique<MemoryKey>(state_, view, std::move(stored), access);
}

Result<std::unique_ptr<RegistryKey>> MemoryRegistry::createKey(RegView view,
                                                               std::string_view path) {
  // The whole path is checked before the first insertion, so a malformed one leaves no partly
  // created keys.
  auto parts = splitKeyPath(path);
  if (!parts) return fail(parts.error());
  std::lock_guard lock(state_->mu);
  Node* n = &state_->root(view);
  std::vector<std::string> stored;
  for (const auto& p : *parts) {
    Node* c = n->child(p);
    if (c == nullptr) {
      // child() has just found no match, so this always inserts. Missing intermediate levels are
      // created the same way.
      c = n->children.emplace(p, std::make_unique<Node>()).first->second.get();
      stored.push_back(p);
    } else {
      for (const auto& [name, child] : n->children) {
        if (child.get() == c) stored.push_back(name);
      }
    }
    n = c;
  }
  return std::make_unique<MemoryKey>(state_, view, std::move(stored), RegAccess::kWrite);
}

// Removes the key with all its values and subkeys.
Result<void> MemoryRegistry::deleteKey(RegView view, std::string_view path) {
  auto parts = splitKeyPath(path);
  if (!parts) return fail(parts.error());
  // A root has no parent to be erased from.
  if (parts->empty()) return fail(wrap("%w : HKLM", ErrBadKeyPath));
  std::lock_guard lock(state_->mu);
  // A copy, since pop_back destroys the original.
  auto last = parts->back();
  parts->pop_back();
  Node* parent = state_->find(view, *parts);
  if (parent == nullptr) return fail(wrapf(ErrNotFound, "%w : {}", path));
  Node* c = parent->child(last);
  if (c == nullptr) return fail(wrapf(ErrNotFound, "%w : {}", path));
  // Searched by address because the stored spelling may differ from the requested one, which
  // erasing by name would miss.
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (it->second.get() == c) {
      parent->children.erase(it);
      break;
    }
  }
  return {};
}

}  // namespace varlo::platform
