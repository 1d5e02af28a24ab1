#include "olmex_core/storage/index.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/first_n.hpp"
#include "olmex_core/base/heap.hpp"
#include "olmex_core/base/json_reader.hpp"
#include "olmex_core/base/parallel.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/base/text_order.hpp"
#include "olmex_core/storage/dense_pass.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/storage/where.hpp"

namespace olmex::vault::index {

namespace {

bool unfiltered(const Json& where) { return where.is_null() || (where.is_object() && where.empty()); }

// ---- Packed metadata: a count, then per entry its key's number, a kind and the value.

enum Kind : unsigned char { kNull, kFalse, kTrue, kInteger, kUnsigned, kReal, kText, kOther };

void put_number(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::uint64_t take_number(const char*& p) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

std::string_view take_text(const char*& p) {
  const auto size = static_cast<std::size_t>(take_number(p));
  const std::string_view text(p, size);
  p += size;
  return text;
}

void put_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += static_cast<char>(kNull); break;
    case Json::value_t::boolean: out += static_cast<char>(value.get<bool>() ? kTrue : kFalse); break;
    case Json::value_t::number_integer: {
      out += static_cast<char>(kInteger);
      const auto v = value.get<std::int64_t>();
      put_number(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
      break;
    }
    case Json::value_t::number_unsigned:
      out += static_cast<char>(kUnsigned);
      put_number(out, value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      out += static_cast<char>(kReal);
      const double v = value.get<double>();
      char bytes[sizeof v];
      std::memcpy(bytes, &v, sizeof v);
      out.append(bytes, sizeof v);
      break;
    }
    case Json::value_t::string: {
      out += static_cast<char>(kText);
      put_text(out, value.get_ref<const std::string&>());
      break;
    }
    default:
      // Lists and maps (rare in stored metadata) as their JSON text.
      out += static_cast<char>(kOther);
      put_text(out, json_text(value));
  }
}

Json take_value(const char*& p) {
  switch (static_cast<Kind>(*p++)) {
    case kNull: return nullptr;
    case kFalse: return false;
    case kTrue: return true;
    case kInteger: {
      const std::uint64_t z = take_number(p);
      return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    case kUnsigned: return take_number(p);
    case kReal: {
      double v = 0;
      std::memcpy(&v, p, sizeof v);
      p += sizeof v;
      return v;
    }
    case kText: return std::string(take_text(p));
    case kOther: {
      const std::string_view text = take_text(p);
      return Json::parse(text, nullptr, false);
    }
  }
  return nullptr;
}

// `meta` in its packed form (anything but a map packs as an empty one), `number_of(key)` giving
// each key's number.
template <typename NumberOf>
std::string pack_with(const Json& meta, NumberOf&& number_of) {
  std::string out;
  if (!meta.is_object()) {
    put_number(out, 0);
    return out;
  }
  put_number(out, meta.size());
  for (const auto& [key, value] : meta.items()) {
    put_number(out, number_of(key));
    put_value(out, value);
  }
  return out;
}

// Nesting that the quick reader of stored metadata takes; deeper values go to the general parser.
constexpr int kQuickDepth = 64;

// Stored metadata text packed as pack_with(store::decode_metadata(text)) packs it, without
// making the map when the quick reader takes the text: texts, booleans and null are packed from
// the text, numbers and nested values from their own small values. `members` and `scratch` are
// room kept between calls.
template <typename NumberOf>
std::string pack_text(std::string_view text, QuickMembers& members, std::string& scratch, NumberOf&& number_of) {
  if (!members.read(text, kQuickDepth)) return pack_with(store::decode_metadata(text), number_of);
  std::string out;
  put_number(out, members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    put_number(out, number_of(members.key(i)));
    const std::string_view value = members.value(i);
    switch (value.front()) {
      case '"':
        scratch.clear();
        read_string_quickly(value, scratch);  // read whole by members already
        out += static_cast<char>(kText);
        put_text(out, scratch);
        break;
      case 't': out += static_cast<char>(kTrue); break;
      case 'f': out += static_cast<char>(kFalse); break;
      case 'n': out += static_cast<char>(kNull); break;
      default: put_value(out, *read_json_quickly(value, kQuickDepth));
    }
  }
  return out;
}

// Room for `extra` more elements in `v`, growing it at least twofold: a whole table loaded at
// once gets exactly the room it needs, while rows added a few at a time stay linear.
template <typename Vector>
void make_room(Vector& v, std::size_t extra) {
  if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

// `vector` divided by its Euclidean norm into `out`, in single precision (a zero vector stays
// zero).
void normalise(std::span<const float> vector, float* out) {
  float squares = 0;
  for (const float v : vector) squares += v * v;
  const float norm = std::sqrt(squares);
  const float by = norm == 0 ? 1.0f : norm;
  for (std::size_t i = 0; i < vector.size(); ++i) out[i] = vector[i] / by;
}

// Packed metadata decoded, `keys` naming the key numbers.
Json unpack_with(std::string_view packed, const std::vector<std::string>& keys) {
  Json meta = Json::object();
  const char* p = packed.data();
  for (auto left = take_number(p); left > 0; --left) {
    const auto number = take_number(p);
    meta[keys[number]] = take_value(p);
  }
  return meta;
}

void skip_value(const char*& p) {
  switch (static_cast<Kind>(*p++)) {
    case kNull: case kFalse: case kTrue: return;
    case kInteger: case kUnsigned: take_number(p); return;
    case kReal: p += sizeof(double); return;
    case kText: case kOther: take_text(p); return;
  }
}

// The filter's view of packed metadata: each value asked for is decoded once.
class PackedFields final : public where::Fields {
 public:
  PackedFields(std::string_view packed, const std::unordered_map<std::string, std::uint32_t>& numbers)
      : packed_(packed), numbers_(numbers) {}

  const Json* find(const std::string& key) const override {
    for (const auto& [name, value] : decoded_) {
      if (name == key) return value ? &*value : nullptr;
    }
    std::optional<Json> found;
    if (const auto number = numbers_.find(key); number != numbers_.end()) {
      const char* p = packed_.data();
      for (auto left = take_number(p); left > 0; --left) {
        if (take_number(p) == number->second) {
          found = take_value(p);
          break;
        }
        skip_value(p);
      }
    }
    decoded_.emplace_back(key, std::move(found));
    return decoded_.back().second ? &*decoded_.back().second : nullptr;
  }

 private:
  std::string_view packed_;
  const std::unordered_map<std::string, std::uint32_t>& numbers_;
  // A list, so that pointers handed out stay valid as it grows.
  mutable std::list<std::pair<std::string, std::optional<Json>>> decoded_;
};

// ---- Filters on the typed columns

constexpr std::array<std::string_view, kColumns> kColumnKeys = {
    "project", "type", "archived", "importance", "updated_at", "created_at"};

// The codes of the column arrays: a value's kind, or a text (held apart, or numbered in its
// column's dictionary from kFirstText on).
enum Code : std::uint32_t { kAbsentCode, kNullCode, kFalseCode, kTrueCode, kNumberCode, kOtherCode,
                            kTextCode, kFirstText };

// The dictionary of a column (project, type), the date array of a column (updated_at,
// created_at), or -1.
int dictionary_of(Column column) {
  return column == Column::project ? 0 : column == Column::type ? 1 : -1;
}
int dates_of(Column column) {
  return column == Column::updated_at ? 0 : column == Column::created_at ? 1 : -1;
}

// Opens places.size() entries in `v`: entry places[i] + i of the result is new (left as moved
// from), the others keep their order. `places` ascend (equal places allowed).
template <typename T>
void spread(std::vector<T>& v, const std::vector<std::size_t>& places) {
  std::size_t end = v.size();
  v.resize(end + places.size());
  // From the back: each held entry moves once, past the new ones that come before it.
  for (std::size_t i = places.size(); i-- > 0;) {
    const std::size_t place = places[i];
    std::move_backward(v.begin() + static_cast<std::ptrdiff_t>(place),
                       v.begin() + static_cast<std::ptrdiff_t>(end),
                       v.begin() + static_cast<std::ptrdiff_t>(end + i + 1));
    end = place;
  }
}

// A filter over columns only, in the forms the reading tools build: $and and $or of $eq, $ne
// and $in tests against texts, booleans and null, and of range tests against texts. Any other
// filter is left to the general evaluation (numbers keep its exact integer and real
// comparison; its errors stay its own).
struct ColumnFilter {
  enum class Op { all, any, eq, ne, in, gt, gte, lt, lte };
  Op op = Op::all;
  Column column{};
  const Json* operand = nullptr;
  std::vector<ColumnFilter> subs;
  // For $eq, $ne and $in answered on codes (see bind_codes): the column's codes, and those of
  // the operands (a text no row holds has none).
  const std::uint32_t* codes = nullptr;
  std::vector<std::uint32_t> wanted;
};

// A filter's outcome for one row; `unsure` when the row's value is one the general evaluation
// must read (a number or a list against a range).
enum class Outcome : std::uint8_t { no, yes, unsure };

constexpr int kDeepestColumnFilter = 8;

bool scalar_operand(const Json& value) { return value.is_string() || value.is_boolean() || value.is_null(); }

std::optional<ColumnFilter> compile_test(Column column, const Json& value) {
  ColumnFilter test{ColumnFilter::Op::eq, column, &value, {}, nullptr, {}};
  if (!value.is_object()) return scalar_operand(value) ? std::optional(test) : std::nullopt;
  if (value.empty()) return std::nullopt;
  const auto first = value.begin();
  const std::string& op = first.key();
  test.operand = &first.value();
  if (op == "$eq" || op == "$ne") {
    test.op = op == "$eq" ? ColumnFilter::Op::eq : ColumnFilter::Op::ne;
    return scalar_operand(*test.operand) ? std::optional(test) : std::nullopt;
  }
  if (op == "$in") {
    if (!test.operand->is_array()) return std::nullopt;
    for (const Json& v : *test.operand) {
      if (!scalar_operand(v)) return std::nullopt;
    }
    test.op = ColumnFilter::Op::in;
    return test;
  }
  if (!test.operand->is_string()) return std::nullopt;
  if (op == "$gt") test.op = ColumnFilter::Op::gt;
  else if (op == "$gte") test.op = ColumnFilter::Op::gte;
  else if (op == "$lt") test.op = ColumnFilter::Op::lt;
  else if (op == "$lte") test.op = ColumnFilter::Op::lte;
  else return std::nullopt;
  return test;
}

std::optional<ColumnFilter> compile_filter(const Json& where, int level = 0) {
  if (!where.is_object() || level > kDeepestColumnFilter) return std::nullopt;
  ColumnFilter all{ColumnFilter::Op::all, {}, nullptr, {}, nullptr, {}};
  for (const auto& [key, value] : where.items()) {
    if (key == "$and" || key == "$or") {
      if (!value.is_array()) return std::nullopt;
      ColumnFilter group{key == "$and" ? ColumnFilter::Op::all : ColumnFilter::Op::any, {}, nullptr, {}, nullptr, {}};
      for (const Json& sub : value) {
        auto compiled = compile_filter(sub, level + 1);
        if (!compiled) return std::nullopt;
        group.subs.push_back(std::move(*compiled));
      }
      all.subs.push_back(std::move(group));
      continue;
    }
    const auto column = column_named(key);
    if (!column) return std::nullopt;
    auto test = compile_test(*column, value);
    if (!test) return std::nullopt;
    all.subs.push_back(std::move(*test));
  }
  return all;
}

// Whether a stored value equals a text, boolean or null operand, as the general evaluation
// decides it: a list or a map never equals one, a boolean equals only a boolean.
bool cell_equals(const Cell& cell, const Json& operand) {
  switch (cell.kind) {
    case Cell::Kind::null: return operand.is_null();
    case Cell::Kind::boolean: return operand.is_boolean() && operand.get<bool>() == cell.flag;
    case Cell::Kind::text:
      return operand.is_string() && cell.text == operand.get_ref<const std::string&>();
    default: return false;
  }
}

// A range test of a text form against a text operand.
inline Outcome text_in_range(std::string_view form, ColumnFilter::Op op, std::string_view operand) {
  const int order = olmex::text::order(form, operand);
  bool holds = false;
  switch (op) {
    case ColumnFilter::Op::gt: holds = order > 0; break;
    case ColumnFilter::Op::gte: holds = order >= 0; break;
    case ColumnFilter::Op::lt: holds = order < 0; break;
    default: holds = order <= 0; break;
  }
  return holds ? Outcome::yes : Outcome::no;
}

// A range test against a text operand, on the value's text form.
Outcome in_range(const Cell& cell, ColumnFilter::Op op, const std::string& operand) {
  switch (cell.kind) {
    case Cell::Kind::absent: case Cell::Kind::null: return Outcome::no;
    case Cell::Kind::boolean: return text_in_range(cell.flag ? "true" : "false", op, operand);
    case Cell::Kind::text: return text_in_range(cell.text, op, operand);
    default: return Outcome::unsure;
  }
}

Outcome outcome(bool holds) { return holds ? Outcome::yes : Outcome::no; }

bool holds_code(const ColumnFilter& filter, std::size_t position) {
  const std::uint32_t code = filter.codes[position];
  return std::find(filter.wanted.begin(), filter.wanted.end(), code) != filter.wanted.end();
}

// One test ($eq, $ne, $in or a range) not answered on codes, on the row's cell.
Outcome evaluate_test(const ColumnFilter& filter, const RowRef& row) {
  switch (filter.op) {
    case ColumnFilter::Op::eq: return outcome(cell_equals(row.cell(filter.column), *filter.operand));
    case ColumnFilter::Op::ne: return outcome(!cell_equals(row.cell(filter.column), *filter.operand));
    case ColumnFilter::Op::in: {
      const Cell cell = row.cell(filter.column);
      for (const Json& value : *filter.operand) {
        if (cell_equals(cell, value)) return Outcome::yes;
      }
      return Outcome::no;
    }
    default:
      return in_range(row.cell(filter.column), filter.op, filter.operand->get_ref<const std::string&>());
  }
}

// The outcome of a condition of `every` (all) or any of its tests so far, `sofar`, with that of
// one more test, as the row-by-row evaluation decides it: a deciding outcome settles it, else
// an unsure test leaves it unsure.
Outcome combine(bool every, Outcome sofar, Outcome next) {
  if (next == (every ? Outcome::no : Outcome::yes)) return next;
  return next == Outcome::unsure ? Outcome::unsure : sofar;
}

bool is_range(ColumnFilter::Op op) {
  return op == ColumnFilter::Op::gt || op == ColumnFilter::Op::gte || op == ColumnFilter::Op::lt ||
         op == ColumnFilter::Op::lte;
}

// `out[p]`: the outcome of `filter` for the row at position p of the id order (`row_at(p)`), for
// every p that `skip` (null: none) does not mark; a marked row gets any value. A test answered
// on codes reads its array in one sequence, and a range test reads the dates held in their
// array (`date_at(column, p)`: the text, or none where the row's cell must be read). The others
// read the rows' cells, and only where the outcome is still open: the later tests of a
// condition skip the rows its first tests settled.
template <typename RowAt, typename DateAt>
void evaluate_rows(const ColumnFilter& filter, std::size_t rows, const RowAt& row_at,
                   const DateAt& date_at, const std::vector<char>* skip, std::vector<Outcome>& out) {
  out.resize(rows);
  if (filter.codes) {
    const bool negated = filter.op == ColumnFilter::Op::ne;
    if (filter.wanted.size() == 1) {
      const std::uint32_t wanted = filter.wanted.front();
      for (std::size_t p = 0; p < rows; ++p) out[p] = outcome((filter.codes[p] == wanted) != negated);
    } else {
      for (std::size_t p = 0; p < rows; ++p) out[p] = outcome(holds_code(filter, p) != negated);
    }
    return;
  }
  if (is_range(filter.op)) {
    const std::string& operand = filter.operand->get_ref<const std::string&>();
    for (std::size_t p = 0; p < rows; ++p) {
      if (skip && (*skip)[p]) continue;
      const std::optional<std::string_view> date = date_at(filter.column, p);
      out[p] = date ? text_in_range(*date, filter.op, operand) : evaluate_test(filter, row_at(p));
    }
    return;
  }
  if (filter.op != ColumnFilter::Op::all && filter.op != ColumnFilter::Op::any) {
    for (std::size_t p = 0; p < rows; ++p) {
      if (!skip || !(*skip)[p]) out[p] = evaluate_test(filter, row_at(p));
    }
    return;
  }
  // A condition of one test decides as that test does.
  if (filter.subs.size() == 1) return evaluate_rows(filter.subs.front(), rows, row_at, date_at, skip, out);
  const bool every = filter.op == ColumnFilter::Op::all;
  const Outcome settling = every ? Outcome::no : Outcome::yes;
  std::fill(out.begin(), out.end(), every ? Outcome::yes : Outcome::no);
  std::vector<char> settled(rows);
  std::vector<Outcome> tested;
  for (const ColumnFilter& sub : filter.subs) {
    for (std::size_t p = 0; p < rows; ++p) settled[p] = (skip && (*skip)[p]) || out[p] == settling;
    evaluate_rows(sub, rows, row_at, date_at, &settled, tested);
    for (std::size_t p = 0; p < rows; ++p) {
      if (!settled[p]) out[p] = combine(every, out[p], tested[p]);
    }
  }
}

// Gives the $eq, $ne and $in tests whose operands all have codes in their column (booleans and
// null anywhere, texts in a column with a dictionary) the codes they accept, so that a row is
// tested by reading its code alone. `code_of(column, operand)`: the code of such an operand
// (none for a text no row holds); `codes_of(column)`: the column's array of codes.
template <typename CodeOf, typename CodesOf>
void bind_codes(ColumnFilter& filter, const CodeOf& code_of, const CodesOf& codes_of) {
  for (ColumnFilter& sub : filter.subs) bind_codes(sub, code_of, codes_of);
  using Op = ColumnFilter::Op;
  if (filter.op != Op::eq && filter.op != Op::ne && filter.op != Op::in) return;
  // Booleans and null have the same code in every column; texts only where they are numbered.
  const bool numbered = dictionary_of(filter.column) >= 0;
  const auto coded = [numbered](const Json& value) { return numbered || !value.is_string(); };
  if (filter.op == Op::in ? !std::all_of(filter.operand->begin(), filter.operand->end(), coded)
                          : !coded(*filter.operand)) {
    return;
  }
  if (filter.op == Op::in) {
    for (const Json& value : *filter.operand) {
      if (const auto code = code_of(filter.column, value)) filter.wanted.push_back(*code);
    }
  } else if (const auto code = code_of(filter.column, *filter.operand)) {
    filter.wanted.push_back(*code);
  }
  filter.codes = codes_of(filter.column);
}

// A test bound to codes, as a scan reads it: the column's codes and the one code wanted, or
// with several (or none) the test itself. Or a range test of a date column (`range`), read on
// the dates its array holds.
struct CodeTest {
  const std::uint32_t* codes;
  std::uint32_t wanted;
  bool negated;
  const ColumnFilter* several;  // null when `wanted` is the one code
  const ColumnFilter* range = nullptr;
  std::string_view bound;  // the range's operand
};

// Gathers the tests of a filter that is a conjunction ($and at any depth) of tests bound to
// codes and range tests of date columns; false for any other filter. A scan then tests each row
// in one go, where evaluate_rows fills an array of outcomes per test.
bool gather_code_tests(const ColumnFilter& filter, std::vector<CodeTest>& tests) {
  if (filter.codes) {
    const bool one = filter.wanted.size() == 1;
    tests.push_back({filter.codes, one ? filter.wanted.front() : 0, filter.op == ColumnFilter::Op::ne,
                     one ? nullptr : &filter, nullptr, {}});
    return true;
  }
  if (is_range(filter.op) && dates_of(filter.column) >= 0) {
    tests.push_back({nullptr, 0, false, nullptr, &filter, filter.operand->get_ref<const std::string&>()});
    return true;
  }
  if (filter.op != ColumnFilter::Op::all) return false;
  return std::all_of(filter.subs.begin(), filter.subs.end(),
                     [&](const ColumnFilter& sub) { return gather_code_tests(sub, tests); });
}

// The outcome of the gathered tests for the row at `position`: unsure when a range test meets a
// date that its array does not hold (`date_at` as in evaluate_rows) and no other test says no.
template <typename DateAt>
Outcome code_tests_outcome(const std::vector<CodeTest>& tests, std::size_t position, const DateAt& date_at) {
  Outcome out = Outcome::yes;
  for (const CodeTest& test : tests) {
    if (test.range) {
      const std::optional<std::string_view> date = date_at(test.range->column, position);
      if (!date) {
        out = Outcome::unsure;
      } else if (text_in_range(*date, test.range->op, test.bound) == Outcome::no) {
        return Outcome::no;
      }
      continue;
    }
    const bool held = test.several ? holds_code(*test.several, position) : test.codes[position] == test.wanted;
    if (held == test.negated) return Outcome::no;
  }
  return out;
}

// ---- Dense search

// Matrix rows in ascending (distance, id) order, sorted lazily chunk by chunk: a search that
// collects its rows near the head sorts only the head, and the order is the one a stable sort of
// all distances over rows in id order would give.
template <typename IdOf>
class RankOrder {
 public:
  RankOrder(const std::vector<float>& distances, std::size_t first_chunk, IdOf id_of)
      : distances_(distances), order_(distances.size()), chunk_(std::max<std::size_t>(first_chunk, 1)),
        id_of_(id_of) {
    std::iota(order_.begin(), order_.end(), std::uint32_t{0});
  }

  std::optional<std::uint32_t> next() {
    if (position_ == order_.size()) return std::nullopt;
    if (position_ == sorted_) {
      const std::size_t end = std::min(order_.size(), sorted_ + chunk_);
      std::partial_sort(order_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                        order_.begin() + static_cast<std::ptrdiff_t>(end), order_.end(),
                        [this](std::uint32_t a, std::uint32_t b) {
                          const float da = distances_[a], db = distances_[b];
                          return da < db || (da == db && id_of_(a) < id_of_(b));
                        });
      sorted_ = end;
      chunk_ *= 2;
    }
    return order_[position_++];
  }

 private:
  const std::vector<float>& distances_;
  std::vector<std::uint32_t> order_;
  std::size_t chunk_;
  std::size_t sorted_ = 0;
  std::size_t position_ = 0;
  IdOf id_of_;
};

}  // namespace

std::size_t Row::nbytes() const {
  return 2 * olmex::text::length(document) + (emb ? emb->size() * sizeof(float) : 0) + 512;
}

std::string_view column_key(Column column) { return kColumnKeys[static_cast<std::size_t>(column)]; }

std::optional<Column> column_named(std::string_view key) {
  for (std::size_t i = 0; i < kColumns; ++i) {
    if (kColumnKeys[i] == key) return static_cast<Column>(i);
  }
  return std::nullopt;
}

// ---- RowRef

Cell RowRef::cell(Column column) const {
  if (position_ == kNoPosition) return slot_cell(column);
  const auto& arrays = index_->columns_;
  const std::uint32_t code = arrays.codes[static_cast<std::size_t>(column)][position_];
  Cell out;
  switch (code) {
    case kAbsentCode: return out;
    case kNullCode: out.kind = Cell::Kind::null; return out;
    case kFalseCode: case kTrueCode:
      out.kind = Cell::Kind::boolean;
      out.flag = code == kTrueCode;
      return out;
    case kNumberCode:
      if (column != Column::importance) return slot_cell(column);
      out.kind = Cell::Kind::number;
      out.number = arrays.importance[position_];
      return out;
    case kOtherCode: out.kind = Cell::Kind::other; return out;
    case kTextCode: {
      const int dates = dates_of(column);
      if (dates < 0) return slot_cell(column);
      const auto& held = arrays.dates[static_cast<std::size_t>(dates)][position_];
      if (held.size == TableIndex::InlineText::kLong) return slot_cell(column);
      out.kind = Cell::Kind::text;
      out.text = std::string_view(held.bytes.data(), held.size);
      return out;
    }
    default: {
      const auto& dictionary = arrays.dictionaries[static_cast<std::size_t>(dictionary_of(column))];
      out.kind = Cell::Kind::text;
      out.code = code - kFirstText;
      out.text = dictionary.texts[out.code];
      return out;
    }
  }
}

Cell RowRef::slot_cell(Column column) const {
  const auto& stored = index_->cells_[slot_][static_cast<std::size_t>(column)];
  Cell out;
  out.kind = stored.kind;
  out.flag = stored.flag;
  const char* value = packed_meta().data() + stored.offset;
  if (stored.kind == Cell::Kind::number) out.number = take_value(value).get<double>();
  if (stored.kind == Cell::Kind::text) out.text = take_text(++value);
  return out;
}

std::string_view RowRef::id() const { return index_->id_of(slot_); }

std::string_view RowRef::document() const {
  const auto& slot = index_->slots_[slot_];
  return {index_->block_of(slot_) + slot.id_size, slot.document_size};
}

std::string_view RowRef::packed_meta() const {
  const auto& slot = index_->slots_[slot_];
  return {index_->block_of(slot_) + slot.id_size + slot.document_size, slot.meta_size};
}

Json RowRef::meta() const { return index_->unpack(packed_meta()); }

std::optional<Json> RowRef::field(const std::string& key) const {
  const PackedFields fields(packed_meta(), index_->key_numbers_);  // owns what find points to
  const Json* value = fields.find(key);
  return value ? std::optional<Json>(*value) : std::nullopt;
}

bool RowRef::matches(const Json& where) const {
  if (unfiltered(where)) return true;
  return where::match(PackedFields(packed_meta(), index_->key_numbers_), where);
}

bool RowRef::has_vector() const { return index_->slots_[slot_].matrix_row >= 0; }

std::span<const float> RowRef::normalised() const {
  const auto row = index_->slots_[slot_].matrix_row;
  if (row < 0) return {};
  return {index_->matrix_.data() + static_cast<std::size_t>(row) * index_->dimension_,
          index_->dimension_};
}

std::size_t RowRef::nbytes() const {
  return 2 * olmex::text::length(document()) + (has_vector() ? index_->dimension_ * sizeof(float) : 0) +
         512;
}

// ---- RowCopies

void RowCopies::add(RowRef row) {
  const auto& slot = row.index_->slots_[row.slot_];
  if (!keys_) keys_ = row.index_->key_names();
  placed_.push_back({bytes_.size(), slot.id_size, slot.document_size, slot.meta_size});
  bytes_.append(row.index_->block_of(row.slot_), slot.size());
}

std::string_view RowCopies::Copy::id() const {
  const Placed& at = rows_->placed_[at_];
  return {rows_->bytes_.data() + at.offset, at.id_size};
}

std::string_view RowCopies::Copy::document() const {
  const Placed& at = rows_->placed_[at_];
  return {rows_->bytes_.data() + at.offset + at.id_size, at.document_size};
}

Json RowCopies::Copy::meta() const {
  const Placed& at = rows_->placed_[at_];
  return unpack_with({rows_->bytes_.data() + at.offset + at.id_size + at.document_size, at.meta_size},
                     *rows_->keys_);
}

std::optional<Json> RowCopies::Copy::field(std::string_view key) const {
  const Placed& at = rows_->placed_[at_];
  const char* p = rows_->bytes_.data() + at.offset + at.id_size + at.document_size;
  const std::vector<std::string>& keys = *rows_->keys_;
  std::optional<Json> found;
  // Read to the end, as meta() does: of a key met twice, the last value holds.
  for (auto left = take_number(p); left > 0; --left) {
    if (keys[take_number(p)] == key) {
      found = take_value(p);
    } else {
      skip_value(p);
    }
  }
  return found;
}

// ---- TableIndex

namespace {

// A call storing this many rows or more (whole tables, large imports) stores them on several
// threads, at most this many.
constexpr std::size_t kRowsStoredInParts = 8192;
constexpr std::size_t kMostStoringThreads = 4;

}  // namespace

TableIndex::TableIndex() = default;
TableIndex::~TableIndex() = default;
TableIndex::TableIndex(TableIndex&&) noexcept = default;
TableIndex& TableIndex::operator=(TableIndex&&) noexcept = default;

std::string_view TableIndex::id_of(std::uint32_t slot) const {
  return {block_of(slot), slots_[slot].id_size};
}

std::size_t TableIndex::lower_bound(std::string_view id) const {
  const auto it = std::lower_bound(order_.begin(), order_.end(), id,
                                   [this](std::uint32_t slot, std::string_view wanted) {
                                     return id_of(slot) < wanted;
                                   });
  return static_cast<std::size_t>(it - order_.begin());
}

RowRef TableIndex::find(std::string_view id) const {
  const std::size_t at = lower_bound(id);
  if (at == order_.size() || id_of(order_[at]) != id) return {};
  return RowRef(this, order_[at]);
}

std::string TableIndex::pack(const Json& meta) {
  return pack_with(meta, [this](const std::string& key) {
    auto it = key_numbers_.find(key);
    if (it == key_numbers_.end()) it = number_key(key);
    return it->second;
  });
}

std::unordered_map<std::string, std::uint32_t>::iterator TableIndex::number_key(const std::string& key) {
  const auto it = key_numbers_.emplace(key, static_cast<std::uint32_t>(keys_.size())).first;
  keys_.push_back(key);
  const auto column = column_named(key);
  column_of_key_.push_back(column ? static_cast<std::int8_t>(*column) : std::int8_t{-1});
  return it;
}

Json TableIndex::unpack(std::string_view packed) const { return unpack_with(packed, keys_); }

std::shared_ptr<const std::vector<std::string>> TableIndex::key_names() const {
  if (!shared_keys_ || shared_keys_->size() != keys_.size())
    shared_keys_ = std::make_shared<const std::vector<std::string>>(keys_);
  return shared_keys_;
}

void TableIndex::index_cells(std::uint32_t slot) {
  read_cells(slot);
  refresh_columns(slot);
}

void TableIndex::read_cells(std::uint32_t slot) {
  auto& cells = cells_[slot];
  cells.fill(StoredCell{});
  const RowRef row(this, slot);
  const std::string_view packed = row.packed_meta();
  const char* p = packed.data();
  for (auto left = take_number(p); left > 0; --left) {
    const std::int8_t column = column_of_key_[take_number(p)];
    if (column < 0) {
      skip_value(p);
      continue;
    }
    StoredCell& cell = cells[static_cast<std::size_t>(column)];
    cell = StoredCell{.offset = static_cast<std::uint32_t>(p - packed.data())};
    const char* value = p;
    switch (static_cast<Kind>(*value)) {
      case kNull: cell.kind = Cell::Kind::null; break;
      case kFalse: case kTrue:
        cell.kind = Cell::Kind::boolean;
        cell.flag = static_cast<Kind>(*value) == kTrue;
        break;
      case kInteger: case kUnsigned: case kReal: cell.kind = Cell::Kind::number; break;
      case kText: cell.kind = Cell::Kind::text; break;
      case kOther: cell.kind = Cell::Kind::other; break;
    }
    skip_value(p);
  }
}

void TableIndex::refresh_columns(std::uint32_t slot) {
  if (const auto position = position_of(slot)) {
    const LiveKey before = live_.sorted ? live_key(*position) : LiveKey{};
    const DateKeys dated_before = date_keys(*position);
    release_columns(*position);
    put_columns(*position, slot);
    if (live_.sorted) replace_live(*position, before);
    if (date_keys(*position) != dated_before) {  // most rewrites keep both dates
      unplace_dated(static_cast<std::uint32_t>(*position), dated_before);
      place_dated(*position);
    }
  }
}

std::uint32_t TableIndex::new_slot() {
  if (!free_slots_.empty()) {
    const std::uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  slots_.emplace_back();
  cells_.emplace_back();
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

// The slot's block made anew from the row's id, text and metadata; its vector is set apart.
void TableIndex::fill(std::uint32_t slot, const Row& row) {
  write_block(slot, row, pack(row.meta));
  index_cells(slot);
}

void TableIndex::write_block(std::uint32_t slot, const Row& row, const std::string& packed) {
  const std::size_t freed = place_block(slot, row.id.size() + row.document.size() + packed.size(), 0);
  Slot& s = slots_[slot];
  s.id_size = static_cast<std::uint32_t>(row.id.size());
  s.document_size = static_cast<std::uint32_t>(row.document.size());
  s.meta_size = static_cast<std::uint32_t>(packed.size());
  char* p = blocks_.data() + s.at;
  std::memcpy(p, row.id.data(), s.id_size);
  std::memcpy(p + s.id_size, row.document.data(), s.document_size);
  std::memcpy(p + s.id_size + s.document_size, packed.data(), s.meta_size);
  loosen_blocks(freed);
}

void TableIndex::write_meta(std::uint32_t slot, const std::string& packed) {
  const std::size_t kept = std::size_t{slots_[slot].id_size} + slots_[slot].document_size;
  const std::size_t freed = place_block(slot, kept + packed.size(), kept);
  Slot& s = slots_[slot];
  s.meta_size = static_cast<std::uint32_t>(packed.size());
  std::memcpy(blocks_.data() + s.at + kept, packed.data(), s.meta_size);
  loosen_blocks(freed);
}

std::size_t TableIndex::place_block(std::uint32_t slot, std::size_t size, std::size_t kept) {
  Slot& s = slots_[slot];
  const std::size_t former = s.size();
  if (size <= former) return former - size;
  // The room beyond the blocks is never written before it is used: it takes no memory until then.
  make_room(blocks_, size);
  const std::uint64_t from = s.at;
  s.at = blocks_.size();
  blocks_.resize(blocks_.size() + size);
  std::memcpy(blocks_.data() + s.at, blocks_.data() + from, kept);
  return former;
}

void TableIndex::loosen_blocks(std::size_t bytes) {
  loose_bytes_ += bytes;
  if (loose_bytes_ * 4 > blocks_.size()) compact_blocks();
}

void TableIndex::compact_blocks() {
  decltype(blocks_) packed;
  packed.resize(blocks_.size() - loose_bytes_);  // exactly: rows written later grow it anew
  std::size_t at = 0;
  for (Slot& s : slots_) {
    std::copy_n(blocks_.data() + s.at, s.size(), packed.data() + at);
    s.at = at;
    at += s.size();
  }
  blocks_.swap(packed);
  loose_bytes_ = 0;
}

void TableIndex::set_vector(std::uint32_t slot, const std::optional<Vector>& vector) {
  place_vector(slot, vector ? std::optional<std::size_t>(vector->size()) : std::nullopt);
  if (vector) write_normalised(slot, *vector);
}

void TableIndex::place_vector(std::uint32_t slot, std::optional<std::size_t> length) {
  Slot& s = slots_[slot];
  if (!length) {
    if (s.matrix_row < 0) return;
    // The last matrix row takes the place of the one that goes.
    const auto row = static_cast<std::size_t>(s.matrix_row);
    const std::size_t last = matrix_slot_.size() - 1;
    if (row != last) {
      std::memcpy(matrix_.data() + row * dimension_, matrix_.data() + last * dimension_,
                  dimension_ * sizeof(float));
      matrix_slot_[row] = matrix_slot_[last];
      slots_[matrix_slot_[row]].matrix_row = static_cast<std::int32_t>(row);
    }
    matrix_slot_.pop_back();
    matrix_.resize(matrix_slot_.size() * dimension_);
    s.matrix_row = -1;
    return;
  }
  if (s.matrix_row < 0) {
    if (matrix_slot_.empty()) dimension_ = *length;
    s.matrix_row = static_cast<std::int32_t>(matrix_slot_.size());
    matrix_slot_.push_back(slot);
    matrix_.resize(matrix_slot_.size() * dimension_);
  }
}

void TableIndex::write_normalised(std::uint32_t slot, const Vector& vector) {
  normalise(vector, matrix_.data() + static_cast<std::size_t>(slots_[slot].matrix_row) * dimension_);
}

void TableIndex::drop_slot(std::uint32_t slot) {
  set_vector(slot, std::nullopt);
  const std::size_t freed = slots_[slot].size();
  slots_[slot] = Slot{};
  cells_[slot].fill(StoredCell{});
  free_slots_.push_back(slot);
  loosen_blocks(freed);
}

void TableIndex::check_vectors(
    const std::vector<std::pair<std::string_view, const Vector*>>& changes) const {
  // Vectors that stay: those of the rows this change does not rewrite.
  std::size_t kept = vector_count();
  if (kept > 0) {
    std::unordered_set<std::string_view> rewritten;
    for (const auto& [id, vector] : changes) {
      if (!rewritten.insert(id).second) continue;
      if (const RowRef row = find(id); row && row.has_vector()) --kept;
    }
  }
  std::optional<std::size_t> length;
  if (kept > 0) length = dimension_;
  for (const auto& [id, vector] : changes) {
    if (!vector) continue;
    if (!length) length = vector->size();
    if (vector->size() != *length) {
      throw ValueError(fmt::format("Longueur de vecteur incohérente pour {} : {} au lieu de {}",
                                   id, vector->size(), *length));
    }
  }
}

void TableIndex::upsert(Row row) {
  std::vector<Row> one;
  one.push_back(std::move(row));
  upsert_all(std::move(one));
}

void TableIndex::upsert_all(std::vector<Row> rows) {
  // A row whose last text in the call is the text held already keeps its entry in the text
  // index. Adding the same text again would number the document anew and leave its former
  // number behind until the text index renumbers, so each rewrite of an unchanged row would
  // cost memory for good. Processes that follow each other's writes get such rows many times a
  // minute: every read stamps its rows' last access, a change of metadata alone.
  std::unordered_map<std::string_view, bool> text_held;  // by id; views the rows' ids
  for (const auto& row : rows) {
    const RowRef held = find(row.id);
    text_held[row.id] = held && held.document() == row.document;
  }
  const std::vector<std::uint32_t> written = store_rows(rows);
  // Views into the stored rows; a repeated id points twice at its last text, as repeated adds
  // would leave it.
  std::vector<text::BM25::Document> documents;
  documents.reserve(written.size());
  for (const std::uint32_t slot : written) {
    const RowRef row(this, slot);
    if (text_held.at(row.id())) continue;
    documents.push_back({row.id(), row.document()});
  }
  bm25_.add_all(documents);
}

void TableIndex::upsert_all(std::vector<Row> rows, const std::vector<text::BM25::Tokenised>& texts) {
  std::size_t tokenised = 0;
  for (const auto& part : texts) tokenised += part.size();
  if (tokenised != rows.size()) throw std::invalid_argument("TableIndex::upsert_all: one tokenised text per row");
  // The text index is built once the rows are stored (their vectors checked first) and the rows
  // read for it freed: its occurrence lists are many small blocks, which would otherwise fill
  // the holes between the rows' transient pieces and keep those pages resident once the rows go.
  const std::vector<std::uint32_t> written = store_rows(rows);
  rows = {};
  std::vector<std::string_view> ids;
  ids.reserve(written.size());
  for (const std::uint32_t slot : written) ids.push_back(id_of(slot));
  bm25_.add_tokenised(ids, texts);
}

std::vector<std::uint32_t> TableIndex::store_rows(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string_view, const Vector*>> changes;
  changes.reserve(rows.size());
  for (const auto& row : rows) changes.emplace_back(row.id, row.emb ? &*row.emb : nullptr);
  check_vectors(changes);
  changes.clear();

  // Rows already held are rewritten in their slot; new ids get slots of their own and join the
  // id order together at the end. A vector of another length can only come once every former
  // vector is being replaced (checked above): the matrix then starts again at that length.
  if (!rows.empty() && vector_count() > 0) {
    for (const auto& row : rows) {
      if (row.emb && row.emb->size() != dimension_) {
        for (std::uint32_t slot : std::vector<std::uint32_t>(matrix_slot_)) set_vector(slot, std::nullopt);
        break;
      }
    }
  }
  if (rows.size() > kMostRowsPlaced) {
    drop_live_orders();
    drop_date_orders();
  }
  if (reserve_for(rows) && rows.size() >= kRowsStoredInParts) return store_distinct_rows(rows);
  // Keyed by copies: writing a block may move the others.
  std::unordered_map<std::string, std::uint32_t> added;
  std::vector<std::uint32_t> written;
  written.reserve(rows.size());
  for (const auto& row : rows) {
    std::uint32_t slot = 0;
    bool fresh = false;
    if (const RowRef held = find(row.id)) {
      slot = held.slot();
    } else if (const auto it = added.find(row.id); it != added.end()) {
      slot = it->second;
    } else {
      slot = new_slot();
      fresh = true;
    }
    fill(slot, row);
    if (fresh) added.emplace(row.id, slot);
    set_vector(slot, row.emb);
    written.push_back(slot);
  }
  if (!added.empty()) {
    std::vector<std::uint32_t> fresh;
    fresh.reserve(added.size());
    for (const auto& [id, slot] : added) fresh.push_back(slot);
    insert_in_order(std::move(fresh));
  }
  return written;
}

bool TableIndex::reserve_for(const std::vector<Row>& rows) {
  std::unordered_set<std::string_view> seen;
  std::size_t new_rows = 0, new_vectors = 0, length = dimension();
  bool distinct = true;
  for (const auto& row : rows) {
    if (!seen.insert(row.id).second) {
      distinct = false;
      continue;
    }
    const RowRef held = find(row.id);
    new_rows += !held;
    if (row.emb && !(held && held.has_vector())) {
      ++new_vectors;
      if (length == 0) length = row.emb->size();
    }
  }
  const std::size_t reused = std::min(new_rows, free_slots_.size());
  make_room(slots_, new_rows - reused);
  make_room(order_, new_rows);
  make_room(matrix_slot_, new_vectors);
  make_room(matrix_, new_vectors * length);
  return distinct;
}

namespace {

// Calls `each(i)` for every i below `count`, the range cut into one part a thread.
template <typename Each>
void in_parts(std::size_t count, const Each& each) {
  static const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::clamp<std::size_t>(count / kRowsStoredInParts, 1, std::min(hardware, kMostStoringThreads));
  const std::size_t per = (count + threads - 1) / threads;
  run_parts(threads, [&](std::size_t part) {
    for (std::size_t i = part * per; i < std::min(count, (part + 1) * per); ++i) each(i);
  });
}

}  // namespace

// Slots and matrix rows are given out in row order, as one row at a time gets them, and the
// blocks are allocated here in the same order; the rest, independent from row to row (packing
// the metadata, reading the typed columns, normalising the vectors), runs on several threads.
std::vector<std::uint32_t> TableIndex::store_distinct_rows(const std::vector<Row>& rows) {
  // Numbered first, in row order as pack() would number them, so that packing on several
  // threads only looks keys up.
  for (const auto& row : rows) {
    if (!row.meta.is_object()) continue;
    for (const auto& [key, value] : row.meta.items()) {
      if (!key_numbers_.contains(key)) number_key(key);
    }
  }
  std::vector<std::uint32_t> written, fresh;
  written.reserve(rows.size());
  for (const auto& row : rows) {
    const RowRef held = find(row.id);
    const std::uint32_t slot = held ? held.slot() : new_slot();
    if (!held) fresh.push_back(slot);
    written.push_back(slot);
    place_vector(slot, row.emb ? std::optional<std::size_t>(row.emb->size()) : std::nullopt);
  }
  std::vector<std::string> packed(rows.size());
  in_parts(rows.size(), [&](std::size_t i) { packed[i] = pack(rows[i].meta); });
  std::size_t block_bytes = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) block_bytes += rows[i].id.size() + rows[i].document.size() + packed[i].size();
  make_room(blocks_, block_bytes);  // exactly, into an index that had no room to spare
  for (std::size_t i = 0; i < rows.size(); ++i) {
    write_block(written[i], rows[i], packed[i]);
    std::string().swap(packed[i]);
  }
  in_parts(rows.size(), [&](std::size_t i) {
    read_cells(written[i]);
    if (rows[i].emb) write_normalised(written[i], *rows[i].emb);
  });
  // The id-ordered columns share their texts' numbering: rows held already update them here,
  // in row order, and new rows get theirs as they join the id order.
  for (std::size_t i = 0, next_fresh = 0; i < rows.size(); ++i) {
    if (next_fresh < fresh.size() && fresh[next_fresh] == written[i]) {
      ++next_fresh;
    } else {
      refresh_columns(written[i]);
    }
  }
  if (!fresh.empty()) insert_in_order(std::move(fresh));
  return written;
}

// New ids join the order at the places a binary search finds: a batch of k rows into n costs
// k log n comparisons and one pass of moves, where a merge would compare all n ids again.
void TableIndex::insert_in_order(std::vector<std::uint32_t> fresh) {
  const auto by_id = [this](std::uint32_t a, std::uint32_t b) { return id_of(a) < id_of(b); };
  std::sort(fresh.begin(), fresh.end(), by_id);
  insert_sorted(fresh);
}

void TableIndex::insert_sorted(const std::vector<std::uint32_t>& fresh) {
  std::vector<std::size_t> places;
  places.reserve(fresh.size());
  for (const std::uint32_t slot : fresh) places.push_back(lower_bound(id_of(slot)));
  spread(order_, places);
  for (std::size_t i = 0; i < fresh.size(); ++i) order_[places[i] + i] = fresh[i];
  spread_columns(places, fresh);
}

// ---- Loading a whole table

namespace {

// The first eight bytes of `id` as one number, the missing ones zero: numbers in the order of
// their ids, but for ids that share those bytes.
std::uint64_t id_prefix(std::string_view id) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return prefix;
}

// `slots` in ascending order of id_of(slot), the ids' first bytes compared as numbers: a whole
// table's ids, each in a block of its own, are then read only where those bytes tie, instead of
// at every comparison.
template <typename IdOf>
void sort_by_id(std::vector<std::uint32_t>& slots, const IdOf& id_of) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(slots.size());
  in_parts(slots.size(), [&](std::size_t i) { keyed[i] = {id_prefix(id_of(slots[i])), slots[i]}; });
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : id_of(a.second) < id_of(b.second);
  });
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = keyed[i].second;
}

// Of the rows of one id, the last stays, as rows upserted in turn leave it: the slots below
// `count` that stay go to `kept`, the others to `replaced`, both in slot order. Ids are unique
// in a table but for texts that only differ in their SQL type: a hash of the slots finds them.
template <typename IdOf>
void split_repeated_ids(std::size_t count, const IdOf& id_of, std::vector<std::uint32_t>& kept,
                        std::vector<std::uint32_t>& replaced) {
  std::vector<bool> repeated(count, false);
  constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::vector<std::uint32_t> by_id(std::bit_ceil(2 * count + 1), kEmpty);
  const std::size_t mask = by_id.size() - 1;
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    const std::string_view id = id_of(slot);
    std::size_t i = std::hash<std::string_view>{}(id) & mask;
    while (by_id[i] != kEmpty && id_of(by_id[i]) != id) i = (i + 1) & mask;
    if (by_id[i] != kEmpty) repeated[by_id[i]] = true;
    by_id[i] = slot;
  }
  kept.reserve(count);
  for (std::uint32_t slot = 0; slot < count; ++slot) (repeated[slot] ? replaced : kept).push_back(slot);
}

}  // namespace

