// Reading Syzygy table files: header layout, piece encodings and the compressed value blocks.
// Every offset, count and length read from the file is checked before it is used.
#include "tablebases/table_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/descriptors.hpp"

namespace pellucor::tablebases {

namespace {

constexpr std::uint32_t kWdlMagic = 0x5d23e871;
constexpr std::uint32_t kDtzMagic = 0xa50c66d7;

// Flags of a pairs header.
constexpr std::uint8_t kFlagMapped = 2;
constexpr std::uint8_t kFlagWide = 16;
constexpr std::uint8_t kFlagSingleValue = 128;

TableFault fault(std::string text) { return TableFault{std::move(text)}; }

constexpr std::string_view kChangedWhileRead = "table file changed while it was read";

// The fixed numbering tables of the index encodings, built once.
struct IndexTables {
  std::array<std::array<std::uint64_t, 8>, 65> binomial{};  // binomial[n][k] = C(n, k)
  std::array<int, 64> triangle{};  // a1-d1-d4 triangle: off-diagonal 0..5, diagonal 6..9
  std::array<int, 64> lower{};     // below the a1-h8 diagonal 0..27, on it 28..35
  std::array<int, 64> diagonal{};  // position along the a1-h8 diagonal
  std::array<std::array<int, 64>, 10> king_pairs{};  // 462 placements of two kings
  std::array<int, 64> pawn_twist{};
  std::array<int, 64> pawn_slot{};  // leading-pawn slot: file (folded) * 6 + rank - 1
  std::array<std::array<std::uint64_t, 24>, 6> pawn_index{};
  std::array<std::array<std::uint64_t, 4>, 6> pawn_factor{};

