/*
 * Exercises errors served from tables of rows, using small sample enums with their own
 * `error_rows`. An outer error wraps an inner one through `share_error`, and the expected texts,
 * codes and statuses show what comes from the outer row and what is passed on from the source. The
 * sample tables are checked at compile time, while malformed ones go through the same checks at
 * run time, so that a refusal is a test result and not a build failure.
 */
#include "common/traits/error_table.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

// The sample tables borrow real codes: a table may only name codes of the daemon's one list.
namespace sample {

using common::traits::ErrorArg;
using common::traits::ErrorRow;

enum class InnerKind : std::uint8_t { Refused, Plain };
// Declared ahead of the class because naming `TableError<InnerKind, ...>` checks the
// `TabledErrorKind` concept, which must already find this overload by argument-dependent lookup.
std::span<const ErrorRow<InnerKind>> error_rows(InnerKind);

// An error that leaves through the local API, wrapped by the outer one below.
class InnerError final
    : public common::traits::TableError<InnerKind, common::traits::ZelkHttpError> {
 public:
  using TableError::TableError;
};

// Rows sit in enumerator order because lookup uses the kind's value as the index. `Plain` has
// status 0 and is built below without a source, so its `status_code()` ends at 500.
constexpr ErrorRow<InnerKind> kInnerRows[] = {
    {InnerKind::Refused, "Refused", "refused {}", "WHOAMI_CONFLICT", 409},
    {InnerKind::Plain, "Plain", "plain", "SERVER_BUSY", 0},
};
static_assert(common::traits::error_table_ok(kInnerRows));
std::span<const ErrorRow<InnerKind>> error_rows(InnerKind) { return kInnerRows; }

enum class OuterKind : std::uint8_t {
  Fixed,
  OneArg,
  TwoArgs,
  Wrapped,
  PassOn,
  Braces,
  NumberArg,
  TwoTexts,
};
std::span<const ErrorRow<OuterKind>> error_rows(OuterKind);

// With no base named this is a plain value, not an `Error`, so `share_error` has to put it in a
// `HeldError` before it can serve as a source.
class OuterError final : public common::traits::TableError<OuterKind> {
 public:
  using TableError::TableError;
};

constexpr ErrorRow<OuterKind> kOuterRows[] = {
    {OuterKind::Fixed, "Fixed", "Something failed.", "BAD_REQUEST", 400},
    {OuterKind::OneArg, "OneArg", "Not found: {}", "ZELK_NOT_FOUND", 404},
    {OuterKind::TwoArgs, "TwoArgs", "Route not found: {} {}", "ROUTE_NOT_FOUND", 404},
    {OuterKind::Wrapped, "Wrapped", "Outer failed: {source}", "API_SERVER_ERROR", 502},
    {OuterKind::PassOn, "PassOn", "{source}"},
    {OuterKind::Braces, "Braces", "{{literal}} {} done", "INVALID_JSON", 400},
    {OuterKind::NumberArg, "NumberArg", "status {}", "IO_ERROR", 500},
    {OuterKind::TwoTexts, "TwoTexts", "operation {} not allowed on {}",
     "ZELK_OPERATION_NOT_ALLOWED", 400},
};
static_assert(common::traits::error_table_ok(kOuterRows));
std::span<const ErrorRow<OuterKind>> error_rows(OuterKind) { return kOuterRows; }

// A plain enum error: no values, returned as is.
enum class PlainKind : std::uint8_t { Closed, Full };
std::span<const ErrorRow<PlainKind>> error_rows(PlainKind);
constexpr ErrorRow<PlainKind> kPlainRows[] = {
    {PlainKind::Closed, "Closed", "channel closed"},
    {PlainKind::Full, "Full", "channel full"},
};
static_assert(common::traits::plain_error_table_ok(kPlainRows));
std::span<const ErrorRow<PlainKind>> error_rows(PlainKind) { return kPlainRows; }

}  // namespace sample