TableLoad::Batch::Batch() = default;
TableLoad::Batch::~Batch() = default;
TableLoad::Batch::Batch(Batch&&) noexcept = default;
TableLoad::Batch& TableLoad::Batch::operator=(Batch&&) noexcept = default;

TableLoad::TableLoad(std::size_t rows, std::size_t dimension) : rows_(rows), dimension_(dimension) {
  matrix_.resize(rows_ * dimension_);
  heap::advise_huge_pages(matrix_.data(), matrix_.size() * sizeof(float));
}
TableLoad::~TableLoad() = default;

void TableLoad::add(Run& run, Batch& batch, std::string_view id, std::string_view document,
                    std::optional<std::string_view> metadata, std::optional<std::string_view> vector) {
  if (run.first_row_ + run.added_ >= rows_) throw std::length_error("TableLoad: more rows than the table counted");
  if (batch.read_.empty()) {
    {
      std::lock_guard lock(spare_lock_);
      if (!spare_.empty()) {
        batch.bytes_ = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Batches hold about as many bytes as each other: grown from nothing, each would be copied
    // as it doubles.
    if (batch.bytes_.capacity() < run.largest_batch_) {
      batch.bytes_.reserve(run.largest_batch_ + run.largest_batch_ / 8);
      heap::advise_huge_pages(batch.bytes_.data(), batch.bytes_.capacity());
    }
  }
  Batch::Read read{.at = batch.bytes_.size(),
                   .id_size = static_cast<std::uint32_t>(id.size()),
                   .document_size = static_cast<std::uint32_t>(document.size()),
                   .meta_size = static_cast<std::uint32_t>(metadata ? metadata->size() : 0),
                   .vector_size = static_cast<std::uint32_t>(vector ? vector->size() : 0),
                   .meta_null = !metadata};
  if (vector) {
    // As upsert_all checks the rows of one call: every vector has the length of the first.
    const std::size_t length = vector->size() / sizeof(float);
    if (length != dimension_) {
      throw ValueError(fmt::format("Longueur de vecteur incohérente pour {} : {} au lieu de {}", id, length, dimension_));
    }
    read.matrix_row = static_cast<std::int32_t>(run.first_row_ + run.vectors_++);
  }
  const std::size_t row_bytes = id.size() + document.size() + read.meta_size + read.vector_size;
  if (batch.bytes_.capacity() - batch.bytes_.size() < row_bytes) {
    // Only the first batch grows as it goes, before any batch has shown how large they are.
    // The new buffer is advised before the bytes so far are copied into it.
    std::string grown;
    grown.reserve(std::max(batch.bytes_.size() + row_bytes, 2 * batch.bytes_.capacity()));
    heap::advise_huge_pages(grown.data(), grown.capacity());
    grown.append(batch.bytes_);
    batch.bytes_.swap(grown);
  }
  batch.bytes_.append(id).append(document).append(metadata.value_or("")).append(vector.value_or(""));
  batch.read_.push_back(read);
  run.largest_batch_ = std::max(run.largest_batch_, batch.bytes_.size());
  ++run.added_;
}

std::uint32_t TableLoad::number_key(const std::string& key) {
  std::lock_guard lock(keys_lock_);
  const auto [it, fresh] = key_numbers_.emplace(key, static_cast<std::uint32_t>(keys_.size()));
  if (fresh) keys_.push_back(key);
  return it->second;
}

void TableLoad::prepare(Batch& batch) {
  // The batch's own copy of the key numbers it has met: the shared table is asked once a key.
  std::unordered_map<std::string, std::uint32_t> numbers;
  const auto number_of = [&](const std::string& key) {
    if (const auto it = numbers.find(key); it != numbers.end()) return it->second;
    return numbers.emplace(key, number_key(key)).first->second;
  };
  QuickMembers members;
  std::string scratch;
  std::size_t text_bytes = 0;  // packed metadata is seldom larger than its text
  for (const Batch::Read& read : batch.read_) text_bytes += std::size_t{read.id_size} + read.document_size + read.meta_size;
  batch.blocks_.reserve(text_bytes);
  heap::advise_huge_pages(batch.blocks_.data(), batch.blocks_.capacity());
  batch.packed_sizes_.resize(batch.read_.size());
  for (std::size_t i = 0; i < batch.read_.size(); ++i) {
    const Batch::Read& read = batch.read_[i];
    const char* at = batch.bytes_.data() + read.at;
    const std::string_view meta(at + read.id_size + read.document_size, read.meta_size);
    const std::string packed =
        read.meta_null ? pack_with(Json::object(), number_of) : pack_text(meta, members, scratch, number_of);
    batch.packed_sizes_[i] = static_cast<std::uint32_t>(packed.size());
    batch.blocks_.append(at, std::size_t{read.id_size} + read.document_size).append(packed);
    if (read.matrix_row != Batch::kNoVector) {
      const std::string_view blob(meta.data() + meta.size(), read.vector_size);
      normalise(store::decode_embedding(blob),
                matrix_.data() + static_cast<std::size_t>(read.matrix_row) * dimension_);
    }
  }
  std::vector<std::string_view> documents;
  documents.reserve(batch.read_.size());
  for (std::size_t i = 0, at = 0; i < batch.read_.size(); ++i) {
    const Batch::Read& read = batch.read_[i];
    documents.emplace_back(batch.blocks_.data() + at + read.id_size, read.document_size);
    at += std::size_t{read.id_size} + read.document_size + batch.packed_sizes_[i];
  }
  batch.bytes_.clear();
  {
    std::lock_guard lock(spare_lock_);
    spare_.push_back(std::move(batch.bytes_));
  }
  batch.texts_ = text::BM25::tokenise(documents);
}

std::size_t TableLoad::close_matrix_gaps(std::vector<Batch>& batches) {
  std::size_t vectors = 0;
  for (Batch& batch : batches) {
    for (Batch::Read& read : batch.read_) {
      if (read.matrix_row == Batch::kNoVector) continue;
      // Rows are moved down only, in table order: the rows they land on have moved already.
      if (static_cast<std::size_t>(read.matrix_row) != vectors) {
        std::copy_n(matrix_.data() + static_cast<std::size_t>(read.matrix_row) * dimension_, dimension_,
                    matrix_.data() + vectors * dimension_);
        read.matrix_row = static_cast<std::int32_t>(vectors);
      }
      ++vectors;
    }
  }
  return vectors;
}

TableIndex TableLoad::finish(std::vector<Batch> batches) && {
  TableIndex index;
  for (const std::string& key : keys_) index.number_key(key);  // the same numbers, in order
  std::size_t count = 0, block_bytes = 0;
  for (const Batch& batch : batches) {
    count += batch.size();
    block_bytes += batch.blocks_.size();
  }
  const std::size_t vectors = close_matrix_gaps(batches);
  // The blocks are copied batch by batch on several threads, each into its own range: pages new
  // to the process cost far more to fault in than to fill, and faults on several cores overlap.
  index.blocks_.reserve(block_bytes);
  heap::advise_huge_pages(index.blocks_.data(), index.blocks_.capacity());
  index.blocks_.resize(block_bytes);
  index.slots_.resize(count);
  index.cells_.resize(count);
  index.dimension_ = dimension_;
  matrix_.resize(vectors * dimension_);  // room was made for a vector a row
  index.matrix_ = std::move(matrix_);
  index.matrix_slot_.resize(vectors);

  std::vector<std::size_t> first_byte(batches.size() + 1, 0);
  std::vector<std::uint32_t> first_slot(batches.size() + 1, 0);
  std::vector<text::BM25::Tokenised> texts;
  texts.reserve(batches.size());
  for (std::size_t k = 0; k < batches.size(); ++k) {
    first_byte[k + 1] = first_byte[k] + batches[k].blocks_.size();
    first_slot[k + 1] = first_slot[k] + static_cast<std::uint32_t>(batches[k].size());
    texts.push_back(std::move(batches[k].texts_));
  }
  std::vector<std::string_view> ids(count);
  run_each(batches.size(), [&](std::size_t k) {
    Batch& batch = batches[k];
    std::copy(batch.blocks_.begin(), batch.blocks_.end(), index.blocks_.begin() + static_cast<std::ptrdiff_t>(first_byte[k]));
    std::size_t at = first_byte[k];
    for (std::uint32_t i = 0, slot = first_slot[k]; i < batch.size(); ++i, ++slot) {
      const Batch::Read& read = batch.read_[i];
      TableIndex::Slot& s = index.slots_[slot];
      s.at = at;
      s.id_size = read.id_size;
      s.document_size = read.document_size;
      s.meta_size = batch.packed_sizes_[i];
      at += s.size();
      s.matrix_row = read.matrix_row;
      if (read.matrix_row != Batch::kNoVector) index.matrix_slot_[static_cast<std::size_t>(read.matrix_row)] = slot;
      ids[slot] = index.id_of(slot);
    }
    batch = Batch{};
  });
  // The text index is built beside the rest, which reads the row blocks it also reads but
  // changes nothing of it. Rows of a repeated id are dropped only once it is done, as dropping
  // one may move the blocks its ids point into; the id order then follows.
  std::vector<std::uint32_t> kept, replaced;
  run_parts(2, [&](std::size_t part) {
    if (part == 1) {
      index.bm25_.load_tokenised(ids, texts);
      std::vector<text::BM25::Tokenised>().swap(texts);
      return;
    }
    in_parts(count, [&](std::size_t i) { index.read_cells(static_cast<std::uint32_t>(i)); });
    const auto id_of = [&index](std::uint32_t slot) { return index.id_of(slot); };
    split_repeated_ids(count, id_of, kept, replaced);
    sort_by_id(kept, id_of);
    if (replaced.empty()) index.insert_sorted(kept);
  });
  if (!replaced.empty()) {
    for (const std::uint32_t slot : replaced) index.drop_slot(slot);
    index.insert_sorted(kept);
  }
  // Rows without a vector, and vectors of replaced rows, leave room in the matrix.
  if (index.matrix_.capacity() > index.matrix_.size()) {
    index.matrix_.shrink_to_fit();
    index.matrix_slot_.shrink_to_fit();
  }
  return index;
}

// ---- Column arrays

std::uint32_t TableIndex::Dictionary::acquire(std::string_view text) {
  if (const auto it = numbers.find(text); it != numbers.end()) {
    ++uses[it->second];
    return it->second;
  }
  std::uint32_t number = 0;
  if (!unused.empty()) {
    number = unused.back();
    unused.pop_back();
    texts[number] = std::string(text);
    uses[number] = 1;
  } else {
    number = static_cast<std::uint32_t>(texts.size());
    texts.emplace_back(text);
    uses.push_back(1);
  }
  numbers.emplace(texts[number], number);
  return number;
}

void TableIndex::Dictionary::release(std::uint32_t number) {
  if (--uses[number] > 0) return;
  numbers.erase(texts[number]);
  texts[number] = std::string();
  unused.push_back(number);
}

std::optional<std::uint32_t> TableIndex::Dictionary::find(std::string_view text) const {
  const auto it = numbers.find(text);
  return it == numbers.end() ? std::nullopt : std::optional(it->second);
}

std::uint32_t TableIndex::text_codes(Column column) const {
  const int dictionary = dictionary_of(column);
  return dictionary < 0 ? 0
                        : static_cast<std::uint32_t>(
                              columns_.dictionaries[static_cast<std::size_t>(dictionary)].texts.size());
}

std::optional<std::size_t> TableIndex::position_of(std::uint32_t slot) const {
  const std::size_t at = lower_bound(id_of(slot));
  if (at == order_.size() || order_[at] != slot) return std::nullopt;
  return at;
}

void TableIndex::put_columns(std::size_t position, std::uint32_t slot) {
  const RowRef row(this, slot);
  for (std::size_t c = 0; c < kColumns; ++c) {
    const auto column = static_cast<Column>(c);
    const Cell cell = row.slot_cell(column);
    std::uint32_t code = kAbsentCode;
    switch (cell.kind) {
      case Cell::Kind::absent: break;
      case Cell::Kind::null: code = kNullCode; break;
      case Cell::Kind::boolean: code = cell.flag ? kTrueCode : kFalseCode; break;
      case Cell::Kind::number: code = kNumberCode; break;
      case Cell::Kind::other: code = kOtherCode; break;
      case Cell::Kind::text: {
        code = kTextCode;
        if (const int dictionary = dictionary_of(column); dictionary >= 0) {
          code = kFirstText + columns_.dictionaries[static_cast<std::size_t>(dictionary)].acquire(cell.text);
        } else if (const int dates = dates_of(column); dates >= 0) {
          InlineText& held = columns_.dates[static_cast<std::size_t>(dates)][position];
          held.size = cell.text.size() <= InlineText::kRoom ? static_cast<std::uint8_t>(cell.text.size())
                                                            : InlineText::kLong;
          if (held.size != InlineText::kLong) std::memcpy(held.bytes.data(), cell.text.data(), held.size);
        }
        break;
      }
    }
    columns_.codes[c][position] = code;
    if (column == Column::importance) columns_.importance[position] = cell.number;
  }
  count_in(position, slot);
}

void TableIndex::release_columns(std::size_t position) {
  count_out(position);
  for (const Column column : {Column::project, Column::type}) {
    const std::uint32_t code = columns_.codes[static_cast<std::size_t>(column)][position];
    if (code >= kFirstText) {
      columns_.dictionaries[static_cast<std::size_t>(dictionary_of(column))].release(code - kFirstText);
    }
  }
}

std::optional<std::string_view> TableIndex::held_date(Column column, std::size_t position,
                                                      bool* long_text) const {
  if (long_text) *long_text = false;
  const int dates = dates_of(column);
  if (dates < 0 || columns_.codes[static_cast<std::size_t>(column)][position] != kTextCode) return std::nullopt;
  const InlineText& held = columns_.dates[static_cast<std::size_t>(dates)][position];
  if (held.size == InlineText::kLong) {
    if (long_text) *long_text = true;
    return std::nullopt;
  }
  return std::string_view(held.bytes.data(), held.size);
}

// ---- Value groups

void TableIndex::count_in(std::size_t position, std::uint32_t slot) {
  const bool archived = columns_.codes[static_cast<std::size_t>(Column::archived)][position] == kTrueCode;
  const Cell updated = RowRef(this, slot, static_cast<std::uint32_t>(position)).cell(Column::updated_at);
  const bool dated = updated.kind == Cell::Kind::text && !updated.text.empty();
  for (const Column column : {Column::project, Column::type}) {
    const std::uint32_t code = columns_.codes[static_cast<std::size_t>(column)][position];
    auto& tallies = tallies_[static_cast<std::size_t>(dictionary_of(column))];
    if (tallies.size() <= code) tallies.resize(code + 1);
    CodeTally& tally = tallies[code];
    ++tally.rows;
    tally.archived += archived;
    if (!dated) continue;
    ++tally.dated;
    if (!tally.stale && updated.text > tally.latest) tally.latest = updated.text;
  }
  live_.unordered += !orderable(position);
  count_dates(position, true);
}

void TableIndex::count_out(std::size_t position) {
  live_.unordered -= !orderable(position);
  count_dates(position, false);
  const bool archived = columns_.codes[static_cast<std::size_t>(Column::archived)][position] == kTrueCode;
  // A date too long to be held inline is no longer readable here (the row's block may be new):
  // it may have been the latest.
  bool long_date = false;
  const auto date = held_date(Column::updated_at, position, &long_date);
  const bool dated = long_date || (date && !date->empty());
  for (const Column column : {Column::project, Column::type}) {
    const std::uint32_t code = columns_.codes[static_cast<std::size_t>(column)][position];
    CodeTally& tally = tallies_[static_cast<std::size_t>(dictionary_of(column))][code];
    if (--tally.rows == 0) {
      tally = CodeTally{};
      continue;
    }
    tally.archived -= archived;
    if (!dated) continue;
    --tally.dated;
    if (long_date || *date == tally.latest) tally.stale = true;
  }
}

void TableIndex::refresh_latest(std::size_t dictionary) const {
  auto& tallies = tallies_[dictionary];
  if (std::none_of(tallies.begin(), tallies.end(), [](const CodeTally& t) { return t.stale; })) return;
  for (CodeTally& tally : tallies) {
    if (tally.stale) tally.latest.clear();
  }
  const Column column = dictionary == 0 ? Column::project : Column::type;
  const auto& codes = columns_.codes[static_cast<std::size_t>(column)];
  for (std::size_t p = 0; p < order_.size(); ++p) {
    CodeTally& tally = tallies[codes[p]];
    if (!tally.stale) continue;
    const Cell updated = RowRef(this, order_[p], static_cast<std::uint32_t>(p)).cell(Column::updated_at);
    if (updated.kind == Cell::Kind::text && updated.text > tally.latest) tally.latest = updated.text;
  }
  for (CodeTally& tally : tallies) tally.stale = false;
}

Cell TableIndex::group_value(std::size_t dictionary, std::uint32_t code) const {
  Cell value;
  switch (code) {
    case kAbsentCode: break;
    case kNullCode: value.kind = Cell::Kind::null; break;
    case kFalseCode: case kTrueCode:
      value.kind = Cell::Kind::boolean;
      value.flag = code == kTrueCode;
      break;
    case kNumberCode: value.kind = Cell::Kind::number; break;
    case kOtherCode: value.kind = Cell::Kind::other; break;
    default:  // texts of these columns are all numbered
      value.kind = Cell::Kind::text;
      value.code = code - kFirstText;
      value.text = columns_.dictionaries[dictionary].texts[value.code];
  }
  return value;
}

std::vector<TableIndex::ValueGroup> TableIndex::value_groups(Column column) const {
  const int dictionary = dictionary_of(column);
  if (dictionary < 0) return {};
  refresh_latest(static_cast<std::size_t>(dictionary));
  const auto& tallies = tallies_[static_cast<std::size_t>(dictionary)];
  std::vector<ValueGroup> groups;
  std::vector<std::size_t> group_of(tallies.size(), ValueGroup::kNone);
  std::size_t unfound = 0;  // first rows still to be found
  for (std::uint32_t code = 0; code < tallies.size(); ++code) {
    const CodeTally& tally = tallies[code];
    if (tally.rows == 0) continue;
    ValueGroup group;
    group.value = group_value(static_cast<std::size_t>(dictionary), code);
    group.rows = tally.rows;
    group.archived = tally.archived;
    group.dated = tally.dated;
    group.latest = tally.latest;
    unfound += 1 + (tally.rows > tally.archived) + (tally.dated > 0);
    group_of[code] = groups.size();
    groups.push_back(group);
  }
  const auto& codes = columns_.codes[static_cast<std::size_t>(column)];
  const auto& archived = columns_.codes[static_cast<std::size_t>(Column::archived)];
  for (std::size_t p = 0; unfound > 0 && p < order_.size(); ++p) {
    ValueGroup& group = groups[group_of[codes[p]]];
    const auto found = [&](std::size_t& first, bool holds) {
      if (first != ValueGroup::kNone || !holds) return;
      first = p;
      --unfound;
    };
    found(group.first, true);
    found(group.first_live, archived[p] != kTrueCode);
    if (group.first_dated == ValueGroup::kNone && group.dated > 0) {
      bool long_date = false;
      const auto date = held_date(Column::updated_at, p, &long_date);
      found(group.first_dated, long_date || (date && !date->empty()));
    }
  }
  return groups;
}

// ---- Live groups

namespace {

// Whether a date text would not read as a plain text where the reading tools decode metadata.
bool may_read_as_list(std::string_view text) {
  return !text.empty() && (text.front() == '[' || text.front() == ' ' || text.front() == '\t' ||
                           text.front() == '\n' || text.front() == '\r');
}

// The order of live groups: by importance (where it ranks), then freshness, largest first,
// then by position.
bool runs_before(bool by_importance, double importance_a, std::string_view fresh_a, std::uint32_t a,
                 double importance_b, std::string_view fresh_b, std::uint32_t b) {
  if (by_importance && importance_a != importance_b) return importance_a > importance_b;
  if (const int order = olmex::text::order(fresh_a, fresh_b); order != 0) return order > 0;
  return a < b;
}

constexpr std::array<Column, 2> kDictionaryColumns = {Column::project, Column::type};

}  // namespace

RowRef TableIndex::LiveGroup::operator[](std::size_t at) const {
  const std::uint32_t position = positions_[at];
  return RowRef(index_, index_->order_[position], position);
}

bool TableIndex::orderable(std::size_t position) const {
  std::array<std::string_view, 2> texts;  // updated_at, created_at; "" when absent or null
  for (const Column column : {Column::updated_at, Column::created_at}) {
    const std::uint32_t code = columns_.codes[static_cast<std::size_t>(column)][position];
    if (code == kAbsentCode || code == kNullCode) continue;
    const auto held = held_date(column, position);
    if (!held || may_read_as_list(*held)) return false;
    texts[static_cast<std::size_t>(dates_of(column))] = *held;
  }
  return texts[0].empty() || texts[1] <= texts[0];
}

std::string_view TableIndex::freshness_at(std::size_t position) const {
  const auto updated = held_date(Column::updated_at, position);
  if (updated && !updated->empty()) return *updated;
  return held_date(Column::created_at, position).value_or(std::string_view());
}

double TableIndex::importance_at(std::size_t position) const {
  return columns_.codes[static_cast<std::size_t>(Column::importance)][position] == kNumberCode
             ? columns_.importance[position]
             : kUnrankedImportance;
}

TableIndex::LiveKey TableIndex::live_key(std::size_t position) const {
  LiveKey key;
  key.listed = columns_.codes[static_cast<std::size_t>(Column::archived)][position] != kTrueCode && orderable(position);
  if (!key.listed) return key;
  for (std::size_t d = 0; d < kDictionaryColumns.size(); ++d) {
    key.codes[d] = columns_.codes[static_cast<std::size_t>(kDictionaryColumns[d])][position];
  }
  key.importance = importance_at(position);
  key.freshness = freshness_at(position);
  return key;
}

bool TableIndex::runs_before(std::size_t dictionary, std::uint32_t position, const LiveKey& key,
                             std::uint32_t at) const {
  if (position == at) return false;
  const bool by_importance = kDictionaryColumns[dictionary] == Column::type;
  return index::runs_before(by_importance, importance_at(position), freshness_at(position), position,
                            key.importance, key.freshness, at);
}

void TableIndex::sort_live_orders() const {
  // One sort of every listed row by freshness, whose order each group then takes its rows in:
  // the project groups are sorted with that, the type groups need only a stable sort on
  // importance. The dates are read once into `freshness`.
  std::vector<std::uint32_t> listed;
  std::vector<std::string_view> freshness(order_.size());
  const auto& archived = columns_.codes[static_cast<std::size_t>(Column::archived)];
  for (std::uint32_t p = 0; p < order_.size(); ++p) {
    if (archived[p] == kTrueCode || !orderable(p)) continue;
    listed.push_back(p);
    freshness[p] = freshness_at(p);
  }
  std::sort(listed.begin(), listed.end(), [&](std::uint32_t a, std::uint32_t b) {
    return index::runs_before(false, 0, freshness[a], a, 0, freshness[b], b);
  });
  for (auto& lists : live_.positions) lists.clear();
  for (const std::uint32_t p : listed) {
    for (std::size_t d = 0; d < kDictionaryColumns.size(); ++d) {
      const std::uint32_t code = columns_.codes[static_cast<std::size_t>(kDictionaryColumns[d])][p];
      auto& lists = live_.positions[d];
      if (lists.size() <= code) lists.resize(code + 1);
      lists[code].push_back(p);
    }
  }
  for (std::size_t d = 0; d < kDictionaryColumns.size(); ++d) {
    if (kDictionaryColumns[d] != Column::type) continue;
    for (auto& list : live_.positions[d]) {
      std::stable_sort(list.begin(), list.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return importance_at(a) > importance_at(b); });
    }
  }
  live_.sorted = true;
}

void TableIndex::drop_live_orders() {
  live_.sorted = false;
  for (auto& lists : live_.positions) std::vector<std::vector<std::uint32_t>>().swap(lists);
}

void TableIndex::place_live(std::size_t position) {
  const LiveKey key = live_key(position);
  if (!key.listed) return;
  const auto at = static_cast<std::uint32_t>(position);
  for (std::size_t d = 0; d < kDictionaryColumns.size(); ++d) {
    auto& lists = live_.positions[d];
    if (lists.size() <= key.codes[d]) lists.resize(key.codes[d] + 1);
    auto& list = lists[key.codes[d]];
    const auto place =
        std::partition_point(list.begin(), list.end(), [&](std::uint32_t p) { return runs_before(d, p, key, at); });
    list.insert(place, at);
  }
}

void TableIndex::unplace_live(std::uint32_t position, const LiveKey& key) {
  for (std::size_t d = 0; d < kDictionaryColumns.size(); ++d) {
    auto& list = live_.positions[d][key.codes[d]];
    // The row itself reads as not running before its key: it sits right where the search ends.
    list.erase(std::partition_point(list.begin(), list.end(),
                                    [&](std::uint32_t p) { return runs_before(d, p, key, position); }));
  }
}

void TableIndex::replace_live(std::size_t position, const LiveKey& before) {
  const LiveKey after = live_key(position);
  if (before.listed == after.listed && before.codes == after.codes && before.importance == after.importance &&
      before.freshness == after.freshness) {
    return;  // most rewrites: a stamp of last access, a new tag
  }
  if (before.listed) unplace_live(static_cast<std::uint32_t>(position), before);
  place_live(position);
}

std::optional<std::vector<TableIndex::LiveGroup>> TableIndex::live_groups(Column column) const {
  const int dictionary = dictionary_of(column);
  if (dictionary < 0) return std::vector<LiveGroup>{};
  if (live_.unordered > 0) return std::nullopt;
  if (!live_.sorted) sort_live_orders();
  std::vector<LiveGroup> groups;
  const auto& lists = live_.positions[static_cast<std::size_t>(dictionary)];
  for (std::uint32_t code = 0; code < lists.size(); ++code) {
    if (lists[code].empty()) continue;
    LiveGroup group;
    group.value = group_value(static_cast<std::size_t>(dictionary), code);
    group.index_ = this;
    group.positions_ = lists[code];
    groups.push_back(group);
  }
  return groups;
}

// ---- Date orders

namespace {

constexpr std::array<Column, 2> kDateColumns = {Column::updated_at, Column::created_at};

}  // namespace

std::optional<std::string_view> TableIndex::date_key(std::size_t dates, std::size_t position) const {
  const auto held = held_date(kDateColumns[dates], position);
  if (!held || may_read_as_list(*held)) return std::nullopt;
  return held;
}

void TableIndex::count_dates(std::size_t position, bool in) {
  for (std::size_t d = 0; d < kDateColumns.size(); ++d) {
    const std::uint32_t code = columns_.codes[static_cast<std::size_t>(kDateColumns[d])][position];
    const bool missing = code == kAbsentCode || code == kNullCode;
    if (!missing && date_key(d, position)) continue;
    std::size_t& tally = missing ? dated_.missing[d] : dated_.unkeyed[d];
    tally = in ? tally + 1 : tally - 1;
  }
}

namespace {

// Whether the entry `p` keyed `key_p` runs before the row at `at` keyed `key`.
bool dated_before(std::string_view key_p, std::uint32_t p, std::string_view key, std::uint32_t at) {
  const int order = olmex::text::order(key_p, key);
  return order != 0 ? order < 0 : p < at;
}

}  // namespace

void TableIndex::sort_date_order(std::size_t dates) const {
  // The keys are read once, the sort then compares views.
  std::vector<std::string_view> keys(order_.size());
  auto& list = dated_.positions[dates];
  list.clear();
  for (std::uint32_t p = 0; p < order_.size(); ++p) {
    if (const auto key = date_key(dates, p)) {
      keys[p] = *key;
      list.push_back(p);
    }
  }
  std::sort(list.begin(), list.end(),
            [&](std::uint32_t a, std::uint32_t b) { return dated_before(keys[a], a, keys[b], b); });
  dated_.sorted[dates] = true;
}

void TableIndex::drop_date_orders() {
  dated_.sorted = {};
  for (auto& list : dated_.positions) std::vector<std::uint32_t>().swap(list);
}

TableIndex::DateKeys TableIndex::date_keys(std::size_t position) const {
  DateKeys keys;
  for (std::size_t d = 0; d < kDateColumns.size(); ++d) {
    if (dated_.sorted[d] && date_key(d, position)) keys[d] = columns_.dates[d][position];
  }
  return keys;
}

void TableIndex::place_dated(std::size_t position) {
  const auto at = static_cast<std::uint32_t>(position);
  for (std::size_t d = 0; d < kDateColumns.size(); ++d) {
    if (!dated_.sorted[d]) continue;
    const auto key = date_key(d, position);
    if (!key) continue;
    auto& list = dated_.positions[d];
    list.insert(std::partition_point(list.begin(), list.end(),
                                     [&](std::uint32_t p) { return dated_before(*date_key(d, p), p, *key, at); }),
                at);
  }
}

void TableIndex::unplace_dated(std::uint32_t position, const DateKeys& keys) {
  for (std::size_t d = 0; d < kDateColumns.size(); ++d) {
    if (!keys[d]) continue;
    auto& list = dated_.positions[d];
    // The row itself reads as not running before its former key (its arrays may already hold
    // the next one): it sits right where the search ends.
    const auto place = std::partition_point(list.begin(), list.end(), [&](std::uint32_t p) {
      return p != position && dated_before(*date_key(d, p), p, keys[d]->text(), position);
    });
    list.erase(place);
  }
}

std::vector<std::vector<std::uint32_t>*> TableIndex::kept_orders() {
  std::vector<std::vector<std::uint32_t>*> lists;
  if (live_.sorted) {
    for (auto& by_code : live_.positions) {
      for (auto& list : by_code) lists.push_back(&list);
    }
  }
  for (std::size_t d = 0; d < kDateColumns.size(); ++d) {
    if (dated_.sorted[d]) lists.push_back(&dated_.positions[d]);
  }
  return lists;
}

void TableIndex::spread_columns(const std::vector<std::size_t>& places,
                                const std::vector<std::uint32_t>& fresh) {
  for (auto& codes : columns_.codes) spread(codes, places);
  spread(columns_.importance, places);
  for (auto& dates : columns_.dates) spread(dates, places);
  if (fresh.size() > kMostRowsPlaced) {
    drop_live_orders();
    drop_date_orders();
  }
  // A held row moves past the new rows placed before it (one row: a loop without a search).
  for (std::vector<std::uint32_t>* list : kept_orders()) {
    if (places.size() == 1) {
      for (std::uint32_t& p : *list) p += p >= places.front();
      continue;
    }
    for (std::uint32_t& p : *list) {
      p += static_cast<std::uint32_t>(std::upper_bound(places.begin(), places.end(), p) - places.begin());
    }
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) put_columns(places[i] + i, fresh[i]);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (live_.sorted) place_live(places[i] + i);
    place_dated(places[i] + i);
  }
}

