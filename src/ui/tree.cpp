/*
 * Puts the embedded files into one fixed order and derives the content tag from it. Tree sorts a
 * copy of the built-in array on first use; FindFile scans that copy and ContentTag hashes it once.
 * The order feeds the hash, so changing walkLess can change the tag of unchanged pages.
 */
#include "ui/tree.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace palimbrosa::ui {
namespace detail {

namespace {

// Compares two paths folder by folder: a folder's own entries are ordered by name, and
// everything inside a folder comes where the folder's name falls (a depth-first walk).
bool walkLess(std::string_view a, std::string_view b) {
  // Each round strips one equal leading folder. "web/a/z" comes before "web/a.js" because "a" <
  // "a.js"; comparing whole strings would reverse them, as '.' sorts before '/'.
  while (true) {
    size_t ia = a.find('/');
    size_t ib = b.find('/');
    std::string_view ha = a.substr(0, ia);
    std::string_view hb = b.substr(0, ib);
    if (ha != hb) return ha < hb;
    // npos is the largest size_t, so the path that goes on deeper comes first, and equal paths
    // give false, as std::sort requires.
    if (ia == std::string_view::npos || ib == std::string_view::npos) return ia < ib;
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

}  // namespace

void SortForWalk(std::span<File> files) {
  std::sort(files.begin(), files.end(),
            [](const File& x, const File& y) { return walkLess(x.path, y.path); });
}

std::string TagOf(std::span<const File> files) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const char zero = 0;
  for (const File& f : files) {
    EVP_DigestUpdate(ctx, f.path.data(), f.path.size());
    // The zero byte keeps path "ab" with bytes "c" apart from path "a" with bytes "bc".
    EVP_DigestUpdate(ctx, &zero, 1);
    EVP_DigestUpdate(ctx, f.bytes.data(), f.bytes.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  static const char hex[] = "0123456789abcdef";
  std::string tag;
  for (unsigned int i = 0; i < 6; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 15];
  }
  return tag;
}

}  // namespace detail

std::span<const File> Tree() {
  static const std::vector<File> walk = [] {
    std::vector<File> v(detail::kFiles, detail::kFiles + detail::kFileCount);
    detail::SortForWalk(v);
    return v;
  }();
  return walk;
}

const File* FindFile(std::string_view rel) {
  for (const File& f : Tree()) {
    // Equal sizes mean the path has at least 4 characters, so substr(4) cannot throw.
    if (f.path.size() == rel.size() + 4 && f.path.substr(4) == rel) return &f;
  }
  return nullptr;
}

const std::string& ContentTag() {
  static const std::string tag = detail::TagOf(Tree());
  return tag;
}

}  // namespace palimbrosa::ui
