#include "olmex_core/plans/amend.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "olmex_core/plans/model.hpp"

namespace olmex::plans {

namespace {

using Row = std::vector<LayoutEntry>;

std::string operation_label(std::size_t n) { return "Operation " + std::to_string(n); }

bool is_closed_step(const LayoutEntry& entry) {
  const auto* kept = std::get_if<KeptStep>(&entry);
  return kept != nullptr && kept->closed;
}

// (phase index, position) of a step record.
std::pair<std::int64_t, std::int64_t> place_of(const Json& step) {
  return {step.at("phase_index").get<std::int64_t>(), step.at("position").get<std::int64_t>()};
}

// Puts `entry` into `row` at the 1-based `position` (the end when null), never before the
// closed steps that open the row and never past its end.
void insert_at(Row& row, LayoutEntry entry, const Json& position) {
  const auto floor = static_cast<std::size_t>(
      std::find_if_not(row.begin(), row.end(), is_closed_step) - row.begin());
  std::size_t index = row.size();
  if (!position.is_null()) {
    // Normalised positions are whole numbers from 1; unsigned reading keeps huge ones huge.
    index = std::clamp<std::uint64_t>(position.get<std::uint64_t>() - 1, floor, row.size());
  }
  row.insert(row.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
}

// The layout under change, with what the operations need to know about the version in force.
class Amendment {
 public:
  Amendment(const Json& steps, int phases_validated, int phase_count)
      : phases_validated_(phases_validated),
        phase_count_(phase_count),
        rows_(static_cast<std::size_t>(std::max(phase_count, 0))) {
    std::vector<const Json*> ordered;
    for (const Json& step : steps) ordered.push_back(&step);
    // Stable, so steps that share a place keep the order they were read in.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Json* a, const Json* b) { return place_of(*a) < place_of(*b); });
    for (const Json* step : ordered) {
      KeptStep kept{step->at("id").get<std::string>(), step->at("status") == "closed"};
      closed_[kept.id] = kept.closed;
      rows_.at(static_cast<std::size_t>(place_of(*step).first)).push_back(kept);
    }
  }

  void apply(const Json& operation, std::size_t n) {
    const std::string& op = operation.at("op").get_ref<const std::string&>();
    if (op == "add") {
      Row& row = checked_phase(operation.at("phase"), n);
      insert_at(row, NewStep{operation.at("step"), std::nullopt}, operation.at("position"));
      return;
    }
    const std::string& step_id = operation.at("step_id").get_ref<const std::string&>();
    check_target(step_id, n);
    auto [row, place] = find(step_id);
    if (op == "remove") {
      row->erase(place);
      removed_.push_back(step_id);
    } else if (op == "modify") {
      *place = NewStep{operation.at("step"), step_id};
      removed_.push_back(step_id);
    } else {  // move
      Row& destination = checked_phase(operation.at("phase"), n);
      LayoutEntry entry = std::move(*place);
      row->erase(place);
      insert_at(destination, std::move(entry), operation.at("position"));
    }
  }

  AmendedLayout finish() && {
    for (int p = phases_validated_; p < phase_count_; ++p) {
      if (rows_[static_cast<std::size_t>(p)].empty()) {
        throw PlanError("empty_phase", "Phase " + std::to_string(p + 1) + " would have no step left.",
                        {{"phase", p + 1}});
      }
    }
    std::size_t total = 0;
    for (const Row& row : rows_) total += row.size();
    if (total > static_cast<std::size_t>(MAX_STEPS)) {
      throw PlanError("too_many_steps", "A plan is limited to 200 steps.", {{"max_steps", MAX_STEPS}});
    }
    return {std::move(rows_), std::move(removed_)};
  }

 private:
  // Known, open and not yet changed by this amendment; marks it as changed.
  void check_target(const std::string& step_id, std::size_t n) {
    const Json details = {{"step_id", step_id}};
    const std::string head = operation_label(n) + ": step " + step_id;
    const auto known = closed_.find(step_id);
    if (known == closed_.end()) {
      throw PlanError("unknown_step", head + " is not in the current version of the plan.", details);
    }
    if (known->second) {
      throw PlanError("step_closed",
                      head + " is closed and cannot change. Propose a correction step instead (op \"add\").",
                      details);
    }
    if (!targeted_.insert(step_id).second) {
      throw PlanError("duplicate_target", head + " is already changed by another operation.", details);
    }
  }

  // The row of phase `phase` (from 1) when the plan has it and it may still change.
  Row& checked_phase(const Json& phase, std::size_t n) {
    const auto p = phase.get<std::uint64_t>();
    const std::string head = operation_label(n) + ": phase " + std::to_string(p);
    if (p > static_cast<std::uint64_t>(phase_count_)) {
      throw PlanError("invalid_phase",
                      head + " does not exist (the plan has " + std::to_string(phase_count_) + ").",
                      {{"phase", p}});
    }
    // Within the plan's phases from here, so the number fits an int.
    if (static_cast<int>(p) <= phases_validated_) {
      throw PlanError("phase_validated", head + " is already validated and cannot change.", {{"phase", p}});
    }
    return rows_[p - 1];
  }

  // The row and place of a step of the version in force that no operation has changed yet.
  std::pair<Row*, Row::iterator> find(const std::string& step_id) {
    for (Row& row : rows_) {
      const auto place = std::find_if(row.begin(), row.end(), [&](const LayoutEntry& entry) {
        const auto* kept = std::get_if<KeptStep>(&entry);
        return kept != nullptr && kept->id == step_id;
      });
      if (place != row.end()) return {&row, place};
    }
    throw std::logic_error("a checked target is missing from the layout");
  }

  int phases_validated_;
  int phase_count_;
  std::vector<Row> rows_;
  std::map<std::string, bool> closed_;  // every step id of the version in force
  std::set<std::string> targeted_;
  std::vector<std::string> removed_;
};

}  // namespace

AmendedLayout apply_operations(const Json& steps, int phases_validated, int phase_count,
                               const Json& operations) {
  Amendment amendment(steps, phases_validated, phase_count);
  std::size_t n = 0;
  for (const Json& operation : operations) amendment.apply(operation, ++n);
  return std::move(amendment).finish();
}

}  // namespace olmex::plans