void TableIndex::erase_columns(std::size_t position) {
  if (live_.sorted) {
    if (const LiveKey key = live_key(position); key.listed) unplace_live(static_cast<std::uint32_t>(position), key);
  }
  unplace_dated(static_cast<std::uint32_t>(position), date_keys(position));
  release_columns(position);
  const auto at = static_cast<std::ptrdiff_t>(position);
  for (auto& codes : columns_.codes) codes.erase(codes.begin() + at);
  columns_.importance.erase(columns_.importance.begin() + at);
  for (auto& dates : columns_.dates) dates.erase(dates.begin() + at);
  for (std::vector<std::uint32_t>* list : kept_orders()) {
    for (std::uint32_t& p : *list) p -= p > position;
  }
}

void TableIndex::remove(std::string_view id) {
  const std::size_t at = lower_bound(id);
  if (at == order_.size() || id_of(order_[at]) != id) return;
  const std::uint32_t slot = order_[at];
  bm25_.remove(id);
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
  erase_columns(at);
  drop_slot(slot);
}

void TableIndex::set_meta(std::string_view id, const Json& meta) {
  const RowRef row = find(id);
  if (!row) return;
  const Slot& s = slots_[row.slot()];
  const Row rebuilt{std::string(row.id()), std::string(row.document()), meta, std::nullopt};
  const std::int32_t matrix_row = s.matrix_row;
  fill(row.slot(), rebuilt);
  slots_[row.slot()].matrix_row = matrix_row;
}

