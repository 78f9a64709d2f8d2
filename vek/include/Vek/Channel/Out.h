// One connection's output: messages of typed items, framed and handed to a sink.
//
// A message is a header, the token 1, the payload and the token 3; the closing token 3
// completes the message and hands its frame to the output's sink. The size limit
// counts the body; the closing token takes no byte, so an accepted payload always
// closes.
//
// Writers. TypeId, EntityId, u32 and u64 are plain integer typedefs, so `out << x`
// picks its item by the C++ type of x: `unsigned` writes a u32, `std::uint64_t`
// (`unsigned long`) and `unsigned long long` write a u64, `std::uint16_t` a u16. A TypeId
// or EntityId item is written through its wrapper: `out << asTypeId(t)`,
// `out << asEntityId(e)`. A string literal, a std::string or a Name writes a string
// (never a bool); a pointer or a signed `long` does not compile. The same writers are
// offered on `Vek::Ptr<Out> const&`, so a value type's writer is a free function
// `operator<<(Vek::Ptr<Out> const&, const T&)` that chains them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Vek/Channel/Wire.h>
#include <Vek/Exception.h>
#include <Vek/detail/Bytes.h>

namespace Vek {
class Entity;
class StreamAdapter;
}  // namespace Vek

namespace Vek::NboAttrLog {

class In;

// One connection's output. Subclasses say where a completed frame goes.
class VEK_EXPORT Out : public Connection::Out {
 public:
  using PayloadSection = NboAttrLog::PayloadSection;

  static constexpr std::size_t standardMaxMessageSize = 32768;
  static constexpr std::size_t defaultBufferCapacity = 4 * standardMaxMessageSize;
  // The longest frame length prefix (a varint of 32 bits).
  static constexpr std::size_t maxFrameHeaderSize = 5;

  // The largest body of one message, taken when its header is written; a write beyond
  // it throws.
  virtual std::size_t maxMessageSize() const;
  // Bytes the output can take now without deferring (the open message counts).
  virtual std::size_t freeBytes() const;
  // Room for a message of `size` body bytes: the output is ready and has that many free.
  [[gnu::always_inline]] bool hasSufficientBuffer(std::size_t size) const {
    return ready() && (baseRoom_ ? baseFreeBytes() : freeBytes()) >= size;
  }
  // Room for a message of the largest size.
  [[gnu::always_inline]] bool hasSufficientBuffer() const {
    // The base's room of a message is not 0: the used bytes and it fit the capacity.
    if (baseRoom_) {
      return ready() && messageSize() + queue_.pending() + standardMaxMessageSize <= capacity_;
    }
    return hasSufficientBuffer(messageRoom());
  }
  // Whether a change of attribute `id` is written now (true) or left to the deferred
  // output (false); `lowBuffer` is the caller's finding that room is short. The base
  // answers: ready and not short of room.
  virtual bool immediateTransmissionOk(AttributeId id, bool lowBuffer);
  std::size_t bufferCapacity() const noexcept { return capacity_; }
  void bufferCapacityIs(std::size_t n) noexcept {
    capacity_ = n;
    queue_.roomIs(n);
  }
  // Set when deferred output should be resumed once the output has room: by the
  // transport when buffered bytes went out, or by whoever defers a change. The
  // connection's endpoint clears it as it resumes.
  bool resumeWanted() const noexcept { return resumeWanted_; }
  void resumeWantedIs(bool b) noexcept { resumeWanted_ = b; }

  // Starts a message with its header. An unfinished message is dropped unsent.
  [[gnu::always_inline]] void nextHeaderIs(const MsgHeader& h) { startIs(h, 0); }
  // Starts a record: the header with the token 1, as nextHeaderIs(h) followed by
  // `<< TransactToken::begin` writes them.
  [[gnu::always_inline]] void nextRecordIs(const MsgHeader& h) { startIs(h, recordFlag); }
  // Marks the start of section 1, 3 or 4 of the open message's payload.
  void currentPayloadSectionIs(PayloadSection s);

