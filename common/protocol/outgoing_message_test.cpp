/*
 * Checks at compile time which contents kinds may be sent, and at run time that builders give the
 * right envelopes and that message ids are uniform. Most tests follow one path: contents go in by
 * move, in place or as wire bytes, the header is stamped, and the builder is consumed by `build`
 * or an encode call. The encode tests take `build` followed by `encode_to_vec` as the reference
 * and compare bytes as hex. Stamps and endings are rvalue-qualified, so a builder that is needed
 * again is copied first. The tests share no mutable state and can run in any order.
 */
#include "common/protocol/outgoing_message.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <tuple>

#include "common/protocol/message_id.hpp"
#include "common/protocol/test_bytes.hpp"
#include "common/random/random.hpp"

namespace common::protocol {
namespace {

namespace v1 = ::messages::v1;

// Every contents kind with whether the daemon sends it.
template <typename Message, int kTag, bool kOutgoing>
struct Kind {
  using Type = Message;
  // The kind's field number in the envelope, which is also its `ContentsCase` value. The numbers
  // run from 2 to 39, as field 1 is the header.
  static constexpr int tag = kTag;
  static constexpr bool outgoing = kOutgoing;
};

using AllKinds = std::tuple<
    Kind<v1::PairedHost, 2, false>, Kind<v1::DeleteHost, 3, false>, Kind<v1::HostPing, 4, true>,
    Kind<v1::HostInfoUpdated, 5, false>, Kind<v1::ZelkErrorResponse, 6, true>,
    Kind<v1::ListZelksRequest, 7, false>, Kind<v1::ListZelksResponse, 8, true>,
    Kind<v1::GetZelkRequest, 9, false>, Kind<v1::GetZelkResponse, 10, true>,
    Kind<v1::StartZelkRequest, 11, false>, Kind<v1::StartZelkResponse, 12, true>,
    Kind<v1::StopZelkRequest, 13, false>, Kind<v1::StopZelkResponse, 14, true>,
    Kind<v1::RemoveZelkRequest, 15, false>, Kind<v1::RemoveZelkResponse, 16, true>,
    Kind<v1::StatsActiveRequest, 17, false>, Kind<v1::StatsActiveResponse, 18, true>,
    Kind<v1::StatsToggleRequest, 19, false>, Kind<v1::StatsToggleResponse, 20, true>,
    Kind<v1::ZelkMapEvent, 21, true>, Kind<v1::StatsExportEvent, 22, true>,
    Kind<v1::StatsExportRequest, 23, false>, Kind<v1::StatsExportResponse, 24, true>,
    Kind<v1::InstallZelkRequest, 25, false>, Kind<v1::InstallZelkResponse, 26, true>,
    Kind<v1::InstallZelkStatusRequest, 27, false>, Kind<v1::InstallZelkStatusResponse, 28, true>,
    Kind<v1::InstallZelkStatusEvent, 29, true>, Kind<v1::ZelkIndexUpdated, 30, true>,
    Kind<v1::SysGraphSubscriptionEvent, 31, true>, Kind<v1::SysGraphExecRequest, 32, false>,
    Kind<v1::SysGraphExecResponse, 33, true>, Kind<v1::SysGraphSubscribeRequest, 34, false>,
    Kind<v1::SysGraphSubscribeResponse, 35, true>, Kind<v1::SysGraphUnsubscribeRequest, 36, false>,
    Kind<v1::SysGraphUnsubscribeResponse, 37, true>, Kind<v1::SysGraphRefreshRequest, 38, false>,
    Kind<v1::SysGraphRefreshResponse, 39, true>>;

static_assert(std::tuple_size_v<AllKinds> == 38);
// The null pointer serves only to deduce the pack `K`; no tuple is made. For each kind the concept
// must agree with its flag, so an `OutgoingSlot` added or removed without changing the table above
// stops the build.
static_assert([]<typename... K>(std::tuple<K...>*) {
  return ((OutgoingMessage<typename K::Type> == K::outgoing) && ...);
}(static_cast<AllKinds*>(nullptr)));
// The flags are cast to int so that the fold counts them. The total catches a slot and its flag
// being changed together by mistake, which the assertion before would accept.
static_assert([]<typename... K>(std::tuple<K...>*) {
  return (static_cast<int>(K::outgoing) + ...);
}(static_cast<AllKinds*>(nullptr)) == 21);

// The length is checked first, so an empty string fails even though it has no character outside
// the alphabet.
bool is_message_id(const std::string& id) {
  return id.size() == message_id::kLength &&
         id.find_first_not_of(common::random::kAlphabet62) == std::string::npos;
}

TEST(EnvelopeBuilder, EachSentKindLandsInItsOwnVariant) {
  // The tuple is unpacked into one argument per kind, and the comma fold calls the inner lambda
  // once for each. The arguments carry no data; only their types are used.
  std::apply(
      [](auto... kinds) {
        (
            [] {
              using K = decltype(kinds);
              // `envelope_builder` is constrained to `OutgoingMessage`, so for a kind that isn't
              // sent the body must be discarded at compile time, not skipped at run time.
              if constexpr (K::outgoing) {
                // All kinds run through the same lines, so the tag is what tells a failing kind
                // from the others.
                SCOPED_TRACE(K::tag);
                // The message is left empty on purpose: adopting it must select the variant even
                // when no field is set.
                const MessageEnvelope envelope = envelope_builder(typename K::Type()).build();
                EXPECT_EQ(static_cast<int>(envelope.contents_case()), K::tag);
                EXPECT_EQ(envelope.header().version(), 1u);
                EXPECT_TRUE(is_message_id(envelope.header().message_id()));
                EXPECT_FALSE(envelope.header().has_origin());
              }
            }(),
            ...);
      },
      AllKinds());
}

TEST(EnvelopeBuilder, MovesTheMessageIn) {
  v1::ZelkErrorResponse error;
  error.set_code("BLOB_NOT_FOUND");
  // Set but empty: the field tracks presence, so the move into the builder must keep it set, as
  // checked at the end.
  error.set_message("");
  auto builder = envelope_builder(std::move(error));
  EXPECT_EQ(builder.contents_case(), MessageEnvelope::kZelkErrorResponse);
  const MessageEnvelope envelope = std::move(builder).build();
  EXPECT_EQ(envelope.zelk_error_response().code(), "BLOB_NOT_FOUND");
  EXPECT_TRUE(envelope.zelk_error_response().has_message());
}

TEST(EnvelopeBuilder, StampsHeaderFields) {
  struct Case {
    const char* name;
    // Takes and returns the builder by value, because the setters consume it. The lambdas below
    // capture nothing and so convert to this plain function pointer.
    MessageEnvelopeBuilder (*stamp)(MessageEnvelopeBuilder);
    std::optional<std::string> message_id;  // nullopt: a fresh id
    // nullopt means that the envelope must have no origin at all, which differs from an origin set
    // to the empty string.
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"nothing set", [](MessageEnvelopeBuilder b) { return b; }, std::nullopt, std::nullopt},
      {"request id", [](MessageEnvelopeBuilder b) { return std::move(b).message_id("req-1"); },
       "req-1", std::nullopt},
      {"empty id stays empty", [](MessageEnvelopeBuilder b) { return std::move(b).message_id(""); },
       "", std::nullopt},
      {"second id wins",
       [](MessageEnvelopeBuilder b) { return std::move(b).message_id("a").message_id("b"); }, "b",
       std::nullopt},
      {"origin", [](MessageEnvelopeBuilder b) { return std::move(b).origin("host-1"); },
       std::nullopt, "host-1"},
      {"empty origin is kept", [](MessageEnvelopeBuilder b) { return std::move(b).origin(""); },
       std::nullopt, ""},
      {"second origin wins",
       [](MessageEnvelopeBuilder b) {
         // The id set between the two origins must survive the second one: each setter replaces
         // its own field and moves the rest along.
         return std::move(b).origin("a").message_id("m").origin("b");
       },
       "m", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageEnvelope envelope = c.stamp(envelope_builder(v1::HostPing())).build();
    ASSERT_TRUE(envelope.has_header());
    EXPECT_EQ(envelope.header().version(), 1u);
    if (c.message_id) {
      EXPECT_EQ(envelope.header().message_id(), *c.message_id);
    } else {
      EXPECT_TRUE(is_message_id(envelope.header().message_id())) << envelope.header().message_id();
    }
    EXPECT_EQ(envelope.header().has_origin(), c.origin.has_value());
    if (c.origin) {
      EXPECT_EQ(envelope.header().origin(), *c.origin);
    }
    EXPECT_TRUE(envelope.has_host_ping());
  }
}

TEST(EnvelopeBuilder, PingEncodesAsAnEmptyMessageAtItsTag) {
  const auto bytes = encode_to_vec(envelope_builder(v1::HostPing()).message_id("m").build());
  // `0A 05` is field 1, the header, with 5 bytes: `08 01` is version 1 and `12 01 6D` is field 2,
  // one byte long, "m". `22` is (4 << 3) | 2, the key of field 4, and `00` is the length of the
  // empty ping.
  EXPECT_EQ(test::to_hex(bytes), "0A 05 08 01 12 01 6D 22 00");
}

// Contents built in place on the builder's arena, larger than the part of it inside the builder:
// they survive moves and copies whole, a copy is independent, a new emplace replaces them.
TEST(EnvelopeBuilder, ContentsBuiltInPlaceSurviveMovesAndCopies) {
  MessageEnvelopeBuilder builder;
  auto& event = builder.emplace<v1::ZelkMapEvent>();
  event.set_zelk_id("blob");
  auto& fields = *event.mutable_dyn_obj()->mutable_fields();
  // The 2560 bytes inside the builder would leave under 13 bytes for each of 200 entries, so the
  // arena has to go on in further blocks.
  for (int i = 0; i < 200; ++i) {
    fields["field_with_a_long_name_" + std::to_string(i)].set_string_value(
        std::string(40, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(builder.contents_case(), MessageEnvelope::kZelkMapEvent);

  MessageEnvelopeBuilder moved = std::move(builder).origin("h");
  // The move took `storage_` and left it null, and `wire_field_` is 0 since `emplace`, so
  // `contents_case` finds no contents.
  EXPECT_EQ(builder.contents_case(),
            MessageEnvelope::CONTENTS_NOT_SET);  // NOLINT(bugprone-use-after-move)
  const MessageEnvelopeBuilder copy = moved;
  MessageEnvelopeBuilder replaced = moved;
  // Run before the other builders are built: if the copy shared an arena with `moved`, this would
  // wipe the event they are checked for.
  replaced.emplace<v1::HostPing>();

  const MessageEnvelope from_move = std::move(moved).message_id("m").build();
  // `copy` is const and the setters need an rvalue, so a temporary copy is stamped. This also
  // tests a copy of a copy.
  const MessageEnvelope from_copy = MessageEnvelopeBuilder(copy).message_id("m").build();
  for (const MessageEnvelope* envelope : {&from_move, &from_copy}) {
    EXPECT_EQ(envelope->header().origin(), "h");
    EXPECT_EQ(envelope->zelk_map_event().zelk_id(), "blob");
    const auto& got = envelope->zelk_map_event().dyn_obj().fields();
    EXPECT_EQ(got.size(), 200u);
    // Entry 27 has the letter 'a' + 27 % 26, which is 'b'. Reading one entry by key shows that
    // names and values stayed paired.
    EXPECT_EQ(got.at("field_with_a_long_name_27").string_value(), std::string(40, 'b'));
  }
  const MessageEnvelope ping = std::move(replaced).build();
  EXPECT_TRUE(ping.has_host_ping());
  EXPECT_FALSE(ping.has_zelk_map_event());
  // The origin is a member of the builder and not part of its contents, so `emplace` leaves it
  // alone.
  EXPECT_EQ(ping.header().origin(), "h");
}

// What a builder holds for its contents is kept through moves, stamps and copies, and let go once
// the last of them has gone, whether it was encoded, built or dropped.
TEST(EnvelopeBuilder, WhatItHoldsGoesWithTheLastCopy) {
  const struct {
    const char* name;
    // The builder is taken by value so that it dies with the call. Neither `encode` nor `build`
    // resets `held_`; it is the destruction of the parameter that lets go.
    void (*consume)(MessageEnvelopeBuilder);
  } ends[] = {
      {"encoded", [](MessageEnvelopeBuilder b) { (void)std::move(b).encode(); }},
      {"built", [](MessageEnvelopeBuilder b) { (void)std::move(b).build(); }},
      {"dropped", [](MessageEnvelopeBuilder) {}},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    auto held = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = held;
    MessageEnvelopeBuilder builder;
    builder.set_encoded<v1::SysGraphExecResponse>(std::string());
    // Moved in, so that the builder has the only strong reference; one kept here would stop
    // `watch` from ever expiring.
    builder.hold(std::move(held));
    // Each setter returns a new builder, and `held_` moves along, leaving none behind in
    // `builder`. After the next line there are two owners: `stamped` and `copy`.
    MessageEnvelopeBuilder stamped = std::move(builder).message_id("m").origin("h");
    MessageEnvelopeBuilder copy = stamped;
    end.consume(std::move(stamped));
    EXPECT_FALSE(watch.expired());  // the copy holds it still
    end.consume(copy);              // a copy of the copy
    EXPECT_FALSE(watch.expired());
    // Moved, not copied: the parameter now has the last reference, and it ends with the call.
    end.consume(std::move(copy));
    EXPECT_TRUE(watch.expired());
  }
}

// `encode` writes what encoding `build`'s envelope writes, byte for byte, for every header form and
// every way of holding contents; a builder is built twice from the same steps with the same id.
TEST(EnvelopeBuilder, EncodeEqualsEncodingTheBuiltEnvelope) {
  const auto map_event = [](MessageEnvelopeBuilder& b) {
    auto& event = b.emplace<v1::ZelkMapEvent>();
    event.set_zelk_id("blob");
    event.set_map_id(7);
    event.mutable_timestamp()->set_seconds(1700000000);
    auto& fields = *event.mutable_dyn_obj()->mutable_fields();
    for (int i = 0; i < 40; ++i) {
      // 101 is prime and 7919 is no multiple of it, so the 40 keys are distinct, and they go in
      // out of order: k0, k41, k82, k22 and so on. Protobuf promises no order for map entries on
      // the wire by default, so many keys give a difference between the two encodings a chance to
      // show.
      fields["k" + std::to_string(i * 7919 % 101)].set_number_value(i * 0.5);
    }
    // The last character takes two bytes in UTF-8, so the length written must be 5 bytes, not 4
    // characters.
    fields["text"].set_string_value("caf\xc3\xa9");
  };
  struct Case {
    const char* name;
    void (*contents)(MessageEnvelopeBuilder&);
    // Each stamp below sets an id. Without one, every builder would draw its own and the bytes
    // could never match.
    MessageEnvelopeBuilder (*stamp)(MessageEnvelopeBuilder);
  };
  const auto none = [](MessageEnvelopeBuilder&) {};
  const auto id = [](MessageEnvelopeBuilder b) { return std::move(b).message_id("abcdefghij"); };
  // In the last case the id's length 300 is written as `AC 02`, and the header's length, 2 + 1 + 2
  // + 300 = 305, as `B1 02`. Both sizes must be counted right before the first byte of the header
  // is written.
  const Case cases[] = {
      {"no contents, id", none, id},
      {"no contents, empty id", none,
       [](MessageEnvelopeBuilder b) { return std::move(b).message_id(""); }},
      {"no contents, id and empty origin", none,
       [](MessageEnvelopeBuilder b) { return std::move(b).message_id("m").origin(""); }},
      {"ping, origin", [](MessageEnvelopeBuilder& b) { b.emplace<v1::HostPing>(); },
       [](MessageEnvelopeBuilder b) { return std::move(b).message_id("m").origin("host-1"); }},
      {"error response",
       [](MessageEnvelopeBuilder& b) {
         auto& error = b.emplace<v1::ZelkErrorResponse>();
         error.set_code("BLOB_NOT_FOUND");
         // An empty field with presence still takes a key and a zero length, which both ways of
         // encoding must write.
         error.set_message("");
       },
       id},
      {"map event with a struct of many keys", map_event, id},
      {"map event as wire bytes",
       [](MessageEnvelopeBuilder& b) {
         v1::ZelkMapEvent event;
         event.set_zelk_id("blob");
         event.set_map_id(3);
         (*event.mutable_dyn_obj()->mutable_fields())["a"].set_bool_value(true);
         b.set_encoded<v1::ZelkMapEvent>(event.SerializeAsString());
       },
       [](MessageEnvelopeBuilder b) { return std::move(b).message_id("m").origin("h"); }},
      {"wire bytes as a head and a shared tail",
       [](MessageEnvelopeBuilder& b) {
         v1::ZelkMapEvent event;
         event.set_zelk_id("blob");
         event.set_map_id(3);
         const std::string whole = event.SerializeAsString();
         // The cut at byte 3 need not fall between two fields: `put_contents_field` writes one
         // length for both parts and lays them end to end.
         b.set_encoded<v1::ZelkMapEvent>(whole.substr(0, 3),
                                         std::make_shared<const std::string>(whole.substr(3)));
       },
       [](MessageEnvelopeBuilder b) { return std::move(b).message_id("m").origin("h"); }},
      {"a shared tail replaced by emplace",
       [](MessageEnvelopeBuilder& b) {
         b.set_encoded<v1::HostPing>("", std::make_shared<const std::string>("\x08\x01"));
         // `emplace` sets `wire_field_` back to 0, so encoding takes the contents from the arena,
         // and the tail's two bytes must not appear.
         b.emplace<v1::StatsToggleResponse>();
       },
       id},
      {"empty message as wire bytes",
       [](MessageEnvelopeBuilder& b) { b.set_encoded<v1::HostPing>(""); }, id},
      {"wire bytes replaced by emplace",
       [](MessageEnvelopeBuilder& b) {
         // Even empty wire bytes set `wire_field_`, here to 4. If `emplace` left it so, the output
         // would end in an empty ping, `22 00`, instead of the new message.
         b.set_encoded<v1::HostPing>("");
         b.emplace<v1::StatsToggleResponse>();
       },
       id},
      {"emplace replaced by wire bytes",
       [](MessageEnvelopeBuilder& b) {
         // Leaves the storage allocated. `set_encoded` clears the message in it but keeps the
         // arena, and from then on the non-zero `wire_field_` decides.
         b.emplace<v1::StatsToggleResponse>();
         v1::ZelkErrorResponse error;
         error.set_code("X");
         b.set_encoded<v1::ZelkErrorResponse>(error.SerializeAsString());
       },
       id},
      {"long id needs a two-byte length", none,
       [](MessageEnvelopeBuilder b) { return std::move(b).message_id(std::string(300, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageEnvelopeBuilder first;
    c.contents(first);
    MessageEnvelopeBuilder second;
    c.contents(second);
    // Taken while `first` still has its contents; the checks below each consume a fresh copy of
    // it.
    const MessageEnvelopeBuilder copy = first;
    EXPECT_EQ(first.contents_case(), second.contents_case());
    // The reference for this case: the envelope is built as a message and then encoded by
    // protobuf.
    const auto built = encode_to_vec(c.stamp(std::move(first)).build());
    EXPECT_EQ(test::to_hex(c.stamp(std::move(second)).encode()), test::to_hex(built));
    EXPECT_EQ(test::to_hex(c.stamp(MessageEnvelopeBuilder(copy)).encode()), test::to_hex(built));
    // Appended behind what a buffer already holds, the same bytes.
    std::vector<std::uint8_t> appended = {0xab};
    // The byte already in the buffer shows that `encode_into` appends and neither clears nor
    // overwrites.
    c.stamp(MessageEnvelopeBuilder(copy)).encode_into(appended);
    ASSERT_FALSE(appended.empty());
    EXPECT_EQ(appended.front(), 0xab);
    EXPECT_EQ(test::to_hex(std::vector<std::uint8_t>(appended.begin() + 1, appended.end())),
              test::to_hex(built));
    // An origin given to the encoding: the bytes of the builder with that origin set, in place of
    // any set before.
    const auto with_origin =
        encode_to_vec(c.stamp(MessageEnvelopeBuilder(copy)).origin("host-9").build());
    std::vector<std::uint8_t> given;
    // Some stamps have set another origin, such as "host-1"; the argument must win over it, as a
    // later `origin` call does.
    c.stamp(MessageEnvelopeBuilder(copy)).encode_into(given, "host-9");
    EXPECT_EQ(test::to_hex(given), test::to_hex(with_origin));
  }
}

TEST(EnvelopeBuilder, EncodeDrawsAFreshIdWhenNoneIsSet) {
  const auto bytes = envelope_builder(v1::HostPing()).encode();
  // The id is new on each call, so there are no fixed bytes to compare with; the result is decoded
  // and the form of its id checked.
  const auto envelope = decode(bytes);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().display();
  EXPECT_TRUE(is_message_id(envelope->header().message_id()));
  EXPECT_EQ(envelope->header().version(), 1u);
  EXPECT_FALSE(envelope->header().has_origin());
  EXPECT_TRUE(envelope->has_host_ping());
}

TEST(EnvelopeBuilder, WireContentsShowInTheDebugString) {
  v1::ZelkErrorResponse error;
  error.set_code("C");
  MessageEnvelopeBuilder builder;
  builder.set_encoded<v1::ZelkErrorResponse>(error.SerializeAsString());
  EXPECT_EQ(builder.contents_case(), MessageEnvelope::kZelkErrorResponse);
  // The id shows as None because one is drawn only on `encode` or `build`; printing a builder must
  // not make one up. The wire bytes are parsed as an envelope to get the text form.
  EXPECT_EQ(std::move(builder).origin("h").debug_string(),
            "MessageEnvelopeBuilder { version: 1, message_id: None, origin: Some(\"h\"), contents: "
            "zelk_error_response { code: \"C\" } }");
}

// The memory a builder reports grows with its contents however they were given (a message moved
// in, one built in place, or wire bytes), and with a reply of many small values: what a bound on
// replies in flight counts.
TEST(EnvelopeBuilder, SpaceUsedGrowsWithTheContents) {
  const std::string text(1 << 20, 'x');
  v1::ZelkErrorResponse error;
  error.set_message(text);
  const std::string encoded = error.SerializeAsString();
  v1::SysGraphExecResponse wide;
  auto& fields = *wide.mutable_result()->mutable_fields();
  // Many tiny values instead of one long text: here the memory is in the entries, which a count of
  // text bytes alone would miss.
  for (int i = 0; i < 20'000; ++i) fields["field" + std::to_string(i)].set_number_value(i);

  MessageEnvelopeBuilder emplaced;
  emplaced.emplace<v1::ZelkErrorResponse>().set_message(text);
  MessageEnvelopeBuilder wire;
  wire.set_encoded<v1::ZelkErrorResponse>(encoded);
  struct Case {
    std::string name;
    // Points at the builders above, which must outlive the list; copying them into it would
    // measure the copies instead.
    const MessageEnvelopeBuilder* builder;
    std::size_t at_least;
  };
  const MessageEnvelopeBuilder moved = envelope_builder(error);
  const MessageEnvelopeBuilder map = envelope_builder(wide);
  const std::vector<Case> cases = {
      {"moved in", &moved, text.size()},
      {"built in place", &emplaced, text.size()},
      {"wire bytes", &wire, text.size()},
      // At least a key's text and a value for each of the entries.
      {"many small values", &map, 20'000 * (sizeof("field") + sizeof(double))},
  };
  // Sets a ceiling for a builder with next to no contents. The smallest bound above is 20,000 * (6
  // + 8) = 280,000 bytes, far over 16,384, so the builder's fixed size can't pass the checks by
  // itself.
  const std::size_t empty = envelope_builder(v1::HostPing()).space_used();
  EXPECT_LT(empty, 16u * 1024);
  for (const auto& c : cases) EXPECT_GE(c.builder->space_used(), c.at_least) << c.name;
}

TEST(EnvelopeBuilder, WithoutContentsBuildsHeaderOnly) {
  // No contents were given, so `storage_` is still null here, and `build` must cope with that and
  // still write the header.
  const MessageEnvelope envelope = MessageEnvelopeBuilder().build();
  EXPECT_TRUE(envelope.has_header());
  EXPECT_EQ(envelope.contents_case(), MessageEnvelope::CONTENTS_NOT_SET);
}

TEST(MessageId, UsesOnlyTheAlphabetUniformly) {
  // A multiple of 62, so that each character is expected a whole number of times at each position:
  // 24,800 / 62 = 400.
  constexpr int kIds = 62 * 400;
  std::array<std::array<int, 62>, message_id::kLength> counts{};
  std::set<std::string> seen;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = message_id::generate();
    // Must stop the test on failure: a character outside the alphabet would make `find` return
    // npos, which is then used as an index into `counts`.
    ASSERT_TRUE(is_message_id(id)) << id;
    seen.insert(id);
    for (std::size_t p = 0; p < id.size(); ++p)
      ++counts[p][common::random::kAlphabet62.find(id[p])];
  }
  // With 62^10 possible ids, the chance of any repeat among 24,800 is well below one in a billion,
  // so a duplicate points to a broken generator.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kIds));
  // Each cell expects 400 (standard deviation about 20); a missing character or a skewed reduction
  // lands far outside these bounds.
  for (std::size_t p = 0; p < message_id::kLength; ++p) {
    for (int c = 0; c < 62; ++c) {
      // The bounds lie 120 from the expected 400, about six standard deviations, so that chance
      // alone hardly ever fails one of the 620 cells.
      EXPECT_GT(counts[p][c], 280)
          << "position " << p << " char " << common::random::kAlphabet62[c];
      EXPECT_LT(counts[p][c], 520)
          << "position " << p << " char " << common::random::kAlphabet62[c];
    }
  }
}

}  // namespace
}  // namespace common::protocol
