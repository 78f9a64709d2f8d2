#include <Vek/HashMap.h>

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Vek {

// A node of the index: an AVL tree in map order over the entries of indexed chains.
// The map hash is kept here, so that a search compares keys only where hashes tie.
struct HashMapGeneric::TreeNode {
  TreeNode* left;
  TreeNode* right;
  TreeNode* parent;
  Node* entry;
  std::uint32_t hash;
  std::int32_t height;
};

namespace {

using Node = HashMapGeneric::Node;
using TreeNode = HashMapGeneric::TreeNode;

// 2^31 buckets at most, so that a bucket number fits the iterators' signed word.
constexpr std::uint32_t maxLog2 = 31;

// Insertions in ascending map hash that make a run whose spread foresees the map's size.
constexpr std::uint32_t runTrusted = 64;

// Bucket arrays of this size and more are placed on huge pages where the system allows:
// lookups reach slots all over the array, and on small pages would miss the address
// cache at most of them.
constexpr std::size_t hugePage = std::size_t(2) << 20;

// A zeroed array of n bucket slots; null when memory is short.
Node** bucketsNew(std::size_t n) noexcept {
  const std::size_t bytes = n * sizeof(Node*);
  if (bytes < hugePage) return new (std::nothrow) Node*[n]();
  void* p = std::aligned_alloc(hugePage, bytes);  // bytes is a power of two
  if (!p) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it the array works as well
  std::memset(p, 0, bytes);
  return static_cast<Node**>(p);
}

void bucketsDel(Node** b, std::size_t n) noexcept {
  if (n * sizeof(Node*) < hugePage) {
    delete[] b;
  } else {
    std::free(b);
  }
}

// The entry's link. The link is a Ptr<Entry>, one Entry* whose value is the address of
// the successor's PtrInterface part (entries start with it).
Node* linkOf(const Node* e, std::ptrdiff_t linkOffset) noexcept {
  Node* next;
  std::memcpy(&next, reinterpret_cast<const char*>(e) + linkOffset, sizeof next);
  return next;
}

// Releases a chain whose first entry's reference the caller hands over, one entry at a
// time: each link is cleared (its reference moved to the walk) before the entry goes.
void releaseChain(const HashMapGeneric::VTable& vt, std::ptrdiff_t linkOffset, Node* e) noexcept {
  while (e) {
    Node* next = linkOf(e, linkOffset);
    if (next) {
      next->newRef();
      vt.setNext(e, nullptr);
    }
    e->deleteRef();
    e = next;
  }
}

// (mapHash, key) goes before e in map order; with inclusive also when the keys are equal.
// A null key goes before every entry of its map hash.
bool goesBefore(const HashMapGeneric::VTable& vt, std::uint32_t mapHash, const void* key,
                bool inclusive, const Node* e) {
  const std::uint32_t h = vt.hash(e);
  if (h != mapHash) return mapHash < h;
  return vt.keyLessThan(key, e) || (inclusive && vt.keyEquals(key, e));
}

// -- the index: an AVL tree with parent links -------------------------------------------

std::int32_t heightOf(const TreeNode* n) noexcept { return n ? n->height : 0; }

void updateHeight(TreeNode* n) noexcept {
  n->height = 1 + std::max(heightOf(n->left), heightOf(n->right));
}

// Puts `to` in the place of parent's child `from` (of the root when parent is null).
void replaceChild(TreeNode*& root, TreeNode* parent, const TreeNode* from, TreeNode* to) noexcept {
  if (!parent) {
    root = to;
  } else if (parent->left == from) {
    parent->left = to;
  } else {
    parent->right = to;
  }
  if (to) to->parent = parent;
}

// Lifts x's child on side `Up` into x's place, x going down to its other side `Down`;
// returns the lifted node. Left rotation: Up = right, Down = left.
template <TreeNode* TreeNode::*Up, TreeNode* TreeNode::*Down>
TreeNode* rotate(TreeNode*& root, TreeNode* x) noexcept {
  TreeNode* y = x->*Up;
  x->*Up = y->*Down;
  if (y->*Down) (y->*Down)->parent = x;
  replaceChild(root, x->parent, x, y);
  y->*Down = x;
  x->parent = y;
  updateHeight(x);
  updateHeight(y);
  return y;
}

TreeNode* rotateLeft(TreeNode*& root, TreeNode* x) noexcept {
  return rotate<&TreeNode::right, &TreeNode::left>(root, x);
}

TreeNode* rotateRight(TreeNode*& root, TreeNode* x) noexcept {
  return rotate<&TreeNode::left, &TreeNode::right>(root, x);
}

// Restores heights and balance from n, whose subtree changed, upwards; stops where a
// subtree keeps its height.
void rebalance(TreeNode*& root, TreeNode* n) noexcept {
  while (n) {
    const std::int32_t before = n->height;
    updateHeight(n);
    const std::int32_t balance = heightOf(n->left) - heightOf(n->right);
    if (balance > 1) {
      if (heightOf(n->left->left) < heightOf(n->left->right)) rotateLeft(root, n->left);
      n = rotateRight(root, n);
    } else if (balance < -1) {
      if (heightOf(n->right->right) < heightOf(n->right->left)) rotateRight(root, n->right);
      n = rotateLeft(root, n);
    }
    if (n->height == before) return;
    n = n->parent;
  }
}

TreeNode* firstNode(TreeNode* n) noexcept {
  if (n) {
    while (n->left) n = n->left;
  }
  return n;
}

TreeNode* lastNode(TreeNode* n) noexcept {
  if (n) {
    while (n->right) n = n->right;
  }
  return n;
}

TreeNode* nextNode(TreeNode* n) noexcept {
  if (n->right) {
    n = n->right;
    while (n->left) n = n->left;
    return n;
  }
  while (n->parent && n->parent->right == n) n = n->parent;
  return n->parent;
}

// Links node into the tree just before pos (at the end for a null pos).
void insertBefore(TreeNode*& root, TreeNode* pos, TreeNode* node) noexcept {
  node->left = node->right = nullptr;
  node->height = 1;
  if (!root) {
    node->parent = nullptr;
    root = node;
    return;
  }
  TreeNode* parent;
  if (!pos) {
    parent = lastNode(root);
    parent->right = node;
  } else if (!pos->left) {
    parent = pos;
    parent->left = node;
  } else {
    parent = lastNode(pos->left);
    parent->right = node;
  }
  node->parent = parent;
  rebalance(root, parent);
}

// Unlinks and frees the node that holds entry n->entry. Other node pointers into the tree
// do not survive: a node with two children takes over its successor's entry.
void eraseNode(TreeNode*& root, TreeNode* n) noexcept {
  if (n->left && n->right) {
    TreeNode* s = n->right;
    while (s->left) s = s->left;
    n->entry = s->entry;
    n->hash = s->hash;
    n = s;
  }
  TreeNode* parent = n->parent;
  replaceChild(root, parent, n, n->left ? n->left : n->right);
  delete n;
  rebalance(root, parent);
}

// Frees every node without recursion: left children are rotated up until none is left.
void freeTree(TreeNode* n) noexcept {
  while (n) {
    if (TreeNode* l = n->left) {
      n->left = l->right;
      l->right = n;
      n = l;
    } else {
      TreeNode* r = n->right;
      delete n;
      n = r;
    }
  }
}

}  // namespace

HashMapGeneric::HashMapGeneric(std::uint32_t buckets) : buckets_(&inlineBucket_) {
  while (log2_ < maxLog2 && (std::uint32_t{1} << log2_) < buckets) ++log2_;
  if (log2_ > 0) {
    buckets_ = bucketsNew(std::size_t{1} << log2_);
    if (!buckets_) throw std::bad_alloc();
  }
  plainMaskIs();
}

HashMapGeneric::~HashMapGeneric() {
  freeTree(tree_);
  if (buckets_ != &inlineBucket_) bucketsDel(buckets_, buckets());
}

HashMapGeneric::TreePlace HashMapGeneric::treePlace(const VTable& vt, std::uint32_t mapHash,
                                                    const void* key, bool inclusive) const {
  TreePlace place{nullptr, nullptr, false};
  for (TreeNode* n = tree_; n;) {
    const bool goesBefore = n->hash != mapHash ? mapHash < n->hash
                                               : vt.keyLessThan(key, n->entry) ||
                                                     (inclusive && vt.keyEquals(key, n->entry));
    if (goesBefore) {
      place.after = n;
      n = n->left;
    } else {
      place.before = n;
      n = n->right;
    }
  }
  // An indexed bucket has all its entries in the tree, in one run; the place lies in
  // that run or at one of its ends.
  const std::uint32_t b = bucketOf(mapHash);
  place.bucketIndexed = (place.after && bucketOf(place.after->hash) == b) ||
                        (place.before && bucketOf(place.before->hash) == b);
  return place;
}

void HashMapGeneric::newMemberG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t mapHash,
                                const void* key, Node* entry) {
  if (linkOf(entry, linkOffset)) throw InternalException("t->fwkHmNext() == 0");
  const std::uint32_t b = bucketOf(mapHash);
  if (runCount_ != 0 && mapHash >= runLast_) {
    ++runCount_;
  } else {
    runCount_ = 1;
    runFrom_ = mapHash;
  }
  runLast_ = mapHash;
  Node** slot = &buckets_[slotOf(mapHash)];
  Node* prev = nullptr;
  Node* cur = *slot;
  const TreePlace place = tree_ ? treePlace(vt, mapHash, key, false) : TreePlace{};
  std::uint32_t length = 1;  // of the chain with entry, counted up to longChain + 1
  if (place.bucketIndexed) {
    auto* node = new TreeNode{nullptr, nullptr, nullptr, entry, mapHash, 1};
    if (place.before && bucketOf(place.before->hash) == b) {
      prev = place.before->entry;
      cur = linkOf(prev, linkOffset);
    }
    insertBefore(tree_, place.after, node);
  } else {
    while (cur && !goesBefore(vt, mapHash, key, false, cur)) {
      prev = cur;
      cur = linkOf(cur, linkOffset);
      ++length;
    }
    for (Node* e = cur; e && length <= longChain; e = linkOf(e, linkOffset)) ++length;
  }
  if (cur) vt.setNext(entry, cur);  // cur is held twice until the predecessor lets go
  if (prev) {
    vt.setNext(prev, entry);
  } else {
    entry->newRef();
    *slot = entry;
    if (cur) cur->deleteRef();
  }
  ++members_;
  ++modifications_;
  if (length > longChain) indexBucket(vt, linkOffset, b);
  // maybeGrowG's own test, without the call for the insertions that it lets pass.
  if (members_ > buckets() / 2 || (runCount_ >= runTrusted && (runCount_ & (runCount_ - 1)) == 0))
    maybeGrowG(vt, linkOffset);
}

