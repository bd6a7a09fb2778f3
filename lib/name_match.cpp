// name_match.cpp - patterns over entry names and the include/exclude selection.
#include "name_match.h"

#include <algorithm>

namespace {

// Decides which entry names a set of include and exclude patterns selects. Matching ignores ASCII
// case and treats '/' as '\'. Each pattern is tidied and compiled into tokens. Plain patterns go
// into multimaps keyed by their folded text, and wildcard patterns into a WildIndex keyed by their
// folded literal prefix, so Selects tries only the patterns whose prefix begins the name. Selects
// also marks each include that matches, which lets UnmatchedIncludes report, in the order they
// were added, the includes no name has matched so far.
constexpr char16_t kSeparator = u'\\';

// Only ASCII A to Z are folded; any other unit, including non-ASCII letters, compares as it is.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// '/' turned into '\', separators at either end and repeated ones dropped.
std::u16string Tidy(std::u16string_view pattern) {
  std::u16string out;
  out.reserve(pattern.size());
  for (char16_t c : pattern) {
    if (c == u'/') c = kSeparator;
    // Drops a separator at the start or one repeated, so "/a//b/" becomes "a\b" once the loop
    // below removes the trailing one.
    if (c == kSeparator && (out.empty() || out.back() == kSeparator)) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == kSeparator) out.pop_back();
  return out;
}

std::u16string Folded(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = Fold(c);
  return out;
}

}  // namespace

PckNamePattern::PckNamePattern(std::u16string_view pattern) : normalized_(Tidy(pattern)) {
  const std::u16string& p = normalized_;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == u'?') {
      tokens_.push_back({Kind::kOne, 0});
      wildcards_ = true;
    } else if (p[i] != u'*') {
      tokens_.push_back({Kind::kChar, Fold(p[i])});
    } else {
      wildcards_ = true;
      size_t stars = 1;
      while (i + 1 < p.size() && p[i + 1] == u'*') ++stars, ++i;
      if (stars == 1) {
        tokens_.push_back({Kind::kStar, 0});
      } else if (i + 1 < p.size() && p[i + 1] == kSeparator) {
        tokens_.push_back({Kind::kWholeLevels, 0});  // "**\": no level, or whole levels
        ++i;
      } else {
        tokens_.push_back({Kind::kAnyLevels, 0});
      }
    }
  }
}

std::u16string PckNamePattern::FoldedLiteralPrefix() const {
  std::u16string prefix;
  for (const Token& token : tokens_) {
    if (token.kind != Kind::kChar) break;
    prefix.push_back(token.c);
  }
  return prefix;
}

