#pragma once

// The few XML documents S3 speaks, read with expat: an error answer, a page of
// ListObjectsV2, the result of a multi-object delete; and the body of that delete.
// Element names are matched without their namespace; unknown elements are skipped.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::s3 {

struct ErrorDocument {
  std::string code;
  std::string message;
};

// Never fails: an answer that is not an S3 error document gives empty fields.
ErrorDocument parse_error_document(std::span<const std::uint8_t> body);

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;
};

struct ListPage {
  std::vector<ListedObject> objects;
  std::vector<std::string> common_prefixes;  // with a delimiter: the "folders" below the prefix
  bool truncated = false;
  std::string next_token;
};

std::expected<ListPage, std::string> parse_list_page(std::span<const std::uint8_t> body);

struct DeleteResult {
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> errors;  // key, "Code: Message"
};

std::expected<DeleteResult, std::string> parse_delete_result(std::span<const std::uint8_t> body);

// <Delete><Quiet>false</Quiet><Object><Key>…</Key></Object>…</Delete>
std::string delete_request_body(std::span<const std::string> keys);

}  // namespace tarnwick::s3