void TableIndex::set_member(std::string_view id, const std::string& key, const Json& value) {
  const RowRef row = find(id);
  if (!row) return;
  if (column_named(key)) {
    Json meta = row.meta();
    meta[key] = value;
    set_meta(id, meta);
    return;
  }
  auto number = key_numbers_.find(key);
  if (number == key_numbers_.end()) number = number_key(key);
  const std::string_view packed = row.packed_meta();
  const char* p = packed.data();
  const std::uint64_t members = take_number(p);
  const char* first_member = p;
  const char* value_start = nullptr;
  const char* value_end = nullptr;
  for (auto left = members; left > 0; --left) {
    const bool wanted = take_number(p) == number->second;
    if (wanted) value_start = p;
    skip_value(p);
    if (wanted) value_end = p;
  }
  const char* end = packed.data() + packed.size();
  std::string changed;
  if (value_start) {
    changed.assign(packed.data(), value_start);
    put_value(changed, value);
    changed.append(value_end, end);
  } else {
    put_number(changed, members + 1);
    changed.append(first_member, end);
    put_number(changed, number->second);
    put_value(changed, value);
  }
  const std::uint32_t slot = row.slot();
  write_meta(slot, changed);
  read_cells(slot);  // the columns' values stay, their places in the bytes may not
}

