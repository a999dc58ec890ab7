#include "gate_probe/match_starts.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace oxlan::gate_probe {
namespace {

// Why a search gave no answer.
constexpr std::string_view kUnanswered = "the regular-expression engine could not say which characters an item takes";

}  // namespace

// What the automaton is made of; used by this file alone.
namespace automaton {

constexpr std::size_t kNoPlace = std::string_view::npos;
// What a byte sequence that is not UTF-8 decodes to: no item takes it.
constexpr char32_t kNoCharacter = 0xFFFFFFFF;
constexpr char32_t kCodePoints = 0x110000;
// Bounds on what is unrolled: an expression beyond them is left to the regular-expression engine.
constexpr int kLargestCount = 1000;
constexpr std::size_t kMostInstructions = 50000;
constexpr int kDeepestNesting = 64;

// One single-character item ("a", "\s", "[a-z0-9]", "." ...), decided by the regular-expression
// engine: a block of 256 code points is put to it at once, the first time a search meets the
// block, and the answers are kept for the life of the program. Nothing is put to it before a
// search needs it, so an expression costs no more than its parse until then.
class Item {
 public:
  // `ascii_only`: the item can take no character beyond ASCII, so none is put to the engine.
  Item(common::Regex alone, bool ascii_only)
      : alone_(std::move(alone)), ascii_only_(ascii_only), blocks_(ascii_only ? 1 : kCodePoints >> 8) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // std::nullopt when the engine gave up deciding the code point's block (its match limit, or
  // any other failure): no answer is kept then, and the next call asks the engine again.
  std::optional<bool> takes(char32_t code_point) const {
    if (code_point >= kCodePoints || (ascii_only_ && code_point >= 128)) return false;
    const Block* block = blocks_[code_point >> 8].load(std::memory_order_acquire);
    if (block == nullptr) block = fill(code_point >> 8);
    if (block == nullptr) return std::nullopt;
    const unsigned low = code_point & 0xFF;
    return (((*block)[low >> 6] >> (low & 63)) & 1) != 0;
  }

 private:
  using Block = std::array<std::uint64_t, 4>;

  std::optional<Block> classify(std::size_t index) const {
    std::string text;
    std::array<std::size_t, 256> at{};  // where each code point of the block begins in `text`
    for (unsigned low = 0; low < 256; ++low) {
      const auto code_point = static_cast<char32_t>(index << 8 | low);
      at[low] = text.size();
      if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;  // never in UTF-8 text
      common::text::append_utf8(text, code_point);
    }
    Block block{};
    std::size_t low = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
      // A search the engine did not finish is no answer about the characters it did not reach.
      const common::Expected<std::optional<common::RegexMatch>> found = alone_.search_checked(text, from);
      if (!found) return std::nullopt;
      if (!*found) break;
      const common::RegexMatch& match = **found;
      while (low < 256 && at[low] < match.begin) ++low;
      // An item takes one whole code point; anything else is not an answer about one.
      if (low < 256 && at[low] == match.begin && (low == 255 ? text.size() : at[low + 1]) == match.end &&
          match.end > match.begin) {
        block[low >> 6] |= std::uint64_t{1} << (low & 63);
      }
      if (match.end > match.begin) {
        from = match.end;
      } else if (match.begin < text.size()) {
        from = match.begin + std::max<std::size_t>(1, utf8_length(static_cast<unsigned char>(text[match.begin])));
      } else {
        break;
      }
    }
    return block;
  }

  const Block* fill(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    if (const Block* done = blocks_[index].load(std::memory_order_acquire)) return done;
    const std::optional<Block> block = classify(index);
    if (!block) return nullptr;
    const Block& kept = storage_.emplace_back(*block);
    blocks_[index].store(&kept, std::memory_order_release);
    return &kept;
  }

  static std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
  }

  common::Regex alone_;
  bool ascii_only_;
  mutable std::vector<std::atomic<const Block*>> blocks_;
  mutable std::mutex mutex_;
  mutable std::deque<Block> storage_;
};

// Whether an item, by its text, can take no character beyond ASCII: an ASCII sign, letter or
// digit, escaped or not, or a set of nothing else, matched as it is. Anything else ("\s", ".",
// "[^a]", a letter regardless of case: the Kelvin sign is a "k") is asked of the engine.
bool ascii_only(std::string_view source, bool ignore_case) {
  if (source == "." || source.starts_with("[^")) return false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (c >= 0x80) return false;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && ignore_case) return false;
    // Escaped letters are classes ("\s") or single ASCII characters ("\n"); only the latter pass.
    if (c == '\\' && i + 1 < source.size()) {
      if (std::string_view("ntrfea").find(source[i + 1]) == std::string_view::npos &&
          ((source[i + 1] >= 'a' && source[i + 1] <= 'z') || (source[i + 1] >= 'A' && source[i + 1] <= 'Z'))) {
        return false;
      }
      ++i;
    }
  }
  return true;
}