void HashMapGeneric::indexBucket(const VTable& vt, std::ptrdiff_t linkOffset,
                                 std::uint32_t bucket) noexcept {
  // Allocate every node first, so that the bucket goes in whole or not at all.
  TreeNode* nodes = nullptr;
  TreeNode** tail = &nodes;
  for (Node* e = bucketHead(bucket); e; e = linkOf(e, linkOffset)) {
    auto* n = new (std::nothrow) TreeNode{nullptr, nullptr, nullptr, e, vt.hash(e), 1};
    if (!n) {
      freeTree(nodes);
      return;  // the chain stays long and works unindexed
    }
    *tail = n;
    tail = &n->right;
  }
  if (!nodes) return;
  // No node of another bucket has a map hash of this one's, so the bucket's place is
  // found by map hash alone; the chain is in map order, so each entry goes before it.
  TreeNode* const after = treePlace(vt, nodes->hash, nullptr, false).after;
  while (nodes) {
    TreeNode* n = nodes;
    nodes = n->right;
    insertBefore(tree_, after, n);
  }
  plainMaskIs();
}

Node* HashMapGeneric::deleteMemberG(const VTable& vt, std::ptrdiff_t linkOffset,
                                    std::uint32_t mapHash, const void* key, Node* entry) {
  const std::uint32_t b = bucketOf(mapHash);
  Node** slot = &buckets_[slotOf(mapHash)];
  Node* prev = nullptr;
  const TreePlace place = treePlace(vt, mapHash, key, true);
  if (place.bucketIndexed) {
    // The entries of the key run from place.after on.
    TreeNode* before = place.before;
    TreeNode* n = place.after;
    while (n && n->entry != entry && n->hash == mapHash && vt.keyEquals(key, n->entry)) {
      before = n;
      n = nextNode(n);
    }
    if (!n || n->entry != entry) return nullptr;
    if (before && bucketOf(before->hash) == b) prev = before->entry;
    eraseNode(tree_, n);
    plainMaskIs();
  } else {
    Node* cur = *slot;
    while (cur && cur != entry) {
      prev = cur;
      cur = linkOf(cur, linkOffset);
    }
    if (!cur) return nullptr;
  }
  Node* next = linkOf(entry, linkOffset);
  if (prev) {
    entry->newRef();  // the caller's, for the predecessor's that goes now
    vt.setNext(prev, next);
  } else {
    if (next) next->newRef();
    *slot = next;  // the slot's reference to entry passes to the caller
  }
  if (next) vt.setNext(entry, nullptr);
  --members_;
  ++modifications_;
  return entry;
}