std::vector<RowRef> TableIndex::matching(const Json& where) const {
  std::vector<RowRef> out;
  if (unfiltered(where)) out.reserve(order_.size());
  each_matching(where, [&out](RowRef row) { out.push_back(row); });
  return out;
}

template <typename Filter>
std::optional<Filter> TableIndex::column_filter(const Json& where) const {
  if (unfiltered(where)) return std::nullopt;
  std::optional<Filter> columns = compile_filter(where);
  if (!columns) return columns;
  const auto code_of = [this](Column column, const Json& value) -> std::optional<std::uint32_t> {
    if (value.is_null()) return kNullCode;
    if (value.is_boolean()) return value.get<bool>() ? kTrueCode : kFalseCode;
    // A text, in a column with a dictionary (bind_codes asks for no other).
    const auto& dictionary = columns_.dictionaries[static_cast<std::size_t>(dictionary_of(column))];
    const auto number = dictionary.find(value.get_ref<const std::string&>());
    return number ? std::optional<std::uint32_t>(kFirstText + *number) : std::nullopt;
  };
  const auto codes_of = [this](Column column) { return columns_.codes[static_cast<std::size_t>(column)].data(); };
  bind_codes(*columns, code_of, codes_of);
  return columns;
}

template <typename Filter>
std::size_t TableIndex::most_passing(const Filter& filter) const {
  using Op = ColumnFilter::Op;
  const std::size_t rows = order_.size();
  if (filter.op == Op::all) {
    std::size_t most = rows;
    for (const Filter& sub : filter.subs) most = std::min(most, most_passing(sub));
    return most;
  }
  if (filter.op == Op::any) {
    std::size_t most = 0;
    for (const Filter& sub : filter.subs) most = std::min(rows, most + most_passing(sub));
    return most;
  }
  const int dictionary = dictionary_of(filter.column);
  if ((filter.op != Op::eq && filter.op != Op::in) || filter.codes == nullptr || dictionary < 0) return rows;
  // Each wanted code a text of the dictionary (a text no row holds has no code).
  const auto& uses = columns_.dictionaries[static_cast<std::size_t>(dictionary)].uses;
  std::size_t most = 0;
  for (const std::uint32_t code : filter.wanted) {
    if (code < kFirstText) return rows;
    most += uses[code - kFirstText];
  }
  return std::min(rows, most);
}