// The items of every expression compiled here, shared: the same item in two expressions is
// classified once.
const Item* item_for(std::string_view source, bool ignore_case) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<Item>> items;
  const std::lock_guard lock(mutex);
  auto key = std::make_pair(std::string(source), ignore_case);
  if (const auto known = items.find(key); known != items.end()) return known->second.get();
  std::unique_ptr<Item> item;
  common::Expected<common::Regex> alone =
      common::Regex::compile("(?:" + key.first + ")", ignore_case ? common::Regex::kIgnoreCase : common::Regex::kNone);
  if (alone) item = std::make_unique<Item>(std::move(*alone), ascii_only(key.first, ignore_case));
  return items.emplace(std::move(key), std::move(item)).first->second.get();
}

enum class Anchor : std::uint8_t { kStart, kEnd, kWordBoundary, kNotWordBoundary };

struct Instruction {
  enum class Op : std::uint8_t { kItem, kFork, kAnchor, kLook, kMatch };
  Op op = Op::kMatch;
  Anchor anchor = Anchor::kStart;
  bool negative = false;       // kLook
  const Item* item = nullptr;  // kItem
  std::uint32_t look = 0;      // kLook: its slot among the program's looks
  std::uint32_t next = 0;      // where to go on; a fork's first way
  std::uint32_t other = 0;     // a fork's second way
};

struct Node {
  enum class Kind : std::uint8_t { kSequence, kChoice, kItem, kRepeat, kAnchor, kLook };
  static Node of(Kind kind) {
    Node node;
    node.kind = kind;
    return node;
  }
  Kind kind = Kind::kSequence;
  std::string item;         // kItem: its source text
  std::vector<Node> parts;  // kSequence, kChoice; the one repeated or looked for (kRepeat, kLook)
  int min = 0;              // kRepeat
  int max = -1;             // kRepeat: -1 for no upper bound
  Anchor anchor = Anchor::kStart;
  bool negative = false;  // kLook
};

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Escapes that stand for one character of a set, or for one character.
bool is_item_escape(char c) {
  return std::string_view("sSdDwWhHvVntrfea").find(c) != kNoPlace;
}

