/*
 * Compiles a route template into one step per "/"-separated segment over a pool of interned
 * strings, and matches an already split request path against those steps. Compile first peels an
 * optional verb off the last segment, then turns each remaining segment into a literal step or a
 * capture step. Match compares the segment count and the verb, checks every literal before
 * capturing anything, and fills a Params in template order.
 */
#include "service/webserver/gateway/pattern.h"

#include <algorithm>

#include "base/format.h"

namespace kavet::gateway {

// Replaces the value of an existing name in place, so the first insertion fixes its position;
// lookups are a linear scan.
void Params::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : items_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::string(name), std::move(value));
}

const std::string* Params::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

// Accepts dotted identifiers such as "asset.id" or "a_b.c2": only ASCII letters, digits, "_" and
// ".", no empty part between dots and no leading digit, so "a..b", ".a" and "2a" fail while a
// later part may start with a digit ("a.2b").
bool IsFieldPath(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return !(s.front() >= '0' && s.front() <= '9');
}

// A literal holds no separator, brace, verb mark or wildcard.
bool IsLiteral(std::string_view s) {
  return !s.empty() && s.find_first_of("/{}:*=?#%") == std::string_view::npos;
}

// Returns the index of `s` in the pool, adding it on first sight, so a literal and a variable of
// the same text share one entry: "/id/{id}" gives the pool ["id"].
int Intern(std::vector<std::string>& pool, std::string_view s) {
  auto it = std::find(pool.begin(), pool.end(), s);
  if (it != pool.end()) return static_cast<int>(it - pool.begin());
  pool.emplace_back(s);
  return static_cast<int>(pool.size() - 1);
}

}  // namespace

// Returns at the first problem found; for example "/assets:list" gives verb "list" and the single
// literal step "assets".
Result<Pattern> Pattern::Compile(std::string_view tmpl) {
  auto bad = [&](std::string_view why) { return Errorf("invalid route template %q: %s", tmpl, why); };
  if (tmpl.empty() || tmpl.front() != '/') return bad("must begin with \"/\"");
  std::string_view rest = tmpl.substr(1);
  if (rest.empty()) return bad("no segment");
  Pattern p;
  p.template_ = std::string(tmpl);
  // The verb: after the last ":" of the last segment, outside a variable.
  const size_t lastSlash = rest.rfind('/');
  const std::string_view last = lastSlash == std::string_view::npos ? rest : rest.substr(lastSlash + 1);
  const size_t colon = last.rfind(':');
  // A ":" followed by a "}" lies inside a variable and is no verb mark; "/a:" fails because an
  // empty verb is not a literal.
  if (colon != std::string_view::npos && last.find('}', colon) == std::string_view::npos) {
    std::string_view verb = last.substr(colon + 1);
    if (!IsLiteral(verb)) return bad(Sprintf("bad verb %q", verb));
    p.verb_ = std::string(verb);
    // Cuts ":verb" off, so the segment loop sees "assets" rather than "assets:list".
    rest.remove_suffix(last.size() - colon);
  }
  std::vector<std::string_view> names;
  size_t i = 0;
  while (true) {
    const size_t j = rest.find('/', i);
    std::string_view seg = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // "{}" passes this test with an empty name and is then rejected by IsFieldPath.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!IsFieldPath(name)) return bad(Sprintf("unsupported variable %q", seg));
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return bad(Sprintf("variable %q appears twice", name));
      }
      names.push_back(name);
      p.ops_.push_back({Op::Kind::kCapture, Intern(p.pool_, name)});
    } else if (IsLiteral(seg)) {
      p.ops_.push_back({Op::Kind::kLiteral, Intern(p.pool_, seg)});
    } else {
      return bad(Sprintf("segment %q is neither a literal nor a variable", seg));
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return p;
}

std::optional<Params> Pattern::Match(std::span<const std::string> components,
                                     std::string_view verb) const {
  if (components.empty()) return std::nullopt;
  return Match(components, components.back(), verb);
}

std::optional<Params> Pattern::Match(std::span<const std::string> components,
                                     std::string_view last, std::string_view verb) const {
  // A template with a verb matches only requests carrying exactly that verb, and one without a
  // verb only requests with none.
  if (components.size() != ops_.size() || verb != verb_) return std::nullopt;
  auto segment = [&](size_t i) -> std::string_view {
    return i + 1 == components.size() ? last : std::string_view(components[i]);
  };
  // All literals are checked before any Params is built, so a miss builds nothing; ops [literal
  // "assets", capture "asset.id"] against ["assets", "42"] with no verb yields {asset.id: "42"}.
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (ops_[i].kind == Op::Kind::kLiteral && segment(i) != pool_[ops_[i].operand]) {
      return std::nullopt;
    }
  }
  Params params;
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (ops_[i].kind == Op::Kind::kCapture) {
      params.Set(pool_[ops_[i].operand], std::string(segment(i)));
    }
  }
  return params;
}

std::vector<std::string> Pattern::Variables() const {
  std::vector<std::string> out;
  for (const Op& op : ops_) {
    if (op.kind == Op::Kind::kCapture) out.push_back(pool_[op.operand]);
  }
  return out;
}

}  // namespace kavet::gateway
