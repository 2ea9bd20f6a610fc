/*
 * Reads S3's XML answers with expat through Walker. Walker keeps the stack of element names and,
 * at each end tag, calls a leaf callback with the text gathered since the last tag and then a
 * close callback. Each parser keeps its state in captured locals: parse_list_page fills one
 * ListedObject and pushes it when its Contents element closes, and parse_delete_result gathers
 * key, code and message and records them when a Deleted or Error element closes.
 * delete_request_body works the other way, writing a Delete request with each key escaped.
 */
#include "xml.hpp"

#include <expat.h>

#include <charconv>
#include <functional>
#include <memory>

#include <fmt/format.h>

namespace tarnwick::s3 {

namespace {

// Walks a document and hands each leaf's text to `leaf(path, text)`, where path is the list
// of element names (namespace dropped) from the root down to the leaf.
class Walker {
 public:
  using Leaf = std::function<void(const std::vector<std::string>&, const std::string&)>;
  using Close = std::function<void(const std::vector<std::string>&)>;

  Walker(Leaf leaf, Close close) : leaf_(std::move(leaf)), close_(std::move(close)) {}

  std::expected<void, std::string> parse(std::span<const std::uint8_t> body) {
    // A namespace-aware parser with '|' as separator delivers names as "uri|local", and on_start
    // keeps only the part after the last '|'. The unique_ptr frees the parser on every return.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreateNS(nullptr, '|'),
                                                                  &XML_ParserFree);
    if (!p) return std::unexpected(std::string("out of memory"));
    XML_SetUserData(p.get(), this);
    XML_SetElementHandler(p.get(), &Walker::on_start, &Walker::on_end);
    XML_SetCharacterDataHandler(p.get(), &Walker::on_text);
    // The final-chunk flag is set because the body is one complete document.
    if (XML_Parse(p.get(), reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()), 1) ==
        XML_STATUS_ERROR) {
      return std::unexpected(fmt::format("malformed XML at line {}: {}", XML_GetCurrentLineNumber(p.get()),
                                         XML_ErrorString(XML_GetErrorCode(p.get()))));
    }
    return {};
  }

 private:
  static void on_start(void* self, const char* name, const char**) {
    auto* w = static_cast<Walker*>(self);
    std::string_view n(name);
    if (auto bar = n.rfind('|'); bar != std::string_view::npos) n.remove_prefix(bar + 1);
    w->path_.emplace_back(n);
    // text_ is reset at each start tag, so a parent's leaf text holds only what follows its last
    // child.
    w->text_.clear();
  }
  static void on_end(void* self, const char*) {
    auto* w = static_cast<Walker*>(self);
    // Every element, leaf or not, reaches leaf_ and then close_ with a path that still ends in its
    // own name; it is popped only after both.
    w->leaf_(w->path_, w->text_);
    w->close_(w->path_);
    w->text_.clear();
    w->path_.pop_back();
  }
  // expat may deliver one run of text in several pieces, so each piece is appended.
  static void on_text(void* self, const char* s, int len) {
    static_cast<Walker*>(self)->text_.append(s, static_cast<std::size_t>(len));
  }

  Leaf leaf_;
  Close close_;
  std::vector<std::string> path_;
  std::string text_;
};

// True when path ends with tail: {ListBucketResult, Contents, Key} ends with {Contents, Key}.
bool ends(const std::vector<std::string>& path, std::initializer_list<std::string_view> tail) {
  if (path.size() < tail.size()) return false;
  auto it = path.end() - static_cast<std::ptrdiff_t>(tail.size());
  for (auto t : tail) {
    if (*it++ != t) return false;
  }
  return true;
}

// Escapes the five XML special characters, so key "a&b" is written as "a&amp;b".
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

// Takes Code and Message only as direct children of a root Error element; malformed XML returns
// empty fields rather than partial ones.
ErrorDocument parse_error_document(std::span<const std::uint8_t> body) {
  ErrorDocument doc;
  Walker w(
      [&](const auto& path, const std::string& text) {
        if (path.size() != 2 || path[0] != "Error") return;
        if (path[1] == "Code") doc.code = text;
        if (path[1] == "Message") doc.message = text;
      },
      [](const auto&) {});
  if (!w.parse(body)) return {};
  return doc;
}

std::expected<ListPage, std::string> parse_list_page(std::span<const std::uint8_t> body) {
  ListPage page;
  ListedObject current;
  std::string bad;
  Walker w(
      [&](const auto& path, const std::string& text) {
        if (path.empty() || path[0] != "ListBucketResult") return;
        if (ends(path, {"Contents", "Key"})) current.key = text;
        if (ends(path, {"Contents", "ETag"})) current.etag = text;
        // Size must be all digits: "12x" or an empty text sets bad, which fails the page once
        // parsing ends.
        if (ends(path, {"Contents", "Size"})) {
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), current.size);
          if (ec != std::errc() || p != text.data() + text.size()) bad = fmt::format("bad object size {:?}", text);
        }
        if (path.size() == 3 && path[1] == "CommonPrefixes" && path[2] == "Prefix") {
          page.common_prefixes.push_back(text);
        }
        // Any value other than exactly "true" counts as not truncated.
        if (path.size() == 2 && path[1] == "IsTruncated") page.truncated = text == "true";
        if (path.size() == 2 && path[1] == "NextContinuationToken") page.next_token = text;
      },
      [&](const auto& path) {
        // When a Contents element closes, the gathered object is pushed and current is reset, so
        // no field carries over to the next object.
        if (path.size() == 2 && path[0] == "ListBucketResult" && path[1] == "Contents") {
          page.objects.push_back(std::move(current));
          current = {};
        }
      });
  if (auto r = w.parse(body); !r) return std::unexpected(std::move(r).error());
  if (!bad.empty()) return std::unexpected(std::move(bad));
  // Rejected because a caller following an empty token would request the first page again.
  if (page.truncated && page.next_token.empty()) {
    return std::unexpected(std::string("a truncated listing without a continuation token"));
  }
  return page;
}

std::expected<DeleteResult, std::string> parse_delete_result(std::span<const std::uint8_t> body) {
  DeleteResult result;
  std::string key, code, message;
  Walker w(
      [&](const auto& path, const std::string& text) {
        // Key, Code and Message are matched by their last two names at any depth; the close
        // handler records only direct children of DeleteResult.
        if (ends(path, {"Deleted", "Key"}) || ends(path, {"Error", "Key"})) key = text;
        if (ends(path, {"Error", "Code"})) code = text;
        if (ends(path, {"Error", "Message"})) message = text;
      },
      [&](const auto& path) {
        if (path.size() != 2 || path[0] != "DeleteResult") return;
        if (path[1] == "Deleted") result.deleted.push_back(key);
        // The reason is "Code: Message", or the code alone when there is no message.
        if (path[1] == "Error") result.errors.emplace_back(key, message.empty() ? code : code + ": " + message);
        // Cleared after each direct child of DeleteResult, so the next entry starts empty.
        key.clear();
        code.clear();
        message.clear();
      });
  if (auto r = w.parse(body); !r) return std::unexpected(std::move(r).error());
  return result;
}

std::string delete_request_body(std::span<const std::string> keys) {
  // Quiet set to false asks for every key to be reported, whether deleted or failed.
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Quiet>false</Quiet>)";
  for (const auto& k : keys) {
    out += "<Object><Key>";
    append_escaped(out, k);
    out += "</Key></Object>";
  }
  out += "</Delete>";
  return out;
}

}  // namespace tarnwick::s3
