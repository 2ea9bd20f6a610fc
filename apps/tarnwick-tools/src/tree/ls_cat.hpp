#pragma once

// ls: the namespaces of a tree with their resource counts and bytes, or the rows of one
// namespace (id, size, digest prefix). cat: one resource's bytes, checked against its row
// before any is handed out.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/tree/tree.hpp"

namespace kestrand::tree_cmd {

tarnwick::tree::TreeResult<std::string> list_namespaces(tarnwick::tree::TreeSource& source);
tarnwick::tree::TreeResult<std::string> list_rows(tarnwick::tree::TreeSource& source, std::string_view label);

// The resource's bytes, only when their size and digest match the row.
tarnwick::tree::TreeResult<std::vector<std::uint8_t>> cat_resource(tarnwick::tree::TreeSource& source,
                                                                   std::string_view label, std::uint32_t file_id);

}  // namespace kestrand::tree_cmd
