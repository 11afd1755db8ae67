// Decodes a tree page and a tree metadata record from arbitrary bytes. A page
// that decodes is encoded again and must decode to the same page; a metadata
// record likewise. Whatever the bytes: a status, no crash, no read out of
// bounds, no allocation the bytes do not pay for.

#include <cstdint>
#include <string>

#include "tree_dbm_page.h"

namespace {

using morvel::treedbm::DecodeMeta;
using morvel::treedbm::DecodePage;
using morvel::treedbm::EncodeInner;
using morvel::treedbm::EncodeLeaf;
using morvel::treedbm::EncodeMeta;
using morvel::treedbm::InnerPage;
using morvel::treedbm::LeafPage;
using morvel::treedbm::Meta;
using morvel::treedbm::PagePtr;

constexpr int64_t kId = 5;
constexpr int64_t kMaxId = 1000;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameLeaf(const LeafPage& a, const LeafPage& b) {
  if (a.size() != b.size() || a.prev != b.prev || a.next != b.next) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a.Key(i) != b.Key(i) || a.Value(i) != b.Value(i)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  PagePtr page;
  uint64_t seq = 0;
  if (DecodePage(kId, std::string(input), kMaxId, &page, &seq).IsOK()) {
    Check(page->id == kId);
    PagePtr again;
    uint64_t seq_again = 0;
    if (page->is_leaf) {
      const auto& leaf = static_cast<const LeafPage&>(*page);
      Check(DecodePage(kId, EncodeLeaf(leaf, seq), kMaxId, &again, &seq_again).IsOK());
      Check(again->is_leaf && seq_again == seq &&
            SameLeaf(leaf, static_cast<const LeafPage&>(*again)));
    } else {
      const auto& inner = static_cast<const InnerPage&>(*page);
      Check(inner.children.size() == inner.keys.size() + 1);
      Check(DecodePage(kId, EncodeInner(inner), kMaxId, &again, nullptr).IsOK());
      const auto& inner_again = static_cast<const InnerPage&>(*again);
      Check(!again->is_leaf && inner_again.keys == inner.keys &&
            inner_again.children == inner.children);
    }
  }
  Meta meta;
  if (DecodeMeta(input, &meta)) {
    Meta again;
    Check(DecodeMeta(EncodeMeta(meta), &again));
    Check(again.root_id == meta.root_id && again.next_id == meta.next_id &&
          again.num_records == meta.num_records && again.comparator == meta.comparator &&
          again.clean == meta.clean);
  }
  return 0;
}
