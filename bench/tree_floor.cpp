// The floor of kestrand-tree verify on a version 2 tree: read every shard file once and
// hash it — the least any full check of the tree must do. Walks shards/ with one
// descriptor per folder (the two-character prefix folders only; link folders are skipped),
// reads each file into one reused buffer and takes its SHA-256 with the same reused
// OpenSSL context verify uses. Prints the files, bytes and a digest of all digests so the
// work cannot be skipped.
//
//   tree_floor TREE

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tarnwick/manifest/keys.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tree_floor TREE\n");
    return 2;
  }
  const std::string shards = std::string(argv[1]) + "/shards";
  DIR* top = ::opendir(shards.c_str());
  if (top == nullptr) {
    std::perror(shards.c_str());
    return 1;
  }
  tarnwick::manifest::Sha256 sha;
  std::vector<std::uint8_t> buffer;
  std::uint64_t files = 0, bytes = 0;
  std::uint8_t fold = 0;
  while (const dirent* d = ::readdir(top)) {
    const std::string name = d->d_name;
    if (name.size() != 2 || d->d_type != DT_DIR) continue;
    const int dirfd = ::openat(::dirfd(top), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) return 1;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_type != DT_REG) continue;
      const int fd = ::openat(dirfd, e->d_name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      struct stat st {};
      ::fstat(fd, &st);
      buffer.resize(static_cast<std::size_t>(st.st_size));
      std::size_t done = 0;
      while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n <= 0) return 1;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      fold ^= sha.digest(buffer)[0];
      ++files;
      bytes += buffer.size();
    }
    ::closedir(dir);
  }
  ::closedir(top);
  std::printf("tree_floor: %llu files, %llu bytes, fold %02x\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(bytes), fold);
  return 0;
}