  IndexTables() {
    for (int n = 0; n <= 64; ++n) {
      binomial[n][0] = 1;
      for (int k = 1; k < 8; ++k) {
        binomial[n][k] = n == 0 ? 0 : binomial[n - 1][k - 1] + binomial[n - 1][k];
      }
    }
    int off = 0;
    int low = 0;
    for (int sq = 0; sq < 64; ++sq) {
      const int r = sq >> 3;
      const int f = sq & 7;
      if (r == f) diagonal[sq] = r;
      if (r < f) lower[sq] = low++;  // row by row, as the squares come
    }
    for (int sq = 0; sq < 64; ++sq) {
      const int r = sq >> 3;
      const int f = sq & 7;
      if (r == f) lower[sq] = 28 + r;
      if (r > f) lower[sq] = lower[(f << 3) | r];
    }
    // The triangle is the a1-d4 quarter below or on the diagonal; other squares take the
    // value of their image under the board's symmetries.
    for (int sq = 0; sq < 64 && off < 6; ++sq) {
      const int r = sq >> 3;
      const int f = sq & 7;
      if (f < 4 && r < f) triangle[sq] = off++;
    }
    for (int d = 0; d < 4; ++d) triangle[d * 9] = 6 + d;
    for (int sq = 0; sq < 64; ++sq) {
      int r = sq >> 3;
      int f = sq & 7;
      if (f > 3) f = 7 - f;
      if (r > 3) r = 7 - r;
      if (r > f) std::swap(r, f);
      triangle[sq] = triangle[r * 8 + f];
    }
    // Two kings: the first in the triangle, the second anywhere not next to it; with the first
    // on the diagonal the second stays on or below it, and pairs with both on the diagonal
    // come last.
    for (auto& row : king_pairs) row.fill(-1);
    int code = 0;
    std::vector<std::pair<int, int>> both_on_diagonal;
    for (int t = 0; t < 10; ++t) {
      int first = 0;
      while (!(((first >> 3) <= (first & 7)) && (first & 7) < 4 && (first >> 3) < 4 &&
               triangle[first] == t)) {
        ++first;
      }
      const int r1 = first >> 3;
      const int f1 = first & 7;
      for (int second = 0; second < 64; ++second) {
        const int r2 = second >> 3;
        const int f2 = second & 7;
        if (std::abs(r1 - r2) <= 1 && std::abs(f1 - f2) <= 1) continue;
        if (r1 == f1 && r2 > f2) continue;
        if (r1 == f1 && r2 == f2) {
          both_on_diagonal.emplace_back(t, second);
        } else {
          king_pairs[t][second] = code++;
        }
      }
    }
    for (const auto& [t, second] : both_on_diagonal) king_pairs[t][second] = code++;

    for (int sq = 8; sq < 56; ++sq) {
      const int r = sq >> 3;
      const int f = sq & 7;
      const int folded = std::min(f, 7 - f);
      pawn_twist[sq] = (3 - folded) * 12 + (6 - r) * 2 + (f < 4 ? 1 : 0);
      pawn_slot[sq] = folded * 6 + r - 1;
    }
    for (int extra = 0; extra < 6; ++extra) {
      for (int file = 0; file < 4; ++file) {
        std::uint64_t sum = 0;
        for (int rank = 1; rank <= 6; ++rank) {
          const int slot = file * 6 + rank - 1;
          pawn_index[extra][slot] = sum;
          const int sq = rank * 8 + file;
          sum += extra == 0 ? 1 : binomial[pawn_twist[sq]][extra];
        }
        pawn_factor[extra][file] = sum;
      }
    }
  }
};

const IndexTables& tables() {
  static const IndexTables instance;
  return instance;
}

int flip_diagonal(int sq) { return ((sq >> 3) | (sq << 3)) & 63; }
// -1 below the a1-h8 diagonal, 0 on it, 1 above it.
int off_diagonal(int sq) {
  const int d = (sq >> 3) - (sq & 7);
  return d > 0 ? 1 : (d < 0 ? -1 : 0);
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Big-endian, with zeros past the end of the file.
std::uint32_t be32_or_zero(std::span<const std::uint8_t> b, std::size_t at) {
  if (at + 4 <= b.size()) {
    std::uint32_t raw;
    std::memcpy(&raw, b.data() + at, 4);
    return __builtin_bswap32(raw);
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | (at + i < b.size() ? b[at + i] : 0u);
  }
  return v;
}

bool fits(std::span<const std::uint8_t> b, std::size_t at, std::uint64_t length) {
  return at <= b.size() && length <= b.size() - at;
}

// Finds the symbol holding leaf `lit` of the block at `at` and returns that leaf's value.
// The layout checks at open time put the block inside the file, so it is read through a plain
// pointer; the symbol tree is walked in copies made at open, so bytes that change under the
// mapping later cannot send the walk out of range or round in a cycle. Only the code stream can
// run on past its block in a damaged file: its refills keep the bounds check. `Length` is the
// element type of the symbol lengths in use (one byte for every real table).
template <typename Length>
std::expected<int, TableFault> decode_block(const PairsData& d, const Length* const symbol_length,
                                            std::span<const std::uint8_t> b, std::size_t at,
                                            std::int64_t lit) {
  const std::uint8_t* const raw = b.data();
  std::uint64_t code = (std::uint64_t{be32_or_zero(b, at)} << 32) | be32_or_zero(b, at + 4);
  at += 8;
  const std::uint64_t* const base = d.base.data();
  const std::uint32_t* const first_symbol = d.first_symbol.data();
  const std::uint16_t* const skip = d.skip.data();
  const int lengths = d.max_len - d.min_len + 1;
  const int min_len = d.min_len;
  const std::uint32_t symbol_count = d.symbol_count;
  int used = 0;  // bits of `code` consumed since the last refill
  std::uint32_t sym = 0;
  for (;;) {
    // `code` always holds at least 33 unread bits, enough for a skip step or any code.
    const std::uint32_t run = skip[code >> (64 - PairsData::kSkipBits)];
    const std::int64_t run_leaves = run & 0xFFF;
    int l = 0;
    if (run_leaves != 0 && lit >= run_leaves) {
      lit -= run_leaves;
      l = static_cast<int>(run >> 12);
    } else {
      int k = 0;  // code length - min_len; base[lengths] == 0 ends the search
      while (code < base[k]) ++k;
      if (k == lengths) return std::unexpected(fault("invalid code"));
      l = min_len + k;
      sym = first_symbol[k] + static_cast<std::uint32_t>((code - base[k]) >> (64 - l));
      if (sym >= symbol_count) return std::unexpected(fault("symbol out of range"));
      const std::int64_t leaves = static_cast<std::int64_t>(symbol_length[sym]) + 1;
      if (lit < leaves) break;
      lit -= leaves;
    }
    code <<= l;
    used += l;
    if (used >= 32) {
      used -= 32;
      std::uint32_t next;
      if (at + 4 <= b.size()) {
        std::memcpy(&next, raw + at, 4);
        next = __builtin_bswap32(next);
      } else {
        next = be32_or_zero(b, at);
      }
      code |= std::uint64_t{next} << used;
      at += 4;
    }
  }
  if constexpr (std::is_same_v<Length, std::uint8_t>) {
    // A symbol is a leaf exactly when its right part is 0xFFF (its length is then 0).
    std::uint32_t node = d.short_nodes[sym];
    while (((node >> 12) & 0xFFF) != 0xFFF) {
      // Left or right is a coin toss for the branch predictor: chosen without a branch.
      const std::int64_t left_leaves = static_cast<std::int64_t>(node >> 24) + 1;
      const bool right = lit >= left_leaves;
      lit -= left_leaves & -static_cast<std::int64_t>(right);
      sym = (node >> (right ? 12 : 0)) & 0xFFF;
      node = d.short_nodes[sym];
    }
    return static_cast<int>(node & 0xFFF);
  }
  const std::uint8_t* const patterns = d.wide_patterns.data();
  while (symbol_length[sym] != 0) {
    const std::uint8_t* const w = patterns + 3 * static_cast<std::size_t>(sym);
    const std::uint32_t left = ((w[1] & 0xF) << 8) | w[0];
    const std::int64_t leaves = static_cast<std::int64_t>(symbol_length[left]) + 1;
    if (lit < leaves) {
      sym = left;
    } else {
      lit -= leaves;
      sym = (w[2] << 4) | (w[1] >> 4);
    }
  }
  const std::uint8_t* const w = patterns + 3 * static_cast<std::size_t>(sym);
  return static_cast<int>(((w[1] & 0xF) << 8) | w[0]);
}

// Sets up norm and factors of one part from its piece list and the order nibbles.
std::expected<void, TableFault> set_up_encoding(Encoding& enc, int lead_size, int second_size,
                                                int order, int order2, bool pawns, int file,
                                                int enc_type) {
  const auto& t = tables();
  const int n = enc.piece_count;
  enc.norm.fill(0);
  enc.factor.fill(0);
  enc.norm[0] = static_cast<std::uint8_t>(lead_size);
  int first_free = lead_size;
  if (second_size > 0) {
    enc.norm[lead_size] = static_cast<std::uint8_t>(second_size);
    first_free += second_size;
  }
  for (int i = first_free; i < n; i += enc.norm[i]) {
    for (int j = i; j < n && enc.pieces[j] == enc.pieces[i]; ++j) ++enc.norm[i];
  }
  int groups = 1 + (second_size > 0 ? 1 : 0);
  for (int i = first_free; i < n; i += enc.norm[i]) ++groups;
  if (order >= groups || (second_size > 0 && (order2 >= groups || order2 == order))) {
    return std::unexpected(fault("piece order out of range"));
  }
  std::uint64_t f = 1;
  int free_squares = 64 - first_free;
  int next = first_free;
  for (int k = 0; k < groups; ++k) {
    if (k == order) {
      enc.factor[0] = f;
      f *= pawns ? t.pawn_factor[lead_size - 1][file] : (enc_type == 0 ? 31332u : 462u);
    } else if (second_size > 0 && k == order2) {
      enc.factor[lead_size] = f;
      f *= t.binomial[48 - lead_size][second_size];
    } else {
      enc.factor[next] = f;
      f *= t.binomial[free_squares][enc.norm[next]];
      free_squares -= enc.norm[next];
      next += enc.norm[next];
    }
  }
  enc.size = f;
  return {};
}

// Checks that the piece list of a part holds exactly the table's material.
bool pieces_match(const Encoding& enc, const Material& material) {
  Material seen;
  for (int i = 0; i < enc.piece_count; ++i) {
    const int code = enc.pieces[i];
    const int type = code & 7;
    if ((code & ~0xF) != 0 || type == 0 || type > 6) return false;
    ++seen.counts[(code >> 3) & 1][type];
  }
  return seen == material;
}

// Fills `d.skip`: for each value of the next kSkipBits bits, the whole codes read greedily from
// them, exactly as the decoder would read them one by one. A code counts only when those bits
// alone settle it: its length is the same whether the unknown bits after them are all zeros
// or all ones (a code's length only shrinks as the stream's value grows, so every value in
// between agrees), and the code fits. A run stops before an invalid code or symbol, so the
// decoder meets those itself and reports the damage.
void build_skip_table(PairsData& d) {
  constexpr int kBits = PairsData::kSkipBits;
  static_assert(kBits <= 15, "the bits of a run must fit in four bits");
  constexpr std::uint32_t kMaxRunLeaves = 0xFFF;
  const int lengths = d.max_len - d.min_len + 1;
  d.skip.assign(std::size_t{1} << kBits, 0);
  for (std::uint32_t prefix = 0; prefix < (1u << kBits); ++prefix) {
    int used = 0;
    std::uint32_t leaves = 0;
    for (;;) {
      const int known = kBits - used;
      if (known < d.min_len) break;
      const std::uint64_t low = (std::uint64_t{prefix} << (64 - kBits)) << used;
      const std::uint64_t high = low | (~std::uint64_t{0} >> known);
      int k = 0;
      while (low < d.base[k]) ++k;
      int k_high = 0;
      while (high < d.base[k_high]) ++k_high;
      if (k != k_high || k == lengths) break;
      const int l = d.min_len + k;
      if (l > known) break;
      const std::uint32_t sym =
          d.first_symbol[k] + static_cast<std::uint32_t>((low - d.base[k]) >> (64 - l));
      if (sym >= d.symbol_count) break;
      const std::uint64_t total = std::uint64_t{leaves} + d.symbol_length[sym] + 1;
      if (total > kMaxRunLeaves) break;
      leaves = static_cast<std::uint32_t>(total);
      used += l;
    }
    if (leaves > 0) d.skip[prefix] = static_cast<std::uint16_t>((used << 12) | leaves);
  }
}

// Reads the pairs header at `at`; returns the offset after it.
std::expected<std::size_t, TableFault> read_pairs(std::span<const std::uint8_t> b, std::size_t at,
                                                  std::uint64_t table_size, PairsData& d) {
  if (!fits(b, at, 2)) return std::unexpected(fault("truncated pairs header"));
  d.flags = b[at];
  if (d.flags & kFlagSingleValue) {
    d.single_value = true;
    d.constant = b[at + 1];
    return at + 2;
  }
  if (!fits(b, at, 12)) return std::unexpected(fault("truncated pairs header"));
  d.block_bits = b[at + 1];
  d.index_bits = b[at + 2];
  d.real_block_count = le32(b, at + 4);
  d.block_count = d.real_block_count + b[at + 3];
  d.max_len = b[at + 8];
  d.min_len = b[at + 9];
  if (d.block_bits > 30 || d.index_bits < 1 || d.index_bits > 32 || d.min_len < 1 ||
      d.max_len > 32 || d.min_len > d.max_len) {
    return std::unexpected(fault("pairs header out of range"));
  }
  const int h = d.max_len - d.min_len + 1;
  d.offsets_at = at + 10;
  if (!fits(b, at, 12 + 2 * static_cast<std::uint64_t>(h))) {
    return std::unexpected(fault("truncated code lengths"));
  }
  d.symbol_count = le16(b, at + 10 + 2 * h);
  if (d.symbol_count == 0 || d.symbol_count > 4096) {
    return std::unexpected(fault("symbol count out of range"));
  }
  d.patterns_at = at + 12 + 2 * h;
  const std::uint64_t pattern_bytes = 3ull * d.symbol_count + (d.symbol_count & 1);
  if (!fits(b, d.patterns_at, pattern_bytes)) return std::unexpected(fault("truncated symbols"));

  // Leaves under each symbol; a pattern that refers to itself through its parts is damage.
  d.symbol_length.assign(d.symbol_count, 0);
  std::vector<std::uint8_t> state(d.symbol_count, 0);  // 0 new, 1 in progress, 2 done
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s = 0; s < d.symbol_count; ++s) {
    if (state[s] == 2) continue;
    stack.push_back(s);
    while (!stack.empty()) {
      const std::uint32_t sym = stack.back();
      const std::size_t w = d.patterns_at + 3 * sym;
      const std::uint32_t right = (b[w + 2] << 4) | (b[w + 1] >> 4);
      if (right == 0xFFF) {
        d.symbol_length[sym] = 0;
        state[sym] = 2;
        stack.pop_back();
        continue;
      }
      const std::uint32_t left = ((b[w + 1] & 0xF) << 8) | b[w];
      if (left >= d.symbol_count || right >= d.symbol_count) {
        return std::unexpected(fault("symbol refers past the symbol table"));
      }
      if (state[sym] == 0) {
        state[sym] = 1;
        for (std::uint32_t child : {left, right}) {
          if (state[child] == 1) return std::unexpected(fault("symbol cycle"));
          if (state[child] == 0) stack.push_back(child);
        }
        continue;
      }
      if (state[left] != 2 || state[right] != 2) return std::unexpected(fault("symbol cycle"));
      const std::uint64_t length =
          std::uint64_t{d.symbol_length[left]} + d.symbol_length[right] + 1;
      if (length > 0xFFFFFF) return std::unexpected(fault("symbol too long"));
      d.symbol_length[sym] = static_cast<std::uint32_t>(length);
      state[sym] = 2;
      stack.pop_back();
    }
  }
  d.base.fill(0);
  for (int i = h - 2; i >= 0; --i) {
    d.base[i] =
        (d.base[i + 1] + le16(b, d.offsets_at + 2 * i) - le16(b, d.offsets_at + 2 * (i + 1))) / 2;
  }
  for (int i = 0; i < h; ++i) d.base[i] <<= 64 - (d.min_len + i);
  d.first_symbol.fill(0);
  for (int i = 0; i < h; ++i) d.first_symbol[i] = le16(b, d.offsets_at + 2 * i);
  if (std::all_of(d.symbol_length.begin(), d.symbol_length.end(),
                  [](std::uint32_t length) { return length <= 0xFF; })) {
    d.short_symbol_length.assign(d.symbol_length.begin(), d.symbol_length.end());
    d.short_nodes.resize(d.symbol_count);
    for (std::uint32_t sym = 0; sym < d.symbol_count; ++sym) {
      const std::size_t w = d.patterns_at + 3 * sym;
      const std::uint32_t left = ((b[w + 1] & 0xF) << 8) | b[w];
      const std::uint32_t right = (b[w + 2] << 4) | (b[w + 1] >> 4);
      const std::uint32_t left_length = right == 0xFFF ? 0 : d.symbol_length[left];
      d.short_nodes[sym] = left | (right << 12) | (left_length << 24);
    }
  } else {
    d.short_symbol_length.clear();
    d.short_nodes.clear();
    d.wide_patterns.assign(b.begin() + d.patterns_at,
                           b.begin() + d.patterns_at + 3 * d.symbol_count);
  }
  build_skip_table(d);
  // The wide lengths are only read by the decoder when the short ones could not be made.
  if (!d.short_symbol_length.empty()) std::vector<std::uint32_t>().swap(d.symbol_length);
  d.index_count = (table_size + (std::uint64_t{1} << d.index_bits) - 1) >> d.index_bits;
  return d.patterns_at + pattern_bytes;
}

}  // namespace

// ---- Files that change under their mapping ----
//
// A mapped table whose file is cut (or truncated and written anew, as `cp` over it does) raises
// SIGBUS on the first read of a page past the file's new end, and the default action ends the
// process. Reading through pread instead would cost a system call per table read, several per
// probe; checking the file's size before each read would too. So reads go on through the
// mapping, and each read of a table on a thread names the mapping it reads (`ReadScope`). The
// handler, when the faulting address lies in the mapping the faulting thread names, marks that
// table damaged and maps a page of zeros over the faulting page, so the interrupted read goes
// on and finishes on zeros (the decoder checks every offset and length, so no input can make it
// fault or loop); the read then answers a fault because the table is marked. Nothing unwinds
// out of the handler, so no destructor is skipped and header parsing with its vectors can be
// guarded as well as the decoder.

namespace {

struct ReadScope;

// The reads under way on this thread. Initial-exec TLS, since the handler reads it: that model
// never allocates or takes a lock on access.
[[gnu::tls_model("initial-exec")]] thread_local const ReadScope* t_reading = nullptr;

// Names one table's bytes as read by this thread while it lives.
struct ReadScope {
  ReadScope(std::span<const std::uint8_t> bytes, std::atomic<bool>& damaged_flag) noexcept
      : begin(reinterpret_cast<std::uintptr_t>(bytes.data())),
        size(bytes.size()),
        damaged(damaged_flag),
        previous(t_reading) {
    t_reading = this;
    // The handler runs on this thread, between our own instructions: a compiler barrier is all
    // that orders the scope's fields before the reads (and the reads before the damage check).
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~ReadScope() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_reading = previous;
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  // Whether a read so far met a page the file no longer backs.
  [[nodiscard]] bool met_damage() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return damaged.load(std::memory_order_relaxed);
  }