Node* HashMapGeneric::findG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t mapHash,
                            const void* key) const {
  const TreePlace place = treePlace(vt, mapHash, key, true);
  if (place.bucketIndexed) {
    const TreeNode* n = place.after;
    return n && n->hash == mapHash && vt.keyEquals(key, n->entry) ? n->entry : nullptr;
  }
  for (Node* cur = chainOf(mapHash); cur; cur = linkOf(cur, linkOffset)) {
    if (vt.keyEquals(key, cur)) return cur;
  }
  return nullptr;
}

Node* HashMapGeneric::lowerBoundG(const VTable& vt, std::ptrdiff_t linkOffset,
                                  std::uint32_t mapHash, const void* key,
                                  std::int32_t& bucket) const {
  return placeG(vt, linkOffset, mapHash, key, true, bucket);
}

Node* HashMapGeneric::findNextG(const VTable& vt, std::ptrdiff_t linkOffset, const Node* entry,
                                const void* key, std::int32_t& bucket) const noexcept {
  if (!entry) {
    bucket = -1;
    return findNextBucketG(bucket);
  }
  return placeG(vt, linkOffset, vt.hash(entry), key, false, bucket);
}

Node* HashMapGeneric::placeG(const VTable& vt, std::ptrdiff_t linkOffset, std::uint32_t mapHash,
                             const void* key, bool inclusive, std::int32_t& bucket) const {
  const std::uint32_t b = bucketOf(mapHash);
  bucket = static_cast<std::int32_t>(b);
  const TreePlace place = treePlace(vt, mapHash, key, inclusive);
  if (place.bucketIndexed) {
    if (place.after && bucketOf(place.after->hash) == b) return place.after->entry;
    return findNextBucketG(bucket);
  }
  for (Node* cur = bucketHead(b); cur; cur = linkOf(cur, linkOffset)) {
    if (goesBefore(vt, mapHash, key, inclusive, cur)) return cur;
  }
  return findNextBucketG(bucket);
}

