// The one way the program writes and reads JSON text.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/quote.h"

namespace brisvane {

// The members of a JSON object, as nlohmann's value type keeps them: in the
// order they were read or written, and found by key in constant time.
// nlohmann's own ordered map searches its members one by one on every
// insertion, which made reading an object of n members take n² steps.
// Objects read by DecodeJson also keep each member's text as it stood there.
template <class Key, class Value, class... Unused> class JsonMembers {
  using Members = std::vector<std::pair<const Key, Value>>;

public:
  // nlohmann uses these by the standard containers' names.
  // NOLINTBEGIN(readability-identifier-naming)
  using key_type = Key;
  using mapped_type = Value;
  using value_type = typename Members::value_type;
  using size_type = typename Members::size_type;
  using difference_type = typename Members::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = typename Members::iterator;
  using const_iterator = typename Members::const_iterator;
  // Lets nlohmann look members up by any text, not only by std::string.
  using key_compare = std::equal_to<>;

  JsonMembers() = default;
  template <class Iterator> JsonMembers(Iterator first, Iterator last) { insert(first, last); }
  JsonMembers(std::initializer_list<value_type> members) { insert(members.begin(), members.end()); }

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  const_iterator cend() const noexcept { return members_.cend(); }
  bool empty() const noexcept { return members_.empty(); }
  size_type size() const noexcept { return members_.size(); }
  size_type max_size() const noexcept { return members_.max_size(); }
  void clear() noexcept {
    members_.clear();
    slots_.clear();
    texts_.clear();
  }
  // Room for `count` members without moving them again.
  void reserve(size_type count) {
    members_.reserve(count);
    if (count > kDirectSearchLimit && slots_.size() < 2 * count) reindex(count);
  }

  // Appends a member, or finds the one of that key and leaves it as it is
  // (`value` is then not moved from).
  template <class K>
  requires std::convertible_to<const K&, std::string_view> std::pair<iterator, bool>
  emplace(K&& key, Value&& value) {
    if (const size_t found = position(key); found != size()) {
      return {begin() + static_cast<difference_type>(found), false};
    }
    members_.emplace_back(std::forward<K>(key), std::move(value));
    try {
      indexLast();
    } catch (...) {
      members_.pop_back();
      throw;
    }
    return {std::prev(end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace(member.first, std::move(member.second));
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    return emplace(member.first, Value(member.second));
  }
  template <class Iterator> void insert(Iterator first, Iterator last) {
    for (; first != last; ++first)
      insert(*first);
  }

  template <class K>
  requires std::convertible_to<const K&, std::string_view> Value& operator[](K&& key) {
    return emplace(std::forward<K>(key), Value()).first->second;
  }
  template <class K>
  requires std::convertible_to<const K&, std::string_view>
  const Value& operator[](const K& key) const { return at(key); }
  template <class K>
  requires std::convertible_to<const K&, std::string_view> Value& at(const K& key) {
    const iterator found = find(key);
    if (found == end()) throw std::out_of_range("key not found");
    return found->second;
  }
  template <class K>
  requires std::convertible_to<const K&, std::string_view>
  const Value& at(const K& key) const {
    const const_iterator found = find(key);
    if (found == end()) throw std::out_of_range("key not found");
    return found->second;
  }
  template <class K>
  requires std::convertible_to<const K&, std::string_view> iterator find(const K& key) {
    return begin() + static_cast<difference_type>(position(key));
  }
  template <class K>
  requires std::convertible_to<const K&, std::string_view> const_iterator find(const K& key)
  const { return begin() + static_cast<difference_type>(position(key)); }
  template <class K>
  requires std::convertible_to<const K&, std::string_view> size_type count(const K& key)
  const { return position(key) == size() ? 0 : 1; }

  template <class K>
  requires std::convertible_to<const K&, std::string_view> size_type erase(const K& key) {
    const iterator found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }
  iterator erase(iterator position) { return erase(position, std::next(position)); }
  // Members cannot be assigned (their keys are const), so the rest are moved
  // into a new list; no reader of the program erases, and writers rarely do.
  iterator erase(iterator first, iterator last) {
    const auto from = static_cast<size_t>(first - begin());
    const auto until = static_cast<size_t>(last - begin());
    if (from == until) return first;
    Members kept;
    kept.reserve(size() - (until - from));
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i < from || i >= until) kept.emplace_back(std::move(members_[i]));
    }
    if (texts_.size() > from) {
      texts_.erase(texts_.begin() + static_cast<difference_type>(from),
                   texts_.begin() + static_cast<difference_type>(std::min(until, texts_.size())));
    }
    members_ = std::move(kept);
    reindex(members_.size());
    return begin() + static_cast<difference_type>(from);
  }

  // The member's JSON text in the input DecodeJson is reading; empty for an
  // object not read by DecodeJson, and no longer valid once it has returned.
  std::string_view TextOf(const_iterator member) const {
    const auto at = static_cast<size_t>(member - begin());
    return at < texts_.size() ? texts_[at] : std::string_view();
  }
  // The members' texts, in their order.
  void SetTexts(std::vector<std::string_view> texts) { texts_ = std::move(texts); }

  friend bool operator==(const JsonMembers& a, const JsonMembers& b) {
    return a.members_ == b.members_;
  }
  friend bool operator<(const JsonMembers& a, const JsonMembers& b) {
    return a.members_ < b.members_;
  }

  // NOLINTEND(readability-identifier-naming)
private:
  // Objects of up to this many members, as most that the program reads are,
  // are searched one by one: quicker than hashing the key, and no index to
  // build.
  static constexpr size_t kDirectSearchLimit = 8;

  static size_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

  // The member's position, or size() when there is none of that key.
  template <class K> size_t position(const K& key) const {
    const std::string_view name(key);
    if (slots_.empty()) {
      for (size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].first == name) return i;
      }
      return members_.size();
    }
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash(name) & mask;; slot = (slot + 1) & mask) {
      const size_t held = slots_[slot];
      if (held == 0) return members_.size();
      if (members_[held - 1].first == name) return held - 1;
    }
  }

  // Puts the member at `at` in the first free slot of its key's run.
  void place(size_t at) noexcept {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash(members_[at].first) & mask;
    while (slots_[slot] != 0)
      slot = (slot + 1) & mask;
    slots_[slot] = at + 1;
  }

  // Indexes the member just appended; the table stays at most half full, so
  // runs of taken slots stay short.
  void indexLast() {
    if (slots_.empty() && members_.size() <= kDirectSearchLimit) return;
    if (slots_.size() < 2 * members_.size()) {
      reindex(members_.size());
    } else {
      place(members_.size() - 1);
    }
  }

  // Indexes the members anew, in a table with room for `room` of them at
  // least. Without slots the members are searched one by one, which is right
  // whatever their number: so a failure to allocate leaves no stale index.
  void reindex(size_t room) {
    slots_.clear();
    room = std::max(room, members_.size());
    if (room <= kDirectSearchLimit) return;
    std::vector<size_t> slots(std::bit_ceil(2 * room));
    slots_.swap(slots);
    for (size_t i = 0; i < members_.size(); ++i)
      place(i);
  }

  Members members_;
  // Open addressing over the members when there are more than a few: each
  // slot holds a member's position plus one, 0 when free.
  std::vector<size_t> slots_;
  std::vector<std::string_view> texts_;
};

