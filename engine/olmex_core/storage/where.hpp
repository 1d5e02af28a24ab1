#pragma once
// Where filters: the small query language over a row's metadata map that narrows every read of
// the memory collections. Filters are evaluated in memory, row by row. Pure functions; safe from
// any thread.
//
// A filter is a JSON object whose entries must all hold:
//   "$and": [filters]   every one holds (an empty list holds)
//   "$or":  [filters]   at least one holds (an empty list never holds)
//   field: {op: operand} the first operator of the map holds for the field
//   field: value         same as {"$eq": value}
// Operators: $eq, $ne, $in (JSON containment), $gt, $gte, $lt, $lte (numeric or text order on the
// field's text form), $contains (the field's text form holds the quoted operand).

#include "olmex_core/base/json_text.hpp"

namespace olmex::vault::where {

// True when `metadata` (a JSON object as stored, lists held as JSON text) satisfies `filter`.
// A null filter or an empty object lets every row through. Entries are tested in order and the
// test stops at the first that decides, so a condition never reached raises nothing.
// Throws olmex::ValueError with a French message, while evaluating, for: a range or $contains
// condition on a field name that is not letters, digits and underscores ("Clé metadata invalide:
// {key}"), a boolean range operand, an unknown operator, a field mapped to an empty operator map,
// an $in operand that is not a list, and a filter that is not an object or an $and/$or that is
// not a list.
bool match(const Json& metadata, const Json& filter);

// A row's metadata as the filter reads it: the value of a key, or null when absent. A pointer
// handed out stays valid while the object lives.
class Fields {
 public:
  virtual ~Fields() = default;
  virtual const Json* find(const std::string& key) const = 0;
};

// The same test on metadata held in another form than a JSON object.
bool match(const Fields& metadata, const Json& filter);

}  // namespace olmex::vault::where
