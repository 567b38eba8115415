#pragma once
// The GraphQL type "Container" over the `Container` value (a container list element or an inspect
// answer, with a handle copy), and the decoder's checks of those two records. Each field reads the
// member its record's form carries and answers null where that form has none; registering the
// type registers every type its fields lead to.
//   register_container(parts);
//   Resolved c = Resolved::object(std::make_shared<const Container>(...));
// The two record checks are declared with the `Container` value
// (objects/docker/container/container.hpp).

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

void register_container(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::docker
