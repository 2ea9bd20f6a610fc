#pragma once

// A tree served over HTTP(S): every path is fetched from the base URL joined with the path.
// A web server follows links and cannot list folders, so stat reports what a link leads
// to and list is not supported. Reads of a batch run many at once (see http_client.hpp).

#include <memory>
#include <string>

#include "tarnwick/http/http_client.hpp"
#include "tarnwick/tree/source.hpp"

namespace tarnwick::http {

using tree::SourceResult;

// True for a location that names a tree served over HTTP: "http://" or "https://".
bool is_url(std::string_view location);

class HttpSource final : public tree::TreeSource {
 public:
  // `base` is the URL of the folder holding manifest.json, with or without a final '/'.
  static SourceResult<std::unique_ptr<HttpSource>> open(std::string base, const HttpOptions& options = {});

  std::string describe() const override { return base_; }
  tree::SourceTraits traits() const override { return {.sees_links = false, .can_list = false}; }

  SourceResult<std::vector<std::uint8_t>> read(const tree::ReadRequest& request) override;
  SourceResult<tree::EntryStat> stat(std::string_view path) override;
  void read_many(std::size_t count, const RequestAt& request_at, const ReadDone& done) override;
  void stat_many(std::size_t count, const PathAt& path_at, const StatDone& done) override;

  // The URL of a path of the tree.
  std::string url_of(std::string_view path) const;
  HttpClient& client() { return *client_; }

 private:
  HttpSource(std::string base, std::unique_ptr<HttpClient> client)
      : base_(std::move(base)), client_(std::move(client)) {}

  std::string base_;  // ends with '/'
  std::unique_ptr<HttpClient> client_;
};

}  // namespace tarnwick::http