namespace {

using common::traits::ErrorArg;
using sample::InnerError;
using sample::InnerKind;
using sample::OuterError;
using sample::OuterKind;

struct Case {
  const char* label;
  OuterError error;
  std::string display;
  std::string debug;
  std::string code;
  std::uint16_t status;
};

TEST(TableError, ServesEachTextFromItsRow) {
  // `InnerError` derives from `Error`, so it is shared as itself and the casts to the protocol and
  // HTTP interfaces still find its code and status. A `HeldError` around it would hide them.
  const auto refused = common::traits::share_error(InnerError(InnerKind::Refused, {"x"}));
  const auto plain = common::traits::share_error(InnerError(InnerKind::Plain));
  // For `PassOn` around `refused`, "{source}" becomes "refused x", the row's empty code gives way
  // to "WHOAMI_CONFLICT" and its status 0 to 409. The last case casts 8, one past `TwoTexts` at 7,
  // so the index is not below the row count and the fallback row answers.
  const std::vector<Case> cases = {
      {"fixed", OuterError(OuterKind::Fixed), "Something failed.", "Fixed", "BAD_REQUEST", 400},
      {"one arg", OuterError(OuterKind::OneArg, {"b-1"}), "Not found: b-1", "OneArg(\"b-1\")",
       "ZELK_NOT_FOUND", 404},
      {"two args", OuterError(OuterKind::TwoArgs, {"GET", "/x"}), "Route not found: GET /x",
       "TwoArgs(\"GET\", \"/x\")", "ROUTE_NOT_FOUND", 404},
      {"quotes escaped", OuterError(OuterKind::OneArg, {"a\"b\n"}), "Not found: a\"b\n",
       "OneArg(\"a\\\"b\\n\")", "ZELK_NOT_FOUND", 404},
      {"wrapped", OuterError(OuterKind::Wrapped, {}, refused), "Outer failed: refused x",
       "Wrapped(Refused(\"x\"))", "API_SERVER_ERROR", 502},
      {"code and status passed on", OuterError(OuterKind::PassOn, {}, refused), "refused x",
       "PassOn(Refused(\"x\"))", "WHOAMI_CONFLICT", 409},
      {"status 500 when the source has none", OuterError(OuterKind::PassOn, {}, plain), "plain",
       "PassOn(Plain)", "SERVER_BUSY", 500},
      {"nothing to pass on", OuterError(OuterKind::PassOn), "", "PassOn", "", 500},
      {"braces", OuterError(OuterKind::Braces, {"x"}), "{literal} x done", "Braces(\"x\")",
       "INVALID_JSON", 400},
      {"missing argument shows nothing", OuterError(OuterKind::TwoArgs, {"GET"}),
       "Route not found: GET ", "TwoArgs(\"GET\")", "ROUTE_NOT_FOUND", 404},
      {"number", OuterError(OuterKind::NumberArg, {404}), "status 404", "NumberArg(404)",
       "IO_ERROR", 500},
      {"two texts", OuterError(OuterKind::TwoTexts, {ErrorArg("START", "Start"), "b-1"}),
       "operation START not allowed on b-1", "TwoTexts(Start, \"b-1\")",
       "ZELK_OPERATION_NOT_ALLOWED", 400},
      // A value past the enum's kinds (one read from outside, say).
      {"value without a row", OuterError(static_cast<OuterKind>(8)), "unknown error",
       "UnknownError", "UNKNOWN", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.status_code(), c.status);
  }
}

TEST(TableError, KeepsTheSourceChainThroughTheInterfaces) {
  const InnerError inner(InnerKind::Refused, {"x"});
  const OuterError outer(OuterKind::Wrapped, {}, common::traits::share_error(inner));
  // This is a `HeldError<OuterError>`, whose `source()` forwards to the held value because that
  // has a `source()` of its own.
  const auto outer_shared = common::traits::share_error(outer);

  // The plain outer error is held; its chain still reaches the inner error through `Error`.
  ASSERT_NE(outer_shared->source(), nullptr);
  EXPECT_EQ(outer_shared->source()->display(), "refused x");
  EXPECT_EQ(outer_shared->source()->source(), nullptr);

  // Through the interface the inner error derives from, the virtual texts are the table's.
  const common::traits::ZelkHttpError& http = inner;
  EXPECT_EQ(http.display(), "refused x");
  // `TableError` does not override `message()`, so the interface's default answers with the
  // display text.
  EXPECT_EQ(http.message(), "refused x");
  EXPECT_EQ(http.code(), "WHOAMI_CONFLICT");
  EXPECT_EQ(http.status_code(), 409);

  // Copies share the source rather than lose it.
  const OuterError copy = outer;
  // Compares addresses: copying the error copies a `shared_ptr`, so both point at one source
  // object.
  EXPECT_EQ(copy.source(), outer.source());
}

TEST(OsError, NamesTheErrnoOnlyForOperatingSystemCodes) {
  struct OsCase {
    std::error_code code;
    std::string text;
  };
  // The first two codes belong to the system and generic categories and get their number appended.
  // The future category is neither, so its text is the message alone, asked of the library here
  // because the wording is the library's own.
  const std::vector<OsCase> cases = {
      {std::error_code(ENOENT, std::system_category()), "No such file or directory (os error 2)"},
      {std::make_error_code(std::errc::permission_denied), "Permission denied (os error 13)"},
      {std::make_error_code(std::future_errc::no_state),
       std::make_error_code(std::future_errc::no_state).message()},
  };
  for (const OsCase& c : cases) {
    const common::traits::OsError error(c.code);
    EXPECT_EQ(error.display(), c.text);
    EXPECT_EQ(error.debug(), c.text);
  }
}

// These enums sit in an unnamed namespace, so clang's spelling of an enumerator has parentheses in
// its qualifier. `enumerator_name` cuts up to the last colon before it looks for ")", which keeps
// such names from being taken for values without an enumerator.
enum class Bad : std::uint8_t { A, B };
enum class One : std::uint8_t { A };

TEST(TableError, TableCheckRefusesMalformedRows) {
  using common::traits::error_table_ok;
  using common::traits::ErrorRow;
  // Uses the four accepted brace forms and a listed code with digits. The second row leaves its
  // code empty, which skips the list lookup.
  constexpr ErrorRow<Bad> kGood[] = {{Bad::A, "A", "a {} {source} {{x}}", "NON_FLOAT64_NUMBER"},
                                     {Bad::B, "B", "b"}};
  constexpr ErrorRow<One> kOne[] = {{One::A, "A", "a"}};
  constexpr ErrorRow<Bad> kOutOfOrder[] = {{Bad::B, "B", "b"}, {Bad::A, "A", "a"}};
  // A kind appended to the enum without a row of its own.
  constexpr ErrorRow<Bad> kLastKindMissing[] = {{Bad::A, "A", "a"}};
  constexpr ErrorRow<One> kNoName[] = {{One::A, "", "a"}};
  constexpr ErrorRow<One> kLowerCode[] = {{One::A, "A", "a", "lower"}};
  constexpr ErrorRow<One> kNamedPlaceholder[] = {{One::A, "A", "a {id}"}};
  // The brace is the last character, so the two-character `substr` yields just "{" and matches no
  // accepted form.
  constexpr ErrorRow<One> kOpenBrace[] = {{One::A, "A", "a {"}};
  constexpr ErrorRow<One> kCloseBrace[] = {{One::A, "A", "a } b"}};
  // The name is the enumerator's, not a near spelling of it.
  constexpr ErrorRow<Bad> kOtherName[] = {{Bad::A, "A", "a"}, {Bad::B, "Bee", "b"}};
  constexpr ErrorRow<One> kLongerName[] = {{One::A, "AA", "a"}};
  // Well formed, but not one of the codes the daemon can send.
  constexpr ErrorRow<One> kUnlistedCode[] = {{One::A, "A", "a", "NOT_A_LISTED_CODE"}};
  EXPECT_TRUE(error_table_ok(kGood));
  EXPECT_TRUE(error_table_ok(kOne));
  // Names are taken for one value more than there are rows. With one row, value 1 still has the
  // name "B", so the table is refused before a row is looked at; for `kGood`, value 2 has no name.
  EXPECT_FALSE(error_table_ok(kLastKindMissing));
  EXPECT_FALSE(error_table_ok(kOtherName));
  EXPECT_FALSE(error_table_ok(kLongerName));
  EXPECT_FALSE(error_table_ok(kUnlistedCode));
  EXPECT_FALSE(error_table_ok(kOutOfOrder));
  EXPECT_FALSE(error_table_ok(kNoName));
  EXPECT_FALSE(error_table_ok(kLowerCode));
  EXPECT_FALSE(error_table_ok(kNamedPlaceholder));
  EXPECT_FALSE(error_table_ok(kOpenBrace));
  EXPECT_FALSE(error_table_ok(kCloseBrace));
}

TEST(TableError, PlainEnumErrorsReadTheirRow) {
  using common::traits::error_name;
  using common::traits::error_text;
  using sample::PlainKind;
  struct Case {
    PlainKind kind;
    std::string_view text;
    std::string_view name;
  };
  const Case cases[] = {
      {PlainKind::Closed, "channel closed", "Closed"},
      {PlainKind::Full, "channel full", "Full"},
      {static_cast<PlainKind>(2), "unknown error", "UnknownError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.kind), c.text);
    EXPECT_EQ(error_name(c.kind), c.name);
  }
  // A plain row takes no arguments, so no braces at all.
  using common::traits::ErrorRow;
  // This table and the next pass `error_table_ok` and fail just on the brace rule. Doubled braces
  // are refused too, since `error_text` returns the row's text unformatted and would show them
  // doubled.
  constexpr ErrorRow<One> kArg[] = {{One::A, "A", "a {}"}};
  constexpr ErrorRow<One> kLiteral[] = {{One::A, "A", "a {{x}}"}};
  constexpr ErrorRow<Bad> kPlain[] = {{Bad::A, "A", "a"}, {Bad::B, "B", "b"}};
  EXPECT_FALSE(common::traits::plain_error_table_ok(kArg));
  EXPECT_FALSE(common::traits::plain_error_table_ok(kLiteral));
  EXPECT_TRUE(common::traits::plain_error_table_ok(kPlain));
}

}  // namespace
