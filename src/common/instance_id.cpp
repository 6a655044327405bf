/*
 * Copies the text, then checks it; a refused text throws from the constructor, so no such object
 * comes to exist.
 */
#include "common/instance_id.hpp"

#include "common/paths.hpp"

namespace tavix::common {

InstanceId::InstanceId(std::string_view id) : value_(id) { check_instance_id(id); }

}  // namespace tavix::common
