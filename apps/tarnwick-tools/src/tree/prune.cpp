/*
 * Removes from a local tree folder the shard files, convention links and leftover temporary files
 * that no loaded tree still needs. prune_tree first loads the tree and every kept tree. It gathers
 * their version 2 digest prefixes and version 1 shard paths into a Referenced set, sorted so
 * lookups can binary search, plus a slug map of the pruned tree's own namespaces. Pruner then
 * scans the root and manifest folders for temporaries, and the shards folder and its subfolders
 * for stale shards, links and temporaries, naming every entry relative to an open folder
 * descriptor. Each removal, or would-be removal in a dry run, is appended to a PruneReport that
 * render_prune_summary totals by kind.
 */
#include "tree/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "tarnwick/common/fd.hpp"
#include "tarnwick/common/io_error.hpp"
#include "tarnwick/common/try.hpp"
#include "tarnwick/manifest/keys.hpp"
#include "tarnwick/tree/folder_source.hpp"
#include "tree/temp_names.hpp"

namespace kestrand::tree_cmd {
namespace {

namespace mf = tarnwick::manifest;
namespace tt = tarnwick::tree;
using Prefix = std::array<std::uint8_t, 16>;
using tarnwick::common::Fd;
using tarnwick::common::os_error_text;

// O_NOFOLLOW makes the open fail when name is a symbolic link, so a link standing where a folder
// is expected is never walked into; callers read the reason from errno.
Fd open_dir_at(int dirfd, const char* name) {
  return Fd(tarnwick::common::openat_retry(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

tt::TreeError os_error(std::string path, int code) { return {std::move(path), os_error_text(code)}; }

// Calls visit(name) for each entry of the open folder (its descriptor stays the caller's).
tt::TreeResult<void> for_each_entry(int dirfd, const std::string& shown,
                                    const std::function<tt::TreeResult<void>(const char*)>& visit) {
  // Reopening "." gives a second descriptor that fdopendir and closedir can own, so the caller's
  // descriptor is still open after the walk.
  Fd fd = open_dir_at(dirfd, ".");
  if (!fd.is_open()) return std::unexpected(os_error(shown, errno));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::unexpected(os_error(shown, errno));
  fd.release();  // the stream owns it now
  // Names are gathered first: removing entries while reading the folder may skip some.
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error; only a cleared errno tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int code = errno;
  ::closedir(d);
  if (code != 0) return std::unexpected(os_error(shown, code));
  // Sorting gives a fixed visiting order, so report items within one folder come out in name
  // order.
  std::sort(names.begin(), names.end());
  // TRY returns at the first failing visit; later entries are not visited.
  for (const auto& n : names) TRY(visit(n.c_str()));
  return {};
}

// The process that made a temporary name is still running: its file may be in use.
bool writer_alive(std::string_view name) {
  // The text after the last ".tmp-" is read as a process id, e.g. "x.tmp-4242" gives 4242.
  const auto at = name.rfind(".tmp-");
  long pid = 0;
  const auto digits = name.substr(at + 5);
  // A value from_chars cannot read, or one that is zero, negative or beyond pid_t, counts as no
  // living writer, so the file may be removed.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc{} || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max())
    return false;
  // Signal 0 only probes for the process; EPERM means it exists but belongs to another user, so it
  // still counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Everything the loaded trees still refer to. prefixes and paths must be sorted before shard() or
// path() is called, because both binary search.
struct Referenced {
  std::vector<Prefix> prefixes;       // version 2 trees
  std::vector<std::string> paths;     // version 1 trees: member urls
  // Keyed by the folder name under shards/; the pointers lead into the pruned tree's LoadedTree,
  // which must outlive this map.
  std::unordered_map<std::string, const tt::TreeNamespace*> slugs;  // DIR's namespaces

  bool shard(const Prefix& p) const { return std::binary_search(prefixes.begin(), prefixes.end(), p); }
  bool path(const std::string& p) const { return std::binary_search(paths.begin(), paths.end(), p); }
};

struct LoadedTree {
  tt::Tree tree;
  std::vector<tt::TreeNamespace> namespaces;
};

// Any failure here returns before anything is removed. A version 2 tree with a non-standard shard
// template is refused, because its file names could not be matched to digest prefixes.
tt::TreeResult<LoadedTree> load(const std::string& dir) {
  auto source = tt::FolderSource::open(dir);
  if (!source) return std::unexpected(tt::TreeError::from(source.error()));
  auto tree = TRY(tt::Tree::open_manifest(**source));
  if (tree.v2() && tree.shard_template().text() != tt::STANDARD_SHARD_TEMPLATE)
    return std::unexpected(tt::TreeError{
        std::string(tt::MANIFEST_PATH),
        fmt::format("shard_url_template {} is not the bake's {}, so which files are shards is unknown",
                    debug_str(tree.shard_template().text()), debug_str(tt::STANDARD_SHARD_TEMPLATE))});
  auto namespaces = TRY(tree.load_all(**source));
  return LoadedTree{std::move(tree), std::move(namespaces)};
}

// Each version 2 row contributes its digest prefix and each version 1 row its shard path; rows
// sharing a shard add duplicates, which binary search tolerates.
void add_references(const LoadedTree& t, Referenced& refs) {
  for (const auto& ns : t.namespaces)
    for (std::size_t r = 0; r < ns.rows.size(); ++r) {
      if (t.tree.v2()) refs.prefixes.push_back(ns.rows[r].digest_prefix);
      else refs.paths.push_back(t.tree.shard_path(ns, r));
    }
}

// Holds references to the options and to refs, which must outlive run(); report_ collects every
// removal in visiting order.
class Pruner {
 public:
  Pruner(const PruneOptions& options, const Referenced& refs) : options_(options), refs_(refs) {
    report_.dry_run = options.dry_run;
  }

  tt::TreeResult<PruneReport> run() {
    // The root itself is opened without O_NOFOLLOW, so the given dir may be a link; everything
    // beneath it goes through open_dir_at.
    const Fd root(tarnwick::common::openat_retry(AT_FDCWD, options_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.is_open()) return std::unexpected(os_error(options_.dir, errno));

    // Root temporaries get an empty dir_path, so their report paths are bare file names.
    TRY(temporaries_in(root.get(), ""));
    // A manifest folder that is missing or cannot be opened is skipped without error.
    if (Fd manifest_dir = open_dir_at(root.get(), "manifest"); manifest_dir.is_open())
      TRY(temporaries_in(manifest_dir.get(), "manifest"));

    Fd shards = open_dir_at(root.get(), "shards");
    if (!shards.is_open()) {
      // With no shards folder, or a link or non-folder in its place, there is nothing more to
      // prune, and the temporaries found so far are reported.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::move(report_);
      return std::unexpected(os_error("shards", errno));
    }
    TRY(for_each_entry(shards.get(), "shards", [&](const char* name) -> tt::TreeResult<void> {
      const std::string path = fmt::format("shards/{}", name);
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW classifies a link as a link. A failed stat means the entry vanished
      // after listing, so it is skipped.
      if (::fstatat(shards.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};  // gone meanwhile
      if (S_ISREG(st.st_mode)) {
        if (is_temporary_name(name)) return temporary(shards.get(), name, path, st);
        // A version 1 shard, "shards/{64 hex}.bin".
        const std::string_view n = name;
        // A version 1 file is kept only if some tree names its path; prefixes are not consulted
        // here.
        if (n.size() == 68 && n.ends_with(".bin") && tt::parse_sha256_hex(n.substr(0, 64)) && !refs_.path(path))
          return remove(shards.get(), name, {PruneItem::Kind::shard, path, static_cast<std::uint64_t>(st.st_size)});
        return {};
      }
      // Subfolders of shards/ hold version 2 shards and convention links.
      if (S_ISDIR(st.st_mode)) return shard_folder(shards.get(), name);
      return {};
    }));
    return std::move(report_);
  }

 private:
  tt::TreeResult<void> shard_folder(int shards_fd, const char* dir_name) {
    const Fd dir = open_dir_at(shards_fd, dir_name);
    const std::string dir_path = fmt::format("shards/{}", dir_name);
    if (!dir.is_open()) return std::unexpected(os_error(dir_path, errno));
    // Looked up once per folder. When no namespace of the pruned tree has this slug, every link
    // with a parseable name in the folder is removed.
    const auto slug = refs_.slugs.find(dir_name);
    return for_each_entry(dir.get(), dir_path, [&](const char* name) -> tt::TreeResult<void> {
      const std::string path = fmt::format("{}/{}", dir_path, name);
      struct stat st {};
      if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
      // A link is kept only while its namespace's catalog still holds the id. Links whose names do
      // not parse as ids are left alone.
      if (S_ISLNK(st.st_mode)) {
        const auto id = tt::parse_link_name(name);
        if (!id) return {};
        if (slug != refs_.slugs.end() && slug->second->find(*id) != nullptr) return {};
        return remove(dir.get(), name, {PruneItem::Kind::link, path, 0});
      }
      if (!S_ISREG(st.st_mode)) return {};
      if (is_temporary_name(name)) return temporary(dir.get(), name, path, st);
      // Files that parse_shard_name does not recognise stay. A recognised shard is kept if its
      // prefix or its whole path is referenced.
      const auto prefix = tt::parse_shard_name(dir_name, name);
      if (!prefix || refs_.shard(*prefix) || refs_.path(path)) return {};
      return remove(dir.get(), name, {PruneItem::Kind::shard, path, static_cast<std::uint64_t>(st.st_size)});
    });
  }

  tt::TreeResult<void> temporaries_in(int dirfd, const std::string& dir_path) {
    // The root is shown as "." in error messages.
    return for_each_entry(dirfd, dir_path.empty() ? "." : dir_path, [&](const char* name) -> tt::TreeResult<void> {
      if (!is_temporary_name(name)) return {};
      struct stat st {};
      // Only regular files with temporary names are candidates; anything else that matches the
      // name pattern stays.
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
      return temporary(dirfd, name, dir_path.empty() ? std::string(name) : fmt::format("{}/{}", dir_path, name), st);
    });
  }

  tt::TreeResult<void> temporary(int dirfd, const char* name, const std::string& path, const struct stat& st) {
    if (writer_alive(name)) return {};
    return remove(dirfd, name, {PruneItem::Kind::temporary, path, static_cast<std::uint64_t>(st.st_size)});
  }

  // A dry run unlinks nothing but still records the item. ENOENT means the entry was already gone,
  // so it is neither an error nor reported. Flags 0 never remove folders.
  tt::TreeResult<void> remove(int dirfd, const char* name, PruneItem item) {
    if (!options_.dry_run && ::unlinkat(dirfd, name, 0) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(tt::TreeError{item.path, fmt::format("remove: {}", os_error_text(errno))});
    }
    report_.items.push_back(std::move(item));
    return {};
  }

  const PruneOptions& options_;
  const Referenced& refs_;
  PruneReport report_;
};

}  // namespace

std::size_t PruneReport::count(PruneItem::Kind kind) const {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const PruneItem& i) { return i.kind == kind; }));
}

// Links are recorded with 0 bytes, so their total is always zero; the summary prints no byte count
// for them.
std::uint64_t PruneReport::bytes(PruneItem::Kind kind) const {
  std::uint64_t sum = 0;
  for (const auto& i : items)
    if (i.kind == kind) sum += i.bytes;
  return sum;
}

// Every tree is loaded before refs is built, so one unreadable kept tree refuses the whole prune.
tt::TreeResult<PruneReport> prune_tree(const PruneOptions& options) {
  const LoadedTree tree = TRY(load(options.dir));
  std::vector<LoadedTree> kept;
  for (const auto& k : options.keep) kept.push_back(TRY(load(k)));

  Referenced refs;
  add_references(tree, refs);
  for (const auto& k : kept) add_references(k, refs);
  // Required before Pruner's binary searches.
  std::sort(refs.prefixes.begin(), refs.prefixes.end());
  std::sort(refs.paths.begin(), refs.paths.end());
  // Slugs come only from the pruned tree, so links follow its catalogs, not the kept trees'. A
  // version 1 tree leaves the map empty.
  if (tree.tree.v2())
    for (const auto& ns : tree.namespaces) refs.slugs.emplace(mf::namespace_slug(ns.label), &ns);

  return Pruner(options, refs).run();
}

std::string render_prune_summary(const PruneReport& r) {
  using K = PruneItem::Kind;
  std::string out;
  // A dry run lists each item before the one summary line.
  if (r.dry_run)
    for (const auto& i : r.items) out += fmt::format("would remove {} ({} bytes)\n", debug_str(i.path), i.bytes);
  out += fmt::format("prune: {} {} shards ({} bytes), {} links, {} temporary files ({} bytes)\n",
                     r.dry_run ? "would remove" : "removed", r.count(K::shard), r.bytes(K::shard), r.count(K::link),
                     r.count(K::temporary), r.bytes(K::temporary));
  return out;
}

}  // namespace kestrand::tree_cmd