// The expression as a tree. Anything outside the handled syntax fails the parse.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : pattern_(pattern) {}

  std::optional<Node> parse() {
    Node root = choice();
    if (!ok_ || at_ != pattern_.size()) return std::nullopt;
    return root;
  }

 private:
  bool more() const { return at_ < pattern_.size(); }
  char peek(std::size_t ahead = 0) const { return at_ + ahead < pattern_.size() ? pattern_[at_ + ahead] : '\0'; }
  Node fail() {
    ok_ = false;
    return Node{};
  }

  Node choice() {
    if (++depth_ > kDeepestNesting) return fail();
    Node node = Node::of(Node::Kind::kChoice);
    node.parts.push_back(sequence());
    while (ok_ && peek() == '|' && more()) {
      ++at_;
      node.parts.push_back(sequence());
    }
    --depth_;
    if (node.parts.size() == 1) return std::move(node.parts.front());
    return node;
  }

  Node sequence() {
    Node node = Node::of(Node::Kind::kSequence);
    while (ok_ && more() && peek() != '|' && peek() != ')') {
      Node part = atom();
      if (!ok_) break;
      quantify(part);
      node.parts.push_back(std::move(part));
    }
    return node;
  }

  static Node item(std::string source) {
    Node node = Node::of(Node::Kind::kItem);
    node.item = std::move(source);
    return node;
  }
  static Node anchor(Anchor anchor) {
    Node node = Node::of(Node::Kind::kAnchor);
    node.anchor = anchor;
    return node;
  }

  Node atom() {
    const char c = peek();
    switch (c) {
      case '(':
        return group();
      case '[':
        return set();
      case '.':
        ++at_;
        return item(".");
      case '^':
        ++at_;
        return anchor(Anchor::kStart);
      case '$':
        ++at_;
        return anchor(Anchor::kEnd);
      case '\\':
        return escape();
      case '*':
      case '+':
      case '?':
        return fail();  // nothing to repeat
      case '{':
        // "{,n}" counts from nought where the expression is compiled.
        if (quantifier_at(at_) || peek(1) == ',') return fail();
        break;
      default:
        break;
    }
    const std::size_t length = utf8_length(static_cast<unsigned char>(c));
    if (length == 0 || at_ + length > pattern_.size()) return fail();
    const std::string source(pattern_.substr(at_, length));
    if (!common::text::is_valid_utf8(source)) return fail();
    at_ += length;
    return item(source);
  }

  Node group() {
    ++at_;
    bool look = false;
    bool negative = false;
    if (peek() == '?') {
      if (peek(1) == ':') {
        at_ += 2;
      } else if (peek(1) == '=' || peek(1) == '!') {
        look = true;
        negative = peek(1) == '!';
        at_ += 2;
      } else {
        return fail();  // look-behind, named groups, inline options, comments ...
      }
    }
    Node body = choice();
    if (!ok_ || peek() != ')' || !more()) return fail();
    ++at_;
    if (!look) return body;
    Node node = Node::of(Node::Kind::kLook);
    node.negative = negative;
    node.parts.push_back(std::move(body));
    return node;
  }

  Node escape() {
    const char c = peek(1);
    if (at_ + 1 >= pattern_.size()) return fail();
    const std::string source(pattern_.substr(at_, 2));
    at_ += 2;
    if (is_item_escape(c)) return item(source);
    if (c == 'b') return anchor(Anchor::kWordBoundary);
    if (c == 'B') return anchor(Anchor::kNotWordBoundary);
    if (c == 'A') return anchor(Anchor::kStart);
    // An escaped sign stands for itself; escaped letters and digits mean other things.
    if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alnum(c)) return item(source);
    return fail();
  }

  Node set() {
    std::size_t i = at_ + 1;
    if (i < pattern_.size() && pattern_[i] == '^') ++i;
    if (i < pattern_.size() && pattern_[i] == ']') ++i;  // a leading "]" is a member
    while (true) {
      if (i >= pattern_.size()) return fail();
      const char c = pattern_[i];
      if (c == ']') break;
      if (c == '\\') {
        if (i + 1 >= pattern_.size()) return fail();
        const char e = pattern_[i + 1];
        if (!is_item_escape(e) && (static_cast<unsigned char>(e) >= 0x80 || is_ascii_alnum(e))) return fail();
        i += 2;
        continue;
      }
      // POSIX classes and collating elements are left to the engine.
      if (c == '[' && i + 1 < pattern_.size() && std::string_view(":=.").find(pattern_[i + 1]) != kNoPlace) {
        return fail();
      }
      ++i;
    }
    const std::string source(pattern_.substr(at_, i + 1 - at_));
    at_ = i + 1;
    return item(source);
  }

  // Whether a counted quantifier ("{2}", "{2,}", "{2,5}") begins at `i`.
  bool quantifier_at(std::size_t i) const {
    if (i >= pattern_.size() || pattern_[i] != '{') return false;
    std::size_t k = i + 1;
    const std::size_t digits = k;
    while (k < pattern_.size() && pattern_[k] >= '0' && pattern_[k] <= '9') ++k;
    if (k == digits) return false;
    if (k < pattern_.size() && pattern_[k] == ',') {
      ++k;
      while (k < pattern_.size() && pattern_[k] >= '0' && pattern_[k] <= '9') ++k;
    }
    return k < pattern_.size() && pattern_[k] == '}';
  }

  // A number of a counted quantifier; `too_large` is set for one too large to unroll.
  int number(bool& too_large) {
    long value = 0;
    while (more() && peek() >= '0' && peek() <= '9') {
      value = std::min<long>(value * 10 + (peek() - '0'), kLargestCount + 1);
      ++at_;
    }
    too_large = too_large || value > kLargestCount;
    return static_cast<int>(value);
  }

  void quantify(Node& part) {
    if (!more()) return;
    int min = 0;
    int max = -1;
    const char c = peek();
    if (c == '*') {
      ++at_;
    } else if (c == '+') {
      min = 1;
      ++at_;
    } else if (c == '?') {
      max = 1;
      ++at_;
    } else if (quantifier_at(at_)) {
      ++at_;
      bool too_large = false;
      min = number(too_large);
      if (peek() == ',') {
        ++at_;
        max = peek() == '}' ? -1 : number(too_large);
      } else {
        max = min;
      }
      ++at_;  // "}"
      if (too_large || (max >= 0 && max < min)) {
        fail();
        return;
      }
    } else {
      return;
    }
    // A repeated assertion means something of its own to the engine.
    if (part.kind == Node::Kind::kAnchor || part.kind == Node::Kind::kLook) {
      fail();
      return;
    }
    if (peek() == '?' && more()) {
      ++at_;  // lazy: the same places match
    } else if (peek() == '+' && more()) {
      fail();  // possessive: fewer places may match
      return;
    }
    if (more() && (peek() == '*' || peek() == '+' || peek() == '?' || quantifier_at(at_))) {
      fail();
      return;
    }
    Node repeat = Node::of(Node::Kind::kRepeat);
    repeat.min = min;
    repeat.max = max;
    repeat.parts.push_back(std::move(part));
    part = std::move(repeat);
  }

  std::string_view pattern_;
  std::size_t at_ = 0;
  int depth_ = 0;
  bool ok_ = true;
};

}  // namespace automaton