std::optional<std::vector<std::uint32_t>> TableIndex::few_vector_rows(const Json& where) const {
  const std::optional<ColumnFilter> columns = column_filter<ColumnFilter>(where);
  if (!columns || most_passing(*columns) * kGatheredShare > vector_count()) return std::nullopt;
  std::vector<std::uint32_t> rows;
  each_passing(where, [&](std::span<const std::uint32_t> positions) {
    for (const std::uint32_t position : positions) {
      const std::int32_t row = slots_[order_[position]].matrix_row;
      if (row >= 0) rows.push_back(static_cast<std::uint32_t>(row));
    }
  });
  return rows;
}

template <typename Visit>
void TableIndex::each_passing(const Json& where, const Visit& visit) const {
  // Positions are handed over a chunk at a time, so that the loops below stay small and the
  // visitor runs its own loop over each chunk.
  std::array<std::uint32_t, 256> chunk;
  std::size_t filled = 0;
  const auto pass = [&](std::size_t position) {
    chunk[filled++] = static_cast<std::uint32_t>(position);
    if (filled == chunk.size()) {
      visit(std::span<const std::uint32_t>(chunk.data(), filled));
      filled = 0;
    }
  };
  const std::size_t rows = order_.size();
  const auto row_at = [this](std::size_t position) {
    return RowRef(this, order_[position], static_cast<std::uint32_t>(position));
  };
  const std::optional<ColumnFilter> columns = column_filter<ColumnFilter>(where);
  // As RowRef::cell reads a date column: a text held in the array unless it is too long.
  const auto date_at = [this](Column column, std::size_t position) { return held_date(column, position); };
  std::vector<CodeTest> tests;
  if (unfiltered(where)) {
    for (std::size_t position = 0; position < rows; ++position) pass(position);
  } else if (!columns) {
    for (std::size_t position = 0; position < rows; ++position) {
      if (row_at(position).matches(where)) pass(position);
    }
  } else if (gather_code_tests(*columns, tests)) {
    // The general evaluation reads the rows the held columns left unsure.
    for (std::size_t position = 0; position < rows; ++position) {
      const Outcome o = code_tests_outcome(tests, position, date_at);
      if (o == Outcome::unsure ? row_at(position).matches(where) : o == Outcome::yes) pass(position);
    }
  } else {
    // The column tests run over all rows first, each reading its column in sequence; the rows
    // are then visited in order, the general evaluation reading those the columns left unsure.
    std::vector<Outcome> outcomes;
    evaluate_rows(*columns, rows, row_at, date_at, nullptr, outcomes);
    for (std::size_t position = 0; position < rows; ++position) {
      const Outcome o = outcomes[position];
      if (o == Outcome::unsure ? row_at(position).matches(where) : o == Outcome::yes) pass(position);
    }
  }
  if (filled > 0) visit(std::span<const std::uint32_t>(chunk.data(), filled));
}

