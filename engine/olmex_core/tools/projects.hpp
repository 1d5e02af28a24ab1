#pragma once
// Projects (shown to the user as "neurones"): a project exists as soon as a memory names it,
// and may also have a row of its own in the projects table (id and `name` the project's name,
// the description as text, the embedding of the description or, without one, of the name, and
// `created_at` and `parent` in its metadata). This module lists the projects with their memory
// counts, creates rows, and offers a tree view, a rename and a delete.
//
// Every operation takes one argument map (read through olmex::args: a value of the wrong JSON
// type raises olmex::ValueError) and returns one map ready for JSON. They work on the shared
// collections (db.hpp), hold no lock of their own and may run on any thread. The writes that
// check and then write (create, rename, delete) do both in one write transaction, and compute
// embeddings before it, so a missing model (models::ModelMissing) writes nothing.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::projects {

// Live memories per project (a memory counts unless its `archived` is true), names stripped,
// empty names left out, in the order the names are first met reading the memories in id order.
std::vector<std::pair<std::string, std::int64_t>> counts_by_project();

// {projects, count}: first every project row in name order with {name, description, created_at,
// memory_count, parent} (empty texts for what the row lacks), leaving out the default projects
// that no memory names; then every counted name without a row, largest count first.
Json project_list(const Json& arguments = Json::object());

// Creates the row of `name` (stripped; required) with `description` and `parent` (stripped,
// parent only when not empty): {status "created", project}. Throws olmex::ValueError
// "Projet déjà existant : <name>" when a row of that name exists, and for a blank name.
Json project_create(const Json& arguments);

// The entries of project_list, each with `children`: an entry whose parent is a listed project
// hangs under it, any other is a root; every level sorted by memory_count, largest first.
// Entries caught in a parent cycle hang nowhere and are left out. {tree}.
Json project_tree(const Json& arguments = Json::object());

// Replaces the row `old_name` by a row `new_name` with the same description (created now, no
// parent) and moves every memory of exactly that project, archived ones included:
// {status "renamed", old_name, new_name, updated}. Throws olmex::ValueError "Projet introuvable
// : <old>" or "Nom déjà utilisé : <new>" before any write.
Json project_rename(const Json& arguments);

// Deletes every memory of exactly the project `name`, archived ones included, then its row:
// {status "deleted", project, deleted_memories}. Throws olmex::ValueError for a blank name
// (before anything is read) and "Projet introuvable : <name>" when no row has that name.
Json project_delete(const Json& arguments);

}  // namespace olmex::projects
