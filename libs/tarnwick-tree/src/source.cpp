/*
 * Gives the TreeSource base its default behaviour. list refuses with an unsupported error naming
 * the source. The batch calls loop over the single-path read and stat, reporting each index once
 * and in order. The path rule every source applies also lives here.
 */
#include "tarnwick/tree/source.hpp"

#include <fmt/format.h>

namespace tarnwick::tree {

// The path is written quoted, with escapes, by the {:?} format.
std::string SourceError::display() const { return fmt::format("{:?}: {}", path, message); }

SourceResult<void> TreeSource::list(std::string_view dir,
                                    const std::function<bool(const DirEntry&)>&) {
  return std::unexpected(SourceError{SourceErrorKind::unsupported, std::string(dir),
                                     fmt::format("{} cannot list folders", describe())});
}

// Each read's bytes live only until the next iteration, so done must copy what it keeps.
void TreeSource::read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done) {
  for (std::size_t i = 0; i < count; ++i) {
    auto bytes = read(request_at(i));
    if (bytes)
      done(i, std::span<const std::uint8_t>(*bytes));
    else
      done(i, std::unexpected(std::move(bytes).error()));
  }
}

void TreeSource::stat_many(std::size_t count, const PathAt& path_at, const StatDone& done) {
  for (std::size_t i = 0; i < count; ++i) done(i, stat(path_at(i)));
}

// Accepts only non-empty relative paths without NUL bytes whose components are all non-empty and
// none exactly "." or "..". For example, "shards//ab" and "shards/ab/" fail on an empty component,
// while ".manifest.json.tmp-1" passes.
bool is_tree_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

SourceError invalid_path_error(std::string_view path) {
  return SourceError{SourceErrorKind::invalid_path, std::string(path),
                     "not a relative path inside the tree"};
}

}  // namespace tarnwick::tree
