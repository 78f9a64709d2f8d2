/*
 * Unit tests of the state that outgoing and incoming flows keep between messages, run on bare
 * objects with no connection. On the sending side, a FlowOut holds one bookmark, one text cursor
 * and an ordered list of aborts, and the cursor and the aborts make it report dirty attributes. On
 * the receiving side, a PartialText joins slices up to a limit, and a FlowIn keeps such texts by
 * attribute next to the attribute set with aidIs(). The tests fill a slot, overfill it, empty it
 * and check what is left after each refusal.
 */
#include <Vek/Channel/FlowIn.h>
#include <Vek/Channel/FlowOut.h>
#include <Vek/Channel/StreamAdapter.h>

#include <gtest/gtest.h>

namespace {

using Vek::AttrLogRecordException;
using Vek::InternalException;
using Vek::Name;
using Vek::Ptr;
using Vek::String8;
using namespace Vek::NboAttrLog;

// The output and the adapter are null, so these tests can touch the flow's own bookkeeping but
// cannot send. With the default start the flow begins with no dirty attributes.
Ptr<FlowOut> newFlow(Vek::AttributeId start = FlowOut::owesNothing) {
  return Vek::make<FlowOut>(Ptr<Out>(), Ptr<Vek::Entity::VekNboAttrLogSa>(), Vek::ConnectDesc(),
                            false, start);
}

TEST(FlowOutTest, HoldsOneBookmarkWithTheAttributeItWasSavedAt) {
  Ptr<FlowOut> f = newFlow();
  // This has to come before the bookmark is saved: the bookmark takes 262 from the flow's current
  // attribute, as its own call passes none.
  f->attrIdIs(262);
  f->vekFlowOutBookmarkEnq(String8("b"));
  EXPECT_TRUE(f->hasBookmark());
  EXPECT_EQ(f->bookmarkAttrId(), 262);
  // A second bookmark is refused and the first stays.
  EXPECT_THROW(f->vekFlowOutBookmarkEnq(String8("c")), InternalException);
  // One slot serves all bookmark types, so an unsigned is refused while a String8 is held.
  EXPECT_THROW(f->vekFlowOutBookmarkEnq(7u), InternalException);
  // Taking it back as another type is refused too, and it stays.
  EXPECT_THROW(f->vekFlowOutBookmarkDeq<Name>(), InternalException);
  EXPECT_EQ(f->vekFlowOutBookmarkDeq<String8>(), String8("b"));
  EXPECT_FALSE(f->hasBookmark());
  // Taking from an empty bookmark slot throws, whereas the text cursor's vekFlowOutValueDeq()
  // returns an empty optional.
  EXPECT_THROW(f->vekFlowOutBookmarkDeq<String8>(), InternalException);
  // Emptied, it takes a new one.
  f->vekFlowOutBookmarkEnq(41u);
  // Clearing with null needs no type, so it can drop a bookmark whose type the caller doesn't
  // know.
  f->bookmarkIs(nullptr);
  EXPECT_FALSE(f->hasBookmark());
}

TEST(FlowOutTest, HoldsOneTextCursorWithItsAttribute) {
  Ptr<FlowOut> f = newFlow();
  EXPECT_EQ(f->valueIter(), nullptr);
  f->vekFlowOutValueEnq(TextCursor{String8("hello"), 2}, 259);
  ASSERT_NE(f->valueIter(), nullptr);
  EXPECT_EQ(f->valueIterAttrId(), 259);
  EXPECT_TRUE(f->hasDirtyAttributes());
  // The slot is per flow and not per attribute: a cursor for 266 is refused while 259 holds it.
  EXPECT_THROW(f->vekFlowOutValueEnq(TextCursor{String8("other"), 0}, 266), InternalException);
  EXPECT_EQ(f->valueIterAttrId(), 259);
  std::optional<TextCursor> c = f->vekFlowOutValueDeq();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, String8("hello"));
  EXPECT_EQ(c->position, 2u);
  EXPECT_EQ(f->valueIter(), nullptr);
  EXPECT_EQ(f->valueIterAttrId(), 0);
  EXPECT_FALSE(f->vekFlowOutValueDeq());
  EXPECT_FALSE(f->hasDirtyAttributes());
}