// Objects keep their members in the order written or read.
using Json = nlohmann::basic_json<JsonMembers>;

enum class JsonLayout { Compact, Indented };

// `value` as JSON text: compact, or indented by two spaces per level; no final
// line feed. Inside strings <, > and & are written \u003c, \u003e and \u0026,
// U+2028 and U+2029 as escapes, and bytes that are not valid UTF-8 as U+FFFD.
std::string EncodeJson(const Json& value, JsonLayout layout = JsonLayout::Compact);

// How deep arrays and objects may nest in a text that is read: far beyond any
// message the program meets, and shallow enough for the reader's call stack.
inline constexpr size_t kMaxJsonDepth = 512;

// One JSON value filling all of `text`; invalid UTF-8 becomes U+FFFD. On
// failure the error names what the reader found and where.
Result<Json> ParseJson(std::string_view text);

// The first JSON value at the start of `text`, white space before it allowed;
// whatever follows it is not read. Invalid UTF-8 becomes U+FFFD. Fails as
// ParseJson does, also on empty text.
Result<Json> ParseFirstJson(std::string_view text);

// "a string", "a number", ... for messages about a value of the wrong type.
std::string_view JsonTypeName(const Json& value);

// The index of the key in `keys` that names the member `name`: one that
// matches exactly first, else one that matches when ASCII letter case is
// ignored; nullopt when none does.
std::optional<size_t> MatchJsonKey(std::span<const std::string_view> keys, std::string_view name);