// The automaton of the expression read backwards: it consumes the subject from its end, and
// reaches `match` at the places where a match of the expression begins.
struct MatchStarts::Program {
  std::vector<automaton::Instruction> code;
  std::uint32_t start = 0;
  std::uint32_t match = 0;
  std::vector<std::size_t> looks;         // the programs of the look-aheads, by slot
  const automaton::Item* word = nullptr;  // "\w", for "\b" and "\B"
  // The items the automaton starts with: where it has nothing under way, the characters that
  // none of them takes are passed over at once (which those are is worked out by the first pass).
  std::vector<const automaton::Item*> leading;
  bool passes_over = false;  // false when a match can begin without taking anything
  // The assertions (anchors and look-aheads): which states the automaton takes up at a place
  // depends on the place through their outcomes there alone.
  std::vector<std::uint32_t> checks;
  bool unbounded = false;     // a repetition without an upper bound somewhere, look-aheads included
  bool fixed_length = false;  // every match takes the same number of characters
};

namespace automaton {

using Program = MatchStarts::Program;

class Builder {
 public:
  Builder(std::vector<Program>& programs, bool ignore_case) : programs_(programs), ignore_case_(ignore_case) {}

  // Appends the program of `root` (after those of its look-aheads); false when it cannot.
  bool build(const Node& root) {
    Program program;
    program.match = emit(program, Instruction{});
    program.start = compile(program, root, program.match);
    if (!ok_) return false;
    settle_leading(program);
    for (std::uint32_t pc = 0; pc < program.code.size(); ++pc) {
      const Instruction::Op op = program.code[pc].op;
      if (op == Instruction::Op::kAnchor || op == Instruction::Op::kLook) program.checks.push_back(pc);
    }
    program.unbounded = unbounded_;
    programs_.push_back(std::move(program));
    return true;
  }

 private:
  std::uint32_t emit(Program& program, const Instruction& instruction) {
    if (program.code.size() >= kMostInstructions) {
      ok_ = false;
      return 0;
    }
    program.code.push_back(instruction);
    return static_cast<std::uint32_t>(program.code.size() - 1);
  }

  // Emits `node` read backwards, going on at `next`; answers where it begins.
  std::uint32_t compile(Program& program, const Node& node, std::uint32_t next) {
    if (!ok_) return next;
    using Kind = Node::Kind;
    using Op = Instruction::Op;
    switch (node.kind) {
      case Kind::kSequence:
        // Backwards: the last part is taken first.
        for (const Node& part : node.parts) next = compile(program, part, next);
        return next;
      case Kind::kChoice: {
        std::vector<std::uint32_t> ways;
        for (const Node& part : node.parts) ways.push_back(compile(program, part, next));
        std::uint32_t entry = ways.back();
        for (std::size_t k = ways.size() - 1; k-- > 0;) {
          entry = emit(program, Instruction{Op::kFork, Anchor::kStart, false, nullptr, 0, ways[k], entry});
        }
        return entry;
      }
      case Kind::kItem: {
        const Item* item = item_for(node.item, ignore_case_);
        if (item == nullptr) {
          ok_ = false;
          return next;
        }
        return emit(program, Instruction{Op::kItem, Anchor::kStart, false, item, 0, next, 0});
      }
      case Kind::kAnchor:
        if (node.anchor == Anchor::kWordBoundary || node.anchor == Anchor::kNotWordBoundary) {
          program.word = item_for("\\w", ignore_case_);
          if (program.word == nullptr) ok_ = false;
        }
        return emit(program, Instruction{Op::kAnchor, node.anchor, false, nullptr, 0, next, 0});
      case Kind::kLook: {
        if (!build(node.parts.front())) {
          ok_ = false;
          return next;
        }
        program.looks.push_back(programs_.size() - 1);
        const auto slot = static_cast<std::uint32_t>(program.looks.size() - 1);
        return emit(program, Instruction{Op::kLook, Anchor::kStart, node.negative, nullptr, slot, next, 0});
      }
      case Kind::kRepeat: {
        const Node& body = node.parts.front();
        std::uint32_t entry = next;
        if (node.max < 0) {
          unbounded_ = true;
          const std::uint32_t loop = emit(program, Instruction{Op::kFork});
          const std::uint32_t body_entry = compile(program, body, loop);
          if (!ok_) return next;
          program.code[loop].next = body_entry;
          program.code[loop].other = next;
          entry = loop;
        } else {
          for (int k = node.min; k < node.max && ok_; ++k) {
            const std::uint32_t body_entry = compile(program, body, entry);
            entry = emit(program, Instruction{Op::kFork, Anchor::kStart, false, nullptr, 0, body_entry, entry});
          }
        }
        for (int k = 0; k < node.min && ok_; ++k) entry = compile(program, body, entry);
        return entry;
      }
    }
    return next;
  }

