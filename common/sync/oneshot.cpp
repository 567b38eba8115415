/*
 * Gives the channel's two error enums their texts. Each enum has a constexpr table that a
 * static_assert checks at compile time, and to_string delegates to error_text.
 */
#include "common/sync/oneshot.hpp"

#include "common/traits/error_table.hpp"

namespace common::sync::oneshot {

constexpr common::traits::ErrorRow<SendError> kSendErrorRows[] = {
    {SendError::Closed, "Closed", "channel closed"},
};
static_assert(common::traits::plain_error_table_ok(kSendErrorRows));
// The argument is never read: its type alone picks the overload. The span stays valid because the
// table has static storage.
std::span<const common::traits::ErrorRow<SendError>> error_rows(SendError) {
  return kSendErrorRows;
}

std::string_view to_string(SendError error) { return common::traits::error_text(error); }

constexpr common::traits::ErrorRow<RecvError> kRecvErrorRows[] = {
    {RecvError::Closed, "Closed", "channel closed"},
};
static_assert(common::traits::plain_error_table_ok(kRecvErrorRows));
std::span<const common::traits::ErrorRow<RecvError>> error_rows(RecvError) {
  return kRecvErrorRows;
}

std::string_view to_string(RecvError error) { return common::traits::error_text(error); }

}  // namespace common::sync::oneshot
