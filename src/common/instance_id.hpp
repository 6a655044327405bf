#pragma once
// An instance id that was checked once where it entered the program, so that the
// functions it is handed to need not check it again.

#include <string>
#include <string_view>

namespace tavix::common {

// An id that check_instance_id accepts; making one from text that it refuses throws its
// std::invalid_argument. The constructors are implicit so that a text can be passed
// wherever an id is expected: it is checked at that call.
class InstanceId {
 public:
  InstanceId(std::string_view id);
  InstanceId(const std::string& id) : InstanceId(std::string_view(id)) {}
  InstanceId(const char* id) : InstanceId(std::string_view(id)) {}

  const std::string& str() const noexcept { return value_; }
  operator std::string_view() const noexcept { return value_; }

 private:
  std::string value_;
};

}  // namespace tavix::common