// The pattern is run over the name as a set of positions: reach[i] says that the
// tokens so far can match name[0, i). Each token turns one set into the next, so a
// match costs tokens x name length steps, whatever the stars.
bool PckNamePattern::Matches(std::u16string_view name) const {
  // An empty tidied pattern (from "", "/" or "\\") never matches.
  if (normalized_.empty()) return false;
  const size_t n = name.size();
  constexpr size_t kOnStack = 512;
  uint8_t stackSets[2][kOnStack + 1];
  std::vector<uint8_t> heapSets;
  uint8_t* reach = stackSets[0];
  uint8_t* next = stackSets[1];
  // Names longer than 512 units move both position sets to the heap; shorter ones stay on the
  // stack.
  if (n > kOnStack) {
    heapSets.resize(2 * (n + 1));
    reach = heapSets.data();
    next = heapSets.data() + n + 1;
  }
  std::fill(reach, reach + n + 1, 0);
  reach[0] = 1;
  for (const Token& token : tokens_) {
    std::fill(next, next + n + 1, 0);
    bool any = false;
    switch (token.kind) {
      case Kind::kChar:
        for (size_t i = 0; i < n; ++i) {
          if (reach[i] && Fold(name[i]) == token.c) {
            next[i + 1] = 1;
            any = true;
          }
        }
        break;
      case Kind::kOne:
        for (size_t i = 0; i < n; ++i) {
          // '?' never matches a separator, and a surrogate pair counts as one character.
          if (!reach[i] || name[i] == kSeparator) continue;
          const bool pair = IsHighSurrogate(name[i]) && i + 1 < n && IsLowSurrogate(name[i + 1]);
          next[i + (pair ? 2 : 1)] = 1;
          any = true;
        }
        break;
      case Kind::kStar: {
        bool carry = false;
        for (size_t j = 0; j <= n; ++j) {
          // A star's run ends at a separator: reach from before the separator is dropped, so "*"
          // stays within one level.
          if (j > 0 && name[j - 1] == kSeparator) carry = false;
          carry = carry || reach[j];
          if (carry) {
            next[j] = 1;
            any = true;
          }
        }
        break;
      }
      case Kind::kAnyLevels: {
        bool carry = false;
        for (size_t j = 0; j <= n; ++j) {
          carry = carry || reach[j];
          if (carry) {
            next[j] = 1;
            any = true;
          }
        }
        break;
      }
      case Kind::kWholeLevels: {
        // No level at all, or any run that ends just after a separator.
        bool carry = false;
        for (size_t j = 0; j <= n; ++j) {
          // For "**\b" on "a\b": position 0 is kept (no level), and position 2 is added because it
          // follows a separator; 'b' then reaches position 3.
          if (reach[j] || (carry && j > 0 && name[j - 1] == kSeparator)) {
            next[j] = 1;
            any = true;
          }
          carry = carry || reach[j];
        }
        break;
      }
    }
    // When no position is reachable, no later token can recover one.
    if (!any) return false;
    std::swap(reach, next);
  }
  if (reach[n]) return true;
  // A pattern that ends just before a separator names a folder, so "a\b" also matches "a\b\c.txt".
  for (size_t i = 0; i < n; ++i) {
    if (reach[i] && name[i] == kSeparator) return true;  // a folder the name lies in
  }
  return false;
}

// An empty prefix means the pattern starts with a wildcard, so it is tried for every name.
void PckNameSelection::WildIndex::Add(std::u16string prefix, size_t index) {
  if (prefix.empty()) {
    anywhere.push_back(index);
    return;
  }
  // Lengths stay sorted and unique, which lets Visit stop at the first one longer than the name.
  const auto at = std::lower_bound(lengths.begin(), lengths.end(), prefix.size());
  if (at == lengths.end() || *at != prefix.size()) lengths.insert(at, prefix.size());
  byPrefix[std::move(prefix)].push_back(index);
}

template <typename Fn>
bool PckNameSelection::WildIndex::Visit(std::u16string_view folded, Fn visit) const {
  for (size_t index : anywhere) {
    if (visit(index)) return true;
  }
  for (size_t length : lengths) {
    if (length > folded.size()) break;
    const auto found = byPrefix.find(folded.substr(0, length));
    if (found == byPrefix.end()) continue;
    for (size_t index : found->second) {
      if (visit(index)) return true;
    }
  }
  return false;
}

void PckNameSelection::Include(std::u16string_view pattern) {
  const size_t index = includes_.size();
  includes_.push_back({std::u16string(pattern), false});
  PckNamePattern compiled(pattern);
  // The include is still recorded, so it is always reported by UnmatchedIncludes.
  if (compiled.normalized().empty()) return;  // matches nothing; stays unmatched
  if (compiled.HasWildcards()) {
    wildIncludeIndex_.Add(compiled.FoldedLiteralPrefix(), wildIncludes_.size());
    wildIncludes_.emplace_back(std::move(compiled), index);
  } else {
    plainIncludes_.emplace(Folded(compiled.normalized()), index);
    // Counts plain includes not yet matched; Selects skips plain lookups once this reaches zero
    // and the name is already taken.
    ++unmatchedPlain_;
  }
}