  const std::uintptr_t begin;
  const std::size_t size;
  std::atomic<bool>& damaged;
  const ReadScope* const previous;
};

// Written before the handler is installed, read only by the handler.
struct sigaction g_previous_bus_action {};
std::uintptr_t g_page_size = 4096;

// Whether a kernel-raised fault at `address` lies in a table this thread is reading; when it
// does the table is marked and the page replaced by zeros.
bool absorb_table_fault(std::uintptr_t address) {
  for (const ReadScope* scope = t_reading; scope != nullptr; scope = scope->previous) {
    if (address - scope->begin >= scope->size) continue;
    scope->damaged.store(true, std::memory_order_relaxed);
    // mmap is a plain system call on Linux (no lock, no allocation in the C library), so it is
    // safe here although POSIX does not list it as async-signal-safe. The new page lies inside
    // our own mapping, which stays ours until the table is destroyed; munmap of the whole
    // mapping then removes it too.
    void* page = reinterpret_cast<void*>(address & ~(g_page_size - 1));
    return ::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
           MAP_FAILED;
  }
  return false;
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // si_code > 0: raised by the kernel for a fault, not sent by another process.
  if (info != nullptr && info->si_code > 0 &&
      absorb_table_fault(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    errno = saved_errno;
    return;
  }
  const struct sigaction& previous = g_previous_bus_action;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
             previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
  } else {
    // Not ours and nobody else's: end the process as if we had never been installed. A fault
    // comes again when the instruction is retried; a sent signal is raised again, and stays
    // pending until this handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(SIGBUS);
  }
  errno = saved_errno;
}

}  // namespace

void install_table_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The previous action is read first, so the handler never sees it half written.
    ::sigaction(SIGBUS, nullptr, &g_previous_bus_action);
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
  });
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      identity_(other.identity_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    identity_ = other.identity_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::expected<MappedFile, TableFault> MappedFile::open(const std::filesystem::path& path) {
  const int fd = platform::open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fault(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return std::unexpected(fault("not a readable table file"));
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return std::unexpected(fault(std::strerror(errno)));
  MappedFile out;
  out.data_ = static_cast<const std::uint8_t*>(data);
  out.size_ = static_cast<std::size_t>(st.st_size);
  out.identity_ = Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return out;
}

FileChange MappedFile::change_since_open(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? FileChange::vanished : FileChange::changed;
  }
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  const Identity& was = identity_;
  const bool same = st.st_dev == was.device && st.st_ino == was.inode && st.st_size == was.size &&
                    same_time(st.st_mtim, was.modified) && same_time(st.st_ctim, was.changed);
  return same ? FileChange::none : FileChange::changed;
}

std::expected<std::unique_ptr<TableFile>, TableFault> TableFile::open(
    const std::filesystem::path& path, Metric metric, const Material& material) {
  auto mapping = MappedFile::open(path);
  if (!mapping) return std::unexpected(mapping.error());
  std::unique_ptr<TableFile> table(new TableFile());
  table->mapping_ = std::move(*mapping);
  table->bytes_ = table->mapping_.bytes();
  table->metric_ = metric;
  const ReadScope reading(table->bytes_, table->damaged_);
  auto parsed = table->parse_header(material);
  if (reading.met_damage()) return std::unexpected(fault(std::string(kChangedWhileRead)));
  if (!parsed) return std::unexpected(parsed.error());
  return table;
}

std::expected<std::unique_ptr<TableFile>, TableFault> TableFile::parse(
    std::span<const std::uint8_t> bytes, Metric metric, const Material& material) {
  std::unique_ptr<TableFile> table(new TableFile());
  table->bytes_ = bytes;
  table->metric_ = metric;
  if (auto parsed = table->parse_header(material); !parsed) {
    return std::unexpected(parsed.error());
  }
  return table;
}

std::expected<void, TableFault> TableFile::parse_header(const Material& material) {
  const auto b = bytes_;
  if (b.size() < 6) return std::unexpected(fault("file too short"));
  if (le32(b, 0) != (metric_ == Metric::wdl ? kWdlMagic : kDtzMagic)) {
    return std::unexpected(fault("wrong magic"));
  }
  const int n = material.total();
  if (n < 3 || n > kMaxTablePieces) return std::unexpected(fault("unsupported material"));
  has_pawns_ = material.has_pawns();
  symmetric_ = material == material.mirrored();
  if (((b[4] & 2) != 0) != has_pawns_) return std::unexpected(fault("pawn flag mismatch"));
  split_ = metric_ == Metric::wdl && (b[4] & 1) != 0;
  const int sides = split_ ? 2 : 1;
  files_ = has_pawns_ ? 4 : 1;

  int second_pawns = 0;
  if (has_pawns_) {
    // The side with fewer pawns (but some) leads; white when both have as many.
    int lead_color = 0;
    if (material.pawns(1) > 0 &&
        (material.pawns(0) == 0 || material.pawns(1) < material.pawns(0))) {
      lead_color = 1;
    }
    lead_pawns_ = material.pawns(lead_color);
    second_pawns = material.pawns(1 - lead_color);
  } else {
    int unique = 0;
    for (const auto& side : material.counts) {
      for (int t = 1; t <= 6; ++t) unique += side[t] == 1 ? 1 : 0;
    }
    enc_type_ = unique >= 3 ? 0 : 2;
  }

  std::size_t at = 5;
  const int header_bytes = has_pawns_ ? 1 + (second_pawns > 0 ? 1 : 0) : 1;
  for (int f = 0; f < files_; ++f) {
    if (!fits(b, at, static_cast<std::uint64_t>(n + header_bytes))) {
      return std::unexpected(fault("truncated piece header"));
    }
    for (int side = 0; side < sides; ++side) {
      Encoding& enc = encodings_[f][side];
      const int shift = side == 0 ? 0 : 4;
      enc.piece_count = n;
      for (int i = 0; i < n; ++i) {
        enc.pieces[i] = static_cast<std::uint8_t>((b[at + header_bytes + i] >> shift) & 0xF);
      }
      if (!pieces_match(enc, material)) return std::unexpected(fault("piece list mismatch"));
      const int order = (b[at] >> shift) & 0xF;
      const int order2 = second_pawns > 0 ? (b[at + 1] >> shift) & 0xF : 0xF;
      int lead = has_pawns_ ? lead_pawns_ : (enc_type_ == 0 ? 3 : 2);
      if (has_pawns_ && ((enc.pieces[0] & 7) != 1 ||
                         (lead_pawns_ > 0 && enc.pieces[lead_pawns_ - 1] != enc.pieces[0]))) {
        return std::unexpected(fault("leading pawns out of place"));
      }
      if (auto ok =
              set_up_encoding(enc, lead, second_pawns, order, order2, has_pawns_, f, enc_type_);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    at += n + header_bytes;
  }
  at += at & 1;

  for (int f = 0; f < files_; ++f) {
    for (int side = 0; side < sides; ++side) {
      auto next = read_pairs(b, at, encodings_[f][side].size, pairs_[f][side]);
      if (!next) return std::unexpected(next.error());
      at = *next;
    }
  }

  if (metric_ == Metric::dtz) {
    for (int f = 0; f < files_; ++f) {
      const std::uint8_t flags = pairs_[f][0].flags;
      if (!(flags & kFlagMapped)) continue;
      for (int i = 0; i < 4; ++i) {
        if (flags & kFlagWide) {
          at += at & 1;  // 16-bit maps start at an even offset
          if (!fits(b, at, 2)) return std::unexpected(fault("truncated value map"));
          maps_[f].count[i] = le16(b, at);
          maps_[f].at[i] = at + 2;
          at += 2 + 2 * static_cast<std::size_t>(maps_[f].count[i]);
        } else {
          if (!fits(b, at, 1)) return std::unexpected(fault("truncated value map"));
          maps_[f].count[i] = b[at];
          maps_[f].at[i] = at + 1;
          at += 1 + static_cast<std::size_t>(maps_[f].count[i]);
        }
        if (at > b.size()) return std::unexpected(fault("truncated value map"));
      }
    }
    at += at & 1;
  }

  for (int f = 0; f < files_; ++f) {
    for (int side = 0; side < sides; ++side) {
      auto& d = pairs_[f][side];
      if (d.single_value) continue;
      d.index_at = at;
      if (!fits(b, at, 6 * d.index_count)) return std::unexpected(fault("truncated index"));
      at += 6 * d.index_count;
    }
  }
  for (int f = 0; f < files_; ++f) {
    for (int side = 0; side < sides; ++side) {
      auto& d = pairs_[f][side];
      if (d.single_value) continue;
      d.sizes_at = at;
      if (!fits(b, at, 2 * d.block_count)) return std::unexpected(fault("truncated sizes"));
      at += 2 * d.block_count;
    }
  }
  for (int f = 0; f < files_; ++f) {
    for (int side = 0; side < sides; ++side) {
      auto& d = pairs_[f][side];
      if (d.single_value) continue;
      at = (at + 63) & ~std::size_t{63};
      d.data_at = at;
      const std::uint64_t length = d.real_block_count << d.block_bits;
      if (!fits(b, at, length)) return std::unexpected(fault("truncated data"));
      at += length;
    }
  }
  return {};
}

std::expected<std::uint64_t, TableFault> TableFile::index_of(
    int file, int side, std::array<int, kMaxTablePieces>& pos) const {
  const auto& t = tables();
  const Encoding& enc = encodings_[file][side];
  const int n = enc.piece_count;
  std::uint64_t index = 0;
  int i = 0;
  if (!has_pawns_) {
    if (pos[0] & 4) {
      for (int k = 0; k < n; ++k) pos[k] ^= 7;
    }
    if (pos[0] & 32) {
      for (int k = 0; k < n; ++k) pos[k] ^= 56;
    }
    const int lead = enc_type_ == 0 ? 3 : 2;
    int k = 0;
    while (k < n && off_diagonal(pos[k]) == 0) ++k;
    if (k < lead && off_diagonal(pos[k]) > 0) {
      for (int m = 0; m < n; ++m) pos[m] = flip_diagonal(pos[m]);
    }
    if (enc_type_ == 0) {
      const int a = pos[1] > pos[0] ? 1 : 0;
      const int c = (pos[2] > pos[0] ? 1 : 0) + (pos[2] > pos[1] ? 1 : 0);
      if (off_diagonal(pos[0]) != 0) {
        index = t.triangle[pos[0]] * 63 * 62 + (pos[1] - a) * 62 + (pos[2] - c);
      } else if (off_diagonal(pos[1]) != 0) {
        index = 6 * 63 * 62 + t.diagonal[pos[0]] * 28 * 62 + t.lower[pos[1]] * 62 + pos[2] - c;
      } else if (off_diagonal(pos[2]) != 0) {
        index = 6 * 63 * 62 + 4 * 28 * 62 + t.diagonal[pos[0]] * 7 * 28 +
                (t.diagonal[pos[1]] - a) * 28 + t.lower[pos[2]];
      } else {
        index = 6 * 63 * 62 + 4 * 28 * 62 + 4 * 7 * 28 + t.diagonal[pos[0]] * 7 * 6 +
                (t.diagonal[pos[1]] - a) * 6 + (t.diagonal[pos[2]] - c);
      }
      i = 3;
    } else {
      const int kk = t.king_pairs[t.triangle[pos[0]]][pos[1]];
      if (kk < 0) return std::unexpected(fault("kings out of place"));
      index = static_cast<std::uint64_t>(kk);
      i = 2;
    }
    index *= enc.factor[0];
  } else {
    if (pos[0] & 4) {
      for (int k = 0; k < n; ++k) pos[k] ^= 7;
    }
    const int lead = enc.norm[0];
    for (int a = 1; a < lead; ++a) {
      for (int c = a + 1; c < lead; ++c) {
        if (t.pawn_twist[pos[a]] < t.pawn_twist[pos[c]]) std::swap(pos[a], pos[c]);
      }
    }
    const int extra = lead - 1;
    index = t.pawn_index[extra][t.pawn_slot[pos[0]]];
    for (int a = extra; a > 0; --a) index += t.binomial[t.pawn_twist[pos[a]]][extra - a + 1];
    index *= enc.factor[0];
    i = lead;
    const int second = enc.norm[i];
    if (i < n && second > 0 && (enc.pieces[i] & 7) == 1) {
      std::sort(pos.begin() + i, pos.begin() + i + second);
      std::uint64_t s = 0;
      for (int m = i; m < i + second; ++m) {
        int below = 0;
        for (int k = 0; k < i; ++k) below += pos[m] > pos[k] ? 1 : 0;
        s += t.binomial[pos[m] - below - 8][m - i + 1];
      }
      index += s * enc.factor[i];
      i += second;
    }
  }
  while (i < n) {
    const int group = enc.norm[i];
    if (group == 0) return std::unexpected(fault("empty piece group"));
    std::sort(pos.begin() + i, pos.begin() + i + group);
    std::uint64_t s = 0;
    for (int m = i; m < i + group; ++m) {
      int below = 0;
      for (int k = 0; k < i; ++k) below += pos[m] > pos[k] ? 1 : 0;
      s += t.binomial[pos[m] - below][m - i + 1];
    }
    index += s * enc.factor[i];
    i += group;
  }
  if (index >= enc.size) return std::unexpected(fault("index out of range"));
  return index;
}

std::expected<int, TableFault> TableFile::decompress(const PairsData& d,
                                                     std::uint64_t index) const {
  if (d.single_value) return d.constant;
  const auto b = bytes_;
  const std::uint64_t main = index >> d.index_bits;
  if (main >= d.index_count) return std::unexpected(fault("index past the index table"));
  const std::size_t entry = d.index_at + 6 * main;
  std::uint64_t block = le32(b, entry);
  std::int64_t lit = static_cast<std::int64_t>(index & ((std::uint64_t{1} << d.index_bits) - 1)) -
                     (std::int64_t{1} << (d.index_bits - 1));
  lit += le16(b, entry + 4);
  // The block is most often the one the index names: start fetching it while the size table
  // settles which one it is.
  if (block < d.real_block_count) {
    __builtin_prefetch(b.data() + d.data_at + (static_cast<std::size_t>(block) << d.block_bits));
  }
  if (block >= d.block_count) return std::unexpected(fault("block past the size table"));
  if (lit < 0) {
    do {
      if (block == 0) return std::unexpected(fault("block before the first"));
      --block;
      lit += le16(b, d.sizes_at + 2 * block) + 1;
    } while (lit < 0);
  } else {
    while (lit > le16(b, d.sizes_at + 2 * block)) {
      lit -= le16(b, d.sizes_at + 2 * block) + 1;
      if (++block >= d.block_count) return std::unexpected(fault("block past the size table"));
    }
  }
  if (block >= d.real_block_count) return std::unexpected(fault("block past the data"));
  const std::size_t at = d.data_at + (static_cast<std::size_t>(block) << d.block_bits);
  if (!d.short_symbol_length.empty()) {
    return decode_block(d, d.short_symbol_length.data(), b, at, lit);
  }
  return decode_block(d, d.symbol_length.data(), b, at, lit);
}

FileChange TableFile::change_since_open(const std::filesystem::path& path) const {
  if (damaged_.load(std::memory_order_relaxed)) return FileChange::changed;
  if (mapping_.bytes().empty()) return FileChange::none;
  return mapping_.change_since_open(path);
}

std::expected<int, TableFault> TableFile::read(int file, int side,
                                               std::array<int, kMaxTablePieces> squares,
                                               int wdl) const {
  if (file < 0 || file >= files_ || side < 0 || side >= (split_ ? 2 : 1)) {
    return std::unexpected(fault("table part missing"));
  }
  auto index = index_of(file, side, squares);
  if (!index) return std::unexpected(index.error());
  // From here on the file's bytes are read. A failure below is a damaged table whatever made
  // it, so only a value is checked against a change of the file under the reads.
  const ReadScope reading(bytes_, damaged_);
  auto value = decompress(pairs_[file][side], *index);
  if (!value) return value;
  int v = *value;
  if (metric_ == Metric::wdl) {
    if (v > 4) return std::unexpected(fault("value out of range"));
    v -= 2;
  } else if (const std::uint8_t flags = pairs_[file][0].flags; flags & kFlagMapped) {
    static constexpr int kMapOf[5] = {1, 3, 0, 2, 0};
    const int m = kMapOf[wdl + 2];
    if (static_cast<std::uint32_t>(v) >= maps_[file].count[m]) {
      return std::unexpected(fault("value past its map"));
    }
    v = (flags & kFlagWide) ? le16(bytes_, maps_[file].at[m] + 2 * static_cast<std::size_t>(v))
                            : bytes_[maps_[file].at[m] + static_cast<std::size_t>(v)];
  }
  if (reading.met_damage()) return std::unexpected(fault(std::string(kChangedWhileRead)));
  return v;
}

}  // namespace pellucor::tablebases
