#include "common/traits/error.hpp"

namespace common::traits {

// Out of line so the interfaces' type information is emitted once, here.
Error::~Error() = default;
ZelkProtocolError::~ZelkProtocolError() = default;
ZelkHttpError::~ZelkHttpError() = default;

}  // namespace common::traits