// Reading JSON into records. Every reader leaves its target as it is for a
// null value, and fails with "<type> is not <expected>" for a value of the
// wrong type; a field bound with Bind names its member in front of that.

// One member of a record: its key and how to read a value into its field,
// given the value and, when DecodeJson reads it, the value's JSON text.
struct JsonField {
  std::string_view key;
  std::function<Error(const Json& value, std::string_view text)> read;
};

// Fills the fields from an object: each member goes to the field MatchJsonKey
// picks (a later member wins), members that match no field are skipped.
// Every member is tried; the first failure is returned.
Error ReadJsonObject(const Json& value, std::initializer_list<JsonField> fields);

Error ReadJson(const Json& value, std::string& target);
Error ReadJson(const Json& value, int64_t& target);
// Null gives no value.
template <class T> Error ReadJson(const Json& value, std::optional<T>& target);
// Null gives an empty list or map.
template <class T> Error ReadJson(const Json& value, std::vector<T>& target);
template <class T> Error ReadJson(const Json& value, std::map<std::string, T>& target);

namespace detail {
Error JsonTypeError(const Json& value, std::string_view expected);
Error JsonMemberError(std::string_view key, Error error);
Error DecodeJson(std::string_view text, const std::function<Error(const Json&)>& read);
} // namespace detail

// The field `target` under `key`, read with its ReadJson overload; a failure
// reads "member <quoted key>: <failure>".
template <class T> JsonField Bind(std::string_view key, T& target) {
  return {key, [key, &target](const Json& value, std::string_view) {
            return detail::JsonMemberError(key, ReadJson(value, target));
          }};
}

// The field `target` under `key`: the member's JSON text exactly as it stood
// in the text DecodeJson reads, white space inside it included; the compact
// encoding of its value when the object was not read by DecodeJson.
JsonField BindRaw(std::string_view key, std::string& target);

// Reads `text`, one JSON value filling all of it, into `target` by its
// ReadJson overload, in one pass however many members it has. Fails as
// ParseJson does, or with the reader's failure.
template <class T> Error DecodeJson(std::string_view text, T& target) {
  return detail::DecodeJson(text, [&target](const Json& value) {
    using brisvane::ReadJson;
    return ReadJson(value, target);
  });
}

template <class T> Error ReadJson(const Json& value, std::optional<T>& target) {
  if (value.is_null()) {
    target.reset();
    return Error();
  }
  T read{};
  TRY(ReadJson(value, read));
  target = std::move(read);
  return Error();
}

template <class T> Error ReadJson(const Json& value, std::vector<T>& target) {
  if (value.is_null()) {
    target.clear();
    return Error();
  }
  if (!value.is_array()) return detail::JsonTypeError(value, "an array");
  std::vector<T> read(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (Error error = ReadJson(value[i], read[i])) {
      return Wrap(fmt::format("element {}", i), std::move(error));
    }
  }
  target = std::move(read);
  return Error();
}

template <class T> Error ReadJson(const Json& value, std::map<std::string, T>& target) {
  if (value.is_null()) {
    target.clear();
    return Error();
  }
  if (!value.is_object()) return detail::JsonTypeError(value, "an object");
  std::map<std::string, T> read;
  for (const auto& [key, member] : value.items()) {
    if (Error error = ReadJson(member, read[key])) {
      return Wrap("member " + Quote(key), std::move(error));
    }
  }
  target = std::move(read);
  return Error();
}

} // namespace brisvane
