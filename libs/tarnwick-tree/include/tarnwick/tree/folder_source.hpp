#pragma once

// A tree in a local folder. Every name is resolved beneath the root's descriptor one
// component at a time without following links, so a link inside the tree is seen as a
// link and never leads a reader outside it. The root itself may be a link (a "current"
// link to the latest bake is common); it is opened once, as given.

#include <memory>
#include <string>

#include "tarnwick/common/fd.hpp"
#include "tarnwick/tree/source.hpp"

namespace tarnwick::tree {

class FolderSource final : public TreeSource {
 public:
  // Opens the root folder; fails when it is missing or not a folder.
  static SourceResult<std::unique_ptr<FolderSource>> open(std::string root);
  ~FolderSource() override;

  FolderSource(const FolderSource&) = delete;
  FolderSource& operator=(const FolderSource&) = delete;

  std::string describe() const override { return root_; }
  SourceTraits traits() const override { return {.sees_links = true, .can_list = true}; }

  SourceResult<std::vector<std::uint8_t>> read(const ReadRequest& request) override;
  SourceResult<EntryStat> stat(std::string_view path) override;
  SourceResult<void> list(std::string_view dir,
                          const std::function<bool(const DirEntry&)>& visit) override;
  // Reads into one reused buffer instead of a fresh vector per file.
  void read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done) override;

 private:
  struct DirCache;
  FolderSource(std::string root, common::Fd root_fd);

  // The descriptor of a folder below the root ("" is the root), opened without following
  // links and kept open.
  SourceResult<int> open_dir(std::string_view dir);
  // The descriptor of the folder holding the path's last component, and that component.
  SourceResult<std::pair<int, std::string_view>> parent_of(std::string_view path);
  SourceResult<void> read_into(const ReadRequest& request, std::vector<std::uint8_t>& out);

  std::string root_;
  common::Fd root_fd_;
  std::unique_ptr<DirCache> dirs_;
  bool last_was_link_ = false;  // which call stat tries first
};

}  // namespace tarnwick::tree
