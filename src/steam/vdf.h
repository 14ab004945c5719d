// Steam's text key-value format (VDF): nested blocks of quoted keys and
// values, read into a tree. Only read, never written.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brisvane::steam {

// Returned, wrapped, when the input ends inside a key, value, quote or block.
inline const Error ErrUnexpectedEnd = Error("unexpected end of input");

class Node;

// One value of a Node: a text or a nested block.
class Value {
public:
  explicit Value(std::string text) : text_(std::move(text)) {}
  explicit Value(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  // The text, or null when the value is a block.
  const std::string* Text() const { return node_ ? nullptr : &text_; }
  // The block, or null when the value is a text.
  const Node* Block() const { return node_.get(); }

private:
  std::string text_;
  std::shared_ptr<const Node> node_;
};

// A block: keys, stored exactly as written, mapped to values. Keys are kept
// in byte order, not in the order of the file.
class Node {
public:
  using Entries = std::map<std::string, Value, std::less<>>;

  // The value under `key`: an exact match wins, else the first key in byte
  // order that equals it without regard to letter case; null when none does.
  // The pointer lives as long as this Node.
  const Value* Get(std::string_view key) const;
  // Every entry, in byte order of the keys.
  const Entries& All() const { return entries_; }
  // Stores `value` under `key`, replacing what was there.
  void Set(std::string key, Value value);

private:
  Entries entries_;
};

// The deepest nesting of blocks ParseVdf accepts; Steam's files are a few
// levels deep, and the limit keeps every walk of a tree off the stack's end.
inline constexpr int kMaxVdfDepth = 1000;

// The top-level block of `text`, a whole file. On failure returns no tree and
// an error "vdf: <reason>": ErrUnexpectedEnd, "unmatched }", "block without a
// key", "key \"k\" has no value", or blocks nested deeper than kMaxVdfDepth.
Result<Node> ParseVdf(std::string_view text);

// Get of `node`, where a missing node (a failed Block()) finds nothing.
const Value* Get(const Node* node, std::string_view key);

} // namespace brisvane::steam