  // The items reachable from the start without taking a character, whatever the assertions on
  // the way say.
  static void settle_leading(Program& program) {
    std::vector<bool> seen(program.code.size());
    std::vector<std::uint32_t> stack{program.start};
    program.passes_over = true;
    while (!stack.empty()) {
      const std::uint32_t pc = stack.back();
      stack.pop_back();
      if (seen[pc]) continue;
      seen[pc] = true;
      const Instruction& instruction = program.code[pc];
      switch (instruction.op) {
        case Instruction::Op::kMatch:
          program.passes_over = false;
          break;
        case Instruction::Op::kItem:
          if (std::find(program.leading.begin(), program.leading.end(), instruction.item) == program.leading.end()) {
            program.leading.push_back(instruction.item);
          }
          break;
        case Instruction::Op::kFork:
          stack.push_back(instruction.other);
          stack.push_back(instruction.next);
          break;
        case Instruction::Op::kAnchor:
        case Instruction::Op::kLook:
          stack.push_back(instruction.next);
          break;
      }
    }
  }

  std::vector<Program>& programs_;
  bool ignore_case_;
  bool ok_ = true;
  bool unbounded_ = false;
};

// The code point that the bytes [from, to) of `text` spell, kNoCharacter when they spell none.
char32_t code_point_of(std::string_view text, std::size_t from, std::size_t to) {
  const auto lead = static_cast<unsigned char>(text[from]);
  const std::size_t length = utf8_length(lead);
  if (length == 0 || from + length != to) return kNoCharacter;
  if (length == 1) return lead;
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t k = from + 1; k < to; ++k) {
    const auto byte = static_cast<unsigned char>(text[k]);
    if ((byte & 0xC0) != 0x80) return kNoCharacter;
    code_point = code_point << 6 | (byte & 0x3F);
  }
  return code_point;
}