Node* HashMapGeneric::findNextBucketG(std::int32_t& bucket) const noexcept {
  const std::uint32_t n = buckets();
  std::uint32_t b = static_cast<std::uint32_t>(bucket + 1);
  if (log2_ >= orderedLog2) {
    for (; b < n; ++b) {
      if (Node* head = buckets_[b]) {
        bucket = static_cast<std::int32_t>(b);
        return head;
      }
    }
  } else if (b < n) {
    // The slot is the bucket reversed in log2_ bits. Stepping from bucket b - 1 to b flips
    // the bits up to b's lowest set bit, which are the slot's top bits.
    std::uint32_t s = slotOfBucket(b);
    for (;;) {
      if (Node* head = buckets_[s]) {
        bucket = static_cast<std::int32_t>(b);
        return head;
      }
      if (++b == n) break;
      const int t = std::countr_zero(b);
      s ^= ((std::uint32_t{2} << t) - 1) << (static_cast<int>(log2_) - 1 - t);
    }
  }
  bucket = -1;
  return nullptr;
}

void HashMapGeneric::maybeGrowG(const VTable& vt, std::ptrdiff_t linkOffset) noexcept {
  const bool due = members_ > buckets() / 2;
  // A run in map order is looked at as it reaches each power of two.
  const bool run = runCount_ >= runTrusted && (runCount_ & (runCount_ - 1)) == 0;
  if ((!due && !run) || log2_ >= maxLog2) return;
  std::uint32_t to = due ? log2_ + 1 : log2_;
  if (runCount_ >= runTrusted) to = std::max(to, aheadLog2(due));
  if (to > log2_) growG(vt, linkOffset, to);
}

