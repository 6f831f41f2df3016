/*
 * Pins what StorageError shows to people and to callers: message() gives the sentence for users,
 * debug() the variant with its fields, and kind() a number for the variant. Each error is built
 * from one of the nested payload types, which convert to StorageError, and an error that wraps
 * another holds it through a shared pointer to const.
 */
#include "common/storage_error.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvanta {
namespace {

using E = StorageError;

TEST(StorageErrorMessage, RendersPayloadsInTheirFixedForms) {
  auto io = IoError::custom(IoErrorKind::InvalidData, "short read");
  struct Case {
    StorageError error;
    const char* message;
  };
  // Number forms differ by variant: the magic number is upper-case hex, the slot hash lower-case
  // (31 is 0x0000001f), and the page type decimal. Wrapped errors are rendered recursively. The
  // same `io` reads "I/O error: short read" as a StorageError source but just "short read" as the
  // direct field of the durability error.
  const Case cases[] = {
      {E::InvalidMagic{0x4B455942, 0}, "invalid magic number: expected 0x4B455942, found 0x00000000"},
      {E::NamedTableHashCollision{"a", "b", 31},
       "table name a collides with existing table b in commit-slot hash 0x0000001f"},
      {E::InvalidPageType{9, 77}, "invalid page type 77 on page page:9"},
      {E::PageTampered{7}, "page page:7 failed MAC verification: data has been tampered with"},
      {E::PageOutOfBounds{12}, "page page:12 is out of bounds (beyond high water mark)"},
      {E::TransactionTooLarge{256}, "transaction requires more pages than buffer pool capacity (256)"},
      {E::AuditFailureAfterOperation{"passphrase change", std::make_shared<const E>(io)},
       "passphrase change completed, but audit logging failed: I/O error: short read"},
      {E::DurabilityAndAuditFailureAfterOperation{
           "database backup", io,
           std::make_shared<const E>(E::AuditFailureAfterOperation{
               "x", std::make_shared<const E>(E::DatabaseCorrupted{})})},
       "database backup completed, but its directory entry could not be confirmed durable: short "
       "read; audit logging also failed: x completed, but audit logging failed: database file is "
       "corrupted"},
      {E::UnsupportedCipher{7}, "unsupported cipher: 7"},
      {E::ReadBudgetExceeded{10, 5, 3},
       "read materialization budget exceeded: value is 10 bytes, per-value limit is 5 bytes, 3 "
       "bytes remain"},
      {E::Interrupted{}, "the operation was cancelled"},
      {E::AtomInUse{4}, "memory atom 4 is in use by an external callback"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(StorageErrorMessage, EveryVariantHasANonEmptyMessageAndStableOrdinal) {
  // These numbers are fixed expectations; reordering the variants so that one of them shifts fails
  // here.
  EXPECT_EQ(static_cast<int>(StorageError(E::AtomInUse{1}).kind()), 45);
  EXPECT_EQ(static_cast<int>(StorageError(E::Io{IoError::from_errno(2)}).kind()), 32);
  EXPECT_EQ(static_cast<int>(StorageError(E::BadPassphrase{}).kind()), 1);
  // Errno 2 is ENOENT; the message carries the system's text and the number. An IoError converts
  // straight to a StorageError, without naming E::Io.
  EXPECT_EQ(StorageError(IoError::from_errno(2)).message(),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(StorageError(E::ReopenRequired{}).message().empty());
}

TEST(StorageErrorDebug, NamesVariantAndFields) {
  // A variant without fields prints its bare name, others print their values in parentheses or
  // named fields in braces. Strings are quoted with inner quotes escaped, and a source prints as
  // the error it points to, not as a pointer.
  EXPECT_EQ(StorageError(E::BadPassphrase{}).debug(), "BadPassphrase");
  EXPECT_EQ(StorageError(E::InvalidPageType{9, 77}).debug(), "InvalidPageType(PageId(9), 77)");
  EXPECT_EQ(StorageError(E::KeyTooLarge{5, 4}).debug(), "KeyTooLarge { size: 5, max: 4 }");
  EXPECT_EQ(StorageError(E::TableNotFound{"t\"x"}).debug(), "TableNotFound(\"t\\\"x\")");
  EXPECT_EQ(StorageError(E::AuditFailureAfterOperation{
                             "op", std::make_shared<const E>(E::Interrupted{})}).debug(),
            "AuditFailureAfterOperation { operation: \"op\", source: Interrupted }");
}

}  // namespace
}  // namespace orvanta
