/*
 * Prepares the arguments of the export, import, graph and activity routes and hands them to the
 * transfer and graph_view modules, keeping no state of its own.
 */
#include "olmex_core/server/api_transfer.hpp"

#include "olmex_core/base/text.hpp"
#include "olmex_core/server/graph_view.hpp"
#include "olmex_core/server/transfer.hpp"

namespace olmex::api_transfer {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

}  // namespace

Json export_memory(std::string_view project) {
  // "  notes " selects "notes", while a name of blanks only becomes no name at all and so covers
  // every project.
  const std::string wanted = trimmed(project);
  return transfer::export_all(wanted.empty() ? std::nullopt : std::optional<std::string>(wanted));
}

Json import_memory(std::string_view body, std::optional<std::string_view> overwrite) {
  Json data;
  if (!body.empty()) {
    try {
      data = transfer::parse_document(body);
    } catch (const transfer::DocumentError&) {
      // Only parsing is inside the try, so errors raised by the import itself keep their own type.
      throw BodyError();
    }
  }
  // Case is folded but blanks are not trimmed: "TRUE" turns overwriting on, " true" and "on" do
  // not.
  const std::string flag = text::ascii_lower(overwrite.value_or(""));
  return transfer::import_all(data, flag == "1" || flag == "true" || flag == "yes");
}

std::string memory_graph(std::string_view project, std::int64_t limit) {
  const std::string wanted = trimmed(project);
  return graph_view::build_text(wanted.empty() ? std::nullopt : std::optional<std::string>(wanted), limit);
}

Json graph_activity(std::int64_t after) { return graph_view::activity(after); }

Json graph_activity_latest() { return graph_view::activity_latest(); }

}  // namespace olmex::api_transfer