// Where the code point that ends at `to` begins.
std::size_t previous_start(std::string_view text, std::size_t to) {
  std::size_t from = to - 1;
  while (from > 0 && to - from < 4 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  return from;
}

std::size_t next_start(std::string_view text, std::size_t from) {
  std::size_t to = from + 1;
  while (to < text.size() && to - from < 4 && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
  return to;
}

// The states of a program that the automaton is in at one place: the items waiting for a
// character, and whether a match begins there. Cleared in constant time.
class StateSet {
 public:
  explicit StateSet(std::size_t size) : stamps_(size) {}
  // False when `pc` was already taken up.
  bool visit(std::uint32_t pc) {
    if (stamps_[pc] == generation_) return false;
    stamps_[pc] = generation_;
    return true;
  }
  void clear() {
    items.clear();
    match = false;
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }
  bool empty() const { return items.empty() && !match; }

  std::vector<std::uint32_t> items;
  bool match = false;

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 1;
};

// How many characters every match of `node` takes; std::nullopt where matches differ in that.
std::optional<long> width(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kItem:
      return 1;
    case Node::Kind::kAnchor:
    case Node::Kind::kLook:
      return 0;
    case Node::Kind::kSequence: {
      long total = 0;
      for (const Node& part : node.parts) {
        const std::optional<long> part_width = width(part);
        if (!part_width) return std::nullopt;
        total += *part_width;
      }
      return total;
    }
    case Node::Kind::kChoice: {
      std::optional<long> common_width;
      for (const Node& part : node.parts) {
        const std::optional<long> part_width = width(part);
        if (!part_width || (common_width && *common_width != *part_width)) return std::nullopt;
        common_width = part_width;
      }
      return common_width;
    }
    case Node::Kind::kRepeat: {
      const std::optional<long> body = width(node.parts.front());
      if (node.min != node.max || !body) return std::nullopt;
      return *body * node.min;
    }
  }
  return std::nullopt;
}

// A program with at most this many assertions runs as a deterministic automaton built as it
// goes: each set of states it meets becomes one state, and each move from it on an ASCII
// character (with the assertions' outcomes at the place it moves to) is worked out once.
constexpr std::size_t kMostChecks = 4;
// Beyond this many sets the moves worked out so far are dropped and worked out afresh.
constexpr std::size_t kMostSets = 1024;

// A set of states, as the deterministic automaton's state.
struct Set {
  std::vector<std::uint32_t> items;  // ascending
  bool match = false;
  // Nothing under way but what the automaton takes up at every place.
  bool idle = false;
  std::vector<std::int32_t> moves;  // by (outcomes << 7 | character); -1 where not worked out
};
using SetKey = std::tuple<std::vector<std::uint32_t>, bool, bool>;

// What one program's passes work out and keep for the next: the deterministic automaton as far
// as it was built, and the scratch memory of a pass. One pass at a time uses it.
struct Table {
  explicit Table(std::size_t instructions, std::size_t checks)
      : following(instructions), entries(std::size_t{1} << std::min(checks, kMostChecks), -1) {}

  std::mutex mutex;
  StateSet following;
  std::vector<std::uint32_t> stack;
  std::vector<Set> sets;
  std::map<SetKey, std::int32_t> index;
  std::vector<std::int32_t> entries;  // by the assertions' outcomes
  std::size_t drops = 0;              // how often the sets were dropped
  // The ASCII characters a leading item takes, once a pass has worked them out.
  std::optional<std::array<bool, 128>> leading;
};

// One pass of a program over a subject, from its end to its start.
class Walk {
 public:
  Walk(const Program& program, Table& table, std::string_view subject, const std::vector<MatchStarts::Places>& looks)
      : program_(program),
        subject_(subject),
        looks_(looks),
        following_(table.following),
        stack_(table.stack),
        sets_(table.sets),
        index_(table.index),
        entries_(table.entries),
        drops_(table.drops),
        leading_(table.leading) {}

  // Adds every place where a match begins to `places`, or, without them, answers at the first.
  // std::nullopt when the engine could not say which characters an item takes: the pass was
  // not finished, and whatever it found so far is no answer.
  std::optional<bool> run(MatchStarts::Places* places) {
    if (!leading_ && !settle_leading()) return std::nullopt;
    const bool found = program_.checks.size() <= kMostChecks ? run_deterministic(places) : run_plain(places);
    if (failed_) return std::nullopt;
    return found;
  }

 private:
  bool settle_leading() {
    std::array<bool, 128> leading{};
    for (const Item* item : program_.leading) {
      for (char32_t c = 0; c < 128; ++c) {
        const std::optional<bool> taken = item->takes(c);
        if (!taken) return false;
        leading[c] = leading[c] || *taken;
      }
    }
    leading_ = leading;
    return true;
  }

  // Whether `item` takes `code_point`; a question the engine could not answer fails the pass.
  bool takes(const Item& item, char32_t code_point) {
    const std::optional<bool> taken = item.takes(code_point);
    if (!taken) failed_ = true;
    return taken.value_or(false);
  }

  bool holds(const Instruction& instruction, std::size_t place) {
    if (instruction.op == Instruction::Op::kLook) {
      return looks_[instruction.look].contains(place) != instruction.negative;
    }
    const std::size_t size = subject_.size();
    switch (instruction.anchor) {
      case Anchor::kStart:
        return place == 0;
      case Anchor::kEnd:
        // As "$" without multi-line mode: the very end, or before a line feed that ends the text.
        return place == size || (place + 1 == size && subject_[place] == '\n');
      case Anchor::kWordBoundary:
      case Anchor::kNotWordBoundary: {
        const bool before =
            place > 0 && takes(*program_.word, code_point_of(subject_, previous_start(subject_, place), place));
        const bool after =
            place < size && takes(*program_.word, code_point_of(subject_, place, next_start(subject_, place)));
        return (before != after) == (instruction.anchor == Anchor::kWordBoundary);
      }
    }
    return false;
  }

  // The assertions' outcomes at `place`, one bit each.
  std::size_t outcomes(std::size_t place) {
    std::size_t bits = 0;
    for (std::size_t k = 0; k < program_.checks.size(); ++k) {
      if (holds(program_.code[program_.checks[k]], place)) bits |= std::size_t{1} << k;
    }
    return bits;
  }

  // Takes up `pc` and every state reachable from it at `place` without taking a character.
  void close(StateSet& set, std::uint32_t pc, std::size_t place) {
    stack_.push_back(pc);
    while (!stack_.empty()) {
      const std::uint32_t at = stack_.back();
      stack_.pop_back();
      if (!set.visit(at)) continue;
      const Instruction& instruction = program_.code[at];
      switch (instruction.op) {
        case Instruction::Op::kItem:
          set.items.push_back(at);
          break;
        case Instruction::Op::kMatch:
          set.match = true;
          break;
        case Instruction::Op::kFork:
          stack_.push_back(instruction.other);
          stack_.push_back(instruction.next);
          break;
        case Instruction::Op::kAnchor:
        case Instruction::Op::kLook:
          if (holds(instruction, place)) stack_.push_back(instruction.next);
          break;
      }
    }
  }

  // Into following_: the states reached from `items` by the code point that ends at `place`
  // (and begins at `before`), then those taken up afresh at `before`. Answers whether the move
  // left anything under way.
  bool move(const std::vector<std::uint32_t>& items, std::size_t before, std::size_t place) {
    const char32_t code_point = code_point_of(subject_, before, place);
    following_.clear();
    for (const std::uint32_t pc : items) {
      const Instruction& instruction = program_.code[pc];
      if (takes(*instruction.item, code_point)) close(following_, instruction.next, before);
    }
    const bool under_way = !following_.empty();
    close(following_, program_.start, before);
    return under_way;
  }

  // Where the automaton has nothing under way, the characters that no first item takes are
  // passed over at once.
  std::size_t pass_over(std::size_t place) const {
    while (place > 0 && static_cast<unsigned char>(subject_[place - 1]) < 0x80 &&
           !(*leading_)[static_cast<unsigned char>(subject_[place - 1])]) {
      --place;
    }
    return place;
  }

  bool run_plain(MatchStarts::Places* places) {
    std::size_t place = subject_.size();
    following_.clear();
    close(following_, program_.start, place);
    std::vector<std::uint32_t> items = following_.items;
    bool match = following_.match;
    bool idle = true;
    while (true) {
      if (idle && program_.passes_over) {
        const std::size_t passed = pass_over(place);
        if (passed != place) {
          place = passed;
          following_.clear();
          close(following_, program_.start, place);
          items = following_.items;
          match = following_.match;
        }
      }
      if (failed_) return false;
      if (match) {
        if (places == nullptr) return true;
        places->add(place);
      }
      if (place == 0) return false;
      const std::size_t before = previous_start(subject_, place);
      idle = !move(items, before, place);
      items = following_.items;
      match = following_.match;
      place = before;
    }
  }

  // The set following_ holds, as a state of the deterministic automaton.
  std::int32_t intern(bool idle) {
    std::vector<std::uint32_t> items = following_.items;
    std::sort(items.begin(), items.end());
    SetKey key(std::move(items), following_.match, idle);
    if (const auto known = index_.find(key); known != index_.end()) return known->second;
    if (sets_.size() >= kMostSets) {
      sets_.clear();
      index_.clear();
      entries_.assign(entries_.size(), -1);
      ++drops_;
    }
    Set& set = sets_.emplace_back();
    set.items = std::get<0>(key);
    set.match = following_.match;
    set.idle = idle;
    set.moves.assign(std::size_t{128} << program_.checks.size(), -1);
    const auto id = static_cast<std::int32_t>(sets_.size() - 1);
    index_.emplace(std::move(key), id);
    return id;
  }

  // The state the automaton is in at `place` with nothing under way.
  std::int32_t entry(std::size_t place) {
    const std::size_t bits = outcomes(place);
    if (entries_[bits] < 0) {
      following_.clear();
      close(following_, program_.start, place);
      const std::int32_t id = intern(true);
      if (failed_) return id;  // a set worked out from a question left unanswered is not kept
      entries_[bits] = id;     // after intern, which may have dropped the table
    }
    return entries_[bits];
  }

  bool run_deterministic(MatchStarts::Places* places) {
    std::size_t place = subject_.size();
    std::int32_t state = entry(place);
    while (true) {
      if (sets_[static_cast<std::size_t>(state)].idle && program_.passes_over) {
        const std::size_t passed = pass_over(place);
        if (passed != place) {
          place = passed;
          state = entry(place);
        }
      }
      if (failed_) return false;
      if (sets_[static_cast<std::size_t>(state)].match) {
        if (places == nullptr) return true;
        places->add(place);
      }
      if (place == 0) return false;
      const std::size_t before = previous_start(subject_, place);
      const auto byte = static_cast<unsigned char>(subject_[before]);
      const std::size_t slot = outcomes(before) << 7 | byte;
      if (before + 1 == place && byte < 0x80) {
        std::int32_t next = sets_[static_cast<std::size_t>(state)].moves[slot];
        if (next < 0) {
          const bool under_way = move(sets_[static_cast<std::size_t>(state)].items, before, place);
          const std::size_t drops = drops_;
          next = intern(!under_way);
          // Unless interning dropped the table (and the state with it), or a question on the way
          // was left unanswered, the move is kept.
          if (drops_ == drops && !failed_) sets_[static_cast<std::size_t>(state)].moves[slot] = next;
        }
        state = next;
      } else {
        const bool under_way = move(sets_[static_cast<std::size_t>(state)].items, before, place);
        state = intern(!under_way);
      }
      place = before;
    }
  }

  const Program& program_;
  std::string_view subject_;
  const std::vector<MatchStarts::Places>& looks_;
  StateSet& following_;
  std::vector<std::uint32_t>& stack_;
  std::vector<Set>& sets_;
  std::map<SetKey, std::int32_t>& index_;
  std::vector<std::int32_t>& entries_;
  std::size_t& drops_;
  std::optional<std::array<bool, 128>>& leading_;
  bool failed_ = false;
};

}  // namespace automaton