TEST(FlowOutTest, PendingAbortsKeepTheirOrderOnceEach) {
  Ptr<FlowOut> f = newFlow();
  EXPECT_FALSE(f->hasDirtyAttributes());
  f->pendingAbortIs(263);
  f->pendingAbortIs(261);
  // A repeated abort is ignored and does not move to the back, so 263, 261, 263 gives {263, 261}.
  f->pendingAbortIs(263);
  EXPECT_EQ(f->pendingAborts(), (std::vector<Vek::AttributeId>{263, 261}));
  EXPECT_TRUE(f->hasDirtyAttributes());
  for (Vek::AttributeId id : f->pendingAborts()) f->pendingAbortDel(id);
  EXPECT_TRUE(f->pendingAborts().empty());
  EXPECT_FALSE(f->hasDirtyAttributes());
}

TEST(PartialTextTest, CompletesWithTheLastSlice) {
  // The limit is inclusive: 4 + 6 bytes fill it to exactly 10 and are accepted.
  PartialText t(10);
  EXPECT_FALSE(t.outstanding());
  t.append(TextSlice{String8("abcd"), false});
  EXPECT_TRUE(t.outstanding());
  t.append(TextSlice{String8("efghij"), true});
  EXPECT_FALSE(t.outstanding());
  EXPECT_FALSE(t.dropped());
  EXPECT_EQ(t.text(), String8("abcdefghij"));
}

// A text that grows past the limit is refused once and dropped whole: the slices after
// it, short enough to fit again, never make a value of its tail.
TEST(PartialTextTest, PastItsLimitIsDroppedUpToItsLastSlice) {
  struct Case {
    const char* name;
    bool refusedSliceIsLast;
  };
  for (const Case& c : {Case{"refused in the middle", false}, Case{"refused at its end", true}}) {
    SCOPED_TRACE(c.name);
    PartialText t(10);
    t.append(TextSlice{String8("abcdefgh"), false});
    // 8 + 3 = 11 bytes pass the limit of 10, which throws whether or not the slice is the last.
    EXPECT_THROW(t.append(TextSlice{String8("ijk"), c.refusedSliceIsLast}), AttrLogRecordException);
    EXPECT_TRUE(t.dropped());
    EXPECT_EQ(t.size(), 0u) << "the refused bytes are released";
    // When the refused slice was the last, no more can follow and the text is finished; otherwise
    // it stays outstanding until the last slice has been swallowed.
    EXPECT_EQ(t.outstanding(), !c.refusedSliceIsLast);
    if (!c.refusedSliceIsLast) {
      EXPECT_NO_THROW(t.append(TextSlice{String8("lm"), false}));
      EXPECT_NO_THROW(t.append(TextSlice{String8("n"), true}));
      EXPECT_FALSE(t.outstanding());
    }
    EXPECT_TRUE(t.dropped());
    EXPECT_EQ(t.size(), 0u);
  }
}

TEST(TextLimitTest, MutatorCheckNamesTheAttributeTheSizeAndTheLimit) {
  EXPECT_NO_THROW(Vek::NboAttrLog::textSizeCheck(Vek::NboAttrLog::maxTextSize, "T::a"));
  try {
    // One byte over, 16777217 against 16777216, and both numbers must appear in the message along
    // with the attribute's name.
    Vek::NboAttrLog::textSizeCheck(Vek::NboAttrLog::maxTextSize + 1, "Stage::Config::application");
    ADD_FAILURE() << "no exception";
  } catch (const Vek::RangeException& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Stage::Config::application"), std::string::npos) << what;
    EXPECT_NE(what.find("16777217 bytes"), std::string::npos) << what;
    EXPECT_NE(what.find("16777216 bytes"), std::string::npos) << what;
  }
}

TEST(FlowInTest, KeepsPartialTextsApartByAttribute) {
  Ptr<FlowIn> f = Vek::make<FlowIn>(8);
  EXPECT_EQ(f->partial(258), nullptr);
  f->partialAppend(258, TextSlice{String8("class-"), false});
  f->partialAppend(266, TextSlice{String8("cause-"), false});
  f->partialAppend(258, TextSlice{String8("a"), true});
  // "class-a" is 7 bytes and "cause-" is 6, so 13 in all; deleting 258 below leaves 6.
  EXPECT_EQ(f->bytes(), 13u);
  EXPECT_EQ(f->partial(258)->text(), String8("class-a"));
  EXPECT_EQ(f->partial(266)->text(), String8("cause-"));
  EXPECT_TRUE(f->handling(266));
  EXPECT_FALSE(f->handling(259));
  f->partialDel(258);
  EXPECT_FALSE(f->handling(258));
  EXPECT_EQ(f->bytes(), 6u);
  f->aidIs(262);
  // 262 has no partial text here, so this answer comes from aidIs() alone.
  EXPECT_TRUE(f->handling(262));
  EXPECT_FALSE(f->handling(0));
}

}  // namespace
