#pragma once

// A baked tree is read through a source: "give me the bytes of this relative path" and,
// where the source can say, "what is at this path" (its kind and size, a link's target).
// verify, diff, ls and cat are written once against this interface; the local folder is
// one implementation, a web server or object store another.
//
// Many reads in flight. A remote source is only fast when it keeps many transfers going
// at once, so besides the one-path calls there are batch calls, read_many and stat_many.
// The caller hands over a count and a function that yields the request for an index; the
// source asks for requests as it has room for them (so a million paths never sit in memory
// at once), and reports each result through a callback as soon as it is known, in any
// order. The default implementations run the one-path calls one after another; a remote
// source overrides them.
//
// Paths are relative to the tree's root, '/'-separated, with no empty, "." or ".."
// component; anything else is refused with `invalid_path` before the source is touched,
// since paths come from documents inside the tree and must never leave it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tree {

enum class SourceErrorKind {
  not_found,     // nothing at the path
  not_regular,   // something there, but not a regular file (a link, a folder)
  too_large,     // larger than the caller's limit; nothing was read
  invalid_path,  // the path is not a plain relative path inside the tree
  io,            // the system or the transport failed
  unsupported,   // the source cannot do this (for example list a folder over HTTP)
  remote,        // the far side answered, but not with the file (an HTTP status, ...)
};

struct SourceError {
  SourceErrorKind kind = SourceErrorKind::io;
  std::string path;     // relative path the call was about ("" for the root)
  std::string message;  // the cause, e.g. "No such file or directory (os error 2)"

  // "{path:?}: {message}", e.g. "\"shards/ab/ab12….bin\": is a symbolic link".
  std::string display() const;
};

template <typename T>
using SourceResult = std::expected<T, SourceError>;

enum class EntryKind { missing, file, link, directory, other };

// What stat finds at a path. A source that cannot see links (a web server follows them)
// reports what the link leads to: a file, or missing.
struct EntryStat {
  EntryKind kind = EntryKind::missing;
  std::uint64_t size = 0;   // bytes of a file; 0 for anything else
  std::string link_target;  // the target text of a link, unresolved; empty otherwise
};

struct DirEntry {
  std::string name;  // a single component
  EntryKind kind = EntryKind::other;
};

struct SourceTraits {
  bool sees_links = false;  // stat reports links as links (a folder), or not (HTTP)
  bool can_list = false;    // list() works
};

inline constexpr std::uint64_t NO_SIZE_LIMIT = std::numeric_limits<std::uint64_t>::max();

struct ReadRequest {
  std::string path;
  // A file larger than this fails with `too_large` and is not read, so a damaged or
  // hostile tree cannot make a reader allocate without bound.
  std::uint64_t max_size = NO_SIZE_LIMIT;
};

class TreeSource {
 public:
  virtual ~TreeSource() = default;

  // How the tree is named in messages: the folder path, or the base URL.
  virtual std::string describe() const = 0;
  virtual SourceTraits traits() const = 0;

  // The whole content of the regular file at the path. Links are not followed by a source
  // that sees them: a link, like a folder, is `not_regular`.
  virtual SourceResult<std::vector<std::uint8_t>> read(const ReadRequest& request) = 0;

  // What is at the path, without following a final link. A missing path is not an error
  // (kind `missing`); errors are for paths that could not be examined.
  virtual SourceResult<EntryStat> stat(std::string_view path) = 0;

  // The entries of a folder in no particular order, "." and ".." left out; `unsupported`
  // when traits().can_list is false. A visitor returning false stops the listing.
  virtual SourceResult<void> list(std::string_view dir,
                                  const std::function<bool(const DirEntry&)>& visit);

  // Batch reads: request_at(i) for i in [0, count) is called once each, in ascending i,
  // when the source is ready to start that read; done(i, result) is called exactly once
  // for each i, in any order, on the calling thread, before read_many returns. The bytes
  // are only valid during the call to done (the source may reuse the buffer). Neither
  // callback may call back into this source.
  using RequestAt = std::function<ReadRequest(std::size_t index)>;
  using ReadDone =
      std::function<void(std::size_t index, SourceResult<std::span<const std::uint8_t>> bytes)>;
  virtual void read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done);

  // Batch stats, with the same rules as read_many.
  using PathAt = std::function<std::string(std::size_t index)>;
  using StatDone = std::function<void(std::size_t index, SourceResult<EntryStat> stat)>;
  virtual void stat_many(std::size_t count, const PathAt& path_at, const StatDone& done);
};

// True for a path every source accepts: non-empty, relative, '/'-separated components that
// are neither empty nor "." nor "..", and no NUL byte.
bool is_tree_path(std::string_view path);

// The `invalid_path` error for a path is_tree_path refuses.
SourceError invalid_path_error(std::string_view path);

}  // namespace tarnwick::tree