MatchStarts::Places::Places(std::size_t subject_size)
    : size_(subject_size), bits_(subject_size / 64 + 1), summary_(bits_.size() / 64 + 1) {}

void MatchStarts::Places::add(std::size_t place) {
  bits_[place >> 6] |= std::uint64_t{1} << (place & 63);
  summary_[place >> 12] |= std::uint64_t{1} << ((place >> 6) & 63);
}

bool MatchStarts::Places::contains(std::size_t place) const {
  return place <= size_ && ((bits_[place >> 6] >> (place & 63)) & 1) != 0;
}

std::size_t MatchStarts::Places::next(std::size_t from) const {
  if (from > size_) return automaton::kNoPlace;
  const std::size_t word = from >> 6;
  if (const std::uint64_t rest = bits_[word] & (~std::uint64_t{0} << (from & 63)); rest != 0) {
    return (word << 6) + static_cast<std::size_t>(std::countr_zero(rest));
  }
  // The summary leads to the next word that holds a place, 4096 places at a step.
  std::size_t following = word + 1;
  for (std::size_t group = following >> 6; group < summary_.size(); ++group) {
    const std::uint64_t mask = group == (following >> 6) ? ~std::uint64_t{0} << (following & 63) : ~std::uint64_t{0};
    if (const std::uint64_t words = summary_[group] & mask; words != 0) {
      const std::size_t found = (group << 6) + static_cast<std::size_t>(std::countr_zero(words));
      return (found << 6) + static_cast<std::size_t>(std::countr_zero(bits_[found]));
    }
  }
  return automaton::kNoPlace;
}

