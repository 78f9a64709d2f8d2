#include <Vek/HashMap.h>

#include <cstring>
#include <new>

namespace Vek {

namespace {

using Node = HashMapGeneric::Node;

// 2^31 buckets at most, so that a bucket number fits the iterators' signed word.
constexpr std::uint32_t maxLog2 = 31;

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

bool goesBefore(const HashMapGeneric::VTable& vt, std::uint32_t mapHash, const void* key,
                const Node* e) {
  const std::uint32_t h = vt.hash(e);
  return h > mapHash || (h == mapHash && vt.keyLessThan(key, e));
}

}  // namespace

HashMapGeneric::HashMapGeneric(std::uint32_t buckets) : buckets_(&inlineBucket_) {
  while (log2_ < maxLog2 && (std::uint32_t{1} << log2_) < buckets) ++log2_;
  if (log2_ > 0) buckets_ = new Node*[std::size_t{1} << log2_]();
}

HashMapGeneric::~HashMapGeneric() {
  if (buckets_ != &inlineBucket_) delete[] buckets_;
}

void HashMapGeneric::newMemberG(const VTable& vt, std::ptrdiff_t linkOffset,
                                std::uint32_t mapHash, const void* key, Node* entry) {
  if (linkOf(entry, linkOffset)) throw InternalException("t->fwkHmNext() == 0");
  Node** slot = &buckets_[bucketOf(mapHash)];
  Node* prev = nullptr;
  Node* cur = *slot;
  while (cur && !goesBefore(vt, mapHash, key, cur)) {
    prev = cur;
    cur = linkOf(cur, linkOffset);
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
  maybeGrowG(vt, linkOffset);
}

Node* HashMapGeneric::deleteMemberG(const VTable& vt, std::ptrdiff_t linkOffset,
                                    std::uint32_t mapHash, Node* entry) {
  Node** slot = &buckets_[bucketOf(mapHash)];
  Node* prev = nullptr;
  for (Node* cur = *slot; cur; prev = cur, cur = linkOf(cur, linkOffset)) {
    if (cur != entry) continue;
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
  return nullptr;
}

Node* HashMapGeneric::findNextG(const VTable& vt, std::ptrdiff_t linkOffset, const Node* entry,
                                const void* key, std::int32_t& bucket) const noexcept {
  if (!entry) {
    bucket = -1;
    return findNextBucketG(bucket);
  }
  const std::uint32_t mapHash = vt.hash(entry);
  const std::uint32_t b = bucketOf(mapHash);
  bucket = static_cast<std::int32_t>(b);
  for (Node* cur = buckets_[b]; cur; cur = linkOf(cur, linkOffset)) {
    if (goesBefore(vt, mapHash, key, cur)) return cur;
  }
  return findNextBucketG(bucket);
}

Node* HashMapGeneric::findNextBucketG(std::int32_t& bucket) const noexcept {
  const std::uint32_t n = buckets();
  for (std::uint32_t b = static_cast<std::uint32_t>(bucket + 1); b < n; ++b) {
    if (buckets_[b]) {
      bucket = static_cast<std::int32_t>(b);
      return buckets_[b];
    }
  }
  bucket = -1;
  return nullptr;
}

void HashMapGeneric::maybeGrowG(const VTable& vt, std::ptrdiff_t linkOffset) noexcept {
  if (members_ <= buckets() / 2 || log2_ >= maxLog2) return;
  const std::uint32_t n = buckets();
  Node** grown = new (std::nothrow) Node*[std::size_t{2} * n]();
  if (!grown) return;
  // Bucket b splits into 2b and 2b + 1 by the next bit of the map hash. The chain is
  // sorted by map hash, so its entries with that bit clear come first: cut it once.
  const std::uint32_t splitBit = std::uint32_t{1} << (31 - log2_);
  for (std::uint32_t b = 0; b < n; ++b) {
    Node* prev = nullptr;
    Node* cur = buckets_[b];
    while (cur && !(vt.hash(cur) & splitBit)) {
      prev = cur;
      cur = linkOf(cur, linkOffset);
    }
    if (prev) {
      grown[2 * b] = buckets_[b];  // the slot's reference moves
      if (cur) {
        cur->newRef();
        grown[2 * b + 1] = cur;
        vt.setNext(prev, nullptr);
      }
    } else {
      grown[2 * b + 1] = cur;
    }
  }
  if (buckets_ != &inlineBucket_) delete[] buckets_;
  buckets_ = grown;
  ++log2_;
}

void HashMapGeneric::emptyAllBucketsG(const VTable& vt, std::ptrdiff_t linkOffset) noexcept {
  if (members_ == 0 && log2_ == 0) return;
  // Detach everything first, so that destructors run by the releases find a valid,
  // empty map.
  Node** chains = buckets_;
  const std::uint32_t n = buckets();
  Node* single = inlineBucket_;
  buckets_ = &inlineBucket_;
  inlineBucket_ = nullptr;
  log2_ = 0;
  members_ = 0;
  ++modifications_;
  if (chains == &inlineBucket_) {
    releaseChain(vt, linkOffset, single);
    return;
  }
  for (std::uint32_t b = 0; b < n; ++b) releaseChain(vt, linkOffset, chains[b]);
  delete[] chains;
}

}  // namespace Vek