void TableIndex::each_matching(const Json& where, const std::function<void(RowRef)>& visit) const {
  each_passing(where, [&](std::span<const std::uint32_t> positions) {
    for (const std::uint32_t position : positions) visit(RowRef(this, order_[position], position));
  });
}

namespace {

bool ranks_above(std::string_view a, std::string_view b) { return olmex::text::order(a, b) > 0; }
bool ranks_above(double a, double b) { return a > b; }
// A text key that ranks above another when it sorts before it, for rankings smallest first.
struct Earlier {
  std::string_view text;
};
bool ranks_above(Earlier a, Earlier b) { return olmex::text::order(a.text, b.text) < 0; }
// A text key whose ties rank the later position in id order above.
struct Later {
  std::string_view text;
  std::uint32_t position;
};
bool ranks_above(Later a, Later b) {
  const int order = olmex::text::order(a.text, b.text);
  return order != 0 ? order > 0 : a.position > b.position;
}

// Whether a metadata text is one whose decoded value is that same text: dates, names and types
// open with neither "[" nor white space, whereas such a text may decode as a list.
bool reads_as_itself(std::string_view text) {
  return text.empty() || (text.front() != '[' && text.front() != ' ' && text.front() != '\t' &&
                          text.front() != '\n' && text.front() != '\r');
}

}  // namespace

template <typename Key>
TableIndex::Ranked TableIndex::ranked(const Json& where, std::size_t n, const Key& key_at) const {
  // Positions are offered in ascending order, so that equal keys keep the id order.
  using Keyed = std::pair<decltype(key_at(std::size_t{})), std::uint32_t>;
  const auto larger = [](const Keyed& a, const Keyed& b) { return ranks_above(a.first, b.first); };
  TopN<Keyed, decltype(larger)> head(n, larger);
  Ranked out;
  each_passing(where, [&](std::span<const std::uint32_t> positions) {
    out.matched += positions.size();
    for (const std::uint32_t position : positions) head.offer({key_at(position), position});
  });
  for (const auto& [key, position] : head.take()) out.rows.push_back(RowRef(this, order_[position], position));
  return out;
}

TableIndex::Ranked TableIndex::latest(const Json& where, std::initializer_list<Column> columns,
                                      std::size_t n) const {
  if (columns.size() == 2) {
    const Column first = *columns.begin(), second = *(columns.begin() + 1);
    if (first != second && dates_of(first) >= 0 && dates_of(second) >= 0) {
      if (auto rows = latest_in_orders(where, first, second, n)) return {std::move(*rows), passing_count(where)};
    }
  }
  // Each column's codes and, for a date column, the texts its array holds.
  struct Source {
    Column column;
    const std::uint32_t* codes;
    const InlineText* held;
  };
  std::vector<Source> sources;
  for (const Column column : columns) {
    const int dates = dates_of(column);
    sources.push_back({column, columns_.codes[static_cast<std::size_t>(column)].data(),
                       dates < 0 ? nullptr : columns_.dates[static_cast<std::size_t>(dates)].data()});
  }
  return ranked(where, n, [&](std::size_t position) {
    for (const Source& source : sources) {
      if (source.held && source.codes[position] != kTextCode) continue;
      if (source.held && source.held[position].size != InlineText::kLong) {
        const InlineText& held = source.held[position];
        if (held.size > 0) return std::string_view(held.bytes.data(), held.size);
        continue;
      }
      const Cell cell = RowRef(this, order_[position], static_cast<std::uint32_t>(position)).cell(source.column);
      if (cell.kind == Cell::Kind::text && !cell.text.empty()) return cell.text;
    }
    return std::string_view();
  });
}

// The rows of a date column's kept order that a filter may let through.
struct TableIndex::DateRun {
  std::span<const std::uint32_t> positions;  // the run of the order the filter's bounds leave
  std::optional<ColumnFilter> filter;        // compiled, held for the tests that point into it
  std::vector<CodeTest> tests;               // the filter's tests, read on the column arrays
  // Rows without the date that the filter may let through too: they are in no order.
  bool missing = false;
};

bool TableIndex::date_run(const Json& where, Column column, DateRun& run) const {
  const int dates = dates_of(column);
  if (dates < 0) return false;
  const auto d = static_cast<std::size_t>(dates);
  run.filter = column_filter<ColumnFilter>(where);
  const bool conjunction = unfiltered(where) || (run.filter && gather_code_tests(*run.filter, run.tests));
  if (!conjunction || dated_.unkeyed[d] != 0) return false;
  // A row without the date passes no range test of its column.
  const bool bounded = std::any_of(run.tests.begin(), run.tests.end(),
                                   [&](const CodeTest& test) { return test.range && test.range->column == column; });
  run.missing = dated_.missing[d] != 0 && !bounded;
  if (!dated_.sorted[d]) sort_date_order(d);
  const auto& list = dated_.positions[d];
  auto begin = list.begin();
  auto end = list.end();
  // Each range test of the column lets through one run of the order.
  for (const CodeTest& test : run.tests) {
    if (!test.range || test.range->column != column) continue;
    const auto holds = [&](std::uint32_t p) {
      return text_in_range(*date_key(d, p), test.range->op, test.bound) == Outcome::yes;
    };
    const bool from_below = test.range->op == ColumnFilter::Op::gt || test.range->op == ColumnFilter::Op::gte;
    if (from_below) {
      begin = std::partition_point(begin, end, [&](std::uint32_t p) { return !holds(p); });
    } else {
      end = std::partition_point(begin, end, holds);
    }
  }
  run.positions = std::span<const std::uint32_t>(begin, end);
  return true;
}

bool TableIndex::passes(const DateRun& run, const Json& where, std::uint32_t position) const {
  const auto date_at = [this](Column c, std::size_t p) { return held_date(c, p); };
  const Outcome o = code_tests_outcome(run.tests, position, date_at);
  return o == Outcome::unsure ? RowRef(this, order_[position], position).matches(where) : o == Outcome::yes;
}

namespace {

// The start of the run of entries keyed `key` that ends `list`, whose last entry is keyed so;
// `key_of(entry)` ascends along the list. Galloping back from the end, the search costs the
// logarithm of the run, not of the list.
template <typename KeyOf>
std::size_t run_start(std::span<const std::uint32_t> list, std::string_view key, const KeyOf& key_of) {
  std::size_t known = list.size() - 1;  // an entry keyed `key`
  std::size_t low = 0;                  // no entry before it is
  for (std::size_t step = 1; step <= known; step *= 2) {
    if (key_of(list[known - step]) != key) {
      low = known - step + 1;
      break;
    }
    known -= step;
  }
  const auto start = std::partition_point(list.begin() + static_cast<std::ptrdiff_t>(low),
                                          list.begin() + static_cast<std::ptrdiff_t>(known),
                                          [&](std::uint32_t p) { return key_of(p) != key; });
  return static_cast<std::size_t>(start - list.begin());
}

}  // namespace

std::optional<std::vector<RowRef>> TableIndex::latest_in_orders(const Json& where, Column first, Column second,
                                                                std::size_t n) const {
  DateRun by_first, by_second;
  if (!date_run(where, first, by_first) || !date_run(where, second, by_second)) return std::nullopt;
  // Neither order holds a date it cannot key, so a row's first date is a held text or missing.
  const auto f = static_cast<std::size_t>(dates_of(first));
  const auto s = static_cast<std::size_t>(dates_of(second));
  const auto first_key = [&](std::uint32_t p) { return *date_key(f, p); };
  const auto second_key = [&](std::uint32_t p) { return *date_key(s, p); };
  const auto keyed_by_second = [&](std::uint32_t p) {
    const auto held = date_key(f, p);
    return !held || held->empty();
  };
  const auto drop_empty_keys = [](std::span<const std::uint32_t> list, const auto& key_of) {
    const auto keyed = std::partition_point(list.begin(), list.end(), [&](std::uint32_t p) { return key_of(p).empty(); });
    return list.subspan(static_cast<std::size_t>(keyed - list.begin()));
  };
  // The first order gives the rows keyed by a first date other than "", the second order the
  // others. The rows keyed "" rank last in id order; with rows that have neither date, which no
  // order holds, among them, only a scan places them.
  std::span<const std::uint32_t> firsts = drop_empty_keys(by_first.positions, first_key);
  std::span<const std::uint32_t> seconds =
      by_second.missing ? drop_empty_keys(by_second.positions, second_key) : by_second.positions;

  std::vector<RowRef> out;
  while (out.size() < n) {
    // The newest key of each order; the second order's rows keyed by their first date are
    // passed over only as far as the first order's newest key, since most rows have both dates.
    const std::optional<std::string_view> newest_first =
        firsts.empty() ? std::nullopt : std::optional(first_key(firsts.back()));
    while (!seconds.empty() && !keyed_by_second(seconds.back()) &&
           (!newest_first || olmex::text::order(second_key(seconds.back()), *newest_first) >= 0)) {
      seconds = seconds.first(seconds.size() - 1);
    }
    const std::optional<std::string_view> newest_second =
        seconds.empty() ? std::nullopt : std::optional(second_key(seconds.back()));
    if (!newest_first && !newest_second) break;
    const std::string_view key =
        !newest_second || (newest_first && olmex::text::order(*newest_first, *newest_second) >= 0) ? *newest_first
                                                                                                  : *newest_second;
    // The rows of that key from each order, in ascending id order as ties rank.
    const auto take_run = [&](std::span<const std::uint32_t>& list, const std::optional<std::string_view>& newest,
                              const auto& key_of) {
      if (newest != key) return std::span<const std::uint32_t>();
      const std::size_t start = run_start(list, key, key_of);
      const auto run = list.subspan(start);
      list = list.first(start);
      return run;
    };
    const auto by_first_date = take_run(firsts, newest_first, first_key);
    const auto by_second_date = take_run(seconds, newest_second, second_key);
    auto a = by_first_date.begin();
    auto b = by_second_date.begin();
    while (out.size() < n && (a != by_first_date.end() || b != by_second_date.end())) {
      const bool from_first = b == by_second_date.end() || (a != by_first_date.end() && *a < *b);
      const std::uint32_t p = from_first ? *a++ : *b++;
      if ((from_first || keyed_by_second(p)) && passes(by_first, where, p)) out.push_back(RowRef(this, order_[p], p));
    }
  }
  if (out.size() < n && by_second.missing) return std::nullopt;
  return out;
}