  // The items of a record written whole at the frame queue's tail (recordInPlaceIs): the
  // writers of bool, int, double, u32 and string, each with one test of the room left.
  class ShortRecord {
   public:
    [[gnu::always_inline]] ShortRecord& operator<<(bool v) noexcept {
      if (std::uint8_t* p = take(2)) {
        p[0] = static_cast<std::uint8_t>(ItemTag::boolean);
        p[1] = v ? 1 : 0;
      }
      return *this;
    }
    [[gnu::always_inline]] ShortRecord& operator<<(int v) noexcept {
      if (std::uint8_t* p = take(5)) {
        p[0] = static_cast<std::uint8_t>(ItemTag::int32);
        storeBig32(p + 1, static_cast<std::uint32_t>(v));
      }
      return *this;
    }
    [[gnu::always_inline]] ShortRecord& operator<<(double v) noexcept {
      if (std::uint8_t* p = take(9)) {
        p[0] = static_cast<std::uint8_t>(ItemTag::float64);
        storeBig64(p + 1, std::bit_cast<std::uint64_t>(v));
      }
      return *this;
    }
    [[gnu::always_inline]] ShortRecord& operator<<(unsigned v) noexcept {
      // Room for the longest varint; the item takes only its own bytes.
      if (room_ < 6) {
        fits_ = false;
        return *this;
      }
      std::uint8_t* const p = p_;
      p[0] = static_cast<std::uint8_t>(ItemTag::uint32);
      if (v < 0x80) {
        p[1] = static_cast<std::uint8_t>(v);
        advance(2);
        return *this;
      }
      std::size_t n = 1;
      while (v >= 0x80) {
        p[n++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
      }
      p[n++] = static_cast<std::uint8_t>(v);
      advance(static_cast<std::ptrdiff_t>(n));
      return *this;
    }
    [[gnu::always_inline]] ShortRecord& operator<<(const StringN& v) noexcept {
      const std::string_view t = v.view();
      if (t.size() >= 0x80 || room_ < static_cast<std::ptrdiff_t>(2 + t.size())) {
        fits_ = false;
        return *this;
      }
      std::uint8_t* const p = p_;
      advance(static_cast<std::ptrdiff_t>(2 + t.size()));
      p[0] = static_cast<std::uint8_t>(ItemTag::string);
      p[1] = static_cast<std::uint8_t>(t.size());
      copyBelow128(p + 2, reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
      return *this;
    }

   private:
    friend class Out;
    // Copies n < 128 bytes without a call.
    [[gnu::always_inline]] static void copyBelow128(std::uint8_t* to, const std::uint8_t* from,
                                                    std::size_t n) noexcept {
      if (n > 64) {
        std::memcpy(to, from, 64);
        std::memcpy(to + n - 64, from + n - 64, 64);
        return;
      }
      Vek::detail::copyShort(to, from, n);
    }
    // The room is a count, not an end: the header's bound then bounds it where the compiler
    // sees it, and an item of fixed size that always fits takes no test.
    ShortRecord(std::uint8_t* p, std::ptrdiff_t room) noexcept : p_(p), room_(room) {}
    // n bytes of the record, or null (and the record does not fit) past its end.
    [[gnu::always_inline]] std::uint8_t* take(std::ptrdiff_t n) noexcept {
      std::uint8_t* const p = p_;
      if (room_ < n) {
        fits_ = false;
        return nullptr;
      }
      advance(n);
      return p;
    }
    [[gnu::always_inline]] void advance(std::ptrdiff_t n) noexcept {
      p_ += n;
      room_ -= n;
    }

    std::uint8_t* p_;
    std::ptrdiff_t room_;  // the bytes left of the record's body
    bool fits_ = true;
  };
  // The output while recordInPlaceReady() holds, for a writer that takes either form.
  struct InPlace {
    Out& out;
  };
  // A record can be written whole at the frame queue's tail now: frames are queued in
  // place, no message is open or being handed on, the output is ready with room for a
  // message of the largest size (hasSufficientBuffer()), and the queue takes a frame of
  // the longest short body within its limit and below half the output's capacity.
  [[gnu::always_inline]] bool recordInPlaceReady() const noexcept {
    // The queue's bound holds the tests of room, limit and tail room.
    return queue_.size_ < queue_.inPlaceEnd_ && !open_ && !handedAside_ && ready();
  }
  // Writes a short record with the common header whole at the queue's tail, as
  // nextRecordIs(h), `items(*this)` and the closing token do, with the same bytes and
  // counters; false, having written nothing, for another record. `items` takes an Out& or
  // a ShortRecord&. Called while recordInPlaceReady() holds: one test of the room per item
  // and none at the record's end.
  template <class Items>
  [[gnu::always_inline]] bool recordShortIs(const MsgHeader& h, Items&& items) {
    const std::uint32_t magnitude = h.attributeId < 0
                                        ? 0u - static_cast<std::uint32_t>(h.attributeId)
                                        : static_cast<std::uint32_t>(h.attributeId);
    const std::uint32_t eid = static_cast<std::uint32_t>(h.entityId);
    if ((h.options | h.kind) != 0 || h.entityId >= 0x4000 || magnitude >= 0x4000) return false;
    // The frame's length byte, then its body, in the tail room the queue's bound leaves.
    // (The size is read once: the bytes written might alias it.)
    const std::size_t at = queue_.size_;
    std::uint8_t* const tail = queue_.data_.get() + at;
    std::uint8_t* const head = tail + 1;
    const std::size_t n = putShortHeader(head, h, eid, magnitude, recordFlag);
    ShortRecord r(head + n, static_cast<std::ptrdiff_t>(shortBody - n));
    items(r);
    if (!r.fits_) return false;
    const std::size_t len = static_cast<std::size_t>(r.p_ - head);
    tail[0] = static_cast<std::uint8_t>(len);
    // The bound leaves the queue short of filled: no frameQueueFilled() is due.
    queue_.size_ = at + len + 1;
    ++messagesSent_;
    return true;
  }
  // Writes a record, as nextRecordIs(h), `items(*this)` and the closing token do, with the
  // same bytes, counters and exceptions; in place (recordShortIs) when it can. Called while
  // recordInPlaceReady() holds.
  template <class Items>
  [[gnu::always_inline]] void recordInPlaceIs(const MsgHeader& h, Items&& items) {
    if (recordShortIs(h, items)) return;
    nextRecordIs(h);
    items(*this);
    *this << TransactToken::end;
  }
  // Writes a record as recordInPlaceIs does, in place when recordInPlaceReady() holds.
  template <class Items>
  [[gnu::always_inline]] void recordIs(const MsgHeader& h, Items&& items) {
    if (recordInPlaceReady()) return recordInPlaceIs(h, items);
    nextRecordIs(h);
    items(*this);
    *this << TransactToken::end;
  }

  // Each writer appends one item to the open message. Writing with no message open
  // throws InternalException. An item that would take the body past maxMessageSize()
  // throws RangeException, and the message is dropped whole, nothing of it sent.
  [[gnu::always_inline]] Out& operator<<(TransactToken t) {
    // The token 1 right after the header goes into the header's flags.
    if (t == TransactToken::begin && open_ && used_ == afterHeader_ &&
        !(base_[maxFrameHeaderSize] & 0x30)) {
      base_[maxFrameHeaderSize] |= recordFlag;
      return *this;
    }
    if (t == TransactToken::end && open_) {
      completeQueued();
      return *this;
    }
    return tokenIs(t);
  }
  Out& operator<<(bool v) {
    grow(1, ItemTag::boolean)[0] = v ? 1 : 0;
    return *this;
  }
  Out& operator<<(double v) {
    std::uint8_t* p = grow(8, ItemTag::float64);
    storeBig64(p, std::bit_cast<std::uint64_t>(v));
    return *this;
  }
  Out& operator<<(int v);
  Out& operator<<(std::uint16_t v);
  Out& operator<<(unsigned v) {
    if (v < 0x80) {
      std::uint8_t* p = grow(1, ItemTag::uint32);
      p[0] = static_cast<std::uint8_t>(v);
      return *this;
    }
    if (v < 0x4000) {
      putShortVarint(grow(2, ItemTag::uint32), v);
      return *this;
    }
    if (v < 0x200000) {
      std::uint8_t* p = grow(3, ItemTag::uint32);
      p[0] = static_cast<std::uint8_t>(v | 0x80);
      p[1] = static_cast<std::uint8_t>(v >> 7 | 0x80);
      p[2] = static_cast<std::uint8_t>(v >> 14);
      return *this;
    }
    return varintIs(ItemTag::uint32, v);
  }
  Out& operator<<(unsigned long v);
  Out& operator<<(unsigned long long v);
  Out& operator<<(const StringN& v) {
    const std::string_view t = v.view();
    // A short string, written here: a one-byte length and the bytes.
    const std::size_t at = used_;
    if (t.size() < 0x80 && open_ && t.size() + 1 < end_ - at) {
      used_ = at + 2 + t.size();
      std::uint8_t* p = base_ + at;
      p[0] = static_cast<std::uint8_t>(ItemTag::string);
      p[1] = static_cast<std::uint8_t>(t.size());
      Vek::detail::copyShort(p + 2, reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
      return *this;
    }
    return stringIs(t);
  }
  Out& operator<<(const char* v) { return stringIs(v ? std::string_view(v) : std::string_view()); }
  Out& operator<<(char* v) { return *this << static_cast<const char*>(v); }
  Out& operator<<(std::string_view v) { return stringIs(v); }
  Out& operator<<(const std::string& v) { return stringIs(v); }
  Out& operator<<(TypeIdItem v);
  Out& operator<<(EntityIdItem v);
  // Writes the text from the cursor on, as much as fits into the open message, and
  // moves the cursor past it.
  Out& operator<<(TextCursor& c);

  // Writes a transaction marker of attribute `id` of entity `eid` whole, as a message of
  // its own: type 0 begin, 1 abort, 2 end (else RangeException) and a count. An
  // unfinished message is dropped unsent, as by nextHeaderIs.
  void sendTransactionMarker(EntityId eid, AttributeId id, std::uint32_t type, std::uint32_t count);
  template <class T>
  Out& operator<<(T*) = delete;

  // The input side of this connection, or null.
  Ptr<In> reverseLog() const { return reverse_; }
  In* reverseLogRaw() const noexcept { return reverse_.ptr(); }
  void reverseLogIs(const Ptr<In>& in) { reverse_ = in; }

  bool messageOpen() const noexcept { return open_; }
  // The output queues completed frames itself (see FrameQueue): no sink code runs for a
  // frame it takes, nor for one it refuses.
  bool queuesFrames() const noexcept { return queue_.open; }
  // Body bytes of the open message so far.
  std::size_t messageSize() const noexcept { return open_ ? used_ - maxFrameHeaderSize : 0; }
  std::uint64_t messagesSent() const noexcept { return messagesSent_; }
  std::uint64_t messagesDropped() const noexcept { return messagesDropped_; }

  // The stream adapters on this output that stand in their entity's reactor list, by
  // entity, kept by the adapters as they join and leave the list or change output. The
  // entity's adapters here: one of them and their number.
  std::pair<StreamAdapter*, std::size_t> listedAdapter(const Entity* e) const noexcept;
  void listedAdapterIs(const Entity* e, StreamAdapter* a, bool listed);

 protected:
  Out();
  ~Out() override;

  // Completed frames that the output queues itself for a sink that sends them later: the
  // bytes at the front up to `head` went out already.
  class VEK_EXPORT FrameQueue {
   public:
    std::size_t pending() const noexcept { return size_ - head_; }
    const std::uint8_t* front() const noexcept { return data_.get() + head_; }
    [[gnu::always_inline]] void append(const std::uint8_t* p, std::size_t n) {
      if (capacity_ - size_ < n) reserve(size_ + n);
      Vek::detail::copyShort(data_.get() + size_, p, n);
      size_ += n;
    }
    // n pending bytes went out. The queue empties once all did; a large sent part at the
    // front is dropped. Neither moves a frame open in place.
    void sent(std::size_t n) noexcept;
    // Drops the pending bytes.
    void clear() noexcept;

    // While open, complete() appends each frame that keeps the pending bytes within limit
    // on a ready output itself; other frames go to handleFrame. A subclass opens it only
    // when its handleFrame, frameQueueFilled and room run no code but the output's own:
    // the adapters then hold nothing while they write plain messages.
    bool open = false;
    std::size_t limit() const noexcept { return limit_; }
    void limitIs(std::size_t n) noexcept {
      limit_ = n;
      boundIs();
    }

   private:
    friend class NboAttrLog::Out;
    // The bytes before the first frame, so that a frame written in place has the header
    // room of the message buffer's layout in front of its length byte.
    static constexpr std::size_t slack = maxFrameHeaderSize - 1;

    // Room for n bytes past the queued ones, for a frame written in place (no append
    // until tailCommit or tailDrop); returns where it starts.
    [[gnu::always_inline]] std::uint8_t* tailFor(std::size_t n) {
      if (capacity_ - size_ < n) reserve(size_ + n);
      tailOpen_ = true;
      return data_.get() + size_;
    }
    void tailCommit(std::size_t n) noexcept {
      size_ += n;
      tailOpen_ = false;
    }
    void tailDrop() noexcept { tailOpen_ = false; }
    void reserve(std::size_t n);
    // The output's buffer capacity, and whether it writes short frames in place.
    void roomIs(std::size_t n) noexcept {
      room_ = n;
      boundIs();
    }
    void inPlaceIs(bool b) noexcept {
      inPlace_ = b;
      boundIs();
    }
    // Sets inPlaceEnd_ from the fields it depends on; each of their changes calls it.
    void boundIs() noexcept;

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = slack;
    std::size_t capacity_ = slack;
    std::size_t head_ = slack;
    std::size_t limit_ = 0;
    std::size_t room_ = defaultBufferCapacity;
    // While size_ is below it, a frame of the longest short body goes in place at the tail
    // and keeps the pending bytes within limit and below half the output's capacity, and
    // the output has room for a message of the largest size: 0 unless the output writes in
    // place.
    std::size_t inPlaceEnd_ = 0;
    bool tailOpen_ = false;
    bool inPlace_ = false;
  };
  FrameQueue& frameQueue() noexcept { return queue_; }
  const FrameQueue& frameQueue() const noexcept { return queue_; }
  // Called once a queued frame leaves half the buffer capacity or more pending.
  virtual void frameQueueFilled();
  // Queues a completed frame, then calls frameQueueFilled() when it is due.
  [[gnu::always_inline]] void queueFrame(const std::uint8_t* frame, std::size_t size) {
    queue_.append(frame, size);
    if (queue_.pending() >= capacity_ / 2) frameQueueFilled();
  }
  // For a subclass whose maxMessageSize() and freeBytes() are the base's: both are then
  // known without a call.
  void baseRoomIs(bool b) noexcept {
    baseRoom_ = b;
    inPlace_ = baseRoom_ && queue_.open;
    queue_.inPlaceIs(inPlace_);
  }
  // Opens or closes the frame queue.
  void frameQueueOpenIs(bool b) noexcept {
    queue_.open = b;
    inPlace_ = baseRoom_ && queue_.open;
    queue_.inPlaceIs(inPlace_);
  }

  // Takes one completed frame (length prefix included). An exception passes out of
  // the closing token's writer; the message counts as sent or lost, never as open.
  virtual void handleFrame(const std::uint8_t* frame, std::size_t size) = 0;

 private:
  // The longest header nextHeaderIs writes inline: flags and two varints of two bytes.
  static constexpr std::size_t shortHeader = 5;
  // The header flag of the token 1.
  static constexpr std::uint8_t recordFlag = 0x10;
  // The largest body of a frame written in place: its length takes one byte.
  static constexpr std::size_t shortBody = 0x7f;

  // nextHeaderIs, with `record` (0 or recordFlag) or-ed into the header's flags. The common
  // header is written here: no message open or being handed on, ids of at most two varint
  // bytes, no options or kind. Where frames are queued (inPlace_), the frame of a short
  // message is written in place past the queued ones, with room for shortBody bytes; a
  // longer message moves to the buffer as it grows (spill).
  [[gnu::always_inline]] void startIs(const MsgHeader& h, std::uint8_t record) {
    const std::uint32_t magnitude = h.attributeId < 0
                                        ? 0u - static_cast<std::uint32_t>(h.attributeId)
                                        : static_cast<std::uint32_t>(h.attributeId);
    const std::uint32_t eid = static_cast<std::uint32_t>(h.entityId);
    if (open_ || handedAside_ || (h.options | h.kind) != 0 || h.entityId >= 0x4000 ||
        magnitude >= 0x4000) {
      return slowStartIs(h.entityId, h.attributeId, h.options, h.kind, headerBits(h) | record);
    }
    std::uint8_t* base;
    std::size_t end;
    if (inPlace_) {
      base = queue_.tailFor(1 + shortBody) - (maxFrameHeaderSize - 1);
      end = maxFrameHeaderSize + shortBody;
    } else {
      const std::size_t max = messageRoom();
      if (max < sizeof(std::uint64_t) || buf_.size() < maxFrameHeaderSize + max) {
        return slowStartIs(h.entityId, h.attributeId, h.options, h.kind, headerBits(h) | record);
      }
      base = buf_.data();
      end = maxFrameHeaderSize + max;
    }
    const std::size_t n = putShortHeader(base + maxFrameHeaderSize, h, eid, magnitude, record);
    base_ = base;
    used_ = afterHeader_ = maxFrameHeaderSize + n;
    end_ = end;
    open_ = true;
  }
  // Writes the common header (ids below 2^14, no options or kind) at `head`, with at least
  // 8 bytes of room; returns its size.
  [[gnu::always_inline]] static std::size_t putShortHeader(std::uint8_t* head, const MsgHeader& h,
                                                           std::uint32_t eid,
                                                           std::uint32_t magnitude,
                                                           std::uint8_t record) noexcept {
    const std::uint64_t flags = 0x40u | (h.attributeId < 0 ? 0x01u : 0u) | headerBits(h) | record;
    const std::size_t eidSize = eid < 0x80 ? 1 : 2;
    const std::size_t n = 1 + eidSize + (magnitude < 0x80 ? 1 : 2);
    if constexpr (std::endian::native == std::endian::little) {
      // The whole header in one store; the bytes past it lie in the message's room.
      const std::uint64_t w =
          flags | shortVarint(eid) << 8 | shortVarint(magnitude) << (8 * (1 + eidSize));
      std::memcpy(head, &w, sizeof w);
    } else {
      head[0] = static_cast<std::uint8_t>(flags);
      putShortVarint(head + 1 + putShortVarint(head + 1, eid), magnitude);
    }
    return n;
  }
  // The header's size and urgent flags.
  static constexpr std::uint8_t headerBits(const MsgHeader& h) noexcept {
    return static_cast<std::uint8_t>((h.hasSize ? 0x02u : 0u) | (h.urgent ? 0x04u : 0u));
  }
  // startIs for every header; `bits` holds its headerBits and record. The fields come
  // apart, so that a caller's header need not be in memory.
  void slowStartIs(EntityId eid, AttributeId id, std::uint32_t options, std::uint32_t kind,
                   std::uint8_t bits);
  // Moves the message open in place to the buffer, with its whole room.
  void spill();
  // Writes v < 2^14 as a varint; returns its size.
  static std::size_t putShortVarint(std::uint8_t* p, std::uint32_t v) noexcept {
    if (v < 0x80) {
      p[0] = static_cast<std::uint8_t>(v);
      return 1;
    }
    p[0] = static_cast<std::uint8_t>(v | 0x80);
    p[1] = static_cast<std::uint8_t>(v >> 7);
    return 2;
  }
  // The bytes of putShortVarint, the first in the lowest.
  static constexpr std::uint64_t shortVarint(std::uint32_t v) noexcept {
    return v < 0x80 ? v : ((v & 0x7f) | 0x80 | (v >> 7) << 8);
  }
  // nextHeaderIs for every header, with the message size taken.
  void headerIs(const MsgHeader& h, std::size_t max);
  Out& stringIs(std::string_view v);
  // Appends an item of tag and n payload bytes; returns its payload.
  std::uint8_t* grow(std::size_t n, ItemTag tag) {
    const std::size_t at = used_;
    if (!open_ || n >= end_ - at) return growChecked(n, tag);
    used_ = at + 1 + n;
    std::uint8_t* p = base_ + at;
    p[0] = static_cast<std::uint8_t>(tag);
    return p + 1;
  }
  std::uint8_t* growChecked(std::size_t n, ItemTag tag);
  Out& varintIs(ItemTag tag, std::uint64_t v);
  Out& tokenIs(TransactToken t);
  std::size_t messageRoom() const { return baseRoom_ ? standardMaxMessageSize : maxMessageSize(); }
  // The base's freeBytes(): the capacity less the open message and the queued bytes.
  [[gnu::always_inline]] std::size_t baseFreeBytes() const noexcept {
    const std::size_t used = messageSize() + queue_.pending();
    return used >= capacity_ ? 0 : capacity_ - used;
  }
  // The closing token: the frame queued, else handed to the sink (complete).
  [[gnu::always_inline]] void completeQueued() {
    const std::size_t used = used_;
    const std::size_t len = used - maxFrameHeaderSize;
    if (queue_.tailOpen_) {
      // Written in place, so shorter than 0x80 bytes.
      if (!queue_.open || !ready() || queue_.pending() + len + 1 > queue_.limit()) {
        complete();
        return;
      }
      base_[maxFrameHeaderSize - 1] = static_cast<std::uint8_t>(len);
      open_ = false;
      used_ = end_ = 0;
      queue_.tailCommit(len + 1);
      if (queue_.pending() >= capacity_ / 2) frameQueueFilled();
      ++messagesSent_;
      return;
    }
    if (!queue_.open || len >= 0x80 || !ready() || queue_.pending() + len + 1 > queue_.limit()) {
      complete();
      return;
    }
    std::uint8_t* const frame = base_ + maxFrameHeaderSize - 1;
    frame[0] = static_cast<std::uint8_t>(len);
    open_ = false;
    used_ = end_ = 0;
    queueFrame(frame, len + 1);
    ++messagesSent_;
  }
  void complete();
  void keepLarger(std::vector<std::uint8_t>& aside) noexcept;
  void drop() noexcept;

  std::vector<std::uint8_t> buf_;  // sized to the room of a message; used_ bytes hold it
  // Where the open message's offsets count from: the buffer, or in front of the frame
  // queue's tail for a frame written in place.
  std::uint8_t* base_ = nullptr;
  // While the sink takes a frame from buf_: where the next header moves that frame first.
  std::vector<std::uint8_t>* handedAside_ = nullptr;
  std::size_t used_ = 0;
  std::size_t end_ = 0;          // the open message's end of room in buf_
  std::size_t afterHeader_ = 0;  // the end of the open message's header in buf_
  std::size_t capacity_ = defaultBufferCapacity;
  Ptr<In> reverse_;
  std::unordered_multimap<const Entity*, StreamAdapter*> listed_;
  std::uint64_t messagesSent_ = 0;
  std::uint64_t messagesDropped_ = 0;
  FrameQueue queue_;
  bool open_ = false;
  bool resumeWanted_ = false;
  bool baseRoom_ = false;
  bool inPlace_ = false;  // baseRoom_ and the frame queue open
};

// The writers on a counted output, for value types' free writers to chain.
template <class T>
requires requires(Out& o, T&& v) { o.operator<<(static_cast<T&&>(v)); }
[[gnu::always_inline]] inline const Ptr<Out>& operator<<(const Ptr<Out>& out, T&& v) {
  if (!out) throw RangeException("null attribute-log output");
  *out << static_cast<T&&>(v);
  return out;
}

// An output that keeps its frames, for tests and tools.
class VEK_EXPORT BufferOut : public Out {
 public:
  BufferOut();
  ~BufferOut() override;

  const std::string& bytes() const noexcept { return bytes_; }
  void bytesDelAll() noexcept { bytes_.clear(); }

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override;

 private:
  std::string bytes_;
};

// The in-process connection: each completed frame goes to an input. Its free bytes
// are the capacity less what the input holds unread.
class VEK_EXPORT LoopbackOut : public Out {
 public:
  explicit LoopbackOut(const Ptr<In>& target);
  ~LoopbackOut() override;

  const Ptr<In>& target() const noexcept { return target_; }
  std::size_t freeBytes() const override;

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override;

 private:
  Ptr<In> target_;
};

}  // namespace Vek::NboAttrLog

// The members held as Ptr<In> need the complete input.
#include <Vek/Channel/In.h>
