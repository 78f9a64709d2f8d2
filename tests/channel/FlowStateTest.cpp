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

Ptr<FlowOut> newFlow(Vek::AttributeId start = FlowOut::owesNothing) {
  return Vek::make<FlowOut>(Ptr<Out>(), Ptr<Vek::Entity::VekNboAttrLogSa>(), Vek::ConnectDesc(),
                            false, start);
}

TEST(FlowOutTest, HoldsOneBookmarkWithTheAttributeItWasSavedAt) {
  Ptr<FlowOut> f = newFlow();
  f->attrIdIs(262);
  f->vekFlowOutBookmarkEnq(String8("b"));
  EXPECT_TRUE(f->hasBookmark());
  EXPECT_EQ(f->bookmarkAttrId(), 262);
  // A second bookmark is refused and the first stays.
  EXPECT_THROW(f->vekFlowOutBookmarkEnq(String8("c")), InternalException);
  EXPECT_THROW(f->vekFlowOutBookmarkEnq(7u), InternalException);
  // Taking it back as another type is refused too, and it stays.
  EXPECT_THROW(f->vekFlowOutBookmarkDeq<Name>(), InternalException);
  EXPECT_EQ(f->vekFlowOutBookmarkDeq<String8>(), String8("b"));
  EXPECT_FALSE(f->hasBookmark());
  EXPECT_THROW(f->vekFlowOutBookmarkDeq<String8>(), InternalException);
  // Emptied, it takes a new one.
  f->vekFlowOutBookmarkEnq(41u);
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
  f->pendingAbortIs(263);
  EXPECT_EQ(f->pendingAborts(), (std::vector<Vek::AttributeId>{263, 261}));
  EXPECT_TRUE(f->hasDirtyAttributes());
  for (Vek::AttributeId id : f->pendingAborts()) f->pendingAbortDel(id);
  EXPECT_TRUE(f->pendingAborts().empty());
  EXPECT_FALSE(f->hasDirtyAttributes());
}

TEST(PartialTextTest, CompletesWithTheLastSliceAndRefusesToGrowPastItsLimit) {
  PartialText t(10);
  EXPECT_FALSE(t.outstanding());
  t.append(TextSlice{String8("abcd"), false});
  EXPECT_TRUE(t.outstanding());
  t.append(TextSlice{String8("efgh"), false});
  // Over the limit: refused, and the text is as it was.
  EXPECT_THROW(t.append(TextSlice{String8("ijk"), true}), AttrLogRecordException);
  EXPECT_EQ(t.text(), String8("abcdefgh"));
  EXPECT_TRUE(t.outstanding());
  t.append(TextSlice{String8("ij"), true});
  EXPECT_FALSE(t.outstanding());
  EXPECT_EQ(t.text(), String8("abcdefghij"));
}

TEST(FlowInTest, KeepsPartialTextsApartByAttribute) {
  Ptr<FlowIn> f = Vek::make<FlowIn>(8);
  EXPECT_EQ(f->partial(258), nullptr);
  f->partialIs(258).append(TextSlice{String8("class-"), false});
  f->partialIs(266).append(TextSlice{String8("cause-"), false});
  f->partialIs(258).append(TextSlice{String8("a"), true});
  EXPECT_EQ(f->partial(258)->text(), String8("class-a"));
  EXPECT_EQ(f->partial(266)->text(), String8("cause-"));
  EXPECT_TRUE(f->handling(266));
  EXPECT_FALSE(f->handling(259));
  f->partialDel(258);
  EXPECT_FALSE(f->handling(258));
  f->aidIs(262);
  EXPECT_TRUE(f->handling(262));
  EXPECT_FALSE(f->handling(0));
}

}  // namespace