void PckNameSelection::Exclude(std::u16string_view pattern) {
  PckNamePattern compiled(pattern);
  if (compiled.normalized().empty()) return;
  if (compiled.HasWildcards()) {
    wildExcludeIndex_.Add(compiled.FoldedLiteralPrefix(), wildExcludes_.size());
    wildExcludes_.push_back(std::move(compiled));
  } else {
    plainExcludes_.emplace(Folded(compiled.normalized()), 0);
  }
}

namespace {

// The key of the plain maps for a name taken as it is: folded, '/' read as '\'.
std::u16string NameKey(std::u16string_view name) {
  std::u16string key = Folded(name);
  std::replace(key.begin(), key.end(), u'/', kSeparator);
  return key;
}

}  // namespace

// The label, when given, is what UnmatchedIncludes reports; an empty name is recorded but can
// never match.
void PckNameSelection::IncludeName(std::u16string_view name, std::u16string_view label) {
  const size_t index = includes_.size();
  includes_.push_back({std::u16string(label.empty() ? name : label), false});
  if (name.empty()) return;
  plainIncludes_.emplace(NameKey(name), index);
  ++unmatchedPlain_;
}

void PckNameSelection::ExcludeName(std::u16string_view name) {
  if (!name.empty()) plainExcludes_.emplace(NameKey(name), 0);
}

bool PckNameSelection::LookUpPlain(const PlainMap& map, bool mark) {
  const std::u16string_view name = folded_;
  bool found = false;
  size_t end = 0;
  // Tries each prefix ending before a separator, then the whole name: "a\b\c" looks up "a", "a\b"
  // and "a\b\c". With `mark`, every include found along the way is marked.
  while (true) {
    end = name.find(kSeparator, end);
    const std::u16string_view key = name.substr(0, end);
    auto [first, last] = map.equal_range(key);
    if (first != last) {
      found = true;
      if (!mark) return true;
      for (auto it = first; it != last; ++it) {
        IncludeItem& item = includes_[it->second];
        if (!item.matched) {
          item.matched = true;
          --unmatchedPlain_;
        }
      }
    }
    if (end == std::u16string_view::npos) break;
    ++end;
  }
  return found;
}

bool PckNameSelection::Selects(std::u16string_view name) {
  // folded_ is refreshed only when a map or prefix lookup will read it; the anywhere-only case
  // never reads it.
  if (!plainIncludes_.empty() || !plainExcludes_.empty() || !wildIncludeIndex_.lengths.empty() ||
      !wildExcludeIndex_.lengths.empty()) {
    folded_.assign(name);
    for (char16_t& c : folded_) c = Fold(c);
  }
  bool taken = !HasIncludes();
  // When the name is already taken and every plain include is marked, the lookup could change
  // nothing.
  if (!plainIncludes_.empty() && (!taken || unmatchedPlain_ > 0)) {
    taken = LookUpPlain(plainIncludes_, true) || taken;
  }
  // Every include that matches is marked: the order in which they are tried
  // changes nothing.
  wildIncludeIndex_.Visit(folded_, [&](size_t k) {
    auto& [pattern, index] = wildIncludes_[k];
    IncludeItem& item = includes_[index];
    // A wildcard include already marked cannot change the outcome once the name is taken; the
    // callback always returns false so every candidate is tried.
    if (taken && item.matched) return false;
    if (pattern.Matches(name)) {
      taken = true;
      item.matched = true;
    }
    return false;
  });
  if (!taken) return false;
  // Any exclude match, plain or wildcard, rejects a name that an include took.
  if (!plainExcludes_.empty() && LookUpPlain(plainExcludes_, false)) return false;
  return !wildExcludeIndex_.Visit(folded_,
                                  [&](size_t k) { return wildExcludes_[k].Matches(name); });
}

std::vector<std::u16string> PckNameSelection::UnmatchedIncludes() const {
  std::vector<std::u16string> out;
  for (const IncludeItem& item : includes_) {
    // Texts come out as given (the raw pattern or the label), in the order they were added.
    if (!item.matched) out.push_back(item.text);
  }
  return out;
}