// The tables of the programs, by index.
struct MatchStarts::Tables {
  std::vector<std::unique_ptr<automaton::Table>> of;
};

MatchStarts::MatchStarts(std::shared_ptr<const std::vector<Program>> programs)
    : programs_(std::move(programs)), tables_(std::make_shared<Tables>()) {
  for (const Program& program : *programs_) {
    tables_->of.push_back(std::make_unique<automaton::Table>(program.code.size(), program.checks.size()));
  }
}

std::optional<MatchStarts> MatchStarts::compile(std::string_view pattern, unsigned flags) {
  using namespace automaton;  // NOLINT: this file's own parts
  if ((flags & ~static_cast<unsigned>(common::Regex::kIgnoreCase)) != 0) return std::nullopt;
  const std::optional<Node> root = Parser(pattern).parse();
  if (!root) return std::nullopt;
  auto programs = std::make_shared<std::vector<Program>>();
  if (!Builder(*programs, (flags & common::Regex::kIgnoreCase) != 0).build(*root)) return std::nullopt;
  programs->back().fixed_length = width(*root).has_value();
  return MatchStarts(std::move(programs));
}

std::optional<bool> MatchStarts::fixed_length_of(std::string_view pattern, unsigned flags) {
  if ((flags & ~static_cast<unsigned>(common::Regex::kIgnoreCase)) != 0) return std::nullopt;
  const std::optional<automaton::Node> root = automaton::Parser(pattern).parse();
  if (!root) return std::nullopt;
  return automaton::width(*root).has_value();
}

common::Expected<MatchStarts::Places> MatchStarts::find_all(std::string_view subject) const {
  Places places(subject.size());
  if (!run(programs_->size() - 1, subject, &places)) return common::Error{std::string(kUnanswered)};
  return places;
}

common::Expected<bool> MatchStarts::any(std::string_view subject) const {
  const std::optional<bool> found = run(programs_->size() - 1, subject, nullptr);
  if (!found) return common::Error{std::string(kUnanswered)};
  return *found;
}

bool MatchStarts::unbounded() const {
  return programs_->back().unbounded;
}

bool MatchStarts::fixed_length() const {
  return programs_->back().fixed_length;
}

std::optional<bool> MatchStarts::run(std::size_t index, std::string_view subject, Places* places) const {
  const Program& program = (*programs_)[index];
  std::vector<Places> looks;
  looks.reserve(program.looks.size());
  for (const std::size_t look : program.looks) {
    Places& found = looks.emplace_back(subject.size());
    if (!run(look, subject, &found)) return std::nullopt;
  }
  automaton::Table& table = *tables_->of[index];
  const std::lock_guard hold(table.mutex);
  return automaton::Walk(program, table, subject, looks).run(places);
}

}  // namespace oxlan::gate_probe
