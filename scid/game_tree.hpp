// The decoder's own form of a game, inside the Scid reader: the move tree as one array of nodes
// linked by index, with every SAN and comment in one text buffer. A game costs a handful of
// allocations this way instead of a few per move, which matters when a whole database goes
// through the import. ScidGame is built from it for the callers that want the tree itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "scid/byte_reader.hpp"
#include "scid/errors.hpp"

namespace scid::detail {

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

struct TreeNode {
  std::uint32_t parent = kNoNode;
  // Children in the order they were added, as a list through next_sibling.
  std::uint32_t first_child = kNoNode;
  std::uint32_t last_child = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  std::uint32_t san_begin = 0;  // in GameTree::text
  std::uint32_t comment_begin = 0;
  std::uint32_t comment_size = 0;
  std::uint32_t san_size = 0;
  std::uint8_t nag = 0;  // 1..6, or 0 for none
  bool has_comment = false;
};

struct GameTree {
  // The record's own start text, exactly as stored; empty for a game from the standard
  // position (own_start false).
  bool own_start = false;
  std::string start_fen;
  // Half-moves before the first move: from the start position's fullmove number and side.
  std::uint64_t first_ply = 0;
  std::vector<TreeNode> nodes;
  // The game's first moves, as a sibling list like any node's children.
  std::uint32_t first_root = kNoNode;
  std::uint32_t last_root = kNoNode;
  std::string text;

  void clear();
  [[nodiscard]] std::string_view san(const TreeNode& node) const {
    return std::string_view(text).substr(node.san_begin, node.san_size);
  }
  [[nodiscard]] std::string_view comment(const TreeNode& node) const {
    return std::string_view(text).substr(node.comment_begin, node.comment_size);
  }
  // Appends a node as the last child of `parent` (or as the last root for kNoNode).
  std::uint32_t add_node(std::uint32_t parent);
};

// Half-moves before the first move of a game that starts from this FEN text: 0 for a text that
// does not read as FEN.
[[nodiscard]] std::uint64_t first_ply_of(std::string_view fen);

// decode_game_blob into a GameTree, which is cleared first and reused (its buffers with it).
[[nodiscard]] std::expected<void, ScidGameError> decode_game_tree(Bytes record, GameTree& tree);

}  // namespace scid::detail
