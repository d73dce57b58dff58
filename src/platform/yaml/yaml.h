// A YAML node tree read from the first document of a text: scalars with
// their style and tag, mappings, sequences and aliases, with line numbers.
// Decoding into records is the caller's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace sdsync::yaml {

using NodeId = uint32_t;

enum class Kind : uint8_t { kScalar, kMapping, kSequence, kAlias };
enum class Style : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kCollection };

// Nesting deeper than this is refused while reading.
inline constexpr int kMaxDepth = 1000;

struct Node {
  Kind kind;
  Style style;
  bool open;       // a collection whose end has not been read yet
  uint32_t line;   // 1-based line where the node starts
  uint32_t tag;    // index into the tag table; 0: no explicit tag
  uint32_t begin;  // scalar: text offset; collection: first child; alias: target
  uint32_t size;   // scalar: text length; collection: number of children
};

// Nodes are stored flat, so a document of any shape is freed without
// recursion and an alias costs one node, not a copy of its target.
class Document {
 public:
  NodeId root() const { return root_; }
  size_t node_count() const { return nodes_.size(); }
  size_t text_bytes() const { return text_.size(); }

  const Node& node(NodeId id) const { return nodes_[id]; }
  // The node an alias stands for (any other node is returned as is).
  NodeId Resolve(NodeId id) const;
  std::string_view Text(NodeId id) const;
  // A mapping's children alternate key, value.
  std::span<const NodeId> Children(NodeId id) const;
  // The tag in short form: "!!str", "!!int", "!!float", "!!bool", "!!null",
  // "!!timestamp", "!!merge", "!!map", "!!seq", or a local tag as written.
  // Plain scalars without a tag are resolved by YAML 1.1 rules; every other
  // untagged scalar is "!!str".
  std::string Tag(NodeId id) const;
  bool IsNull(NodeId id) const { return Tag(id) == "!!null"; }
  // A plain, untagged "<<" key, or one tagged !!merge.
  bool IsMergeKey(NodeId id) const;

 private:
  friend Result<Document> ParseFirstDocument(std::string_view input, bool byte_by_byte, bool* reader_error);
  std::vector<Node> nodes_;
  std::vector<NodeId> children_;
  std::string text_;
  std::vector<std::string> tags_{""};
  NodeId root_ = 0;
};

// Reads the first document of input; anything after its end is not read.
// Errors: "EOF" when there is no document; "yaml: line N: <problem>" for
// syntax problems, unknown or self-containing anchors, and nesting deeper
// than kMaxDepth.
Result<Document> Parse(std::string_view input);

// The tag that YAML 1.1 resolution gives a plain scalar.
std::string ResolvePlain(std::string_view text);

}  // namespace sdsync::yaml
