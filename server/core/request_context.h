#pragma once
// What the server knows about the request being served, handed explicitly to the code that needs it
// (above all the database scope, whose current_user_id() answers from it). It is never kept in a
// global or thread-local, so a background job cannot see the profile of whichever request last ran
// on its thread.

#include <optional>
#include <string>

namespace studio {

struct RequestContext {
  // Id of the profile the request belongs to; empty while no profile is signed in (and for work
  // that belongs to no request, such as start-up).
  std::optional<std::string> user_id;
};

}  // namespace studio
