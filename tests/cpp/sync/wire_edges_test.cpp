// The codecs' refusals, each with its exact text: message frames that do not
// decode, messages that do not encode, patches that do not decode or
// validate, and the display of every error type.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sync/patch.h"
#include "sync/sync_message.h"
#include "sync/wire_builder.h"

namespace orvanta::sync {
namespace {

using wire::Builder;
using wire::frame;
using wire::patch_header;

// Reduces a result to one comparable string: "ok" on success, with the value discarded, or the
// error's message. The `const auto&` parameter makes this a template, so one helper serves
// message, patch and validation results whatever they hold. A case that expects a refusal but
// succeeds shows up as "ok" against its text, and the empty-patch case has "ok" as its expected
// result.
std::string text_of(const auto& result) {
  return result ? std::string("ok") : result.error().message();
}

// Takes a whole frame: a type byte, four length bytes with the low byte first, then the payload. A
// braced byte list converts to Bytes at the call, so a case can write a frame by hand with a
// length that disagrees with what follows.
std::string decoded(const Bytes& bytes) { return text_of(decode_sync_message(bytes)); }
// The variant parameter lets a case pass a bare alternative such as message::TableSyncEnd.
// Encoding can fail too, so limits hold for outgoing messages as well as incoming ones.
std::string encoded(const SyncMessage& m) { return text_of(encode_sync_message(m)); }
// Starts from raw bytes, so it reaches faults that a Patch value cannot express: wrong magic,
// version or flag bits, truncation, and bytes after the last entry.
std::string patch_decoded(const Bytes& bytes) { return text_of(decode_patch(bytes)); }
// Checks a Patch in memory with no encoding step, so a case can hold contradictions between the
// fields of an entry and see which one the validator reports.
std::string validated(const Patch& p) { return text_of(validate_patch(p)); }

// Counter 7 and node 9 are fixed, so two calls with the same time give equal stamps. The CRDT
// cases rely on this to keep the entry's stamp and the one inside its value in agreement while
// something else is wrong.
CrdtStamp stamp_of(std::int64_t time) { return CrdtStamp{time, 7, NodeId{9}}; }

// A CRDT patch entry whose value is `value` and whose own kind and stamp are given.
Patch crdt_patch(EntryKind kind, CrdtStamp stamp, Bytes value) {
  // Nothing here compares `kind` and `stamp` with what `value` encodes, so a caller can make them
  // disagree on purpose. There is a single entry, which is why the texts expected from it name
  // entry 0.
  Patch p;
  // Without this flag the validator would apply the plain-patch rules and refuse the stamped entry
  // as CRDT metadata in a non-CRDT patch, hiding the fault a case is after.
  p.crdt = true;
  p.entries.push_back(PatchEntry{stamp, {'k'}, std::move(value), kind});
  return p;
}

// Leaves `crdt` at its default, which the "plain entry with a stamp" case shows to be false. The
// entry goes in unchanged, even with a stamp that a plain patch may not have.
Patch plain_patch(PatchEntry entry) {
  Patch p;
  p.entries.push_back(std::move(entry));
  return p;
}

TEST(SyncWireEdges, RefusalsCarryTheirExactTexts) {
  // `run` is a std::function because the lambdas differ in type and two of them capture. `name` is
  // printed on a mismatch, which matters where two cases expect the same text, as the two for an
  // empty TableSyncEnd name do.
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  // One byte over the largest value that sync accepts: 67106767 against 67106766. It is built once
  // and declared before `cases` because two lambdas hold it by reference, so it must outlive the
  // loop that runs them.
  const Bytes big_value(kMaxSyncValue + 1, 1);
  // Sizes in the texts count from different starts. Those for the message header, frame and
  // payload count the whole frame with its 5 header bytes; those opening with a message name count
  // the payload alone. In "DiffEntry data cut short", a 4-byte count, a 7-byte entry header (2 + 4
  // + 1), a 2-byte key and a 100-byte value need 113 bytes, and 13 are there. Counts are weighed
  // against the bytes that follow: 3 ids announced over 8 bytes leave room for 8 / 4 = 2.
  const std::vector<Case> cases = {
      // Frames.
      {"4 bytes",
       [] {
         // One byte short of the type byte plus the 4-byte length, so the length cannot be read.
         return decoded({8, 0, 0, 0});
       },
       "message header: expected at least 5 bytes, got 4"},
      {"one byte past the frame",
       [] {
         // The length says 0, so the frame ends after 5 bytes. A sixth is refused, not ignored: a
         // frame must fill its buffer exactly.
         return decoded({8, 0, 0, 0, 0, 0});
       },
       "message frame: expected exactly 5 bytes, got 6"},
      {"payload cut short",
       [] {
         // The length says 1, so 5 + 1 = 6 bytes are needed, but the buffer ends with the header.
         return decoded({8, 1, 0, 0, 0});
       },
       "message payload: expected at least 6 bytes, got 5"},
      {"declared payload beyond 64 MiB",
       [] {
         // FC FF FF 03, low byte first, is 0x03FFFFFC = 67108860; with the 5 header bytes that
         // makes 67108865, one past 64 MiB. No payload follows, so the text also pins an order:
         // the size limit is tested before the payload's presence, or the case would report a
         // short payload.
         return decoded({6, 0xFC, 0xFF, 0xFF, 0x03});
       },
       "sync message is 67108865 bytes, maximum is 67108864"},
      {"type code 1",
       [] {
         return decoded({1, 0, 0, 0, 0});
       },
       "unknown message type: 1"},
      {"type code 12",
       [] {
         // The codes have a gap: 11 is in use and so is 16, but not 12. A check against a lowest
         // and a highest code alone would let this one through.
         return decoded({12, 0, 0, 0, 0});
       },
       "unknown message type: 12"},
      // Fixed-size messages.
      {"Done with a payload byte", [] { return decoded(frame(8, Builder().u8(0))); },
       "Done: expected exactly 0 bytes, got 1"},
      {"PatchAck of 10 bytes", [] { return decoded(frame(7, Builder().fill(10))); },
       "PatchAck: expected at least 24 bytes, got 10"},
      {"PullResponse of 33 bytes", [] { return decoded(frame(11, Builder().fill(33))); },
       "PullResponse: expected exactly 32 bytes, got 33"},
      {"Hello crdt_aware 2", [] { return decoded(frame(16, Builder().fill(40).u8(2))); },
       "Hello crdt_aware: invalid boolean byte 2"},
      {"HelloAck in_sync checked first",
       [] { return decoded(frame(17, Builder().fill(40).u8(3).u8(5))); },
       "HelloAck in_sync: invalid boolean byte 3"},
      {"HelloAck crdt_aware", [] { return decoded(frame(17, Builder().fill(40).u8(1).u8(5))); },
       "HelloAck crdt_aware: invalid boolean byte 5"},
      {"TableListRequest crdt_aware", [] { return decoded(frame(18, Builder().u8(255))); },
       "TableListRequest crdt_aware: invalid boolean byte 255"},
      // Lists.
      {"DigestRequest count above the payload",
       [] { return decoded(frame(2, Builder().u32(3).fill(8))); },
       "DigestRequest: count 3 exceeds the 2 entries present"},
      {"forged count in a 9-byte frame", [] { return decoded(frame(4, Builder().u32(1'000'000))); },
       "EntriesRequest: count 1000000 exceeds the 0 entries present"},
      {"DigestRequest with a stray byte",
       [] { return decoded(frame(2, Builder().u32(1).u32(7).u8(0))); },
       "DigestRequest: expected exactly 8 bytes, got 9"},
      {"list without a count", [] { return decoded(frame(19, Builder().u16(0))); },
       "TableListResponse: expected at least 4 bytes, got 2"},
      {"PageDigest with 1014 children",
       [] {
         // The 1014 children are really there, 4 * 1014 bytes after their count, so the refusal
         // comes from a fixed cap of 1013. The wording is the same as for missing children, so
         // here the number "present" is the cap and not what the payload holds.
         return decoded(frame(3, Builder().u32(1).u32(1).u16(1).fill(28).u32(1014).fill(4 * 1014)));
       },
       "PageDigest children: count 1014 exceeds the 1013 entries present"},
      {"PageDigest children beyond the payload",
       [] { return decoded(frame(3, Builder().u32(1).u32(1).u16(1).fill(28).u32(2).u32(5))); },
       "PageDigest children: count 2 exceeds the 1 entries present"},
      {"PageDigest type 5",
       [] { return decoded(frame(3, Builder().u32(1).u32(1).u16(5).fill(28).u32(0))); },
       "invalid page type in page digest: 5"},
      {"PageDigest type 0",
       [] { return decoded(frame(3, Builder().u32(1).u32(1).u16(0).fill(28).u32(0))); },
       "invalid page type in page digest: 0"},
      {"second PageDigest cut short",
       [] {
         // The first digest takes 38 bytes up to its child count (4 + 2 + 28 + 4) and 4 for its
         // one child, so with the list's count the second starts at 4 + 38 + 4 = 46. Its header
         // needs 46 + 38 = 84 bytes, but its child count is absent, which leaves 80.
         return decoded(frame(
             3, Builder().u32(2).u32(1).u16(1).fill(28).u32(1).u32(2).u32(1).u16(2).fill(28)));
       },
       "PageDigest header: expected at least 84 bytes, got 80"},
      {"DiffEntry key of 2049 bytes",
       [] { return decoded(frame(5, Builder().u32(1).u16(2049).u32(0).u8(0).fill(2049))); },
       "DiffEntry key length 2049 is invalid; maximum is 2048"},
      {"DiffEntry value type 3",
       [] { return decoded(frame(5, Builder().u32(1).u16(0).u32(0).u8(3))); },
       "invalid value type in diff entry: 3"},
      {"DiffEntry data cut short",
       [] { return decoded(frame(5, Builder().u32(1).u16(2).u32(100).u8(0).fill(2))); },
       "DiffEntry data: expected at least 113 bytes, got 13"},
      {"TableInfo empty name", [] { return decoded(frame(19, Builder().u32(1).u16(0).fill(32))); },
       "TableInfo name length 0 is invalid; maximum is 2048"},
      {"TableInfo cut short", [] { return decoded(frame(19, Builder().u32(1).u16(10).fill(32))); },
       "TableInfo: expected at least 48 bytes, got 38"},
      // Texts and names.
      {"Error without a length", [] { return decoded(frame(9, Builder().u16(1))); },
       "Error: expected at least 4 bytes, got 2"},
      {"Error text cut short", [] { return decoded(frame(9, Builder().u32(5).text("ab"))); },
       "Error: expected at least 9 bytes, got 6"},
      {"Error text too long", [] { return decoded(frame(9, Builder().u32(1).text("ab"))); },
       "Error: expected exactly 5 bytes, got 6"},
      {"TableSyncEnd empty name (decoding)", [] { return decoded(frame(21, Builder().u16(0))); },
       "TableSyncEnd name length 0 is invalid; maximum is 2048"},
      {"TableSyncEnd empty name (encoding)", [] { return encoded(message::TableSyncEnd{""}); },
       "TableSyncEnd name length 0 is invalid; maximum is 2048"},
      {"TableSyncBegin without a name length", [] { return decoded(frame(20, Builder().u8(1))); },
       "TableSyncBegin: expected at least 2 bytes, got 1"},
      {"TableSyncBegin root cut short",
       [] { return decoded(frame(20, Builder().u16(3).text("abc").fill(31))); },
       "TableSyncBegin: expected at least 37 bytes, got 36"},
      {"TableSyncBegin name of 2049 bytes (decoding)",
       [] { return decoded(frame(20, Builder().u16(2049).fill(2049 + 32))); },
       "TableSyncBegin name length 2049 is invalid; maximum is 2048"},
      {"TableSyncEnd with a stray byte",
       [] { return decoded(frame(21, Builder().u16(1).text("ab"))); },
       "TableSyncEnd: expected exactly 3 bytes, got 4"},
      // The encoder's own limits.
      {"page request above 1,000,000 ids",
       [] { return encoded(message::DigestRequest{std::vector<std::uint32_t>(1'000'001)}); },
       "page request: count 1000001 exceeds the 1000000 entries present"},
      {"encoded PageDigest with 1014 children",
       [] {
         // The encoder applies the decoder's cap in the same words, so it does not produce a
         // digest that the other side would refuse for its child count.
         return encoded(
             message::DigestResponse{{PageDigest{1, 1, {}, std::vector<std::uint32_t>(1014)}}});
       },
       "PageDigest children: count 1014 exceeds the 1013 entries present"},
      {"encoded DiffEntry value type 3 before its key",
       [] {
         // This entry has two faults, a 2049-byte key and value type 3. The text pins the order:
         // the type is checked first, and swapping the checks would change which fault is
         // reported.
         return encoded(message::EntriesResponse{{DiffEntry{Bytes(2049), {}, 3}}});
       },
       "invalid value type in diff entry: 3"},
      {"encoded DiffEntry key of 2049 bytes",
       [] {
         // The same key with type 0, which passes the type check, so now the key length is
         // reported.
         return encoded(message::EntriesResponse{{DiffEntry{Bytes(2049), {}, 0}}});
       },
       "DiffEntry key length 2049 is invalid; maximum is 2048"},
      {"encoded DiffEntry value above the sync limit",
       [&] {
         // Key and type are valid here, so the value's size is the one fault. The text also tells
         // the caller what to do instead of sending it this way.
         return encoded(message::EntriesResponse{{DiffEntry{{1}, big_value, 1}}});
       },
       "sync value is 67106767 bytes, maximum is 67106766; streaming sync is required"},
      {"encoded TableInfo name of 2049 bytes",
       [] {
         return encoded(message::TableListResponse{{TableInfo{std::string(2049, 't'), 1, {}}}});
       },
       "TableInfo name length 2049 is invalid; maximum is 2048"},
      {"encoded PatchData one byte above the limit",
       [] { return encoded(message::PatchData{Bytes(kMaxSyncPayload + 1)}); },
       "sync message is 67108865 bytes, maximum is 67108864"},
      // Patches.
      {"patch above the payload limit", [] { return patch_decoded(Bytes(kMaxPatchBytes + 1)); },
       "serialized patch is 67108860 bytes, sync payload limit is 67108859"},
      {"patch of 17 bytes", [] { return patch_decoded(Bytes(17)); },
       "patch data truncated: expected at least 18 bytes, got 17"},
      {"patch magic in the wrong order",
       [] { return patch_decoded(patch_header(0, 0, 2, 0x434E5953).b); },
       "invalid patch magic: expected 0x53594e43, got 0x434e5953"},
      {"patch version 1", [] { return patch_decoded(patch_header(0, 0, 1).b); },
       "unsupported patch version: 1"},
      {"patch flags 2", [] { return patch_decoded(patch_header(0, 2).b); },
       "unsupported patch flags: 0x02"},
      {"empty patch", [] { return patch_decoded(patch_header(0).b); }, "ok"},
      {"18-byte patch announcing an entry", [] { return patch_decoded(patch_header(1).b); },
       "invalid patch entry count 1: maximum is 0"},
      {"CRDT patch counts 27-byte entries",
       [] { return patch_decoded(patch_header(2, 1).fill(53).b); },
       "invalid patch entry count 2: maximum is 1"},
      {"entry kind 2", [] { return patch_decoded(patch_header(1).u16(0).u32(0).u8(2).b); },
       "invalid entry kind: 2"},
      {"entry key of 2049 bytes",
       [] { return patch_decoded(patch_header(1).u16(2049).u32(0).u8(0).b); },
       "invalid patch entry 0: key is 2049 bytes, maximum is 2048"},
      {"entry value above the sync limit",
       [] { return patch_decoded(patch_header(1).u16(0).u32(kMaxSyncValue + 1).u8(0).b); },
       "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766"},
      {"entry data cut short", [] { return patch_decoded(patch_header(1).u16(5).u32(0).u8(0).b); },
       "patch data truncated: expected at least 30 bytes, got 25"},
      {"second entry header cut short",
       [] { return patch_decoded(patch_header(2).u16(3).u32(0).u8(0).text("abc").fill(4).b); },
       "patch data truncated: expected at least 35 bytes, got 32"},
      {"one byte after the last entry",
       [] { return patch_decoded(patch_header(1).u16(0).u32(0).u8(0).u8(0).b); },
       "patch has 26 bytes, but entries end at 25"},
      {"plain tombstone with a value (decoding)",
       [] { return patch_decoded(patch_header(1).u16(1).u32(1).u8(1).text("kv").b); },
       "invalid patch entry 0: physical tombstone carries a value"},
      {"CRDT tombstone of 25 bytes (decoding)",
       [] {
         // The value is a kind byte, 3 padding bytes, a 20-byte stamp and one more byte: 1 + 3 +
         // 20 + 1 = 25, where an encoded tombstone has exactly 24. Kind and stamp agree with the
         // entry header below, so the extra byte is what gets reported.
         const Bytes value = wire::Builder().u8(1).fill(3).stamp(stamp_of(5)).u8(0).b;
         return patch_decoded(
             patch_header(1, 1).u16(0).u32(25).u8(1).stamp(stamp_of(5)).bytes(value).b);
       },
       "invalid CRDT patch entry 0: encoded tombstone carries trailing data"},
      {"CRDT wire kind against encoded kind",
       [] {
         // A CRDT entry stores its kind twice, in the entry header and in the first byte of its
         // value, and the two must agree. Both stamps are stamp_of(5), so the kind is the sole
         // difference.
         return validated(crdt_patch(EntryKind::Put, stamp_of(5),
                                     encode_crdt_value(EntryKind::Tombstone, stamp_of(5), {})));
       },
       "invalid CRDT patch entry 0: wire kind Put does not match encoded kind Tombstone"},
      // Patch checks before encoding.
      {"plain entry with a stamp",
       [] {
         // The key is valid and the value empty, so the stamp alone makes this entry wrong for a
         // plain patch.
         return validated(plain_patch(PatchEntry{stamp_of(1), {'k'}, {}, EntryKind::Put}));
       },
       "invalid patch entry 0: non-CRDT patch carries CRDT metadata"},
      {"plain tombstone with a value",
       [] {
         // The empty braces leave the stamp unset, so the rule on CRDT metadata passes and the
         // tombstone's value is the fault.
         return validated(plain_patch(PatchEntry{{}, {'k'}, {'v'}, EntryKind::Tombstone}));
       },
       "invalid patch entry 0: physical tombstone carries a value"},
      {"plain key of 2049 bytes",
       [] {
         return validated(plain_patch(PatchEntry{{}, Bytes(2049), {}, EntryKind::Put}));
       },
       "invalid patch entry 0: key is 2049 bytes, maximum is 2048"},
      {"plain value above the sync limit",
       [&] {
         // The validator's text ends with the streaming hint, which the decoder's text for the
         // same limit lacks. Giving both paths one message would break one of the two cases.
         return validated(plain_patch(PatchEntry{{}, {'k'}, big_value, EntryKind::Put}));
       },
       "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766; streaming sync is "
       "required"},
      {"more than 1,000,000 entries",
       [] {
         // Default-constructed entries are enough, because the refusal concerns their number and
         // names no entry.
         Patch p;
         p.entries.resize(1'000'001);
         return validated(p);
       },
       "invalid patch entry count 1000001: maximum is 1000000"},
      {"CRDT entry without a stamp",
       [] {
         Patch p = crdt_patch(EntryKind::Put, stamp_of(1),
                              encode_crdt_value(EntryKind::Put, stamp_of(1), {}));
         // The stamp is optional in an entry, so a CRDT patch can lack one. The value still
         // encodes its own, but the validator does not fall back on it.
         p.entries[0].stamp.reset();
         return validated(p);
       },
       "invalid CRDT patch entry 0: metadata is missing"},
      {"CRDT value of 10 bytes",
       [] { return validated(crdt_patch(EntryKind::Put, stamp_of(1), Bytes(10))); },
       "invalid CRDT patch entry 0: CRDT value too short: expected at least 24 bytes, got 10"},
      {"CRDT value kind byte 2",
       [] {
         // 1 + 23 = 24 bytes is exactly the minimum length, so this value gets past the check that
         // stops the 10-byte one and reaches its kind byte.
         return validated(crdt_patch(EntryKind::Put, stamp_of(1), Builder().u8(2).fill(23).b));
       },
       "invalid CRDT patch entry 0: invalid CRDT entry kind: 2"},
      {"CRDT stamps that differ in the counter",
       [] {
         CrdtStamp other = stamp_of(1);
         // stamp_of gives counter 7, while time and node stay equal. The refusal shows that the
         // whole stamp is compared, not just its time.
         other.counter = 8;
         return validated(
             crdt_patch(EntryKind::Put, stamp_of(1), encode_crdt_value(EntryKind::Put, other, {})));
       },
       "invalid CRDT patch entry 0: wire metadata does not match encoded metadata"},
      {"CRDT padding not zero",
       [] {
         Bytes value = encode_crdt_value(EntryKind::Put, stamp_of(1), Bytes{'p'});
         // Byte 0 is the kind and bytes 1 to 3 are padding, so this disturbs neither the kind nor
         // the stamp. Padding must be zero, or several byte strings could stand for the same
         // value.
         value[2] = 1;
         return validated(crdt_patch(EntryKind::Put, stamp_of(1), value));
       },
       "invalid CRDT patch entry 0: encoded padding is not canonical"},
      {"CRDT error names its entry",
       [] {
         Patch p = crdt_patch(EntryKind::Put, stamp_of(1),
                              encode_crdt_value(EntryKind::Put, stamp_of(1), {}));
         // push_back accepts an element of its own vector, even when it has to reallocate.
         p.entries.push_back(p.entries[0]);
         p.entries.push_back(p.entries[0]);
         // A Put with an empty payload is 24 bytes long; this cuts it to 10. Entries 0 and 1 stay
         // valid, so the validator has to pass them, and the index it reports counts from zero.
         p.entries[2].value.resize(10);
         return validated(p);
       },
       "invalid CRDT patch entry 2: CRDT value too short: expected at least 24 bytes, got 10"},
  };
  // Inputs are built inside run(), so a buffer of some 64 MiB is released before the next case
  // starts. EXPECT_EQ lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST(SyncWireEdges, ErrorsDisplayTheirTexts) {
  // SyncError puts a prefix such as "patch error: " or "protocol error: " before the text of the
  // error it wraps, while a PatchError or ProtocolError shown directly has none. Hex values are
  // padded with zeros to the width of their field: 8 digits for the magic, 2 for the flags.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {SyncError(SyncError::Closed{}).message(), "transport closed"},
      {PatchError::invalid_magic(kPatchMagic, 0).message(),
       "invalid patch magic: expected 0x53594e43, got 0x00000000"},
      {SyncError(PatchError::invalid_crdt_entry(3, "metadata is missing")).message(),
       "patch error: invalid CRDT patch entry 3: metadata is missing"},
      {PatchError::unsupported_flags(2).message(), "unsupported patch flags: 0x02"},
      {PatchError::unsupported_flags(255).message(), "unsupported patch flags: 0xff"},
      {SyncError(ProtocolError::count_exceeds_payload("TableListResponse", 5, 1)).message(),
       "protocol error: TableListResponse: count 5 exceeds the 1 entries present"},
      {SyncError(SyncError::UnexpectedMessage{"PatchAck", "Done"}).message(),
       "unexpected message: expected PatchAck, got Done"},
      {SyncError(SyncError::Remote{"database file is corrupted"}).message(),
       "remote error: database file is corrupted"},
      {SyncError(StorageError(StorageError::WriteTransactionActive{})).message(),
       "database error: a write transaction is already active"},
      {SyncError::handshake("decryption failed (wrong sync key?)").message(),
       "handshake failed: decryption failed (wrong sync key?)"},
      {SyncError::invalid_data("Noise frame made no progress").message(),
       "transport I/O error: Noise frame made no progress"},
      {ProtocolError::reserve_failed("serialized message", 40).message(),
       "serialized message: unable to reserve capacity for 40 items"},
      {PatchError::reserve_failed(12).message(), "unable to reserve storage for 12 patch entries"},
      {SyncKeyError{"expected 32 bytes"}.message(), "invalid sync key: expected 32 bytes"},
  };
  for (const auto& [shown, expected] : cases) EXPECT_EQ(shown, expected);
}

TEST(SyncWireEdges, ErrorTextsWithInvalidUtf8DecodeWithReplacementCharacters) {
  // A lone continuation byte, a truncated three-byte sequence and an
  // over-long form each become one U+FFFD.
  const Bytes frame_bytes = frame(9, Builder().u32(9).text("a\x80"
                                                           "b\xE2\x82"
                                                           "c\xC0\xAF"
                                                           "d"));
  // The text is 9 bytes long: four letters, then 1, 2 and 2 bad bytes between them. Invalid UTF-8
  // does not make the frame fail, so a peer's error still gets through.
  auto m = decode_sync_message(frame_bytes);
  ASSERT_TRUE(m) << m.error().message();
  // E2 82 is a valid beginning and becomes one replacement character, while C0 and AF can each
  // start nothing and become two. The literals are split because a hex escape takes in following
  // hex digits: "\xBD" and "b" written together would be read as one escape.
  EXPECT_EQ(std::get<message::Error>(*m).message,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d");
}

TEST(SyncWireEdges, DoneFrameAndNodeIdBytes) {
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*encode_sync_message(message::Done{}), (Bytes{8, 0, 0, 0, 0}));
  const Bytes hello = *encode_sync_message(message::Hello{NodeId{1}, 0, {}, false});
  // 5 header bytes, 40 bytes of fields and the crdt_aware byte make 46. ASSERT stops the test here
  // if the frame is shorter, before the iterators below could run past its end.
  ASSERT_EQ(hello.size(), 46u);
  // The node id comes first in the payload, high byte first, unlike the frame's length, which has
  // its low byte first.
  EXPECT_EQ(Bytes(hello.begin() + 5, hello.begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(NodeId{1}.text(), "0000000000000001");
  EXPECT_EQ(NodeId{0xFEDCBA9876543210}.text(), "fedcba9876543210");
  Patch p;
  p.source_node = NodeId{1};
  const Bytes patch = *encode_patch(p, encoded_patch_size(p));
  // The source node follows 4 bytes of magic, the version and the flags, so it starts at 4 + 1 + 1
  // = 6. The entry count takes the last 4 of the header's 18 bytes.
  EXPECT_EQ(Bytes(patch.begin() + 6, patch.begin() + 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace orvanta::sync