std::uint32_t HashMapGeneric::aheadLog2(bool due) const noexcept {
  // The run's insertions spread evenly over the map hashes: as many again come in the
  // rest of the range as its share of it says, counted low by three standard deviations
  // so that the map grows no larger than doubling would make it.
  const double r = runCount_;
  const double covered = double(runLast_) - double(runFrom_) + 1;
  const double rest = 4294967296.0 - double(runLast_) - 1;
  const double low = std::max(0.0, 1 - 3 / std::sqrt(r));
  const double members = double(members_) + rest * (r / covered) * low;
  std::uint32_t want = log2_;
  while (want < maxLog2 && std::ldexp(1.0, int(want) - 1) < members) ++want;
  // Crafted keys may crowd a run into a sliver of the range: the slots taken ahead stay
  // within aheadSlots per member. Short of the foreseen count, the map waits for more
  // members, unless it must grow now.
  std::uint32_t most = log2_;
  while (most < maxLog2 && (std::uint64_t{2} << most) <= std::uint64_t{aheadSlots} * members_) {
    ++most;
  }
  if (want <= most) return want;
  return due ? most : log2_;
}

bool HashMapGeneric::growG(const VTable& vt, std::ptrdiff_t linkOffset,
                           std::uint32_t log2) noexcept {
  const std::uint32_t n = buckets();
  const std::uint32_t parts = log2 - log2_;
  Node** grown = bucketsNew(std::size_t{n} << parts);
  if (!grown) return false;
  // Bucket b splits into b * 2^parts + j by the next `parts` bits j of the map hash. A
  // chain is sorted by map hash, so its entries of each j follow each other: cut it
  // between them. The old slots are read in ascending order.
  constexpr std::uint32_t ahead = 8;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s + ahead < n) {
      if (Node* e = buckets_[s + ahead]) __builtin_prefetch(e);
    }
    const std::uint32_t first = slotOfBucket(s) << parts;  // s is the slot of this bucket
    Node* prev = nullptr;
    std::uint32_t part = ~std::uint32_t{0};
    for (Node* cur = buckets_[s]; cur; prev = cur, cur = linkOf(cur, linkOffset)) {
      const std::uint32_t j = (vt.hash(cur) << log2_) >> (32 - parts);
      if (j == part) continue;
      part = j;
      if (prev) {
        cur->newRef();
        vt.setNext(prev, nullptr);
      }
      grown[slotOfBucket(first | j, log2)] = cur;  // the first part takes the old slot's
    }
  }
  if (buckets_ != &inlineBucket_) bucketsDel(buckets_, n);
  buckets_ = grown;
  log2_ = log2;
  if (tree_) unindexShortChains(vt);
  plainMaskIs();
  return true;
}

void HashMapGeneric::unindexShortChains(const VTable& vt) noexcept {
  // Keys that arrive in map order (another map's walk) crowd a few buckets while the
  // map is small; growth spreads them again, and their chains need no index then. Each
  // indexed bucket is reached through the index, so chains that stay long cost a search.
  const std::uint32_t shift = 32 - log2_;
  const std::uint32_t n = buckets();
  for (TreeNode* t = firstNode(tree_); t;) {
    const std::uint32_t b = bucketOf(t->hash);
    std::uint32_t length = 0;
    for (TreeNode* m = t; m && bucketOf(m->hash) == b && length <= longChain; m = nextNode(m)) {
      ++length;
    }
    if (length <= longChain) {
      // Erasing moves entries between nodes: find the bucket's first node each time.
      const std::uint32_t first = b << shift;
      for (;;) {
        TreeNode* x = treePlace(vt, first, nullptr, false).after;
        if (!x || bucketOf(x->hash) != b) break;
        eraseNode(tree_, x);
      }
    }
    t = b + 1 < n ? treePlace(vt, (b + 1) << shift, nullptr, false).after : nullptr;
  }
}

void HashMapGeneric::emptyAllBucketsG(const VTable& vt, std::ptrdiff_t linkOffset) noexcept {
  if (members_ == 0 && log2_ == 0) return;
  // Detach everything first, so that destructors run by the releases find a valid,
  // empty map.
  Node** chains = buckets_;
  const std::uint32_t n = buckets();
  const std::uint32_t log2 = log2_;
  Node* single = inlineBucket_;
  freeTree(tree_);
  tree_ = nullptr;
  buckets_ = &inlineBucket_;
  inlineBucket_ = nullptr;
  log2_ = 0;
  plainMaskIs();
  members_ = 0;
  ++modifications_;
  if (chains == &inlineBucket_) {
    releaseChain(vt, linkOffset, single);
    return;
  }
  for (std::uint32_t b = 0; b < n; ++b) {
    releaseChain(vt, linkOffset, chains[slotOfBucket(b, log2)]);
  }
  bucketsDel(chains, n);
}

}  // namespace Vek