std::size_t TableIndex::passing_count(const Json& where) const {
  if (unfiltered(where)) return order_.size();
  const std::optional<ColumnFilter> filter = column_filter<ColumnFilter>(where);
  std::vector<CodeTest> tests;
  const auto one_code = [](const CodeTest& test) { return test.several == nullptr && test.range == nullptr; };
  if (filter && gather_code_tests(*filter, tests) && std::all_of(tests.begin(), tests.end(), one_code)) {
    // A block of rows at a time, one test after the other: each loop reads one array in
    // sequence and compiles to vector instructions.
    std::array<std::uint8_t, 1024> kept;
    std::size_t count = 0;
    for (std::size_t start = 0; start < order_.size(); start += kept.size()) {
      const std::size_t size = std::min(kept.size(), order_.size() - start);
      std::fill_n(kept.begin(), size, std::uint8_t{1});
      for (const CodeTest& test : tests) {
        const std::uint32_t* codes = test.codes + start;
        for (std::size_t i = 0; i < size; ++i) kept[i] &= static_cast<std::uint8_t>((codes[i] == test.wanted) != test.negated);
      }
      count += static_cast<std::size_t>(std::count(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(size), 1));
    }
    return count;
  }
  std::size_t count = 0;
  each_passing(where, [&](std::span<const std::uint32_t> positions) { count += positions.size(); });
  return count;
}

std::vector<RowRef> TableIndex::earliest(const Json& where, std::optional<Column> column, std::size_t n,
                                         const std::function<std::string_view(RowRef)>& key) const {
  const int dates = column ? dates_of(*column) : -1;
  if (DateRun run; column && date_run(where, *column, run) && !run.missing) {
    // Every row the filter may let through is in the order, keyed as the scan below keys it.
    std::vector<RowRef> out;
    for (auto it = run.positions.begin(); it != run.positions.end() && out.size() < n; ++it) {
      if (passes(run, where, *it)) out.push_back(RowRef(this, order_[*it], *it));
    }
    return out;
  }
  const std::uint32_t* codes = dates < 0 ? nullptr : columns_.codes[static_cast<std::size_t>(*column)].data();
  const InlineText* held = dates < 0 ? nullptr : columns_.dates[static_cast<std::size_t>(dates)].data();
  return ranked(where, n, [&](std::size_t position) {
    if (held && codes[position] == kTextCode && held[position].size != InlineText::kLong) {
      const std::string_view text(held[position].bytes.data(), held[position].size);
      if (reads_as_itself(text)) return Earlier{text};
    }
    return Earlier{key(RowRef(this, order_[position], static_cast<std::uint32_t>(position)))};
  }).rows;
}

TableIndex::Ranked TableIndex::largest(const Json& where, Column column, double otherwise,
                                       std::size_t n) const {
  return ranked(where, n, [&](std::size_t position) {
    const Cell cell = RowRef(this, order_[position], static_cast<std::uint32_t>(position)).cell(column);
    return cell.kind == Cell::Kind::number ? cell.number : otherwise;
  });
}

std::vector<RowRef> TableIndex::newest(const Json& where, Column column, std::size_t n) const {
  if (DateRun run; date_run(where, column, run)) {
    // The order read from its end: the newest date first, the later id first among equal
    // dates. Rows without the date count as "", ties of the order's "" among which only the
    // scan can place them.
    const auto d = static_cast<std::size_t>(dates_of(column));
    std::vector<RowRef> out;
    for (auto it = run.positions.rbegin(); it != run.positions.rend() && out.size() < n; ++it) {
      if (run.missing && date_key(d, *it)->empty()) break;
      if (passes(run, where, *it)) out.push_back(RowRef(this, order_[*it], *it));
    }
    if (out.size() == n || !run.missing) return out;
  }
  const int dates = dates_of(column);
  const std::uint32_t* codes = columns_.codes[static_cast<std::size_t>(column)].data();
  const InlineText* held = dates < 0 ? nullptr : columns_.dates[static_cast<std::size_t>(dates)].data();
  return ranked(where, n, [&](std::size_t position) {
    const auto at = static_cast<std::uint32_t>(position);
    if (held && codes[position] != kTextCode) return Later{std::string_view(), at};
    if (held && held[position].size != InlineText::kLong) return Later{{held[position].bytes.data(), held[position].size}, at};
    const Cell cell = RowRef(this, order_[position], at).cell(column);
    return Later{cell.kind == Cell::Kind::text ? cell.text : std::string_view(), at};
  }).rows;
}

std::vector<Scored> TableIndex::dense(std::span<const float> query, long long n,
                                      const Json& where) const {
  if (n <= 0 || vector_count() == 0) return {};
  if (query.size() != dimension_) {
    throw ValueError(fmt::format("Longueur de vecteur de requête incohérente : {} au lieu de {}",
                                 query.size(), dimension_));
  }
  std::vector<float> q(query.begin(), query.end());
  float squares = 0;
  for (const float v : q) squares += v * v;
  const float norm = std::sqrt(squares);
  for (float& v : q) v /= norm == 0 ? 1.0f : norm;
  const auto wanted = static_cast<std::size_t>(n);
  std::vector<Scored> out;
  if (const auto rows = few_vector_rows(where)) {
    // Only the rows the filter lets through are read: each gets the float the whole pass gives
    // it, and they are ranked in the same (distance, id) order.
    std::vector<float> distances(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      distances_of(matrix_.data() + std::size_t{(*rows)[i]} * dimension_, 1, dimension_, q.data(), &distances[i]);
    }
    RankOrder order(distances, wanted, [&](std::uint32_t i) { return id_of(matrix_slot_[(*rows)[i]]); });
    while (out.size() < wanted) {
      const auto i = order.next();
      if (!i) break;
      out.emplace_back(RowRef(this, matrix_slot_[(*rows)[*i]]), static_cast<double>(distances[*i]));
    }
    return out;
  }

  std::vector<float> distances(vector_count());
  distances_of(matrix_.data(), vector_count(), dimension_, q.data(), distances.data(), PartPool::shared());

  const bool all = unfiltered(where);
  RankOrder order(distances, wanted, [this](std::uint32_t r) { return id_of(matrix_slot_[r]); });
  while (out.size() < wanted) {
    const auto position = order.next();
    if (!position) break;
    const RowRef row(this, matrix_slot_[*position]);
    if (all || row.matches(where)) out.emplace_back(row, static_cast<double>(distances[*position]));
  }
  return out;
}

std::vector<RowRef> TableIndex::lexical(std::string_view text, long long n,
                                        const Json& where) const {
  text::BM25::Allow allow;
  if (!unfiltered(where)) {
    allow = [&](const std::string& id) { return find(id).matches(where); };
  }
  std::vector<RowRef> out;
  for (const auto& hit : bm25_.search(text, n, allow)) out.push_back(find(hit.first));
  return out;
}

std::size_t TableIndex::nbytes() const {
  std::size_t total = 0;
  for (const std::uint32_t slot : order_) total += RowRef(this, slot).nbytes();
  return total;
}

TableIndex::Footprint TableIndex::footprint() const {
  Footprint f;
  f.rows = slots_.capacity() * sizeof(Slot) + order_.capacity() * sizeof(std::uint32_t) +
           free_slots_.capacity() * sizeof(std::uint32_t) +
           cells_.capacity() * sizeof(cells_[0]) + columns_.importance.capacity() * sizeof(double);
  for (const auto& codes : columns_.codes) f.rows += codes.capacity() * sizeof(std::uint32_t);
  for (const auto& dates : columns_.dates) f.rows += dates.capacity() * sizeof(InlineText);
  f.rows += blocks_.capacity();
  f.vectors = matrix_.capacity() * sizeof(float) + matrix_slot_.capacity() * sizeof(std::uint32_t);
  f.text_index = bm25_.footprint();
  return f;
}

TenantIndex::TenantIndex(std::string user_id, std::string data_key, std::int64_t version)
    : user_id(std::move(user_id)), data_key(std::move(data_key)), version(version) {}

TableIndex& TenantIndex::table(std::string_view name) {
  if (name == "memories") return memories;
  if (name == "projects") return projects;
  throw ValueError(fmt::format("table inconnue : {}", name));
}

std::size_t TenantIndex::nbytes() const {
  return memories.nbytes() + projects.nbytes() + 256 * entities.size();
}

namespace {

double read_limit(const config::Env& env, const std::string& name, double fallback) {
  const auto it = env.find(name);
  if (it == env.end()) return fallback;
  const std::string_view raw = olmex::text::trim(it->second);
  double value = 0;
  const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (raw.empty() || error != std::errc() || end != raw.data() + raw.size() ||
      !std::isfinite(value)) {
    throw config::ConfigError(name + ": invalid real value '" + it->second + "'");
  }
  return value;
}

}  // namespace

CacheLimits cache_limits(const config::Env& env) {
  CacheLimits limits;
  limits.idle_seconds = read_limit(env, "OLMEX_VAULT_CACHE_IDLE_S", limits.idle_seconds);
  const double bytes = std::max(0.0, read_limit(env, "OLMEX_VAULT_CACHE_MAX_MB", 512) * 1048576);
  // A size that a size_t cannot hold would not convert: it means no limit.
  constexpr auto kMost = std::numeric_limits<std::size_t>::max();
  limits.max_bytes = bytes >= static_cast<double>(kMost) ? kMost : static_cast<std::size_t>(bytes);
  return limits;
}

TenantCache::TenantCache(CacheLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

bool TenantCache::fits(TenantIndex& entry, std::string_view key, std::int64_t version) const {
  std::lock_guard entry_lock(entry.lock);
  return entry.version == version && entry.data_key.size() == key.size() &&
         CRYPTO_memcmp(entry.data_key.data(), key.data(), key.size()) == 0;
}

void TenantCache::mark_used(Order::iterator it) {
  {
    std::lock_guard entry_lock((*it)->lock);
    (*it)->last_used = now_();
  }
  order_.splice(order_.end(), order_, it);
}

void TenantCache::drop(const std::string& user) {
  const auto it = by_user_.find(user);
  if (it == by_user_.end()) return;
  order_.erase(it->second);
  by_user_.erase(it);
}

void TenantCache::evict(const std::string& keep) {
  const auto now = now_();
  const auto idle = std::chrono::duration<double>(limits_.idle_seconds);
  std::size_t total = 0;
  // Each entry is held by a copy of its pointer, so that dropping it from the list never
  // destroys the lock being held.
  for (auto it = order_.begin(); it != order_.end();) {
    const std::shared_ptr<TenantIndex> entry = *it++;
    std::lock_guard entry_lock(entry->lock);
    if (entry->user_id != keep && now - entry->last_used > idle) {
      drop(entry->user_id);
    } else {
      total += entry->nbytes();
    }
  }
  for (auto it = order_.begin(); total > limits_.max_bytes && it != order_.end();) {
    const std::shared_ptr<TenantIndex> entry = *it++;
    if (entry->user_id == keep) continue;
    std::lock_guard entry_lock(entry->lock);
    total -= entry->nbytes();
    drop(entry->user_id);
  }
}

std::shared_ptr<TenantIndex> TenantCache::get(const std::string& user, std::string_view key,
                                              std::int64_t version, const Loader& loader) {
  std::shared_ptr<std::mutex> load_lock;
  {
    std::lock_guard cache_lock(lock_);
    evict(user);
    if (const auto it = by_user_.find(user); it != by_user_.end() && fits(**it->second, key, version)) {
      mark_used(it->second);
      return *it->second;
    }
    auto& slot = load_locks_[user];
    if (!slot) slot = std::make_shared<std::mutex>();
    load_lock = slot;
  }
  std::lock_guard loading(*load_lock);
  {
    std::lock_guard cache_lock(lock_);
    if (const auto it = by_user_.find(user); it != by_user_.end() && fits(**it->second, key, version)) {
      mark_used(it->second);
      return *it->second;
    }
  }
  std::shared_ptr<TenantIndex> fresh = loader();
  fresh->last_used = now_();
  std::lock_guard cache_lock(lock_);
  drop(user);
  by_user_[user] = order_.insert(order_.end(), fresh);
  evict(user);
  return fresh;
}

std::shared_ptr<TenantIndex> TenantCache::peek(const std::string& user) const {
  std::lock_guard cache_lock(lock_);
  const auto it = by_user_.find(user);
  return it == by_user_.end() ? nullptr : *it->second;
}

void TenantCache::invalidate(const std::string& user) {
  std::lock_guard cache_lock(lock_);
  drop(user);
}

void TenantCache::clear() {
  std::lock_guard cache_lock(lock_);
  order_.clear();
  by_user_.clear();
}

std::optional<std::string> TenantCache::cached_dek(const std::string& user) const {
  const auto entry = peek(user);
  if (!entry) return std::nullopt;
  std::lock_guard entry_lock(entry->lock);
  return entry->data_key;
}

void TenantCache::after_write(const std::string& user, std::int64_t new_version,
                              const Apply& apply) {
  const auto entry = peek(user);
  if (!entry) return;
  {
    std::lock_guard entry_lock(entry->lock);
    if (entry->version == new_version - 1) {
      apply(*entry);
      entry->version = new_version;
      return;
    }
  }
  std::lock_guard cache_lock(lock_);
  if (const auto it = by_user_.find(user); it != by_user_.end() && *it->second == entry) drop(user);
}

void TenantCache::touch(const std::string& user, const Apply& apply) {
  const auto entry = peek(user);
  if (!entry) return;
  std::lock_guard entry_lock(entry->lock);
  apply(*entry);
}

TenantCache& tenant_cache() {
  static TenantCache cache(cache_limits(config::process_environment()));
  return cache;
}

}  // namespace olmex::vault::index
